/*
 * Exercises MutexImpl and ConditionVariableImpl with real threads and the real monotonic clock,
 * and LabelScope with recording profiler callbacks. Elapsed times come from MonotonicNanos, the
 * clock the condition variable's deadlines use, and the bounds are generous. The waiting tests
 * loop on a condition guarded by the mutex, since a wait can return Woken without a notify. The
 * label test records its callbacks' arguments in gLabelCalls, resets them for each case and leaves
 * no callback registered at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/crash/crash_testing.h"
#include "runtime/sync/label_scope.h"
#include "vlm/mutex.h"

namespace vellum {
namespace {

using detail::ConditionVariableImpl;
using detail::MutexImpl;

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Four threads each add 20000 under the mutex; any lost update would leave the total below 80000.
TEST(MutexTest, SerialisesThreads) {
  MutexImpl mutex;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        mutex.lock();
        ++counter;
        mutex.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(MutexDeathTest, DestroyingALockedMutexCrashes) {
  SKIP_CRASH_TESTS_UNDER_SANITIZERS();
  // The C library refuses to destroy a locked mutex with EBUSY.
  EXPECT_EXIT(
      vellum::testing::ReportCrashesAndExit({[] {
        // Placement-new on local storage, so the destructor runs only through the explicit call
        // below, where the EBUSY failure must crash inside the child.
        alignas(MutexImpl) unsigned char storage[sizeof(MutexImpl)];
        MutexImpl* mutex = new (storage) MutexImpl;
        mutex->lock();
        mutex->~MutexImpl();
      }}),
      ::testing::ExitedWithCode(0),
      ::testing::HasSubstr("vellum::detail::MutexImpl::~MutexImpl: pthread_mutex_destroy failed: "
                           "Device or resource busy\n"
                           "crash: signal=11 addr=0 reason=VLM_CRASH(vellum::detail::MutexImpl::"
                           "~MutexImpl: pthread_mutex_destroy failed) line=68\n"));
}

// wait_for with durations that are over before the wait starts.
TEST(ConditionVariableTest, NonPositiveDurationsTimeOutAtOnce) {
  MutexImpl mutex;
  ConditionVariableImpl cv;
  // wait_for clamps negative ticks to zero, so each of these expects a deadline of now and a
  // timeout without blocking.
  for (int64_t ticks :
       {int64_t{0}, int64_t{-1}, int64_t{-5000000000}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(ticks);
    mutex.lock();
    int64_t start = MonotonicNanos();
    EXPECT_EQ(cv.wait_for(mutex, TimeDuration::FromTicks(ticks)), WaitResult::TimedOut);
    EXPECT_LT(MonotonicNanos() - start, 5000000000);  // generous: the machine may be busy
    mutex.unlock();
  }
}

TEST(ConditionVariableTest, TimedWaitLastsAtLeastTheDuration) {
  MutexImpl mutex;
  ConditionVariableImpl cv;
  // 30 ms; also a duration with whole seconds and a fraction would be too
  // slow for a unit test, the arithmetic is covered in the fault test.
  mutex.lock();
  int64_t start = MonotonicNanos();
  WaitResult result;
  // A spurious wake-up restarts a full 30 ms wait, but elapsed time is measured from the first
  // start, so the lower bound still holds.
  do {
    result = cv.wait_for(mutex, TimeDuration::FromTicks(30000000));
  } while (result == WaitResult::Woken);  // spurious wake-ups
  EXPECT_GE(MonotonicNanos() - start, 30000000);
  mutex.unlock();
}

// A waiter with the forever duration is woken by notify and never times out;
// notify_all wakes every waiter, notify_one at least one.
TEST(ConditionVariableTest, NotifyWakesWaiters) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "notify_all" : "notify_one");
    MutexImpl mutex;
    ConditionVariableImpl cv;
    // generation is read and changed only under the mutex. A waiter leaves its loop only after the
    // main thread bumps it, which screens out spurious wake-ups.
    int generation = 0;
    std::atomic<int> waiting{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        mutex.lock();
        int seen = generation;
        // Counted while the mutex is still held. Once the main thread sees 3 and takes the mutex,
        // every waiter has released it inside wait_for, so no notify can be missed.
        ++waiting;
        while (generation == seen) {
          EXPECT_EQ(cv.wait_for(mutex, TimeDuration::Forever()), WaitResult::Woken);
        }
        ++woken;
        mutex.unlock();
      });
    }
    while (waiting.load() < 3) std::this_thread::yield();
    mutex.lock();
    ++generation;
    mutex.unlock();
    if (all) {
      cv.notify_all();
    } else {
      // One at a time, until every waiter has been released.
      while (woken.load() < 3) {
        cv.notify_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), 3);
  }
}

TEST(ConditionVariableTest, TimedWaitIsWokenBeforeItsDeadline) {
  MutexImpl mutex;
  ConditionVariableImpl cv;
  // ready is set under the mutex before the notify. If the notify comes before the main thread
  // waits, the loop sees ready and never waits, so no wake-up is lost.
  bool ready = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mutex.lock();
    ready = true;
    cv.notify_one();
    mutex.unlock();
  });
  mutex.lock();
  int64_t start = MonotonicNanos();
  while (!ready) {
    // 60 seconds: only a missed wake-up would let this time out.
    ASSERT_EQ(cv.wait_for(mutex, TimeDuration::FromTicks(60000000000)), WaitResult::Woken);
  }
  EXPECT_LT(MonotonicNanos() - start, 30000000000);
  mutex.unlock();
  notifier.join();
}

// The last arguments RecordEnter and RecordExit received, and how many times each ran.
struct LabelCalls {
  const char* label = nullptr;
  const char* dynamic_string = nullptr;
  void* address = nullptr;
  uint32_t line = 0;
  PseudoStack* exited = nullptr;
  int enters = 0;
  int exits = 0;
};
LabelCalls gLabelCalls;
PseudoStack* gEnterResult = nullptr;

// Returns gEnterResult, so each case picks the stack that LabelScope holds and may later pass to
// exit.
PseudoStack* RecordEnter(const char* label, const char* dynamic_string, void* address,
                         uint32_t line) {
  gLabelCalls.label = label;
  gLabelCalls.dynamic_string = dynamic_string;
  gLabelCalls.address = address;
  gLabelCalls.line = line;
  ++gLabelCalls.enters;
  return gEnterResult;
}

void RecordExit(PseudoStack* stack) {
  gLabelCalls.exited = stack;
  ++gLabelCalls.exits;
}

TEST(LabelScopeTest, CallsTheRegisteredCallbacks) {
  // The callbacks here only store and compare this pointer. The cases expect it back from
  // scope.stack() and in RecordExit.
  PseudoStack* fake_stack = reinterpret_cast<PseudoStack*>(0x1230);
  struct Case {
    bool registered;
    PseudoStack* enter_result;
    int enters, exits;
  } cases[] = {
      {false, fake_stack, 0, 0},  // nothing registered: nothing is called
      {true, fake_stack, 1, 1},
      {true, nullptr, 1, 0},  // a null stack is not handed to exit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    // Reset for each case, so the counts and arguments come from this case's scope only.
    gLabelCalls = LabelCalls();
    gEnterResult = c.enter_result;
    if (c.registered) {
      RegisterProfilerLabelEnterExit(RecordEnter, RecordExit);
    } else {
      RegisterProfilerLabelEnterExit(nullptr, nullptr);
    }
    void* address;
    {
      LabelScope scope("label", "dynamic", 42);
      // The scope's own address is expected as the address argument of enter.
      address = &scope;
      EXPECT_EQ(scope.stack(), c.registered ? c.enter_result : nullptr);
      // exit must not run while the scope is alive, only when it ends.
      EXPECT_EQ(gLabelCalls.exits, 0);
    }
    EXPECT_EQ(gLabelCalls.enters, c.enters);
    EXPECT_EQ(gLabelCalls.exits, c.exits);
    if (c.enters) {
      EXPECT_STREQ(gLabelCalls.label, "label");
      EXPECT_STREQ(gLabelCalls.dynamic_string, "dynamic");
      EXPECT_EQ(gLabelCalls.address, address);
      EXPECT_EQ(gLabelCalls.line, 42u);
    }
    if (c.exits) {
      EXPECT_EQ(gLabelCalls.exited, c.enter_result);
    }
  }
  // Unregisters, so no recording callback stays registered after this test.
  RegisterProfilerLabelEnterExit(nullptr, nullptr);
}

}  // namespace
}  // namespace vellum
