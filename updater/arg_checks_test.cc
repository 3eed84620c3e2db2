/*
 * Table-driven checks of the four path helpers. Each row carries its own __LINE__, so SCOPED_TRACE
 * names the failing row. The last test builds a real tree under a mkdtemp directory to reach the
 * stat walk of WorkingDirContainsInstallation, which the textual tables do not reach, and removes
 * it with rm -rf.
 */
#include "updater/arg_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(IsValidArgPath, Cases) {
  // The length rows expect kMaxPath to be 1024: 1023 characters pass the strlen < kMaxPath check
  // and 1024 characters fail it.
  const std::string k1023 = "/" + std::string(1022, 'a');
  const struct {
    int line;
    std::string path;
    bool valid;
  } kCases[] = {
      {__LINE__, "/opt/app", true},
      {__LINE__, "/opt/app/", true},  // a trailing slash is allowed
      {__LINE__, "/opt/.app", true},
      {__LINE__, "/opt/app.", true},  // "." at the end is no "./"
      {__LINE__, "/", true},
      {__LINE__, k1023, true},
      {__LINE__, k1023 + "b", false},  // 1024 characters
      {__LINE__, "/opt/./app", false},
      {__LINE__, "/opt/../app", false},
      {__LINE__, "/opt/x./y", false},  // "./" anywhere
      {__LINE__, "/opt/a..b", false},  // ".." anywhere
      {__LINE__, "relative/dir", false},
      {__LINE__, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsValidArgPath(c.path.c_str()), c.valid);
  }
}

TEST(CopyDirArg, RemovesOneTrailingSlash) {
  const struct {
    int line;
    const char* in;
    const char* out;
  } kCases[] = {
      {__LINE__, "/opt/app", "/opt/app"},
      {__LINE__, "/opt/app/", "/opt/app"},
      {__LINE__, "/opt/app//", "/opt/app/"},  // only one
      {__LINE__, "/", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    char buffer[1024];
    CopyDirArg(buffer, c.in);
    EXPECT_STREQ(buffer, c.out);
  }
}

// With an empty install prefix, strncmp compares nothing and callback[0] is '/', so every callback
// counts as inside. An install of "/opt/app/" accepts "/opt/app/run" because its own last
// character is '/'.
TEST(IsCallbackInInstallDir, NeedsSeparatorAfterPrefix) {
  const struct {
    int line;
    const char* callback;
    const char* install;
    bool inside;
  } kCases[] = {
      {__LINE__, "/opt/app/run", "/opt/app", true},
      {__LINE__, "/opt/app/bin/run", "/opt/app", true},
      {__LINE__, "/opt/app2/run", "/opt/app", false},  // a bare prefix is outside
      {__LINE__, "/opt/ap", "/opt/app", false},
      {__LINE__, "/opt/app", "/opt/app", true},
      {__LINE__, "/opt/app/run", "/opt/app/", true},  // stored from "/opt/app//"
      {__LINE__, "/opt/other", "/opt/app", false},
      {__LINE__, "/anything", "", true},  // installation "/"
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsCallbackInInstallDir(c.callback, c.install), c.inside);
  }
}

// Normalize settles the true rows by text alone: "/" becomes "" and "//opt//" becomes "/opt". The
// false rows go on to stat and realpath, so they expect these paths not to resolve to an ancestor
// of the installation on the test machine.
TEST(WorkingDirContainsInstallation, Spellings) {
  const struct {
    int line;
    const char* working;
    const char* install;
    bool contains;
  } kCases[] = {
      {__LINE__, "/opt/app", "/opt/app", true},
      {__LINE__, "/opt/app/", "/opt/app", true},
      {__LINE__, "/opt", "/opt/app", true},
      {__LINE__, "/", "/opt/app", true},
      {__LINE__, "//opt//", "/opt/app", true},
      {__LINE__, "/opt/app/updated", "/opt/app", false},  // the usual staging place
      {__LINE__, "/opt/ap", "/opt/app", false},
      {__LINE__, "/opt/app2", "/opt/app", false},
      {__LINE__, "/tmp/stage", "/opt/app", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(WorkingDirContainsInstallation(c.working, c.install), c.contains);
  }
}

// The link's text is no prefix of the installation, but stat follows it to parent, which the
// upward walk from the real path of parent/app meets. The elsewhere directory meets no ancestor
// all the way up to "/".
TEST(WorkingDirContainsInstallation, SymbolicLinkToAncestor) {
  char root[] = "/tmp/argchecksXXXXXX";
  ASSERT_TRUE(mkdtemp(root));
  std::string base = root;
  ASSERT_EQ(mkdir((base + "/parent").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/parent/app").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((base + "/parent").c_str(), (base + "/link").c_str()), 0);
  EXPECT_TRUE(
      WorkingDirContainsInstallation((base + "/link").c_str(), (base + "/parent/app").c_str()));
  EXPECT_FALSE(WorkingDirContainsInstallation((base + "/elsewhere").c_str(),
                                              (base + "/parent/app").c_str()));
  std::string cleanup = "rm -rf " + base;
  ASSERT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
