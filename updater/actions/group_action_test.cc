#include "updater/actions/group_action.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/actions/update_fixture.h"
#include "updater/formats/group_format.h"
#include "updater/formats/patch.h"

namespace {

using vlm_test::HasLine;
using vlm_test::LogCapture;
using vlm_test::ReadFile;
using vlm_test::RunTool;
using vlm_test::Snapshot;
using vlm_test::TempDir;
using vlm_test::Tree;
using vlm_test::WriteFile;
using Lines = std::vector<std::string>;

// Text that compresses like source code, different for each seed.
std::string Text(int lines, unsigned seed) {
  const char* words[] = {"function", "return", "const", "value", "=>", "if (", ") {", "};"};
  std::string text;
  for (int i = 0; i < lines; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += std::string(words[(seed >> 16) % 8]) + " x" + std::to_string(i) + " " +
            words[(seed >> 8) % 8] + "\n";
  }
  return text;
}

struct GroupFileInput {
  bool reference;
  std::string path;
  std::string data;
  int mode;
};

// A group made by `upq --make-group` from these files, with `codec`.
std::string MakeGroup(const std::vector<GroupFileInput>& files, const std::string& codec = "zstd") {
  TempDir dir;
  std::string list;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string source = dir / std::to_string(i);
    EXPECT_TRUE(WriteFile(source, files[i].data, files[i].mode));
    list += (files[i].reference ? "ref\t" : "add\t") + source + "\t" + files[i].path + "\n";
  }
  EXPECT_TRUE(WriteFile(dir / "list", list));
  EXPECT_EQ(RunTool({VLM_UPQ_PATH, "--make-group", dir / "group", "--list", dir / "list", "--level",
                     "19", "--codec", codec}),
            0);
  return ReadFile(dir / "group");
}

// Each format: VLMGRP01 (zstd) and VLMGRP02 (LZMA2).
class GroupActionTest : public vlm_test::UpdateTest,
                        public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    old_a_ = Text(3000, 1);
    new_a_ = old_a_;
    new_a_.replace(5000, 40, "an edit in the middle of the old version");
    new_a_ += "a new end\n";
    new_b_ = Text(500, 2) + old_a_.substr(20000, 3000);
    Put("lib/a.js", old_a_);
    Put("lib/other.js", Text(200, 3));
    group_ = MakeGroup({{true, "lib/other.js", Text(200, 3), 0644},
                        {true, "lib/a.js", old_a_, 0644},
                        {false, "lib/a.js", new_a_, 0644},
                        {false, "bin/new/b.sh", new_b_, 0755}},
                       GetParam());
  }

  std::string old_a_, new_a_, new_b_, group_;
};

TEST_P(GroupActionTest, WritesMembersFromOldFiles) {
  AddEntry("g.group", group_);
  Tree before = Snapshot(Target());
  LogCapture log;
  std::string feature = std::string(GetParam()) == "zstd" ? "group" : "group2";
  std::string manifest = "type \"partial\"\nneeds \"" + feature + "\"\ngroup \"g.group\"\n";
  ASSERT_EQ(Apply(manifest.c_str()), 0);
  Tree expected = before;
  expected["lib/a.js"] = "f 0644 " + new_a_;
  expected["bin"] = "d 0755";
  expected["bin/new"] = "d 0755";
  expected["bin/new/b.sh"] = "f 0755 " + new_b_;
  EXPECT_EQ(Snapshot(Target()), expected);
  EXPECT_EQ(Scratch(), Lines{});
  Lines lines = log.Lines();
  for (const char* line : {"PREPARE GROUP g.group", "PREPARE ADD lib/a.js", "EXECUTE GROUP g.group",
                           "FINISH GROUP g.group"}) {
    EXPECT_TRUE(HasLine(lines, line)) << line;
  }
  // The old version is what the frame refers to: far smaller than the file.
  EXPECT_LT(group_.size(), new_a_.size() / 10);
}

TEST_P(GroupActionTest, ReferenceMismatchLeavesInstallationUntouched) {
  std::string changed = old_a_;
  changed[100] ^= 1;
  struct Case {
    int line;
    std::string installed;  // "<missing>", "<link>" or the content of lib/a.js
    int result;
    std::string log;
  } cases[] = {
      {__LINE__, old_a_ + "x", 2,
       "GroupAction: reference file size " + std::to_string(old_a_.size() + 1) +
           " does not match expected size " + std::to_string(old_a_.size()) + ": lib/a.js"},
      // Same size, one bit different: only the checksum tells.
      {__LINE__, changed, 4, ""},
      {__LINE__, "<missing>", 6, "GroupAction: unable to open reference file: lib/a.js, err: 2"},
      // A link is never followed, even to the right content.
      {__LINE__, "<link>", 6, "GroupAction: unable to open reference file: lib/a.js, err: 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    entries_.clear();
    unlink(Target("lib/a.js").c_str());
    if (c.installed == "<link>") {
      Put("lib/a-old.js", old_a_);
      ASSERT_EQ(symlink("a-old.js", Target("lib/a.js").c_str()), 0);
    } else if (c.installed != "<missing>") {
      Put("lib/a.js", c.installed);
    }
    Put("keep", "keep");
    AddEntry("g.group", group_);
    AddEntry("keep", "new keep");
    Tree before = Snapshot(Target());
    LogCapture log;
    EXPECT_EQ(Apply("add \"keep\"\ngroup \"g.group\"\n"), c.result);
    EXPECT_EQ(Snapshot(Target()), before);
    EXPECT_EQ(Scratch(), Lines{});
    if (!c.log.empty()) {
      EXPECT_TRUE(HasLine(log.Lines(), c.log)) << c.log;
    }
    unlink(Target("lib/a-old.js").c_str());
  }
}

void PutBig(std::string* data, size_t offset, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    (*data)[offset + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  }
}

// Broken groups of each format, each with its own layout.
class GroupFormatTest : public vlm_test::UpdateTest {
 protected:
  struct Case {
    int line;
    std::string data;
    int result;
  };

  // Each broken group, and every cut of the good one, fails with its code
  // and leaves the installation and the working directory as they were.
  void ExpectEachChangesNothing(std::vector<Case> cases, const std::string& good) {
    for (size_t cut = 0; cut < good.size(); cut += 7) {
      cases.push_back({__LINE__, good.substr(0, cut), kGroupMalformed});
    }
    Put("keep", "keep");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.line << " size " << c.data.size());
      entries_.clear();
      AddEntry("g.group", c.data);
      AddEntry("keep", "new keep");
      Tree before = Snapshot(Target());
      EXPECT_EQ(Apply("add \"keep\"\ngroup \"g.group\"\n"), c.result);
      EXPECT_EQ(Snapshot(Target()), before);
      EXPECT_EQ(Scratch(), Lines{});
    }
  }
};

TEST_F(GroupFormatTest, MalformedRecordGroupsChangeNothing) {
  // One member and no references: the header's fields are at known offsets.
  const std::string good = MakeGroup({{false, "x.txt", Text(100, 5), 0644}});
  // Offsets: magic 0, members 8, references 12, then the member's path
  // length 16, path 18, size 23, mode 31, then the CRC 35 and the frame 39.
  ASSERT_EQ(good.substr(18, 5), "x.txt");
  auto with = [&](size_t offset, uint64_t value, int bytes) {
    std::string data = good;
    PutBig(&data, offset, value, bytes);
    return data;
  };
  std::string quoted = good;
  quoted[19] = '"';
  std::string dotted = good;
  dotted.replace(18, 5, "../xx");
  std::string absolute = good;
  absolute.replace(18, 5, "/tmpx");
  std::string damaged = good;
  damaged[good.size() / 2 + 20] ^= 0x55;
  std::vector<Case> cases({
      {__LINE__, "VLMGRP03" + good.substr(8), kGroupMalformed},  // an unknown format
      {__LINE__, with(8, 0, 4), kGroupMalformed},                // no members
      {__LINE__, with(8, kMaxGroupMembers + 1, 4), kGroupMalformed},
      {__LINE__, with(12, 1, 4), kGroupMalformed},       // a reference the header lacks
      {__LINE__, with(16, 0, 2), kGroupMalformed},       // empty path
      {__LINE__, with(31, 010000, 4), kGroupMalformed},  // a mode beyond 07777
      {__LINE__, with(23, 99, 8), kGroupMalformed},      // a member shorter than stated
      {__LINE__, with(23, 1, 8), kGroupMalformed},       // content left over
      {__LINE__, with(35, 1, 4), kPatchSourceWrongCrc},  // references (none) fail the CRC
      {__LINE__, quoted, kGroupMalformed},
      {__LINE__, dotted, kManifestParseError},
      {__LINE__, absolute, kManifestParseError},
      {__LINE__, damaged, kGroupMalformed},
      {__LINE__, good + "x", kGroupMalformed},  // data after the frame
  });
  ExpectEachChangesNothing(cases, good);
}

TEST_P(GroupActionTest, LaterFailureRollsTheMembersBack) {
  AddEntry("g.group", group_);
  AddEntry("broken.patch", "not a patch");
  Put("c", "c");
  Tree before = Snapshot(Target());
  EXPECT_NE(Apply("group \"g.group\"\npatch \"broken.patch\" \"c\"\n"), 0);
  EXPECT_EQ(vlm_test::WithoutNewDirectories(before, Snapshot(Target())), before);
  EXPECT_EQ(Scratch(), Lines{});
}

TEST_P(GroupActionTest, StagedUpdateWritesTheWorkingCopy) {
  gStagedUpdate = true;
  Put("lib/a.js", old_a_);
  Put("lib/other.js", Text(200, 3));
  AddEntry("g.group", group_);
  ASSERT_EQ(Apply("group \"g.group\"\n"), 0);
  EXPECT_EQ(ReadFile(Target("lib/a.js")), new_a_);
  EXPECT_EQ(ReadFile(Target("bin/new/b.sh")), new_b_);
}

// The column header's paths and the LZMA2 stream, broken after the header
// checks pass: the action fails as for the other format, and changes nothing.
TEST_F(GroupFormatTest, MalformedColumnGroupsChangeNothing) {
  const std::string text = Text(100, 5);
  const std::string good = MakeGroup({{false, "x.txt", text, 0644}}, "lzma2");
  const size_t path = good.find("x.txt\n");
  ASSERT_NE(path, std::string::npos);
  std::string dotted = good;
  dotted.replace(path, 5, "../xx");
  std::string absolute = good;
  absolute.replace(path, 5, "/tmpx");
  std::string damaged = good;
  damaged[good.size() - 10] ^= 0x55;
  std::vector<Case> cases({
      {__LINE__, dotted, kManifestParseError},
      {__LINE__, absolute, kManifestParseError},
      {__LINE__, damaged, kGroupMalformed},
      {__LINE__, good + "x", kGroupMalformed},  // data after the stream
  });
  ExpectEachChangesNothing(cases, good);
}

INSTANTIATE_TEST_SUITE_P(Formats, GroupActionTest, testing::Values("zstd", "lzma2"));

}  // namespace
