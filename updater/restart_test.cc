// The updater started again after it was ended on the spot, as the engine
// starts it again: each run is the real entry (UpdaterMain) or worker in a
// forked child, ended at the n-th wrapped call. A replace request ended at
// every point, with and without the file system's exchange; a lock that the
// C library refuses; the scratch directory of a run that had committed.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/actions/update_fixture.h"
#include "updater/entry.h"
#include "updater/replace_request.h"
#include "updater/testing/fault.h"
#include "updater/update_record.h"
#include "updater/update_worker.h"

namespace {

using vlm_fault::Crash;
using vlm_test::Exists;
using vlm_test::ReadFile;
using vlm_test::Snapshot;
using vlm_test::TempDir;
using vlm_test::Tree;

struct ChildRun {
  bool ended_early = false;  // by the injected crash
  int exit_code = -1;
  std::string err;  // standard error
};

bool EndedEarly(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == vlm_fault::kCrashExitStatus);
}

// UpdaterMain with `args` after the program name, in a child: ended at
// wrapped call `crash_at` (0: never); with `fail_call`, every call of that
// kind fails with `fail_errno`.
ChildRun RunEntry(const std::vector<std::string>& args, long crash_at,
                  const char* fail_call = nullptr, int fail_errno = 0) {
  FILE* err = tmpfile();
  pid_t child = fork();
  if (child == 0) {
    dup2(fileno(err), 2);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> argv = {const_cast<char*>("updater")};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    if (fail_call) {
      vlm_fault::FailPath(fail_call, "", fail_errno);
    }
    if (crash_at > 0) {
      vlm_fault::CrashNth(crash_at, crash_at % 2 ? Crash::kExit : Crash::kKill);
    }
    _exit(UpdaterMain(static_cast<int>(argv.size()) - 1, argv.data()));
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  ChildRun run;
  run.ended_early = EndedEarly(status);
  if (WIFEXITED(status) && !run.ended_early) {
    run.exit_code = WEXITSTATUS(status);
  }
  rewind(err);
  char buffer[1024];
  size_t length;
  while ((length = fread(buffer, 1, sizeof(buffer), err)) > 0) {
    run.err.append(buffer, length);
  }
  fclose(err);
  return run;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Put(const std::string& path, const std::string& content, int mode = 0644) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  ASSERT_TRUE(vlm_test::WriteFile(path, content, mode));
}

// An installation with a staged copy in "updated", a previous update's
// log, and a partly removed "<install>.bak" left by some earlier request.
class ReplaceRestartTest : public testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    // The tree the request must leave: the staged copy with the old log.
    PutTree(expected_dir_, "new");
    Put(expected_dir_ + "/updates/last-update.log", "previous update's log\n");
    expected_ = Snapshot(expected_dir_);
  }

  void PutTree(const std::string& root, const std::string& version) {
    Put(root + "/a.txt", version + " a\n");
    Put(root + "/keep.txt", "keep\n");
    Put(root + "/bin/tool", version + " tool\n", 0755);
    Put(root + "/" + version + "/only.txt", version + " only\n");
  }

  void MakeInstallation() {
    TempDir::RemoveTree(inst_);
    TempDir::RemoveTree(inst_ + ".bak");
    unlink((patch_ + "/update.status").c_str());
    PutTree(inst_, "old");
    Put(inst_ + "/updates/last-update.log", "previous update's log\n");
    PutTree(inst_ + "/updated", "new");
    Put(inst_ + ".bak/partial/left.txt", "left by an earlier request\n");
  }

  std::vector<std::string> Args() const { return {patch_, inst_, inst_ + "/updated", "0/replace"}; }
  std::string Status() const { return ReadFile(patch_ + "/update.status"); }

  // Ends a replace request at every wrapped call, then starts it again;
  // every restart must end with the staged copy in place. Returns the
  // points at which the installation's path was empty.
  int EndAtEveryPointThenRestart(const char* fail_call, int fail_errno) {
    int points = 0;
    int without_installation = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE("first run ended at wrapped call " + std::to_string(n));
      MakeInstallation();
      ChildRun first = RunEntry(Args(), n, fail_call, fail_errno);
      if (!first.ended_early) {
        EXPECT_EQ(first.exit_code, 0) << first.err;
        EXPECT_TRUE(Snapshot(inst_) == expected_);
        break;
      }
      ++points;
      if (!IsDirectory(inst_)) {
        ++without_installation;
        // Only between the two classic renames: the old tree is whole.
        EXPECT_EQ(ReadFile(inst_ + ".bak/a.txt"), "old a\n");
        EXPECT_EQ(ReadFile(inst_ + ".bak/updated/a.txt"), "new a\n");
      } else {
        const std::string a = ReadFile(inst_ + "/a.txt");
        EXPECT_TRUE(a == "old a\n" || a == "new a\n") << a;
      }
      if (Status() == "succeeded\n") {
        // Only the last steps remained; the engine does not start it again.
        // The marker may be left, which the next request removes.
        Tree after = Snapshot(inst_);
        after.erase(kSwapMarkerName);
        EXPECT_TRUE(after == expected_);
        EXPECT_FALSE(Exists(inst_ + ".bak"));
        continue;
      }
      ChildRun second = RunEntry(Args(), 0, fail_call, fail_errno);
      EXPECT_EQ(second.exit_code, 0) << second.err;
      EXPECT_EQ(Status(), "succeeded\n");
      EXPECT_TRUE(Snapshot(inst_) == expected_) << "the restart did not finish the swap";
      EXPECT_FALSE(Exists(inst_ + ".bak"));
    }
    EXPECT_GT(points, 10);
    RecordProperty("interruption_points", points);
    return without_installation;
  }

  TempDir root_;
  std::string inst_ = root_ / "inst";
  std::string patch_ = root_ / "patch";
  std::string expected_dir_ = root_ / "expected";
  Tree expected_;
};

TEST_F(ReplaceRestartTest, ExchangeLeavesAnInstallationAtEveryPoint) {
  EXPECT_EQ(EndAtEveryPointThenRestart(nullptr, 0), 0);
}

TEST_F(ReplaceRestartTest, WithoutExchangeTheTwoRenamesAreRepaired) {
  // A file system that cannot exchange: the classic renames, and the path is
  // empty only between them (the next run puts the old tree back first).
  EXPECT_GT(EndAtEveryPointThenRestart("renameat2", EINVAL), 0);
}

TEST_F(ReplaceRestartTest, AnExchangeThatFailsLeavesTheOldInstallation) {
  MakeInstallation();
  ChildRun run = RunEntry(Args(), 0, "renameat2", EIO);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(Status(), "pending");
  Tree old = Snapshot(inst_);
  EXPECT_EQ(old.count("updated"), 0u) << "the failed request's working directory is removed";
  EXPECT_EQ(ReadFile(inst_ + "/a.txt"), "old a\n");
  EXPECT_FALSE(Exists(inst_ + "/" + kSwapMarkerName));
  EXPECT_FALSE(Exists(inst_ + ".bak"));
}

TEST_F(ReplaceRestartTest, ALockTheFileSystemRefusesStopsTheRunWithoutATrace) {
  MakeInstallation();
  const Tree before = Snapshot(inst_);
  for (int err : {ENOLCK, EINVAL, EBADF}) {
    SCOPED_TRACE(err);
    ChildRun run = RunEntry(Args(), 0, "flock", err);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "The installation could not be locked for the update (" + inst_ +
                           "): " + strerror(err) + "\n");
    EXPECT_FALSE(Exists(patch_ + "/update.status"));
    EXPECT_FALSE(Exists(patch_ + "/update.log"));
    EXPECT_TRUE(Snapshot(inst_) == before);
  }
}

// A normal update ended at every point after its record was committed: the
// next run reports the interrupted run's success and leaves no scratch
// directory behind.
class CommittedRestartTest : public vlm_test::UpdateTest {
 protected:
  bool RunWorker(long crash_at) {
    pid_t child = fork();
    if (child == 0) {
      if (crash_at > 0) {
        vlm_fault::CrashNth(crash_at, Crash::kExit);
      }
      UpdateLogger::GetPrimaryLog().Init(patch_dir_.c_str(), "update.log");
      UpdateWorker();
      UpdateLogger::GetPrimaryLog().Finish();
      _exit(gUpdateSucceeded ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return EndedEarly(status);
  }
};

TEST_F(CommittedRestartTest, TheShortcutLeavesNoScratchDirectory) {
  AddEntry("a.txt", "new a");
  AddEntry("tool.patch", vlm_test::MakePatch(vlm_test::Binary(8000, 1), vlm_test::Binary(8000, 2)));
  WriteArchive("add \"a.txt\"\npatch \"tool.patch\" \"tool\"\n");
  int committed = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("first run ended at wrapped call " + std::to_string(n));
    for (const std::string& dir : {install_, work_}) {
      TempDir::RemoveTree(dir);
      mkdir(dir.c_str(), 0755);
    }
    unlink((patch_dir_ + "/update.status").c_str());
    Put("a.txt", "old a");
    Put("tool", vlm_test::Binary(8000, 1), 0755);
    if (!RunWorker(n)) {
      EXPECT_EQ(ReadFile(patch_dir_ + "/update.status"), "succeeded\n");
      break;
    }
    if (ReadFile(install_ + "/" + kRecordName).find("state committed") == std::string::npos ||
        ReadFile(patch_dir_ + "/update.status") == "succeeded\n") {
      continue;
    }
    ++committed;
    EXPECT_FALSE(RunWorker(0));
    EXPECT_EQ(ReadFile(patch_dir_ + "/update.status"), "succeeded\n");
    EXPECT_FALSE(Exists(work_ + "/updating"));
  }
  EXPECT_GT(committed, 0);
}

}  // namespace
