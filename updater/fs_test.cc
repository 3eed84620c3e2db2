/*
 * Tests of the file-system helpers. Each test builds a small tree inside the fixture's temporary
 * directory, calls the helpers, and checks the result on disk by content, mode, inode and link
 * target. It also compares the exact lines logged, so a test fails if a message's wording or errno
 * changes. Faults are injected through vlm_fault to make chosen library calls fail on matching
 * paths. Some tests use tables of cases, each tagged with its source line through SCOPED_TRACE so
 * a failing case can be found.
 */
#include "updater/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/test_util.h"
#include "updater/testing/fault.h"

namespace {

using vlm_test::Exists;
using vlm_test::LinkTarget;
using vlm_test::LogCapture;
using vlm_test::ModeOf;

using vlm_test::ReadFile;
using vlm_test::TempDir;
using vlm_test::WriteFile;
using Lines = std::vector<std::string>;

// Uses lstat, so a link yields its own inode, not its target's. Returns 0 when the path is
// missing. The tests compare inodes to tell a hard-linked backup (same inode) from a copy
// (different inode).
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// SetUp sets umask 022. The modes the tests request never include group or other write, so they
// survive the umask unchanged (0755, 0640, 0444). Checks such as ModeOf(...) == 0755 depend on
// this.
class FsTest : public testing::Test {
 protected:
  void SetUp() override { umask(022); }
  // Resets injected faults even when an ASSERT ended the test early. This keeps an armed fault
  // from reaching the next test.
  void TearDown() override { vlm_fault::Reset(); }

  // A fresh temporary directory and log capture for each test. Expected log lines are built from
  // dir_ paths, so they match whatever directory was made.
  TempDir dir_;
  LogCapture log_;
};

// Entry names of a directory in the order readdir returns them.
std::vector<std::string> DirOrder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  // readdir is called only when opendir succeeded, so a failed open ends the loop at once.
  while (struct dirent* entry = dir ? readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (dir) {
    closedir(dir);
  }
  return names;
}

// Expected errnos are Linux values: 2 is ENOENT and 39 is ENOTEMPTY. Only the two failing calls
// log; the removals that succeed are silent.
TEST_F(FsTest, EnsureRemove) {
  ASSERT_TRUE(WriteFile(dir_ / "ro", "x", 0444));
  EXPECT_EQ(ensure_remove((dir_ / "ro").c_str()), 0);
  EXPECT_FALSE(Exists(dir_ / "ro"));

  // A link is removed without touching the mode of its target.
  ASSERT_TRUE(WriteFile(dir_ / "outside", "x", 0444));
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_EQ(ensure_remove((dir_ / "link").c_str()), 0);
  EXPECT_FALSE(Exists(dir_ / "link"));
  // The target keeps 0444. This shows the owner-writable step did not follow the link.
  EXPECT_EQ(ModeOf(dir_ / "outside"), 0444);

  EXPECT_EQ(ensure_remove((dir_ / "missing").c_str()), -1);
  ASSERT_EQ(mkdir((dir_ / "full").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir_ / "full/f", ""));
  EXPECT_EQ(ensure_remove((dir_ / "full").c_str()), -1);
  EXPECT_EQ(
      log_.Lines(),
      (Lines{"ensure_remove: failed to remove file: " + dir_ / "missing" + ", rv: -1, err: 2",
             "ensure_remove: failed to remove file: " + dir_ / "full" + ", rv: -1, err: 39"}));
}

// t/sub is 0555 and holds a 0444 file. Removing it needs write permission on sub, so success shows
// the tree was made writable on the way down. The outside directory staying 0555 shows that
// t/dirlink was removed without being followed.
TEST_F(FsTest, EnsureRemoveRecursiveRemovesTreeButNeverFollowsLinks) {
  ASSERT_EQ(mkdir((dir_ / "outside").c_str(), 0555), 0);
  ASSERT_EQ(mkdir((dir_ / "t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "t/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir_ / "t/sub/ro", "x", 0444));
  ASSERT_TRUE(WriteFile(dir_ / "t/a", "x"));
  ASSERT_EQ(chmod((dir_ / "t/sub").c_str(), 0555), 0);
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "t/dirlink").c_str()), 0);
  ASSERT_EQ(chmod((dir_ / "outside").c_str(), 0555), 0);
  ASSERT_TRUE(WriteFile(dir_ / "keep", "k"));
  ASSERT_EQ(symlink((dir_ / "keep").c_str(), (dir_ / "outside-link").c_str()), 0);

  EXPECT_EQ(ensure_remove_recursive((dir_ / "t").c_str()), 0);
  EXPECT_FALSE(Exists(dir_ / "t"));
  EXPECT_EQ(ModeOf(dir_ / "outside"), 0555);

  // A link to a directory given as the root is removed as a link.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "rootlink").c_str()), 0);
  EXPECT_EQ(ensure_remove_recursive((dir_ / "rootlink").c_str()), 0);
  EXPECT_FALSE(Exists(dir_ / "rootlink"));
  EXPECT_TRUE(Exists(dir_ / "outside"));

  // A missing path fails without a message.
  EXPECT_EQ(ensure_remove_recursive((dir_ / "missing").c_str()), -1);
  EXPECT_EQ(log_.Lines(), Lines{});
}

// opendir on d fails with EACCES. The call still returns 0 and d stays on disk, with one log line
// carrying rv 0 and err 13.
TEST_F(FsTest, EnsureRemoveRecursiveUnopenableDirectoryCountsAsRemoved) {
  ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
  vlm_fault::FailPath("opendir", "/d", EACCES);
  EXPECT_EQ(ensure_remove_recursive((dir_ / "d").c_str()), 0);
  EXPECT_TRUE(Exists(dir_ / "d"));
  EXPECT_EQ(log_.Lines(), Lines{"ensure_remove_recursive: unable to open directory: " + dir_ / "d" +
                                ", rv: 0, err: 13"});
}

// Three files, one made to fail remove with EIO (err 5). Without continue_on_error, a failing
// first entry leaves the other two in place. With it, the others all go. rmdir is tried only when
// the last entry's result was 0, and it then fails with ENOTEMPTY (39) because the failing file
// remains. Every case returns -1.
TEST_F(FsTest, EnsureRemoveRecursiveFailureOfOneEntry) {
  struct Case {
    int line;
    bool continue_on_error;
    bool fail_first;  // else the last entry in directory order fails
    int remaining;    // entries left besides the failing one
    bool rmdir_tried;
  } cases[] = {
      {__LINE__, false, true, 2, false},  // stops at the first failure
      {__LINE__, true, true, 0, true},    // goes on; last entry fine, so rmdir is tried
      {__LINE__, true, false, 0, false},  // last entry failed: no rmdir
      {__LINE__, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    // The case's source line names its own directory, so cases never share entries.
    std::string d = dir_ / ("d" + std::to_string(c.line));
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (const char* name : {"e1", "e2", "e3"}) {
      ASSERT_TRUE(WriteFile(d + "/" + name, "x"));
    }
    std::vector<std::string> order = DirOrder(d);
    std::string failing = c.fail_first ? order.front() : order.back();
    vlm_fault::FailPath("remove", ("/" + failing).c_str(), EIO);
    EXPECT_EQ(ensure_remove_recursive(d.c_str(), c.continue_on_error), -1);
    vlm_fault::Reset();
    // The +1 is the failing entry, which is never removed.
    EXPECT_EQ(static_cast<int>(DirOrder(d).size()), c.remaining + 1);
    Lines expected{"ensure_remove: failed to remove file: " + d + "/" + failing +
                   ", rv: -1, err: 5"};
    if (c.rmdir_tried) {
      expected.push_back("ensure_remove_recursive: unable to remove directory: " + d +
                         ", rv: -1, err: 39");
    }
    EXPECT_EQ(log.Lines(), expected);
  }
}

// The path is copied into a writable char buffer because ensure_parent_dir writes into its
// argument while it runs.
TEST_F(FsTest, EnsureParentDir) {
  std::string path = dir_ / "a/b/c/f";
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  EXPECT_EQ(ensure_parent_dir(buffer.data()), 0);
  EXPECT_EQ(std::string(buffer.data()), path) << "argument restored";
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755);
  EXPECT_EQ(ModeOf(dir_ / "a/b/c"), 0755);
  EXPECT_FALSE(Exists(dir_ / "a/b/c/f"));

  // Each directory is made once: an existing parent costs no mkdir, a new
  // leaf directory one.
  vlm_fault::FailNth(0);
  EXPECT_EQ(ensure_parent_dir(buffer.data()), 0);
  EXPECT_EQ(vlm_fault::Calls(), 0);
  path = dir_ / "a/b/c/d/f";
  std::vector<char> deeper(path.begin(), path.end());
  deeper.push_back('\0');
  EXPECT_EQ(ensure_parent_dir(deeper.data()), 0);
  // Only d is new under the existing a/b/c, so one call is counted, not one per level.
  EXPECT_EQ(vlm_fault::Calls(), 1);
  vlm_fault::Reset();

  // A name without a slash has no parent to create, so the call succeeds without doing anything.
  char no_slash[] = "plain";
  EXPECT_EQ(ensure_parent_dir(no_slash), 0);

  // A file where a directory belongs: mkdir of a/f reports "exists" and is
  // accepted, the next level fails.
  ASSERT_TRUE(WriteFile(dir_ / "a/f", ""));
  path = dir_ / "a/f/x/y";
  buffer.assign(path.begin(), path.end());
  buffer.push_back('\0');
  // mkdir of a/f/x fails with ENOTDIR (20) because a/f is a file. The result is 7, and the buffer
  // is restored on this failure too.
  EXPECT_EQ(ensure_parent_dir(buffer.data()), 7);
  EXPECT_EQ(std::string(buffer.data()), path);
  EXPECT_EQ(log_.Lines(), Lines{"ensure_parent_dir: failed to create directory: " + dir_ / "a/f/x" +
                                ", err: 20"});
}

TEST_F(FsTest, RenameFile) {
  ASSERT_TRUE(WriteFile(dir_ / "src", "new"));
  ASSERT_TRUE(WriteFile(dir_ / "dst", "old"));
  EXPECT_EQ(rename_file((dir_ / "src").c_str(), (dir_ / "dst").c_str()), 0);
  EXPECT_EQ(ReadFile(dir_ / "dst"), "new");
  EXPECT_FALSE(Exists(dir_ / "src"));

  // The destination's ancestors are created.
  EXPECT_EQ(rename_file((dir_ / "dst").c_str(), (dir_ / "x/y/dst").c_str()), 0);
  EXPECT_EQ(ReadFile(dir_ / "x/y/dst"), "new");

  // Directories with either flag.
  EXPECT_EQ(rename_file((dir_ / "x").c_str(), (dir_ / "x2").c_str(), false), 0);
  EXPECT_EQ(rename_file((dir_ / "x2").c_str(), (dir_ / "x3").c_str(), true), 0);
  EXPECT_EQ(ReadFile(dir_ / "x3/y/dst"), "new");

  // A fifo: renamed with the flag clear, refused with it set. The line
  // names the current errno, whatever an earlier call left there.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  errno = EEXIST;
  // With is_dir set, a fifo source is refused with 48 before any rename, so the unflagged call on
  // the next line still finds it.
  EXPECT_EQ(rename_file((dir_ / "fifo").c_str(), (dir_ / "fifo2").c_str(), true), 48);
  EXPECT_EQ(rename_file((dir_ / "fifo").c_str(), (dir_ / "fifo2").c_str(), false), 0);

  // A missing source fails its stat with ENOENT and gives 6.
  EXPECT_EQ(rename_file((dir_ / "missing").c_str(), (dir_ / "m2").c_str()), 6);

  // A non-empty directory in the way cannot be removed.
  ASSERT_TRUE(WriteFile(dir_ / "f", "f"));
  // x3 is a non-empty directory. The file cannot replace it by rename, and removing it fails with
  // ENOTEMPTY, so the result is 62 and the source f stays in place.
  EXPECT_EQ(rename_file((dir_ / "f").c_str(), (dir_ / "x3").c_str()), 62);
  EXPECT_EQ(ReadFile(dir_ / "f"), "f");

  // A file in the way is replaced by the rename itself, never removed
  // first: when the rename fails, it is still there.
  ASSERT_TRUE(WriteFile(dir_ / "g", "g"));
  // rename is forced to fail with EXDEV (18), giving 7. The old g survives because it was never
  // removed first.
  vlm_fault::FailPath("rename", "/f", EXDEV);
  EXPECT_EQ(rename_file((dir_ / "f").c_str(), (dir_ / "g").c_str()), 7);
  EXPECT_EQ(ReadFile(dir_ / "g"), "g");
  vlm_fault::Reset();

  // The proceeding line is logged for the three renames whose source is not a regular file (x, x2
  // and the fifo). It is not logged for the file renames.
  const std::string proceeding = "rename_file: proceeding to rename the directory";
  EXPECT_EQ(log_.Lines(),
            (Lines{proceeding, proceeding,
                   // The current errno: EEXIST as the test left it.
                   "rename_file: path present, but not a file: " + dir_ / "fifo" + ", err: 17",
                   proceeding,
                   "rename_file: failed to read file status info: " + dir_ / "missing" + ", err: 2",
                   "ensure_remove: failed to remove file: " + dir_ / "x3" + ", rv: -1, err: 39",
                   "rename_file: destination file exists and could not be removed: " + dir_ / "x3",
                   "rename_file: failed to rename file - src: " + dir_ / "f" +
                       ", dst:" + dir_ / "g" + ", err: 18"}));
}

TEST_F(FsTest, BackupCommitAndRollBack) {
  const std::string file = dir_ / "file";
  ASSERT_TRUE(WriteFile(file, "old", 0640));
  struct stat before;
  ASSERT_EQ(lstat(file.c_str(), &before), 0);
  // The backup is a second name of the file, which stays in place.
  ASSERT_EQ(backup_create(file.c_str()), 0);
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(ReadFile(file + ".vlm-backup"), "old");
  // The same inode shows the backup is a hard link, not a copy.
  EXPECT_EQ(InodeOf(file + ".vlm-backup"), before.st_ino);
  // Made again (a second action on the path), it is kept as it is.
  ASSERT_EQ(backup_create(file.c_str()), 0);
  EXPECT_EQ(InodeOf(file + ".vlm-backup"), before.st_ino);

  // Rolled back before anything replaced the file: only the backup goes.
  backup_conclude(file.c_str(), "file", 1);
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(InodeOf(file), before.st_ino);
  EXPECT_FALSE(Exists(file + ".vlm-backup"));

  // Roll back over a new file renamed into place: the old one comes back
  // with its mode.
  ASSERT_EQ(backup_create(file.c_str()), 0);
  ASSERT_TRUE(WriteFile(file + ".vlm-new", "new", 0755));
  ASSERT_EQ(rename_file((file + ".vlm-new").c_str(), file.c_str()), 0);
  EXPECT_EQ(ReadFile(file), "new");
  backup_conclude(file.c_str(), "file", 1);
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(ModeOf(file), 0640);
  EXPECT_FALSE(Exists(file + ".vlm-backup"));

  // Commit deletes the backup (a read-only one too) and keeps the file.
  ASSERT_EQ(backup_create(file.c_str()), 0);
  // A 0444 backup is still deleted on commit.
  ASSERT_EQ(chmod((file + ".vlm-backup").c_str(), 0444), 0);
  ASSERT_TRUE(WriteFile(file + ".vlm-new", "new"));
  ASSERT_EQ(rename_file((file + ".vlm-new").c_str(), file.c_str()), 0);
  backup_conclude(file.c_str(), "file", 0);
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_FALSE(Exists(file + ".vlm-backup"));

  // A backup that is a dangling link is still a backup.
  ASSERT_EQ(symlink("nowhere", (file + ".vlm-backup").c_str()), 0);
  backup_conclude(file.c_str(), "file", 0);
  EXPECT_FALSE(Exists(file + ".vlm-backup"));

  // Without a backup: commit is silent, roll-back logs the relative name.
  backup_conclude(file.c_str(), "file", 0);
  // Any non-zero status, here 7, means roll back. The log line names the relative path with the
  // backup suffix appended.
  backup_conclude(file.c_str(), "sub/file", 7);
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(log_.Lines(), Lines{"backup_restore: backup file doesn't exist: sub/file.vlm-backup"});
}

TEST_F(FsTest, BackupWithoutHardLinksIsACopyThatLeavesTheFileAlone) {
  const std::string file = dir_ / "ro";
  ASSERT_TRUE(WriteFile(file, std::string(100000, 'r'), 0444));
  const ino_t inode = InodeOf(file);
  // Failing linkat with EPERM on the backup name forces the copy path of backup_create.
  vlm_fault::FailPath("linkat", ".vlm-backup", EPERM);
  ASSERT_EQ(backup_create(file.c_str()), 0);
  vlm_fault::Reset();
  EXPECT_EQ(ReadFile(file + ".vlm-backup"), std::string(100000, 'r'));
  EXPECT_EQ(ModeOf(file + ".vlm-backup"), 0444);
  // A different inode shows the backup is a copy. It keeps the source's mode 0444.
  EXPECT_NE(InodeOf(file + ".vlm-backup"), inode);
  // The old file is neither made writable nor otherwise changed.
  EXPECT_EQ(ModeOf(file), 0444);
  EXPECT_EQ(InodeOf(file), inode);
}

TEST_F(FsTest, ADirectoryBackupGoesWithEverythingInItOnCommit) {
  const std::string dir = dir_ / "shape";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/inner").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir + "/inner/file", "x"));
  // backup_move renames the directory out of the way, and a file then takes its name. Committing
  // with status 0 removes the backup directory together with inner/file.
  ASSERT_EQ(backup_move(dir.c_str()), 0);
  ASSERT_TRUE(WriteFile(dir, "now a file"));
  backup_conclude(dir.c_str(), "shape", 0);
  EXPECT_EQ(ReadFile(dir), "now a file");
  EXPECT_FALSE(Exists(dir + ".vlm-backup"));
}

// mode_bits include S_IFREG because the helper compares the whole st_mode. Modes with '+', 'w' or
// 'a' write and get 0750; the read-only ones keep the starting 0600.
TEST_F(FsTest, OpenWithModeSetsModeOnlyForWritingModes) {
  struct Case {
    const char* mode;
    bool writes;
  } cases[] = {{"r", false},  {"rb", false}, {"rt", false}, {"r+", true},  {"rb+", true},
               {"r+b", true}, {"w", true},   {"wb", true},  {"wb+", true}, {"a", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir_ / "f";
    ASSERT_TRUE(WriteFile(path, "x", 0600));
    FILE* stream = open_with_mode(path.c_str(), c.mode, S_IFREG | 0750);
    ASSERT_NE(stream, nullptr);
    fclose(stream);
    EXPECT_EQ(ModeOf(path), c.writes ? 0750 : 0600);
  }
  // Made owner-writable even for reading.
  ASSERT_TRUE(WriteFile(dir_ / "ro", "x", 0444));
  // The file is opened read-only, but it is still made owner-writable: 0444 plus the owner-write
  // bit gives 0644.
  FILE* stream = open_with_mode((dir_ / "ro").c_str(), "rb", S_IFREG | 0444);
  ASSERT_NE(stream, nullptr);
  fclose(stream);
  EXPECT_EQ(ModeOf(dir_ / "ro"), 0644);

  // The whole st_mode is compared: bare permission bits do not match.
  EXPECT_EQ(open_with_mode((dir_ / "g").c_str(), "wb", 0644), nullptr);
  EXPECT_EQ(open_with_mode((dir_ / "missing").c_str(), "rb", S_IFREG | 0644), nullptr);
  // The parent directory does not exist, so fopen fails and no directory is created on the way.
  EXPECT_EQ(open_with_mode((dir_ / "no/dir").c_str(), "wb", S_IFREG | 0644), nullptr);
  EXPECT_FALSE(Exists(dir_ / "no"));
}

TEST_F(FsTest, EnsureCopyRecursiveCopiesTreeWithModesAndLinks) {
  const std::string src = dir_ / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((src + "/Updated").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(src + "/Updated/f", "skipped"));
  ASSERT_EQ(mkdir((src + "/updates").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/updates/0").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(src + "/updates/1", "kept"));
  ASSERT_TRUE(WriteFile(src + "/exe", std::string(100000, 'e'), 0755));
  ASSERT_TRUE(WriteFile(src + "/sub/ro", "read-only", 0444));
  ASSERT_TRUE(WriteFile(src + "/sub/empty", "", 0600));
  ASSERT_EQ(symlink("sub/ro", (src + "/rel-link").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/at/all", (src + "/dangling").c_str()), 0);

  // Two 1024-byte rows, as skip_list expects. "updated" matches the entry Updated because case is
  // ignored. updates/0 is skipped while its sibling updates/1 is still copied.
  char skip[2][1024];
  snprintf(skip[0], sizeof(skip[0]), "%s/updated", src.c_str());
  snprintf(skip[1], sizeof(skip[1]), "%s/updates/0", src.c_str());
  // The skipped directory is never opened.
  vlm_fault::FailPath("opendir", "pdated", EACCES);
  const std::string dst = dir_ / "dst";
  EXPECT_EQ(ensure_copy_recursive(src.c_str(), dst.c_str(), skip), 0);
  EXPECT_FALSE(vlm_fault::Fired());
  vlm_fault::Reset();

  EXPECT_FALSE(Exists(dst + "/Updated"));
  EXPECT_FALSE(Exists(dst + "/updates/0"));
  EXPECT_EQ(ReadFile(dst + "/updates/1"), "kept");
  EXPECT_EQ(ReadFile(dst + "/exe"), std::string(100000, 'e'));
  EXPECT_EQ(ModeOf(dst + "/exe"), 0755);
  EXPECT_EQ(ModeOf(dst + "/sub"), 0750);
  EXPECT_EQ(ReadFile(dst + "/sub/ro"), "read-only");
  EXPECT_EQ(ModeOf(dst + "/sub/ro"), 0444);
  // Copying makes the read-only source file owner-writable: 0444 becomes 0644. The copy keeps
  // 0444.
  EXPECT_EQ(ModeOf(src + "/sub/ro"), 0644) << "the source is made owner-writable";
  EXPECT_TRUE(Exists(dst + "/sub/empty"));
  EXPECT_EQ(ReadFile(dst + "/sub/empty"), "");
  EXPECT_EQ(ModeOf(dst + "/sub/empty"), 0600);
  // Link targets are copied as text: a relative target stays relative, and a dangling one is
  // copied as it is.
  EXPECT_EQ(LinkTarget(dst + "/rel-link"), "sub/ro");
  EXPECT_EQ(LinkTarget(dst + "/dangling"), "/nowhere/at/all");

  // Copying onto an existing tree reuses its directories and replaces files.
  ASSERT_TRUE(WriteFile(src + "/exe", "changed", 0700));
  // Both links are unlinked first, because recreating a link over an existing name fails with
  // EEXIST, as EnsureCopySymlinkRefusesTargetsThatDoNotFit shows.
  ASSERT_EQ(unlink((dst + "/rel-link").c_str()), 0);
  ASSERT_EQ(unlink((dst + "/dangling").c_str()), 0);
  // Without a skip list, Updated is copied too. The existing directories are reused and exe is
  // replaced with the new content.
  EXPECT_EQ(ensure_copy_recursive(src.c_str(), dst.c_str(), nullptr), 0);
  EXPECT_EQ(ReadFile(dst + "/exe"), "changed");
  EXPECT_EQ(ReadFile(dst + "/Updated/f"), "skipped");
  EXPECT_EQ(log_.Lines(), Lines{});
}

TEST_F(FsTest, CopyFailures) {
  ASSERT_TRUE(WriteFile(dir_ / "f", std::string(70000, 'f')));
  EXPECT_EQ(ensure_copy_recursive((dir_ / "missing").c_str(), (dir_ / "x").c_str(), nullptr), 6);
  EXPECT_EQ(ensure_copy((dir_ / "missing").c_str(), (dir_ / "x").c_str()), 6);
  // ensure_copy creates no ancestors, so the missing no/ gives 7 with ENOENT.
  EXPECT_EQ(ensure_copy((dir_ / "f").c_str(), (dir_ / "no/x").c_str()), 7);
  EXPECT_EQ(ensure_copy_recursive(dir_.path().c_str(), (dir_ / "no/x").c_str(), nullptr), 7);

  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  vlm_fault::FailPath("opendir", "/sub", EACCES);
  // When opendir of the source fails with EACCES, the result is 6. The log line reads path is not
  // a directory, with rv 0 and err 13.
  EXPECT_EQ(ensure_copy_recursive((dir_ / "sub").c_str(), (dir_ / "sub2").c_str(), nullptr), 6);
  vlm_fault::Reset();
  vlm_fault::FailPath("fwrite", "", ENOSPC);
  // fwrite is forced to fail with ENOSPC (28), which maps to 61.
  EXPECT_EQ(ensure_copy((dir_ / "f").c_str(), (dir_ / "g").c_str()), 61);
  vlm_fault::Reset();

  EXPECT_EQ(
      log_.Lines(),
      (Lines{"ensure_copy_recursive: path doesn't exist: " + dir_ / "missing" + ", rv: -1, err: 2",
             "ensure_copy: failed to read file status info: " + dir_ / "missing" + ", err: 2",
             "ensure_copy: failed to open the file for writing: " + dir_ / "no/x" + ", err: 2",
             "ensure_copy_recursive: could not create destination directory: " + dir_ / "no/x" +
                 ", rv: -1, err: 2",
             "ensure_copy_recursive: path is not a directory: " + dir_ / "sub" + ", rv: 0, err: 13",
             "ensure_copy: failed to write the file: " + dir_ / "g" + ", err: 28"}));
}

TEST_F(FsTest, EnsureCopySymlinkRefusesTargetsThatDoNotFit) {
  // 1023 bytes fit the buffer; 1024 would be cut, so the copy is refused.
  const std::string fits(1023, 't');
  const std::string too_long(1024, 't');
  ASSERT_EQ(symlink(fits.c_str(), (dir_ / "fits").c_str()), 0);
  ASSERT_EQ(symlink(too_long.c_str(), (dir_ / "long").c_str()), 0);
  EXPECT_EQ(ensure_copy_symlink((dir_ / "fits").c_str(), (dir_ / "fits2").c_str()), 0);
  EXPECT_EQ(LinkTarget(dir_ / "fits2"), fits);
  // The 1024-byte target is refused with 6 and the log shows err 36 (ENAMETOOLONG); no link is
  // made.
  EXPECT_EQ(ensure_copy_symlink((dir_ / "long").c_str(), (dir_ / "long2").c_str()), 6);
  EXPECT_FALSE(Exists(dir_ / "long2"));
  // An existing destination is not replaced: symlink fails with EEXIST (17), and the log line
  // shows the target it tried to write.
  EXPECT_EQ(ensure_copy_symlink((dir_ / "fits").c_str(), (dir_ / "fits2").c_str()), 6);
  EXPECT_EQ(ensure_copy_symlink((dir_ / "none").c_str(), (dir_ / "none2").c_str()), 6);
  EXPECT_EQ(log_.Lines(),
            (Lines{"ensure_copy_symlink: failed to read the link: " + dir_ / "long" + ", err: 36",
                   "ensure_copy_symlink: failed to create the new link: " + dir_ / "fits2" +
                       ", target: " + fits + " err: 17",
                   "ensure_copy_symlink: failed to read the link: " + dir_ / "none" + ", err: 2"}));
}

}  // namespace

namespace {

TEST_F(FsTest, OpenBeneathRefusesLinksAndEscapes) {
  for (const char* dir : {"root", "root/a", "root/a/b", "outside"}) {
    ASSERT_EQ(mkdir((dir_ / dir).c_str(), 0755), 0);
  }
  ASSERT_TRUE(WriteFile(dir_ / "root/a/b/file", "x"));
  ASSERT_TRUE(WriteFile(dir_ / "outside/file", "x"));
  ASSERT_EQ(symlink("a", (dir_ / "root/inner").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "root/out").c_str()), 0);
  ASSERT_EQ(symlink("b/file", (dir_ / "root/a/last").c_str()), 0);
  // The root is opened with O_PATH | O_DIRECTORY; a descriptor of that kind is enough to resolve
  // paths beneath it.
  const int root = open((dir_ / "root").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(root, 0);
  struct Case {
    int line;
    const char* path;
    int error;  // 0: opens
  } cases[] = {
      {__LINE__, "a/b/file", 0},
      {__LINE__, "a/b", 0},
      {__LINE__, "./a//b/", 0},
      // A link in any component, also one that stays inside, and the last.
      {__LINE__, "inner/b/file", ELOOP},
      {__LINE__, "out/file", ELOOP},
      {__LINE__, "a/last", ELOOP},
      {__LINE__, "a/missing/file", ENOENT},
      {__LINE__, "a/b/file/x", ENOTDIR},
      {__LINE__, "/etc", EXDEV},
      {__LINE__, "../outside/file", EXDEV},
  };
  // With openat2, and component by component as on a kernel without it.
  for (bool walk : {false, true}) {
    // Failing openat2 with ENOSYS makes the second pass run the component-by-component walk. The
    // fault stays armed for the rest of the loop and is cleared by TearDown.
    if (walk) vlm_fault::FailPath("openat2", "", ENOSYS);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.line) + (walk ? " walk" : " openat2"));
      // errno is cleared so that a value left over from the previous case is not read as this
      // case's error.
      errno = 0;
      int fd = open_beneath(root, c.path, O_PATH);
      EXPECT_EQ(fd >= 0 ? 0 : errno, c.error);
      if (fd >= 0) close(fd);
    }
  }
  close(root);
}

}  // namespace
