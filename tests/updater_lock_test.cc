// End-to-end runs of the updater binary about the one-updater-per-
// installation lock and the replace request: every spelling of one
// installation meets one lock, neighbours never do, a parent the user cannot
// open changes nothing, a lock that cannot be taken writes nothing, and a
// normal update waits for a replace request's whole swap. The replace
// request ended after its swap, left half-way by earlier runs, and on a file
// system that cannot exchange two directories.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/updater_fixture.h"

namespace updater_test {
namespace {

constexpr char kMarker[] = "/.vlm-swapped-in";

std::string Busy(const std::string& stored) {
  return "Another updater is already running for this installation (" + stored + ")\n";
}

// Polls `done` every 5 ms for up to ten seconds.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Starts the updater with `args` (standard streams on /dev/null, no
// display, `env` added) and returns at once.
pid_t StartUpdater(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(kUpdater)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kUpdater, argv.data());
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A process for an updater to wait for: it ends when killed.
class Caller {
 public:
  Caller() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~Caller() { End(); }
  std::string Pid() const { return std::to_string(pid_); }
  void End() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_;
};

class UpdaterLockTest : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    WriteFile(inst_ + "/keep.txt", "keep\n");
    MakeArchive(patch_ + "/update.upq", "add \"keep.txt\"\n", {{"keep.txt", "new\n"}});
  }
  // An installation with a staged copy, and what the replace leaves.
  void MakeStagedInstallation() {
    WriteFile(inst_ + "/a.txt", "old a\n");
    WriteFile(inst_ + "/updates/last-update.log", "previous log\n");
    WriteFile(inst_ + "/updated/a.txt", "new a\n");
    WriteFile(inst_ + "/updated/keep.txt", "keep\n");
    WriteFile(inst_ + "/updated/bin/tool", "new tool\n", 0755);
  }
  std::map<std::string, std::string> Replaced() const {
    return {{"a.txt", "new a\n"},
            {"keep.txt", "keep\n"},
            {"bin/tool", "new tool\n"},
            {"updates/last-update.log", "previous log\n"}};
  }
  std::vector<std::string> ReplaceArgs() const {
    return {patch_, inst_, inst_ + "/updated", "0/replace"};
  }
  bool IsLockedByAnother(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
  }
};

TEST_F(UpdaterLockTest, EverySpellingOfTheInstallationMeetsOneLock) {
  ASSERT_EQ(symlink(inst_.c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink(root_.c_str(), (root_ + "/parent-link").c_str()), 0);
  // As given -> as stored (one trailing slash removed) and named in the
  // message. ".." and "./" are refused as arguments before any lock.
  const struct {
    int line;
    std::string given, stored;
  } kSpellings[] = {
      {__LINE__, inst_, inst_},
      {__LINE__, inst_ + "/", inst_},
      {__LINE__, inst_ + "//", inst_ + "/"},
      {__LINE__, root_ + "//inst", root_ + "//inst"},
      {__LINE__, inst_ + "/.", inst_ + "/."},
      {__LINE__, root_ + "/link", root_ + "/link"},  // a link to the installation
      {__LINE__, root_ + "/parent-link/inst", root_ + "/parent-link/inst"},  // ... to its parent
      {__LINE__, root_ + "/parent-link//inst/", root_ + "/parent-link//inst"},
  };
  // The first updater holds the lock under one spelling while it waits for
  // its caller; a second one under each spelling must not run.
  for (const std::string& holder : {inst_, root_ + "/parent-link/inst/"}) {
    SCOPED_TRACE("held as " + holder);
    unlink((patch_ + "/update.status").c_str());
    unlink((patch_ + "/update.log").c_str());
    Caller caller;
    pid_t first = StartUpdater({patch_, holder, root_ + "/work", caller.Pid()});
    ASSERT_TRUE(WaitUntil([&] { return Status() == "applying"; }));
    for (const auto& s : kSpellings) {
      SCOPED_TRACE(s.line);
      RunResult r = Updater({patch_, s.given, root_ + "/work"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, Busy(s.stored));
      EXPECT_EQ(Status(), "applying");
      EXPECT_FALSE(Exists(patch_ + "/update.log"));
    }
    EXPECT_EQ(ReadFile(inst_ + "/keep.txt"), "keep\n");
    caller.End();
    EXPECT_EQ(WaitExit(first), 0);
    EXPECT_EQ(Status(), "succeeded\n");
    WriteFile(inst_ + "/keep.txt", "keep\n");
  }
}

TEST_F(UpdaterLockTest, NeighboursInOneDirectoryNeverContend) {
  const std::string other = root_ + "/inst2", other_patch = root_ + "/patch2";
  WriteFile(other + "/keep.txt", "keep\n");
  MakeArchive(other_patch + "/update.upq", "add \"keep.txt\"\n", {{"keep.txt", "new 2\n"}});
  Caller caller;
  pid_t first = StartUpdater({patch_, inst_, root_ + "/work", caller.Pid()});
  ASSERT_TRUE(WaitUntil([&] { return Status() == "applying"; }));
  RunResult r = Updater({other_patch, other, root_ + "/work2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(other_patch + "/update.status"), "succeeded\n");
  EXPECT_EQ(ReadFile(other + "/keep.txt"), "new 2\n");
  caller.End();
  EXPECT_EQ(WaitExit(first), 0);
  EXPECT_EQ(ReadFile(inst_ + "/keep.txt"), "new\n");
}

// The tests below change owners and run the updater as nobody.
class UnprivilegedLockTest : public UpdaterLockTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs root and setpriv";
    }
    UpdaterLockTest::SetUp();
    ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
    // A copy of the program where every user can reach it: the build tree
    // may lie in a checkout only its owner can enter.
    updater_ = root_ + "/updater";
    WriteFile(updater_, ReadFile(kUpdater), 0755);
  }
  RunResult AsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", updater_};
    argv.insert(argv.end(), args.begin(), args.end());
    return updater_test::Run(argv);
  }
  // Moves the installation into `parent` (made with `mode`), owned by
  // nobody with its patch directory inside.
  void MoveInto(const std::string& parent, int mode) {
    mkdir(parent.c_str(), 0755);
    const std::string moved = parent + "/inst";
    ASSERT_EQ(rename(inst_.c_str(), moved.c_str()), 0);
    inst_ = moved;
    ASSERT_EQ(rename(patch_.c_str(), (inst_ + "/patch").c_str()), 0);
    patch_ = inst_ + "/patch";
    ASSERT_EQ(updater_test::Run({"/bin/chown", "-R", "nobody:nogroup", inst_}).exit_code, 0);
    ASSERT_EQ(chmod(parent.c_str(), mode), 0);
  }

  std::string updater_;
};

TEST_F(UnprivilegedLockTest, AParentTheUserCannotOpenStillLocks) {
  // Search permission only: the user reaches the installation but cannot
  // open the directory that holds it.
  MoveInto(root_ + "/closed", 0311);
  int fd = open(inst_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult held = AsNobody({patch_, inst_, inst_ + "/work"});
  close(fd);
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.err, Busy(inst_));
  EXPECT_FALSE(Exists(patch_ + "/update.status"));
  EXPECT_EQ(ReadFile(inst_ + "/keep.txt"), "keep\n");

  RunResult free = AsNobody({patch_, inst_, inst_ + "/work"});
  EXPECT_EQ(free.exit_code, 0) << free.err;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFile(inst_ + "/keep.txt"), "new\n");
}

TEST_F(UnprivilegedLockTest, ALockThatCannotBeTakenWritesNothing) {
  MoveInto(root_ + "/open", 0755);
  const std::string missing = root_ + "/open/missing";
  const struct {
    int line;
    std::string install;
    int install_mode;  // of inst_
    std::string reason;
  } kCases[] = {
      {__LINE__, missing, 0755, "No such file or directory"},
      // The user may pass through the installation but not open it.
      {__LINE__, inst_, 0311, "Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(chmod(inst_.c_str(), c.install_mode), 0);
    RunResult r = AsNobody({patch_, c.install, root_ + "/open/work"});
    ASSERT_EQ(chmod(inst_.c_str(), 0755), 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "The installation could not be locked for the update (" + c.install +
                         "): " + c.reason + "\n");
    EXPECT_FALSE(Exists(patch_ + "/update.status"));
    EXPECT_FALSE(Exists(patch_ + "/update.log"));
    EXPECT_EQ(ReadFile(inst_ + "/keep.txt"), "keep\n");
  }
}

TEST_F(UpdaterLockTest, TheOldInstallationIsLockedBeforeItIsPutBack) {
  // Left between the two classic renames: only <install>.bak.
  MakeStagedInstallation();
  ASSERT_EQ(rename(inst_.c_str(), (inst_ + ".bak").c_str()), 0);
  int fd = open((inst_ + ".bak").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult held = Updater(ReplaceArgs());
  close(fd);
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.err, Busy(inst_));
  EXPECT_FALSE(Exists(inst_));
  EXPECT_FALSE(Exists(patch_ + "/update.status"));

  RunResult r = Updater(ReplaceArgs());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Snapshot(inst_), Replaced());
  EXPECT_NE(Log().find("moved " + inst_ + ".bak back to " + inst_ + "\n"), std::string::npos);
}

TEST_F(UpdaterLockTest, ANormalUpdateWaitsForTheWholeSwap) {
  MakeStagedInstallation();
  Caller caller;
  // Each rename waits, so the request stays a while after its swap.
  pid_t replace =
      StartUpdater({patch_, inst_, inst_ + "/updated", caller.Pid() + "/replace"},
                   {std::string("LD_PRELOAD=") + VLM_SLOW_RENAME_SHIM,
                    "VLM_TEST_RENAME_DELAY_MS=400", "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_TRUE(WaitUntil([&] { return Status() == "applying"; }));
  // Before the swap: the installation and the staged copy are both held.
  for (const std::string& dir : {inst_, inst_ + "/updated"}) {
    RunResult r = Updater({root_ + "/patch2", dir, root_ + "/work"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, Busy(dir));
  }
  caller.End();
  // After the swap (the marked staged copy stands at the path) and until
  // the request ends, the new installation is held too.
  ASSERT_TRUE(WaitUntil([&] { return Exists(inst_ + kMarker); }));
  RunResult r = Updater({root_ + "/patch2", inst_, root_ + "/work"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, Busy(inst_));
  EXPECT_EQ(WaitExit(replace), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Snapshot(inst_), Replaced());
  EXPECT_FALSE(Exists(root_ + "/patch2/update.status"));
}

TEST_F(UpdaterLockTest, AReplaceKilledAfterItsSwapSucceedsWhenStartedAgain) {
  MakeStagedInstallation();
  pid_t replace = StartUpdater(
      ReplaceArgs(), {std::string("LD_PRELOAD=") + VLM_SLOW_RENAME_SHIM,
                      "VLM_TEST_RENAME_DELAY_MS=400", "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_TRUE(WaitUntil([&] { return Exists(inst_ + kMarker); }));
  kill(replace, SIGKILL);
  waitpid(replace, nullptr, 0);
  ASSERT_EQ(Status(), "applying");
  EXPECT_EQ(ReadFile(inst_ + "/a.txt"), "new a\n");

  RunResult r = Updater(ReplaceArgs());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(Snapshot(inst_), Replaced());
  EXPECT_FALSE(Exists(inst_ + ".bak"));
  EXPECT_NE(Log().find("DoReplaceRequest: the staged copy is in place already"), std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("Begin moving"), std::string::npos) << "nothing moves again";
}

TEST_F(UpdaterLockTest, AReplaceFindsWhereAnEarlierOneStopped) {
  // States an interrupted request (or an older updater) leaves; each run
  // must end with the staged copy in place and nothing beside it.
  const struct {
    int line;
    std::function<void()> make;
  } kStates[] = {
      {__LINE__,  // a partly removed <install>.bak
       [&] { WriteFile(inst_ + ".bak/partial/x", "left\n"); }},
      {__LINE__,  // the marked staged copy moved out, not yet exchanged
       [&] {
         WriteFile(inst_ + "/updated" + kMarker, "");
         ASSERT_EQ(rename((inst_ + "/updated").c_str(), (inst_ + ".bak").c_str()), 0);
       }},
      {__LINE__,  // swapped in; the old tree's removal cut short
       [&] {
         WriteFile(inst_ + "/updated" + kMarker, "");
         ASSERT_EQ(rename((inst_ + "/updated").c_str(), (root_ + "/staged").c_str()), 0);
         ASSERT_EQ(rename(inst_.c_str(), (inst_ + ".bak").c_str()), 0);
         ASSERT_EQ(rename((root_ + "/staged").c_str(), inst_.c_str()), 0);
         RemoveTree(inst_ + ".bak/a.txt");
       }},
      {__LINE__,  // a marker left by an earlier request, and a new staged copy
       [&] { WriteFile(inst_ + kMarker, ""); }},
  };
  for (const auto& s : kStates) {
    SCOPED_TRACE(s.line);
    RemoveTree(inst_);
    RemoveTree(inst_ + ".bak");
    MakeStagedInstallation();
    s.make();
    RunResult r = Updater(ReplaceArgs());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Snapshot(inst_), Replaced()) << Log();
    EXPECT_FALSE(Exists(inst_ + ".bak"));
  }
}

TEST_F(UpdaterLockTest, WithoutExchangeTheClassicRenamesRun) {
  const struct {
    int line;
    int error;
    int exit_code;
  } kCases[] = {
      {__LINE__, EINVAL, 0},  // the file system cannot exchange
      {__LINE__, ENOSYS, 0},  // nor can the kernel
      {__LINE__, EIO, 1},     // a real failure: nothing more is tried
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    RemoveTree(inst_);
    MakeStagedInstallation();
    const auto before = Snapshot(inst_);
    pid_t pid = StartUpdater(ReplaceArgs(), {std::string("LD_PRELOAD=") + VLM_SLOW_RENAME_SHIM,
                                             "VLM_TEST_RENAMEAT2_ERRNO=" + std::to_string(c.error),
                                             "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(WaitExit(pid), c.exit_code);
    const std::string log = Log();
    if (c.exit_code == 0) {
      EXPECT_EQ(Status(), "succeeded\n");
      EXPECT_EQ(Snapshot(inst_), Replaced());
      EXPECT_NE(log.find("cannot exchange the two; moving one after the other\n"
                         "Begin moving destDir (" +
                         inst_ + ") to tmpDir (" + inst_ +
                         ".bak)\nrename_file: proceeding to rename the directory\n"
                         "Begin moving newDir (" +
                         inst_ + ".bak/updated) to destDir (" + inst_ +
                         ")\nrename_file: proceeding to rename the directory\n"
                         "Now, remove the tmpDir\nsucceeded\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(Status(), "pending");
      auto now = Snapshot(inst_);
      for (const auto& [name, content] : before) {
        if (name.rfind("updated/", 0) != 0) {
          EXPECT_EQ(now[name], content) << name;
        }
      }
      EXPECT_FALSE(Exists(inst_ + "/updated")) << "the failed request's working directory goes";
      EXPECT_NE(log.find("Moving newDir to destDir failed, err: 7\n"), std::string::npos) << log;
    }
    EXPECT_FALSE(Exists(inst_ + ".bak"));
  }
}

TEST_F(UpdaterLockTest, AReplaceNeedsAPathThatEndsInAName) {
  // "<install>.bak" would lie inside the installation.
  MakeStagedInstallation();
  const auto before = Snapshot(inst_);
  for (const std::string& spelling : {inst_ + "//", inst_ + "/."}) {
    SCOPED_TRACE(spelling);
    RunResult r = Updater({patch_, spelling, inst_ + "/updated", "0/replace"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Status(), "pending");
    EXPECT_NE(Log().find("DoReplaceRequest: the installation path does not end in a name"),
              std::string::npos)
        << Log();
    auto now = Snapshot(inst_);
    EXPECT_EQ(now.count("updated/a.txt"), 0u) << "the failed request's working directory goes";
    for (const auto& [name, content] : before) {
      if (name.rfind("updated/", 0) != 0) {
        EXPECT_EQ(now[name], content) << name;
      }
    }
    WriteFile(inst_ + "/updated/a.txt", "new a\n");
  }
}

}  // namespace
}  // namespace updater_test
