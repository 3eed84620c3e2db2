/*
 * Runs five fake actions through an ActionList's prepare, execute, place and finish passes and
 * then destroys the list. Each fake action writes its calls, and the global progress seen at each
 * call, into a shared journal. The tests compare that journal with the expected call order and
 * progress values: on success, on zero costs, when a Prepare fails, when an Execute fails, and on
 * an empty list.
 */
#include "updater/actions/action_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/progress.h"
#include "updater/state.h"
#include "updater/test_util.h"

namespace {

using vlm_test::LogCapture;

// Records every call, and the progress reported before it, into a journal.
struct Journal {
  // Call names with the action id appended, such as "prepare 3" or "finish 61 2".
  std::vector<std::string> calls;
  // One entry per call, plus a last entry that RunList adds after the list is destroyed.
  std::vector<float> progress;
};

class FakeAction : public UpdateAction {
 public:
  FakeAction(Journal* journal, int id, int prepare_result, int execute_result, int cost)
      : journal_(journal),
        id_(id),
        prepare_result_(prepare_result),
        execute_result_(execute_result),
        cost_(cost) {}
  ~FakeAction() override { Record("delete"); }
  int Parse(char*) override { return 0; }
  int Prepare() override {
    Record("prepare");
    // Sets its cost in Prepare because Execute sums the costs only after the prepare pass.
    progress_cost = cost_;
    return prepare_result_;
  }
  int Execute() override {
    Record("execute");
    return execute_result_;
  }
  void Finish(int status) override { Record("finish " + std::to_string(status)); }
  void AddToRecord(UpdateRecord*) const override {}

 private:
  // Records before returning, so each value is the progress left by the previous action's step.
  void Record(const std::string& what) {
    journal_->calls.push_back(what + " " + std::to_string(id_));
    journal_->progress.push_back(gProgress.load());
  }
  Journal* journal_;
  int id_, prepare_result_, execute_result_, cost_;
};

// Runs five actions as ApplyManifest does; returns the result.
int RunList(Journal* journal, int fail_prepare_at, int fail_execute_at, std::vector<int> costs) {
  // Starts every run from 0, so progress left by an earlier test does not show in the journal.
  UpdateProgressUI(0);
  int rv;
  {
    // Scoped so that the five "delete" entries land before the final progress entry.
    ActionList list;
    for (int i = 1; i <= 5; ++i) {
      // 47 and 61 are distinct nonzero results, so a test can tell which pass failed.
      list.Append(new FakeAction(journal, i, i == fail_prepare_at ? 47 : 0,
                                 i == fail_execute_at ? 61 : 0, costs[i - 1]));
    }
    rv = list.Prepare();
    // Finish runs only when Prepare succeeded; it gets the result of Execute or Place.
    if (rv == 0) {
      rv = list.Execute();
      if (rv == 0) {
        rv = list.Place();
      }
      list.Finish(rv);
    }
  }
  journal->progress.push_back(gProgress.load());
  return rv;
}

void ExpectMonotone(const std::vector<float>& progress) {
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1], progress[i]) << "at " << i;
  }
}

// With costs 1 0 1 2 0 the total is 4: the second and third Execute both see 20 + 75 * 1 / 4 =
// 38.75, and the fifth sees 95 after cost 4 of 4.
TEST(ActionListTest, SuccessfulRunReportsProgressInThreeRanges) {
  Journal journal;
  EXPECT_EQ(RunList(&journal, 0, 0, {1, 0, 1, 2, 0}), 0);
  // Prepares see 0, 4, 8, 12, 16; executes see 20 then the weighted steps.
  const std::vector<float> expected = {
      0,   4,     8,     12,   16,   // prepare
      20,  38.75, 38.75, 57.5, 95,   // execute (costs 1 0 1 2 0 of 4)
      95,  96,    97,    98,   99,   // finish
      100, 100,   100,   100,  100,  // delete
      100};
  ASSERT_EQ(journal.progress.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(journal.progress[i], expected[i], 1e-4) << "at " << i;
  }
  ExpectMonotone(journal.progress);
}

TEST(ActionListTest, ZeroTotalCostReaches95AfterExecute) {
  Journal journal;
  EXPECT_EQ(RunList(&journal, 0, 0, {0, 0, 0, 0, 0}), 0);
  ExpectMonotone(journal.progress);
  // Entry 10 comes after five prepares and five executes, so it is the first Finish.
  EXPECT_EQ(journal.progress[10], 95.0f) << "first Finish sees the end of the execute pass";
  EXPECT_EQ(journal.progress.back(), 100.0f);
}

// A failing third Prepare stops the pass: actions 4 and 5 are never prepared, and nothing is
// finished, but all five are deleted.
TEST(ActionListTest, PrepareFailureSkipsExecuteAndFinish) {
  Journal journal;
  EXPECT_EQ(RunList(&journal, 3, 0, {1, 1, 1, 1, 1}), 47);
  EXPECT_EQ(journal.calls,
            (std::vector<std::string>{"prepare 1", "prepare 2", "prepare 3", "delete 1", "delete 2",
                                      "delete 3", "delete 4", "delete 5"}));
}

TEST(ActionListTest, ExecuteFailureFinishesEveryAction) {
  LogCapture log;
  Journal journal;
  // Execute stops at action 3, Place is skipped, and Finish still reaches all five actions with
  // status 61.
  EXPECT_EQ(RunList(&journal, 0, 3, {1, 1, 1, 1, 1}), 61);
  std::vector<std::string> expected = {"prepare 1", "prepare 2", "prepare 3", "prepare 4",
                                       "prepare 5", "execute 1", "execute 2", "execute 3"};
  for (int i = 1; i <= 5; ++i) expected.push_back("finish 61 " + std::to_string(i));
  for (int i = 1; i <= 5; ++i) expected.push_back("delete " + std::to_string(i));
  EXPECT_EQ(journal.calls, expected);
  ExpectMonotone(journal.progress);
  EXPECT_EQ(journal.progress.back(), 100.0f);
  // Only ActionList::Execute logs here, and it logs once.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"### execution failed"});
}

TEST(ActionListTest, EmptyList) {
  LogCapture log;
  ActionList list;
  // 1 is the result for an empty list.
  EXPECT_EQ(list.Prepare(), 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"empty action list"});
}

}  // namespace
