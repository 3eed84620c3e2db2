// End-to-end runs of the updater binary around its recovery record: record
// paths that pass through a symbolic link, manifest paths through a link
// inside and outside the installation, and records in the earlier format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/updater_fixture.h"

namespace updater_test {
namespace {

class UpdaterRecordTest : public UpdaterFixture {
 protected:
  // The base fixture is set up first, and then keep.txt gives every installation one ordinary
  // file. Tests that wipe root_ have to write keep.txt again themselves.
  void SetUp() override {
    UpdaterFixture::SetUp();
    WriteFile(inst_ + "/keep.txt", "keep\n");
  }
  // A record bound to the installation, with `state` and `entries` lines.
  void WriteRecord(int version, const std::string& state, const std::string& entries) {
    // The device and inode numbers of inst_ go on the install line, so the record matches only
    // this directory. If inst_ is missing, the ASSERT ends this helper and fails the test.
    struct stat st;
    ASSERT_EQ(stat(inst_.c_str(), &st), 0);
    WriteFile(inst_ + "/.vlm-update-record",
              "vlm-update-record " + std::to_string(version) + "\ninstall " +
                  std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) +
                  "\nrun 0000000000000001\narchive 1 0000000000000001\nstate " + state + "\n" +
                  entries + "end\n");
  }
  // The number is the path's byte length. For example, "keep.txt" gives "F 1 f 8 keep.txt".
  static std::string FileLine(const std::string& path) {
    return "F 1 f " + std::to_string(path.size()) + " " + path + "\n";
  }
};

TEST_F(UpdaterRecordTest, ARecordPathThroughALinkStopsTheRepairAndChangesNothing) {
  // SCOPED_TRACE uses `line` to name the table row that failed.
  struct Case {
    int line;
    const char* state;
    const char* link_target;  // relative to root_
    const char* recorded;
  } cases[] = {
      // A directory outside the installation: its files must not be touched.
      {__LINE__, "uncommitted", "outside", "plugins/victim"},
      {__LINE__, "committed", "outside", "plugins/victim"},
      // Deeper below the link.
      {__LINE__, "uncommitted", "outside", "plugins/sub/victim"},
      // A link that stays inside the installation is refused all the same:
      // a run never records one.
      {__LINE__, "uncommitted", "inst/lib64", "plugins/victim"},
      {__LINE__, "committed", "inst/lib64", "plugins/victim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case starts from an empty root_, so no link or record is left over from the case
    // before. Wiping root_ also removes the keep.txt written in SetUp, so it is written again.
    RemoveTree(root_);
    WriteFile(inst_ + "/keep.txt", "keep\n");
    // The same victims, backups and new files go under both targets, so whichever one the link
    // points at, a repair would have something to restore or delete there.
    for (const char* dir : {"/outside", "/inst/lib64"}) {
      const std::string base = root_ + dir;
      WriteFile(base + "/victim", "precious\n");
      WriteFile(base + "/victim.vlm-backup", "precious backup\n");
      WriteFile(base + "/victim.vlm-new", "precious new\n");
      WriteFile(base + "/sub/victim", "precious\n");
      WriteFile(base + "/sub/victim.vlm-backup", "precious backup\n");
    }
    // inst_/plugins becomes a link, so every recorded path that starts with plugins/ passes
    // through it.
    ASSERT_EQ(symlink((root_ + "/" + c.link_target).c_str(), (inst_ + "/plugins").c_str()), 0);
    const std::string recorded = c.recorded;
    // The extra 8 is the length of ".vlm-new". For example, "plugins/victim" (14 bytes) gives the
    // line "T 22 plugins/victim.vlm-new". An ordinary keep.txt entry follows the linked ones.
    WriteRecord(2, c.state,
                FileLine(recorded) + "T " + std::to_string(recorded.size() + 8) + " " + recorded +
                    ".vlm-new\n" + FileLine("keep.txt"));
    // The patch itself is valid, so any failure comes from the record.
    MakeArchive(patch_ + "/update.upq", "add \"keep.txt\"\n", {{"keep.txt", "new\n"}});
    // Both snapshots are taken after setup is complete. If they are unchanged afterwards and the
    // record is still present, nothing was restored, deleted or moved before the run stopped with
    // status 93.
    const auto outside = Snapshot(root_ + "/outside");
    const auto before = Snapshot(inst_);
    RunResult r = Updater({patch_, inst_, root_ + "/work"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Status(), "failed: 93\n");
    EXPECT_NE(
        Log().find("a recorded path leaves the installation or passes through a link: " + recorded),
        std::string::npos)
        << Log();
    EXPECT_EQ(Snapshot(root_ + "/outside"), outside);
    EXPECT_EQ(Snapshot(inst_), before);
    EXPECT_TRUE(Exists(inst_ + "/.vlm-update-record"));
  }
}

TEST_F(UpdaterRecordTest, AManifestPathThroughALinkInsideIsResolvedOnce) {
  WriteFile(inst_ + "/lib64/libx.so", "old x\n");
  WriteFile(inst_ + "/lib64/liby.so", "old y\n");
  // lib is a relative link to lib64, and self is an absolute link back to inst_. So
  // self/lib/liby.so passes through two links and still stays inside the installation.
  ASSERT_EQ(symlink("lib64", (inst_ + "/lib").c_str()), 0);
  ASSERT_EQ(symlink(inst_.c_str(), (inst_ + "/self").c_str()), 0);
  MakeArchive(patch_ + "/update.upq",
              "add \"lib/libx.so\"\nremove \"self/lib/liby.so\"\nadd \"lib/new/libz.so\"\n",
              {{"lib/libx.so", "new x\n"}, {"lib/new/libz.so", "new z\n"}});
  RunResult r = Updater({patch_, inst_, root_ + "/work"});
  EXPECT_EQ(r.exit_code, 0) << Log();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(inst_ + "/lib64/libx.so"), "new x\n");
  EXPECT_FALSE(Exists(inst_ + "/lib64/liby.so"));
  // A directory created under the linked path lands in the real directory: lib/new becomes
  // lib64/new.
  EXPECT_EQ(ReadFile(inst_ + "/lib64/new/libz.so"), "new z\n");
  struct stat st;
  // lstat inspects the link itself, so this checks that lib was not replaced by a real directory.
  ASSERT_EQ(lstat((inst_ + "/lib").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The log names the paths as the manifest wrote them.
  EXPECT_NE(Log().find("EXECUTE ADD lib/libx.so"), std::string::npos) << Log();
}

TEST_F(UpdaterRecordTest, AManifestPathThroughALinkOutsideIsRefused) {
  WriteFile(root_ + "/outside/victim", "precious\n");
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (inst_ + "/plugins").c_str()), 0);
  // The third manifest puts a valid add before the refused one. The unchanged snapshot shows that
  // even keep.txt is left as it was.
  for (const char* manifest : {"add \"plugins/victim\"\n", "remove \"plugins/victim\"\n",
                               "add \"keep.txt\"\nadd \"plugins/new/file\"\n"}) {
    SCOPED_TRACE(manifest);
    // The archive carries contents for every path in all three manifests, so only the link check
    // can be what refuses them.
    MakeArchive(
        patch_ + "/update.upq", manifest,
        {{"plugins/victim", "forged\n"}, {"plugins/new/file", "forged\n"}, {"keep.txt", "new\n"}});
    const auto before = Snapshot(inst_);
    RunResult r = Updater({patch_, inst_, root_ + "/work"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Status(), "failed: 5\n");
    EXPECT_NE(Log().find("resolve_target_path: the path leads outside the target directory "
                         "through a link: plugins/"),
              std::string::npos)
        << Log();
    EXPECT_EQ(ReadFile(root_ + "/outside/victim"), "precious\n");
    // Adding plugins/new/file would have created outside/new through the link.
    EXPECT_FALSE(Exists(root_ + "/outside/new"));
    EXPECT_EQ(Snapshot(inst_), before);
  }
}

TEST_F(UpdaterRecordTest, RecordsInTheEarlierFormatAreStillRepaired) {
  // What the earlier updater left: backups made by renaming (the path holds
  // the new file, or nothing), a created file in a created directory.
  struct Case {
    int line;
    const char* state;
    // expected maps each relative path to its contents and covers the whole installation after the
    // run.
    std::map<std::string, std::string> expected;
  } cases[] = {
      {__LINE__,
       "uncommitted",
       {{"a.txt", "old a\n"}, {"b.txt", "old b\n"}, {"keep.txt", "new\n"}}},
      {__LINE__, "committed", {{"a.txt", "new a\n"}, {"d/f", "new f\n"}, {"keep.txt", "new\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RemoveTree(root_);
    WriteFile(inst_ + "/keep.txt", "keep\n");
    // a.txt already holds the new contents, with the old ones in its backup. b.txt exists only as
    // a backup. d/f sits in a directory d.
    WriteFile(inst_ + "/a.txt", "new a\n");
    WriteFile(inst_ + "/a.txt.vlm-backup", "old a\n");
    WriteFile(inst_ + "/b.txt.vlm-backup", "old b\n");  // removed, or not yet rewritten
    WriteFile(inst_ + "/d/f", "new f\n");
    // The "F 0 - 3 d/f" line carries the path's length, 3. "C 1 d" names directory d. Neither
    // appears in the uncommitted expectation, so that repair removes both. In the committed case
    // b.txt is absent, so its backup is dropped rather than restored.
    WriteRecord(1, c.state, FileLine("a.txt") + FileLine("b.txt") + "F 0 - 3 d/f\nC 1 d\n");
    MakeArchive(patch_ + "/update.upq", "add \"keep.txt\"\n", {{"keep.txt", "new\n"}});
    RunResult r = Updater({patch_, inst_, root_ + "/work"});
    EXPECT_EQ(r.exit_code, 0) << Log();
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Snapshot(inst_), c.expected);
  }
}

TEST_F(UpdaterRecordTest, AFileReplacesADirectoryWithNothingLeftBehind) {
  // x starts as a directory holding a nested tree, and the whole tree is replaced by a single
  // file.
  WriteFile(inst_ + "/x/inner/file", "in a directory\n");
  WriteFile(inst_ + "/x/other", "other\n");
  MakeArchive(patch_ + "/update.upq", "add \"x\"\n", {{"x", "now a file\n"}});
  RunResult r = Updater({patch_, inst_, root_ + "/work"});
  EXPECT_EQ(r.exit_code, 0) << Log();
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(inst_ + "/x"), "now a file\n");
  EXPECT_FALSE(Exists(inst_ + "/x.vlm-backup"));

  // A run that fails afterwards brings the directory back whole.
  RemoveTree(inst_ + "/x");
  // x/other went with RemoveTree, so only inner/file is rebuilt here. "missing" has no contents in
  // the archive, which makes the run fail with status 6. The snapshot must then show the directory
  // exactly as it was.
  WriteFile(inst_ + "/x/inner/file", "in a directory\n");
  const auto before = Snapshot(inst_);
  MakeArchive(patch_ + "/update.upq", "add \"x\"\nadd \"missing\"\n", {{"x", "now a file\n"}});
  r = Updater({patch_, inst_, root_ + "/work"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(Snapshot(inst_), before);
  EXPECT_FALSE(Exists(inst_ + "/x.vlm-backup"));
}

TEST_F(UpdaterRecordTest, NewFilesAreWrittenBesideAndTheSuffixIsReserved) {
  // The file starts at mode 0755 and the archive also gives 0755. The check below masks with
  // 07777, so setuid, setgid and sticky bits must stay clear.
  WriteFile(inst_ + "/tool", "old tool\n", 0755);
  const std::string manifest = "add \"tool\"\nadd \"new\"\n";
  MakeArchive(patch_ + "/update.upq", manifest, {{"tool", "new tool\n"}, {"new", "n\n"}}, 0755);
  struct stat old;
  // The inode is recorded now so it can be compared after the run.
  ASSERT_EQ(stat((inst_ + "/tool").c_str(), &old), 0);
  RunResult r = Updater({patch_, inst_, root_ + "/work"});
  EXPECT_EQ(r.exit_code, 0) << Log();
  EXPECT_EQ(ReadFile(inst_ + "/tool"), "new tool\n");
  struct stat now;
  ASSERT_EQ(stat((inst_ + "/tool").c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino) << "the new file is a file of its own, renamed into place";
  EXPECT_EQ(now.st_mode & 07777, 0755u);
  // None of the side files used while writing may remain after a successful run.
  for (const char* left : {"/tool.vlm-new", "/tool.vlm-backup", "/new.vlm-new"}) {
    EXPECT_FALSE(Exists(inst_ + left)) << left;
  }
  // The action lines keep their order: prepare all, execute all, finish all.
  const std::string log = Log();
  // `at` moves forward to each match, so the lines must appear in this order. On a miss, `at`
  // stays put, and the later lines are still searched from the last match.
  size_t at = 0;
  for (const char* line : {"PREPARE ADD tool", "PREPARE ADD new", "EXECUTE ADD tool",
                           "EXECUTE ADD new", "FINISH ADD tool", "FINISH ADD new", "succeeded"}) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    at = found == std::string::npos ? at : found;
  }

  // A path ending in ".vlm-new" is refused both at the top level and in a subdirectory. It fails
  // with status 5, the same status as a path through an outside link, and the installation is left
  // unchanged.
  for (const char* path : {"x.vlm-new", "dir/y.vlm-new"}) {
    SCOPED_TRACE(path);
    const auto before = Snapshot(inst_);
    MakeArchive(patch_ + "/update.upq", std::string("add \"") + path + "\"\n", {{path, "x\n"}});
    r = Updater({patch_, inst_, root_ + "/work"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Status(), "failed: 5\n");
    EXPECT_NE(Log().find("get_valid_path: path ends in the updater's reserved suffix: " +
                         std::string(path)),
              std::string::npos);
    EXPECT_EQ(Snapshot(inst_), before);
  }
}

}  // namespace
}  // namespace updater_test
