// Power loss and kill -9 at every point of an update, then the restart a
// user's machine makes: the real tarvelin starts the example engine, which
// starts a copy of the updater, which repairs the installation, applies the
// update and starts tarvelin again.
//
// The interrupted run is the updater's own entry (UpdaterMain) in a forked
// child under the fault seam, ended at its n-th wrapped call. Each n gives
// two states: the tree as the kill left it, and the tree a power loss at
// that moment could leave (docs/power-loss-model.md; unflushed data is
// zero-filled for even n and emptied for odd n). In each state the files
// the browser needs to start (tarvelin, dependentlibs.list, libqir.so) and
// updater must be whole, old or new, with their modes; then the chain must
// leave exactly the new tree with "succeeded" (or exactly the old tree with
// "failed: N" when the restarted run is made to fail), and no copy of the
// updater behind.
//
// Scenarios: a normal update; a normal update whose repair is interrupted
// in turn; a staged update followed by its replace request; a restart that
// fails. The default run samples n (VLM_POWER_LOSS_STATES points per
// scenario, default 8, spread evenly; half as many points of each of two
// repairs); VLM_POWER_LOSS_FULL=1 tries every n (for the interrupted repair:
// every point of the repairs of 4 first runs),
// which takes about half an hour. The counts are printed and recorded as
// test properties.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "updater/actions/update_fixture.h"
#include "updater/entry.h"
#include "updater/replace_request.h"
#include "updater/testing/fault.h"
#include "updater/testing/power_loss.h"
#include "updater/update_record.h"

namespace {

using vlm_test::ReadFile;
using vlm_test::RunTool;
using vlm_test::TempDir;
using vlm_test::Tree;
using vlm_test::WriteFile;

// The files the browser needs to start and to repair itself.
const char* const kStartupFiles[] = {"tarvelin", "dependentlibs.list", "libqir.so", "updater"};

std::string Trim(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The installation tree without the patch directory.
Tree InstalledTree(const std::string& install) {
  Tree tree = vlm_test::Snapshot(install);
  for (auto it = tree.begin(); it != tree.end();) {
    it = it->first == "updates" || it->first.rfind("updates/", 0) == 0 ? tree.erase(it) : ++it;
  }
  return tree;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Describes how two trees differ (first few paths).
std::string Difference(const Tree& have, const Tree& want) {
  std::string text;
  int shown = 0;
  for (const auto& [path, value] : have) {
    auto it = want.find(path);
    if ((it == want.end() || it->second != value) && shown++ < 4) {
      text += " " + path + (it == want.end() ? " (extra)" : " (differs)");
    }
  }
  for (const auto& [path, value] : want) {
    if (!have.count(path) && shown++ < 4) text += " " + path + " (missing)";
  }
  return text;
}

struct Arguments {
  std::vector<std::string> words;
};

class PowerLossTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    umask(022);
    // The browser the chain starts last is a grandchild; as a subreaper the
    // test waits for every process of the chain.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    files_ = new TempDir();
    MakeTrees();
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(files_->path().empty());
    root_ = work_ / "root";
    install_ = root_ + "/inst";
    patch_ = install_ + "/updates/0";
    journal_ = work_ / "journal";
    copies_ = work_ / "copies";
    const char* full = getenv("VLM_POWER_LOSS_FULL");
    full_ = full && *full && strcmp(full, "0") != 0;
    const char* states = getenv("VLM_POWER_LOSS_STATES");
    samples_ = states && atoi(states) > 0 ? atoi(states) : 8;
  }

  // The installation before the update, the update and the tree after it.
  static void MakeTrees() {
    const std::string old_tree = *files_ / "old";
    const std::string new_tree = *files_ / "new";
    const std::string entries = *files_ / "entries";
    for (const std::string& dir : {old_tree, new_tree, entries}) mkdir(dir.c_str(), 0755);

    const std::string tarvelin = ReadFile(VLM_TARVELIN_BIN);
    const std::string updater = ReadFile(VLM_UPDATER_BIN);
    const std::string engine_v1 = ReadFile(VLM_ENGINE_V1);
    const std::string engine_v2 = ReadFile(VLM_ENGINE_V2);
    ASSERT_FALSE(tarvelin.empty() || updater.empty() || engine_v1.empty() || engine_v2.empty());
    // Bytes after the end of an ELF file change nothing when it runs: the
    // new tarvelin and updater are the same programs, rewritten.
    const std::string tarvelin_new = tarvelin + std::string(5000, 't');
    const std::string updater_new = updater + std::string(7000, 'u');
    const std::string list_old =
        "# Libraries tarvelin loads, in order; the engine library last.\nlibqir.so\n";
    const std::string list_new = "# version 2\n" + list_old;
    const std::string tool_old = vlm_test::Binary(20000, 1);
    const std::string tool_new = vlm_test::Binary(19000, 1) + vlm_test::Binary(3000, 2);
    const std::string ini = ReadFile(VLM_UPDATER_INI);
    const std::string png = ReadFile(VLM_UPDATER_PNG);

    struct File {
      const char* path;
      std::string content;
      int mode;
    };
    const std::vector<File> common = {
        {"updater.ini", ini, 0644}, {"updater.png", png, 0644}, {"keep/me", "unchanged", 0644}};
    const std::vector<File> old_files = {{"tarvelin", tarvelin, 0755},
                                         {"updater", updater, 0755},
                                         {"libqir.so", engine_v1, 0755},
                                         {"dependentlibs.list", list_old, 0644},
                                         {"a.txt", "alpha", 0644},
                                         {"bin/tool", tool_old, 0755},
                                         {"lib/ro.dat", "data", 0444},
                                         {"shape", "a file that becomes a directory", 0644},
                                         {"tree/x", "x", 0644},
                                         {"tree/sub/y", "y", 0600},
                                         {"old/z", "z", 0644}};
    const std::vector<File> new_files = {{"tarvelin", tarvelin_new, 0755},
                                         {"updater", updater_new, 0755},
                                         {"libqir.so", engine_v2, 0755},
                                         {"dependentlibs.list", list_new, 0644},
                                         {"a.txt", "ALPHA, second edition", 0600},
                                         {"bin/tool", tool_new, 0755},
                                         {"lib/.keep", "", 0644},  // keeps lib/ in both trees
                                         {"shape/inner", "now inside a directory", 0644},
                                         {"new/dir/file", std::string(100000, 'n'), 0755}};
    auto put = [](const std::string& root, const File& file) {
      const std::string path = root + "/" + file.path;
      for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
      }
      ASSERT_TRUE(WriteFile(path, file.content, file.mode)) << path;
    };
    for (const File& file : common) {
      put(old_tree, file);
      put(new_tree, file);
    }
    for (const File& file : old_files) put(old_tree, file);
    put(old_tree, {"lib/.keep", "", 0644});
    for (const File& file : new_files) put(new_tree, file);

    // The archive: patches for tarvelin, updater and bin/tool, adds for the
    // rest.
    auto patch = [&](const std::string& name, const std::string& from, const std::string& to) {
      put(entries, {name.c_str(), vlm_test::MakePatch(from, to), 0644});
    };
    patch("tarvelin.patch", tarvelin, tarvelin_new);
    patch("updater.patch", updater, updater_new);
    patch("tool.patch", tool_old, tool_new);
    for (const File& file : new_files) {
      if (strcmp(file.path, "tarvelin") && strcmp(file.path, "updater") &&
          strcmp(file.path, "bin/tool") && strcmp(file.path, "lib/.keep")) {
        put(entries, file);
      }
    }
    put(entries, {"updatev3.manifest",
                  "add \"a.txt\"\n"
                  "patch \"tool.patch\" \"bin/tool\"\n"
                  "patch \"tarvelin.patch\" \"tarvelin\"\n"
                  "patch \"updater.patch\" \"updater\"\n"
                  "add \"libqir.so\"\n"
                  "add \"dependentlibs.list\"\n"
                  "remove \"lib/ro.dat\"\n"
                  "remove \"shape\"\n"
                  "add \"shape/inner\"\n"
                  "rmrfdir \"tree/\"\n"
                  "remove \"old/z\"\n"
                  "rmdir \"old/\"\n"
                  "add \"new/dir/file\"\n",
                  0644});
    ASSERT_EQ(RunTool({VLM_UPQ_PATH, "-c", *files_ / "update.upq", "-C", entries,
                       "updatev3.manifest", "tarvelin.patch", "updater.patch", "tool.patch",
                       "libqir.so", "dependentlibs.list", "a.txt", "shape/inner", "new/dir/file"}),
              0);
    old_tree_ = new Tree(InstalledTree(old_tree));
    new_tree_ = new Tree(InstalledTree(new_tree));
  }

  // A fresh installation of the old tree with the update downloaded and
  // "pending"; `kind` is noted as the engine would (empty: no note).
  void Install(const std::string& kind = "") {
    TempDir::RemoveTree(root_);
    TempDir::RemoveTree(journal_);
    TempDir::RemoveTree(copies_);
    mkdir(root_.c_str(), 0755);
    mkdir(journal_.c_str(), 0700);
    mkdir(copies_.c_str(), 0700);
    ASSERT_EQ(RunTool({"/bin/cp", "-a", *files_ / "old", install_}), 0);
    mkdir((install_ + "/updates").c_str(), 0755);
    mkdir(patch_.c_str(), 0755);
    ASSERT_EQ(RunTool({"/bin/cp", *files_ / "update.upq", patch_ + "/update.upq"}), 0);
    ASSERT_TRUE(WriteFile(patch_ + "/update.status", "pending"));
    if (!kind.empty()) {
      ASSERT_TRUE(WriteFile(patch_ + "/update.kind", kind + "\n"));
    }
  }

  // The runs a user's engine makes for a scenario, as UpdaterMain argument
  // lists (no pid to wait for, no callback).
  std::vector<std::string> Normal() const { return {"updater", patch_, install_, install_, "0"}; }
  std::vector<std::string> Staged() const {
    return {"updater", patch_, install_, install_ + "/updated", "-1"};
  }
  std::vector<std::string> Replace() const {
    return {"updater", patch_, install_, install_ + "/updated", "0/replace"};
  }

  // Runs UpdaterMain with `args` in a child under the seam, its flushes
  // journaled; ended at wrapped call `crash_at` (0: never). Returns the
  // number of wrapped calls the run made (when not ended) or -1 when ended.
  long RunSeamed(const std::vector<std::string>& args, long crash_at) {
    int counter[2];
    if (pipe(counter) != 0) return -2;
    pid_t child = fork();
    if (child == 0) {
      close(counter[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<std::string> words = args;
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      vlm_fault::JournalFlushes(root_.c_str(), journal_.c_str());
      if (crash_at > 0) {
        vlm_fault::CrashNth(crash_at,
                            crash_at % 3 ? vlm_fault::Crash::kExit : vlm_fault::Crash::kKill);
      } else {
        vlm_fault::FailNth(0);
      }
      int rv = UpdaterMain(static_cast<int>(argv.size() - 1), argv.data());
      long calls = vlm_fault::Calls();
      (void)!write(counter[1], &calls, sizeof(calls));
      _exit(rv);
    }
    close(counter[1]);
    long calls = -1;
    if (read(counter[0], &calls, sizeof(calls)) != sizeof(calls)) calls = -1;
    close(counter[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return calls;
  }

  // Runs `runs` one after the other, the whole sequence ended at its
  // `crash_at`-th wrapped call (0: never). Between the runs the engine
  // notes the next kind of run, durably. Returns the total number of
  // calls when not ended, -1 when ended.
  long RunSequence(const std::vector<std::vector<std::string>>& runs, long crash_at) {
    long total = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) NoteKind("replace");
      long calls = RunSeamed(runs[i], crash_at > 0 ? crash_at - total : 0);
      if (calls < 0) return -1;
      total += calls;
    }
    return total;
  }

  // What the engine does before a replace request (update_check.cc): notes
  // the kind in update.kind, and puts "applying" a "replace" into the
  // staged copy's patch directory, all durably (and journaled, since the
  // test writes them, not the seam).
  void NoteKind(const std::string& kind) {
    auto flush = [&](const std::string& path) {
      int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fsync(fd), 0);
      vlm_power_loss::JournalFlush(root_.c_str(), journal_.c_str(), fd,
                                   vlm_power_loss::Flush::kFile);
      close(fd);
    };
    auto write = [&](const std::string& path, const std::string& text) {
      ASSERT_TRUE(WriteFile(path + ".new", text));
      flush(path + ".new");
      ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
      flush(path.substr(0, path.rfind('/')));
    };
    write(patch_ + "/update.kind", kind + "\n");
    const std::string staged = install_ + "/updated";
    mkdir((staged + "/updates").c_str(), 0755);
    flush(staged);
    mkdir((staged + "/updates/0").c_str(), 0755);
    flush(staged + "/updates");
    write(staged + "/updates/0/update.kind", kind + "\n");
    write(staged + "/updates/0/update.status", "applying");
  }

  // Calls of an uninterrupted sequence from a fresh installation.
  long CountCalls(const std::vector<std::vector<std::string>>& runs, const std::string& kind) {
    Install(kind);
    EXPECT_TRUE(vlm_power_loss::BeginJournal(root_, journal_));
    long calls = RunSequence(runs, 0);
    EXPECT_GT(calls, 0);
    return calls;
  }

  // The crash points to try out of 1..calls: all of them, or an even
  // spread that differs from run to run of the test binary only in its
  // offset being fixed (the same points every time).
  std::vector<long> Points(long calls, int samples = 0) const {
    if (samples == 0) samples = samples_;
    std::vector<long> points;
    if (full_ || calls <= samples) {
      for (long n = 1; n <= calls; ++n) points.push_back(n);
      return points;
    }
    for (int i = 0; i < samples; ++i) {
      points.push_back(1 + (calls - 1) * i / std::max(1, samples - 1));
    }
    return points;
  }

  // Turns the tree left by an ended run into the state to check: the tree
  // as it is (kill), or after a power loss.
  bool MakeState(bool power_loss, long n, std::string* error) {
    if (!power_loss) return true;
    return vlm_power_loss::ApplyPowerLoss(root_, journal_, n % 2 == 0, error);
  }

  // VLM_POWER_LOSS_KEEP=DIR keeps a copy of each state's tree and journal
  // (to look at a failure).
  void KeepForDebugging(std::string state) {
    const char* keep = getenv("VLM_POWER_LOSS_KEEP");
    if (!keep || !*keep) return;
    std::replace(state.begin(), state.end(), ' ', '-');
    std::replace(state.begin(), state.end(), ',', '-');
    const std::string copy = std::string(keep) + "/" + state;
    mkdir(keep, 0755);
    RunTool({"/bin/cp", "-a", root_, copy});
    RunTool({"/bin/cp", "-a", journal_, copy + ".journal"});
  }

  // Checks the start-up files, then starts the browser and checks what the
  // chain leaves. "" when all is well, else what is wrong.
  std::string CheckRestart(bool make_fail) {
    const Tree before = InstalledTree(install_);
    for (const char* name : kStartupFiles) {
      auto have = before.find(name);
      if (have == before.end()) {
        return std::string(name) + " is missing";
      }
      if (have->second != old_tree_->at(name) && have->second != new_tree_->at(name)) {
        return std::string(name) + " is neither the old nor the new file, or has lost its mode (" +
               have->second.substr(0, 7) + ", " + std::to_string(have->second.size() - 7) +
               " bytes)";
      }
    }

    const bool finished_before = ReadFile(patch_ + "/update.status") == "succeeded\n";
    const std::string output = work_ / "browser.out";
    pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      setenv("TMPDIR", copies_.c_str(), 1);
      if (make_fail) {
        setenv("LD_PRELOAD", VLM_FAIL_OPEN_SHIM, 1);
        setenv("VLM_TEST_FAIL_OPEN", "new/dir/file", 1);
      }
      const std::string program = install_ + "/tarvelin";
      execl(program.c_str(), program.c_str(), "--new-window", "example.org", nullptr);
      _exit(127);
    }
    // Every process of the chain, the updater and the browser it starts
    // again included, has ended.
    const time_t deadline = time(nullptr) + 60;
    for (;;) {
      pid_t done = waitpid(-1, nullptr, WNOHANG);
      if (done < 0 && errno == ECHILD) break;
      if (done == 0) {
        if (time(nullptr) > deadline) {
          kill(-child, SIGKILL);
          return "the browser and updater did not end within 60 s";
        }
        usleep(2000);
      }
    }

    const std::string status = ReadFile(patch_ + "/update.status");
    Tree tree = InstalledTree(install_);
    if (finished_before) {
      // A replace request that had written its success and ended before it
      // removed its swap marker: the next replace request removes it.
      tree.erase(kSwapMarkerName);
    }
    if (finished_before && tree.count(kRecordName) &&
        tree[kRecordName].find("\nstate committed\n") != std::string::npos) {
      // The interrupted run had written its success and ended before it
      // removed its committed record and scratch directory: the next
      // update removes them (no updater runs for a finished update).
      for (auto it = tree.begin(); it != tree.end();) {
        it = it->first == kRecordName || it->first == "updating" ||
                     it->first.rfind("updating/", 0) == 0
                 ? tree.erase(it)
                 : ++it;
      }
    }
    const std::string log = ReadFile(output);
    std::string problem;
    if (status == "succeeded\n" && tree == *new_tree_) {
      // the update is in place
    } else if (make_fail && status.rfind("failed: ", 0) == 0 && tree == *old_tree_) {
      ++rolled_back_;
    } else {
      problem = "status \"" + Trim(status) + "\", the tree differs from the " +
                (make_fail ? "old and the " : "") + "new one:" + Difference(tree, *new_tree_);
    }
    if (problem.empty() && Listing(root_) != std::vector<std::string>{"inst"}) {
      problem = "leftovers beside the installation";
    }
    if (problem.empty() && !Listing(copies_).empty()) {
      problem = "a copy of the updater was left in " + copies_;
    }
    if (problem.empty() && log.find("status \"" + Trim(status) + "\"") == std::string::npos) {
      problem = "the browser did not start again after the update";
    }
    // Each updater the engine started was a copy outside the installation.
    for (size_t at = log.find(" starting "); problem.empty() && at != std::string::npos;
         at = log.find(" starting ", at + 1)) {
      if (log.compare(at + 10, copies_.size() + 13, copies_ + "/vlm-updater-") != 0) {
        problem = "the engine did not start a copy of the updater: " +
                  log.substr(at, log.find('\n', at) - at);
      }
    }
    return problem;
  }

  // Tries every chosen crash point of `runs`, in both states; then the
  // restart. `before_restart` (optional) changes the state further (the
  // interrupted repair). Returns the number of states tried and counts
  // failures into *failures.
  struct Tally {
    int tried[2] = {0, 0};  // kill, power loss
    int passed[2] = {0, 0};
    std::vector<std::string> failures;
    void Add(bool power_loss, const std::string& state, const std::string& problem) {
      ++tried[power_loss];
      if (problem.empty()) {
        ++passed[power_loss];
      } else if (failures.size() < 12) {
        failures.push_back(state + ": " + problem);
      }
    }
  };

  void Report(const char* scenario, const Tally& tally) {
    const int tried = tally.tried[0] + tally.tried[1];
    const int passed = tally.passed[0] + tally.passed[1];
    printf("power loss, %s: %d states tried, %d passed (kill: %d of %d, power loss: %d of %d)\n",
           scenario, tried, passed, tally.passed[0], tally.tried[0], tally.passed[1],
           tally.tried[1]);
    RecordProperty(std::string(scenario) + "_states_tried", tried);
    RecordProperty(std::string(scenario) + "_states_passed", passed);
    for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
    EXPECT_EQ(passed, tried);
  }

  void SweepSequence(const char* scenario, const std::vector<std::vector<std::string>>& runs,
                     const std::string& kind, bool make_fail) {
    const long calls = CountCalls(runs, kind);
    ASSERT_GT(calls, 0);
    Tally tally;
    for (long n : Points(calls)) {
      for (bool power_loss : {false, true}) {
        const std::string state =
            std::string(power_loss ? "power loss" : "kill") + " at call " + std::to_string(n);
        Install(kind);
        ASSERT_TRUE(vlm_power_loss::BeginJournal(root_, journal_));
        if (RunSequence(runs, n) >= 0) {
          continue;  // the last call was the run's end
        }
        std::string error;
        if (!MakeState(power_loss, n, &error)) {
          tally.Add(power_loss, state, "cannot make the state: " + error);
          continue;
        }
        KeepForDebugging(state);
        tally.Add(power_loss, state, CheckRestart(make_fail));
      }
    }
    Report(scenario, tally);
  }

  TempDir work_;
  std::string root_, install_, patch_, journal_, copies_;
  bool full_ = false;
  int samples_ = 8;
  int rolled_back_ = 0;  // restarts made to fail that left the old tree

  static TempDir* files_;
  static Tree* old_tree_;
  static Tree* new_tree_;
};

TempDir* PowerLossTest::files_ = nullptr;
Tree* PowerLossTest::old_tree_ = nullptr;
Tree* PowerLossTest::new_tree_ = nullptr;

TEST_F(PowerLossTest, NormalUpdate) { SweepSequence("normal", {Normal()}, "", false); }

TEST_F(PowerLossTest, RestartThatFails) {
  SweepSequence("failing_restart", {Normal()}, "", true);
  // The states before the interrupted run committed are rolled back.
  printf("power loss, failing_restart: %d restarts rolled back\n", rolled_back_);
  EXPECT_GT(rolled_back_, 0);
}

TEST_F(PowerLossTest, StagedUpdateAndReplaceRequest) {
  SweepSequence("staged_replace", {Staged(), Replace()}, "staged", false);
}

// The first run ended at a point that leaves a repair to do; the repair is
// ended in turn at each of its points.
TEST_F(PowerLossTest, InterruptedRepair) {
  const long calls = CountCalls({Normal()}, "");
  ASSERT_GT(calls, 0);
  Tally tally;
  const int firsts = full_ ? 4 : 2;
  for (int i = 1; i <= firsts; ++i) {
    const long n = calls * i / (firsts + 1);
    // The repair's own calls, from that state.
    auto first_state = [&](bool power_loss) {
      Install();
      EXPECT_TRUE(vlm_power_loss::BeginJournal(root_, journal_));
      EXPECT_LT(RunSeamed(Normal(), n), 0);
      std::string error;
      EXPECT_TRUE(MakeState(power_loss, n, &error)) << error;
      TempDir::RemoveTree(journal_);
      mkdir(journal_.c_str(), 0700);
      EXPECT_TRUE(vlm_power_loss::BeginJournal(root_, journal_));
    };
    first_state(true);
    const long repair_calls = RunSeamed(Normal(), 0);
    if (repair_calls <= 0) continue;
    for (long m : Points(repair_calls, full_ ? 0 : samples_ / 2)) {
      for (bool power_loss : {false, true}) {
        const std::string state = "first run lost power at call " + std::to_string(n) +
                                  ", the next one " + (power_loss ? "lost power" : "was killed") +
                                  " at call " + std::to_string(m);
        first_state(true);
        if (RunSeamed(Normal(), m) >= 0) continue;
        std::string error;
        if (!MakeState(power_loss, m, &error)) {
          tally.Add(power_loss, state, "cannot make the state: " + error);
          continue;
        }
        KeepForDebugging(state);
        tally.Add(power_loss, state, CheckRestart(false));
      }
    }
  }
  Report("interrupted_repair", tally);
}

// The model itself: a file written and renamed into place without a flush
// comes back empty or zero-filled, a flushed one whole, and a directory
// entry made after the directory's last flush is gone.
TEST(PowerLossModelTest, UnflushedDataAndEntriesAreLost) {
  for (bool zero_fill : {false, true}) {
    SCOPED_TRACE(zero_fill ? "zero-filled" : "emptied");
    TempDir dir;
    const std::string root = dir / "root";
    const std::string journal = dir / "journal";
    mkdir(root.c_str(), 0755);
    mkdir(journal.c_str(), 0700);
    mkdir((root + "/gone").c_str(), 0755);
    ASSERT_TRUE(WriteFile(root + "/kept", "old"));
    ASSERT_TRUE(vlm_power_loss::BeginJournal(root, journal));
    const struct stat before = [&] {
      struct stat st = {};
      stat(root.c_str(), &st);
      return st;
    }();

    auto flush = [&](const std::string& path, vlm_power_loss::Flush kind) {
      int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      vlm_power_loss::JournalFlush(root.c_str(), journal.c_str(), fd, kind);
      close(fd);
    };
    // A flushed file renamed into place, the directory flushed: survives.
    ASSERT_TRUE(WriteFile(root + "/a.tmp", "flushed"));
    flush(root + "/a.tmp", vlm_power_loss::Flush::kFile);
    ASSERT_EQ(rename((root + "/a.tmp").c_str(), (root + "/a").c_str()), 0);
    // An unflushed file renamed over an old one: its data is lost.
    ASSERT_TRUE(WriteFile(root + "/kept.tmp", "new data"));
    ASSERT_EQ(rename((root + "/kept.tmp").c_str(), (root + "/kept").c_str()), 0);
    ASSERT_EQ(rmdir((root + "/gone").c_str()), 0);
    flush(root, vlm_power_loss::Flush::kDirectory);
    // After the directory's last flush: undone.
    ASSERT_TRUE(WriteFile(root + "/late", "late"));
    mkdir((root + "/sub").c_str(), 0755);
    ASSERT_EQ(rename((root + "/a").c_str(), (root + "/b").c_str()), 0);
    EXPECT_EQ(vlm_power_loss::JournaledFlushes(journal), 2);

    std::string error;
    ASSERT_TRUE(vlm_power_loss::ApplyPowerLoss(root, journal, zero_fill, &error)) << error;
    const Tree want = {{"a", "f 0644 flushed"},
                       {"kept", "f 0644 " + (zero_fill ? std::string(8, '\0') : "")}};
    EXPECT_EQ(vlm_test::Snapshot(root), want);
    struct stat after = {};
    stat(root.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the root is rebuilt in place";
  }
}

// A directory moved between two directories lands where the directory
// flushed last says; hard links stay links; fdatasync keeps the mode of the
// last full flush.
TEST(PowerLossModelTest, MovedDirectoriesLinksAndModes) {
  TempDir dir;
  const std::string root = dir / "root";
  const std::string journal = dir / "journal";
  for (const std::string& path : {root, root + "/d1", root + "/d2", root + "/d1/sub"}) {
    mkdir(path.c_str(), 0755);
  }
  mkdir(journal.c_str(), 0700);
  ASSERT_TRUE(WriteFile(root + "/d1/sub/f", "x"));
  ASSERT_TRUE(WriteFile(root + "/m", "mode", 0600));
  ASSERT_TRUE(vlm_power_loss::BeginJournal(root, journal));
  auto flush = [&](const std::string& path, vlm_power_loss::Flush kind) {
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    vlm_power_loss::JournalFlush(root.c_str(), journal.c_str(), fd, kind);
    close(fd);
  };

  ASSERT_EQ(link((root + "/d1/sub/f").c_str(), (root + "/d1/sub/g").c_str()), 0);
  flush(root, vlm_power_loss::Flush::kFileSystem);
  ASSERT_EQ(rename((root + "/d1/sub").c_str(), (root + "/d2/sub").c_str()), 0);
  flush(root + "/d2", vlm_power_loss::Flush::kDirectory);  // d1 is not flushed
  ASSERT_EQ(chmod((root + "/m").c_str(), 0755), 0);
  flush(root + "/m", vlm_power_loss::Flush::kFileData);

  std::string error;
  ASSERT_TRUE(vlm_power_loss::ApplyPowerLoss(root, journal, false, &error)) << error;
  const Tree want = {{"d1", "d 0755"},         {"d2", "d 0755"},         {"d2/sub", "d 0755"},
                     {"d2/sub/f", "f 0644 x"}, {"d2/sub/g", "f 0644 x"}, {"m", "f 0600 mode"}};
  EXPECT_EQ(vlm_test::Snapshot(root), want);
  struct stat f = {}, g = {};
  stat((root + "/d2/sub/f").c_str(), &f);
  stat((root + "/d2/sub/g").c_str(), &g);
  EXPECT_EQ(f.st_ino, g.st_ino);
}

}  // namespace
