/*
 * Table tests for the manifest parsing helpers get_valid_path, get_quoted_value and
 * skip_separator, and for join_target_path. Each case copies its text into a writable buffer
 * ending in a NUL. The helpers return pointers into that buffer and move a cursor through it. A
 * case checks the path it gets, the text left at the cursor (or a null cursor) and the exact lines
 * logged.
 */
#include "updater/actions/action.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "updater/state.h"
#include "updater/test_util.h"

namespace {

using vlm_test::LogCapture;

TEST(GetValidPathTest, Table) {
  // 1024 characters: the 1023-character path is accepted, while 1024 characters, or 1024 plus a
  // trailing slash, are rejected as too long.
  const std::string long_path(1024, 'p');
  struct Case {
    int line;
    std::string text;
    bool is_dir;
    const char* path;  // null: rejected
    const char* rest;  // text left at the cursor (null: none)
    std::string log;
  } cases[] = {
      {__LINE__, "\"a/b c.txt\" tail", false, "a/b c.txt", " tail", ""},  // blank kept
      {__LINE__, "plain", false, "plain", nullptr, ""},                   // quotes optional
      {__LINE__, "\"\"\"x\"", false, "x", "", ""},                        // leading quotes skipped
      {__LINE__, "\"open", false, "open", nullptr, ""},                   // no closing quote
      {__LINE__, "\"dir/\"", true, "dir", "", ""},
      {__LINE__, "\"dir\"", true, nullptr, "",
       "get_valid_path: directory paths must have a trailing forward slash: dir"},
      {__LINE__, "\"/etc/passwd\"", false, nullptr, "",
       "get_valid_path: path must be relative: /etc/passwd"},
      {__LINE__, "\"a/../b\"", false, nullptr, "",
       "get_valid_path: paths must not contain '..': a/../b"},
      {__LINE__, "\"a/..\"", false, nullptr, "",
       "get_valid_path: paths must not contain '..': a/.."},
      {__LINE__, "\"\"", false, nullptr, nullptr, "get_valid_path: unable to determine path: \"\""},
      {__LINE__, "", false, nullptr, nullptr, "get_valid_path: unable to determine path: "},
      {__LINE__, "\"" + long_path.substr(1) + "\"", false, long_path.c_str() + 1, "", ""},
      {__LINE__, "\"" + long_path + "\"", false, nullptr, "",
       "get_valid_path: path is too long: " + long_path},
      {__LINE__, "\"" + long_path + "/\"", true, nullptr, "",
       "get_valid_path: path is too long: " + long_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    // A writable copy with its own terminator: quotes are cut off in place, so a std::string's
    // buffer cannot be used.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    char* cursor = text.data();
    char* path = get_valid_path(&cursor, c.is_dir);
    if (c.path) {
      ASSERT_NE(path, nullptr);
      EXPECT_STREQ(path, c.path);
      // The path is not a copy: it must lie inside the case's buffer.
      EXPECT_GE(path, text.data());  // points into the text
      EXPECT_LT(path, text.data() + text.size());
    } else {
      EXPECT_EQ(path, nullptr);
    }
    if (c.rest) {
      ASSERT_NE(cursor, nullptr);
      EXPECT_STREQ(cursor, c.rest);
    } else {
      EXPECT_EQ(cursor, nullptr);
    }
    std::vector<std::string> expected;
    // An empty log string in the table means no line is logged at all.
    if (!c.log.empty()) {
      expected.push_back(c.log);
    }
    EXPECT_EQ(log.Lines(), expected);
  }
  // A null cursor (no argument text) is a missing path.
  LogCapture log;
  // A cursor already null, as after text that ran out, is checked outside the table.
  char* cursor = nullptr;
  EXPECT_EQ(get_valid_path(&cursor, false), nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"get_valid_path: unable to determine path: "});
}

// After the first value "a": a blank, a tab or several blanks count as a separator (result 0);
// nothing left, or an empty quoted value left, gives 5.
TEST(QuotedValueTest, SeparatorBetweenTwoValues) {
  struct Case {
    int line;
    std::string text;
    int result;
    const char* second;  // value read after the separator
  } cases[] = {
      {__LINE__, "\"a\" \"b\"", 0, "b"},
      {__LINE__, "\"a\"\t\"b\"", 0, "b"},
      {__LINE__, "\"a\"  \"b\"", 0, "b"},
      {__LINE__, "\"a\"\"b\"", 0, nullptr},  // no separator: "b" is taken as one
      {__LINE__, "\"a\"", 5, nullptr},
      {__LINE__, "\"a\"\"\"", 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    char* cursor = text.data();
    ASSERT_STREQ(get_quoted_value(&cursor), "a");
    EXPECT_EQ(skip_separator(&cursor), c.result);
    // The second value is read only after a separator was accepted.
    if (c.result == 0) {
      char* second = get_quoted_value(&cursor);
      if (c.second) {
        EXPECT_STREQ(second, c.second);
      } else {
        EXPECT_EQ(second, nullptr);
      }
    }
  }
  // A null cursor gives 5 as well.
  char* none = nullptr;
  EXPECT_EQ(skip_separator(&none), 5);
}

TEST(JoinTargetPathTest, UsesTargetDirectoryOfTheMode) {
  snprintf(gInstallDir, sizeof(gInstallDir), "/opt/app");
  snprintf(gWorkingDir, sizeof(gWorkingDir), "/opt/app/updated");
  // Staged mode joins onto gWorkingDir; a normal update joins onto gInstallDir.
  for (bool staged : {false, true}) {
    gStagedUpdate = staged;
    char* path = join_target_path("dir/file");
    EXPECT_STREQ(path, staged ? "/opt/app/updated/dir/file" : "/opt/app/dir/file");
    // join_target_path returns an allocated string, which the caller frees.
    free(path);
  }
  // Resets the global mode so later tests run as a normal update.
  gStagedUpdate = false;
}

}  // namespace
