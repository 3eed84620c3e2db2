/*
 * Tests the manifest's file actions (add, remove, rmdir, add-if, add-if-not) by running manifests
 * against a scratch target tree built with the UpdateTest fixture. Each test lays out files with
 * Put and archive entries with AddEntry, runs Apply, then checks the return code, a Snapshot of
 * the tree and lines of the captured log. Fault rules from vlm_fault make a chosen system call
 * fail on a matching path, so the write and rename failure paths can be forced. Table-driven tests
 * tag each case with its source line through SCOPED_TRACE.
 */
#include "updater/actions/file_actions.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/actions/update_fixture.h"
#include "updater/testing/fault.h"

namespace {

using vlm_test::Exists;
using vlm_test::HasLine;
using vlm_test::LinkTarget;
using vlm_test::LogCapture;
using vlm_test::ModeOf;
using vlm_test::ReadFile;
using vlm_test::Snapshot;
using vlm_test::Tree;
using Lines = std::vector<std::string>;

// The fixture's LogCapture spans the whole test; tests that check each case's log alone make their
// own LogCapture inside the loop.
class FileActionsTest : public vlm_test::UpdateTest {
 protected:
  void TearDown() override {
    // Fault rules are cleared before the base teardown even when a test stopped early at an
    // ASSERT, so no rule outlives the test that armed it.
    vlm_fault::Reset();
    UpdateTest::TearDown();
  }
  LogCapture log_;
};

// A single manifest covers each keyword. Entries added without a mode snapshot as 0644, and parent
// directories made for a new file as 0755. Removals of missing paths are skipped and still give 0.
// add-if adds only when its first path exists, and add-if-not only when it is absent.
TEST_F(FileActionsTest, SuccessfulRunAppliesEveryKeyword) {
  Put("old.txt", "old");
  Put("gone.txt", "bye");
  // The file is read-only at 0444, yet the final snapshot shows it gone.
  Put("ro.txt", "read-only", 0444);
  Put("empty/f", "f");
  Put("flag", "");
  // The link points at old.txt; removing it must take the link only, and old.txt survives with the
  // new content.
  ASSERT_EQ(symlink("old.txt", Target("link-to-file").c_str()), 0);
  AddEntry("old.txt", "replaced", 0600);
  AddEntry("new/deep/tool", "#!/bin/sh\n", 0755);
  AddEntry("if-yes", "yes");
  AddEntry("if-no", "no");
  AddEntry("ifnot-yes", "yes");
  AddEntry("ifnot-no", "no");
  EXPECT_EQ(Apply("add \"old.txt\"\n"
                  "add \"new/deep/tool\"\n"
                  "remove \"gone.txt\"\n"
                  "remove \"ro.txt\"\n"
                  "remove \"link-to-file\"\n"  // a link to a file counts as a file
                  "remove \"missing.txt\"\n"
                  "remove \"empty/f\"\n"
                  "rmdir \"empty/\"\n"
                  "rmdir \"missing/\"\n"
                  "add-if \"flag\" \"if-yes\"\n"
                  "add-if \"noflag\" \"if-no\"\n"
                  "add-if-not \"noflag\" \"ifnot-yes\"\n"
                  "add-if-not \"flag\" \"ifnot-no\"\n"),
            0);
  // Snapshot entries read "f <mode> <content>" or "d <mode>". The empty flag file stays with empty
  // content, and gone.txt, ro.txt, the link and empty/ are all gone.
  EXPECT_EQ(Snapshot(Target()), (Tree{{"flag", "f 0644 "},
                                      {"if-yes", "f 0644 yes"},
                                      {"ifnot-yes", "f 0644 yes"},
                                      {"new", "d 0755"},
                                      {"new/deep", "d 0755"},
                                      {"new/deep/tool", "f 0755 #!/bin/sh\n"},
                                      {"old.txt", "f 0600 replaced"}}));
  // No backup or side file is left in the scratch area after a successful run.
  EXPECT_EQ(Scratch(), Lines{});

  Lines lines = log_.Lines();
  // Skipped actions and inactive test actions log nothing after parsing.
  for (const char* absent : {"PREPARE REMOVEFILE missing.txt", "PREPARE REMOVEDIR missing/",
                             "PREPARE ADD if-no", "PREPARE ADD ifnot-no", "FINISH ADD if-no"}) {
    EXPECT_FALSE(HasLine(lines, absent)) << absent;
  }
  for (const char* present :
       {"PREPARE REMOVEFILE gone.txt", "EXECUTE REMOVEFILE gone.txt", "FINISH REMOVEFILE gone.txt",
        "PREPARE REMOVEDIR empty/", "EXECUTE REMOVEDIR empty/", "FINISH REMOVEDIR empty/",
        "PREPARE ADD old.txt", "EXECUTE ADD old.txt", "FINISH ADD old.txt", "PREPARE ADD if-yes"}) {
    EXPECT_TRUE(HasLine(lines, present)) << present;
  }
}

// Rollback after a failure part way through Execute. The run returns 6, and every earlier add and
// removal is undone.
TEST_F(FileActionsTest, FailedRunRestoresEverything) {
  Put("a", "old a", 0640);
  Put("b", "old b");
  Put("dir/c", "old c");
  AddEntry("a", "new a");
  AddEntry("fresh/file", "fresh");
  // The snapshot holds modes too, so a's 0640 must come back with its old content.
  Tree before = Snapshot(Target());
  // The entry of the last add is missing: Execute fails after the others.
  EXPECT_EQ(Apply("add \"a\"\n"
                  "remove \"b\"\n"
                  "add \"fresh/file\"\n"
                  "remove \"dir/c\"\n"
                  "rmdir \"dir/\"\n"
                  "add \"not-in-archive\"\n"
                  "add \"never-executed\"\n"),
            6);
  // The earlier removals of b and dir/c are restored, and fresh/ is removed along with its file.
  EXPECT_EQ(Snapshot(Target()), before) << "directories made for new files go too";

  Lines lines = log_.Lines();
  EXPECT_TRUE(HasLine(lines, "### execution failed"));
  // never-executed was prepared but its Execute never ran, because the run stopped at the missing
  // entry.
  EXPECT_FALSE(HasLine(lines, "EXECUTE ADD never-executed"));
  EXPECT_FALSE(HasLine(lines, "FINISH REMOVEDIR dir/"));
  // Finish still runs for every prepared action; for one that never executed there is no backup,
  // and that is only logged.
  EXPECT_TRUE(HasLine(lines, "FINISH ADD never-executed"));
  EXPECT_TRUE(
      HasLine(lines, "backup_restore: backup file doesn't exist: never-executed.vlm-backup"));
}

TEST_F(FileActionsTest, AddThatStopsPartWayLeavesNoNewFile) {
  // The new file is created, then writing its data fails: the failed run
  // must not leave the cut file behind (it has no backup to restore).
  Put("keep", "keep");
  // A large entry, so that writing its data is where the injected fault lands.
  AddEntry("new/file", std::string(600000, 'x'));
  Tree before = Snapshot(Target());
  WriteArchive("add \"new/file\"\n");
  // Arms a write failure with ENOSPC for the new file, after it has been created.
  vlm_fault::FailPath("write", "new/file", ENOSPC);
  int rv = RunManifest();
  // Cleared right after the run so the checks below use the real system calls.
  vlm_fault::Reset();
  EXPECT_NE(rv, 0);
  // Proves the failure came from the injected write and not from some other cause.
  EXPECT_TRUE(vlm_fault::Fired());
  EXPECT_FALSE(Exists(Target("new/file")));
  // Neither the target nor its ".vlm-new" side file may remain.
  EXPECT_FALSE(Exists(Target("new/file.vlm-new")));
  EXPECT_TRUE(HasLine(log_.Lines(), "EXECUTE ADD new/file")) << "the write of the data failed";
  EXPECT_EQ(vlm_test::WithoutNewDirectories(before, Snapshot(Target())), before);
}

// Each failing action sits between two adds of "file". A Prepare failure must stop the run before
// any Execute or Finish, so no such line is logged and the tree is unchanged.
TEST_F(FileActionsTest, PrepareFailuresChangeNothing) {
  Put("dir/f", "f");
  Put("file", "x");
  ASSERT_EQ(mkdir(Target("linked-dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("linked-dir", Target("dirlink").c_str()), 0);
  struct Case {
    int line;
    const char* manifest;
    int result;
    const char* log;
  } cases[] = {
      {__LINE__, "remove \"dir\"\n", 47, "path present, but not a file: %T/dir"},
      {__LINE__, "remove \"dirlink\"\n", 47, "path present, but not a file: %T/dirlink"},
      {__LINE__, "rmdir \"file/\"\n", 46, "path present, but not a directory: file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Tree before = Snapshot(Target());
    LogCapture log;
    // Per the test's premise, the first add is parsed and prepared yet never executes.
    std::string manifest = std::string("add \"file\"\n") + c.manifest + "add \"file\"\n";
    EXPECT_EQ(Apply(manifest.c_str()), c.result);
    EXPECT_EQ(Snapshot(Target()), before);
    std::string expected = c.log;
    // Replaces %T with the target directory, whether it is at the start or further in. For
    // example, "path present, but not a file: %T/dir" becomes that text with Target() in place of
    // %T.
    if (expected.find("%T") == 0) {
      expected.replace(0, 2, Target());
    } else if (size_t at = expected.find("%T"); at != std::string::npos) {
      expected.replace(at, 2, Target());
    }
    Lines lines = log.Lines();
    EXPECT_TRUE(HasLine(lines, expected)) << expected;
    for (const std::string& line : lines) {
      // rfind(prefix, 0) returns 0 only when the line starts with prefix; the check asserts that
      // no line starts with EXECUTE or FINISH.
      EXPECT_NE(line.rfind("EXECUTE", 0), 0u) << line;
      EXPECT_NE(line.rfind("FINISH", 0), 0u) << line;
    }
  }
}

// Removing a dangling link is skipped rather than failing: the link stays as it was and the next
// removal still runs.
TEST_F(FileActionsTest, RemoveOfDanglingLinkIsSkipped) {
  ASSERT_EQ(symlink("nowhere", Target("dangling").c_str()), 0);
  Put("other", "o");
  EXPECT_EQ(Apply("remove \"dangling\"\nremove \"other\"\n"), 0);
  EXPECT_EQ(LinkTarget(Target("dangling")), "nowhere");
  EXPECT_FALSE(Exists(Target("other")));
}

TEST_F(FileActionsTest, RmdirOfNonEmptyDirectoryIsNotFatal) {
  Put("dir/keep", "k");
  EXPECT_EQ(Apply("rmdir \"dir/\"\n"), 0);
  EXPECT_EQ(ReadFile(Target("dir/keep")), "k");
  // A non-empty directory stays in place with its content; the failure is only logged, with rv -1
  // and the errno.
  EXPECT_TRUE(HasLine(log_.Lines(), "non-fatal error removing directory: dir/, rv: -1, err: 39"));
}

// In a staged update, a rename to any name holding ".vlm-backup" is armed to fail; Fired staying
// false proves that none was tried.
TEST_F(FileActionsTest, StagedUpdateNeverMakesBackups) {
  gStagedUpdate = true;
  Put("a", "old a");
  Put("b", "old b");
  AddEntry("a", "new a");
  // Any rename to a backup name would fail and be seen.
  vlm_fault::FailPath("rename", ".vlm-backup", EIO);
  EXPECT_EQ(Apply("add \"a\"\nremove \"b\"\n"), 0);
  EXPECT_FALSE(vlm_fault::Fired());
  Tree tree = Snapshot(Target());
  // The scratch directory under the target is left out of the comparison.
  tree.erase("updating");  // the scratch directory, removed by the update run
  EXPECT_EQ(tree, (Tree{{"a", "f 0644 new a"}}));
  // install_ must stay empty.
  EXPECT_EQ(Snapshot(install_), Tree{}) << "the installation itself is not touched";
}

// Each bad line follows a valid add of "x"; every case must give 5, the manifest parse error.
TEST_F(FileActionsTest, ParseErrors) {
  struct Case {
    int line;
    const char* manifest;
    const char* log;
  } cases[] = {
      {__LINE__, "remove \"/etc/passwd\"\n", "get_valid_path: path must be relative: /etc/passwd"},
      {__LINE__, "add \"a/../b\"\n", "get_valid_path: paths must not contain '..': a/../b"},
      {__LINE__, "rmdir \"dir\"\n",
       "get_valid_path: directory paths must have a trailing forward slash: dir"},
      {__LINE__, "remove\n", "get_valid_path: unable to determine path: "},
      {__LINE__, "add \"\"\n", "get_valid_path: unable to determine path: \"\""},
      {__LINE__, "add-if \"/abs\" \"f\"\n", "get_valid_path: path must be relative: /abs"},
      {__LINE__, "add-if \"t/..\" \"f\"\n", "get_valid_path: paths must not contain '..': t/.."},
      {__LINE__, "add-if \"t\"\"f\"\n", "get_valid_path: unable to determine path: "},
      {__LINE__, "add-if-not \"t\"\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    std::string manifest = std::string("add \"x\"\n") + c.manifest;
    // Parsing fails before any Prepare, so "PREPARE ADD x" is never logged.
    EXPECT_EQ(Apply(manifest.c_str()), 5);
    Lines lines = log.Lines();
    if (c.log) {
      // Where given, the expected text must be the last log line. The nullptr case checks only the
      // result.
      EXPECT_EQ(lines.back(), c.log);
    }
    EXPECT_FALSE(HasLine(lines, "PREPARE ADD x"));
  }
}

// Prepare's permission checks, seen by an unprivileged user.
TEST_F(FileActionsTest, PermissionChecksInPrepare) {
  // Switching to an unprivileged user needs root; without it the test is skipped.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to an unprivileged user";
  }
  Put("locked/file", "f");
  Put("locked/sub/x", "x");
  // A 0555 directory denies the unprivileged user the write access that deleting an entry inside
  // it needs.
  ASSERT_EQ(chmod(Target("locked").c_str(), 0555), 0);
  for (const std::string& dir : {root_.path(), install_}) {
    // Opens the fixture's directories to 0755 so that the unprivileged child can reach the files.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(chmod(Target("locked/sub").c_str(), 0555), 0);
  struct Case {
    int line;
    UpdateAction* action;
    const char* arguments;
    int result;
  } cases[] = {
      {__LINE__, new RemoveAction(), "\"locked/file\"", 67},
      {__LINE__, new RmdirAction(), "\"locked/sub/\"", 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string arguments = c.arguments;
    // Parse runs in the parent; only Prepare runs under the lowered ids.
    ASSERT_EQ(c.action->Parse(arguments.data()), 0);
    pid_t child = fork();
    if (child == 0) {
      // Drops to id 65534, group first, since setgid would no longer be allowed once the uid is
      // dropped. Exit code 99 marks a failed switch.
      if (setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(99);
      }
      // Prepare's result travels back as the exit status, which keeps only its low 8 bits; 67 and
      // 68 fit.
      _exit(c.action->Prepare());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.result);
    // The parent deletes its copy of the action; the child's copy ends with _exit.
    delete c.action;
  }
}

}  // namespace
