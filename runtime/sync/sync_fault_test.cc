// Every POSIX call of the mutex and condition variable is wrapped (see
// CMakeLists.txt); an armed wrapper fails its call once, in a death-test
// child, and the test checks the crash reason, the line value and, for the
// mutex, the perror line.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <limits>
#include <string>

#include "runtime/crash/crash_testing.h"
#include "vlm/mutex.h"

namespace {

// Name of the wrapped call that should fail. Each wrapper compares it with its own name, so only
// the call with that exact name is armed, and a name no wrapper checks leaves every call real.
const char* gFailCall = "";
// What an armed pthread wrapper returns instead of calling through. Arm defaults it to EINVAL,
// whose text kInvalid the mutex cases expect from perror.
int gFailCode = 0;
timespec gFakeNow;  // used when gFailCall is "clock_gettime value"

// An exact match, so "clock_gettime" and "clock_gettime value" arm different behaviour.
bool Armed(const char* name) { return strcmp(gFailCall, name) == 0; }

}  // namespace

// Defines __wrap_name for the linker's wrap option, which sends calls to name here and leaves the
// library function reachable as __real_name. An armed wrapper returns gFailCode without touching
// its arguments, so the call fails with no other effect.
#define WRAP(name, params, args)        \
  extern "C" int __real_##name params;  \
  extern "C" int __wrap_##name params { \
    if (Armed(#name)) return gFailCode; \
    return __real_##name args;          \
  }

// Each pthread call made by MutexImpl and ConditionVariableImpl gets this plain wrapper, except
// pthread_cond_timedwait, which needs its own below alongside clock_gettime.
WRAP(pthread_mutexattr_init, (pthread_mutexattr_t * a), (a))
WRAP(pthread_mutexattr_settype, (pthread_mutexattr_t * a, int t), (a, t))
WRAP(pthread_mutex_init, (pthread_mutex_t * m, const pthread_mutexattr_t* a), (m, a))
WRAP(pthread_mutexattr_destroy, (pthread_mutexattr_t * a), (a))
WRAP(pthread_mutex_destroy, (pthread_mutex_t * m), (m))
WRAP(pthread_mutex_lock, (pthread_mutex_t * m), (m))
WRAP(pthread_mutex_unlock, (pthread_mutex_t * m), (m))
WRAP(pthread_condattr_init, (pthread_condattr_t * a), (a))
WRAP(pthread_condattr_setclock, (pthread_condattr_t * a, clockid_t c), (a, c))
WRAP(pthread_cond_init, (pthread_cond_t * c, const pthread_condattr_t* a), (c, a))
WRAP(pthread_condattr_destroy, (pthread_condattr_t * a), (a))
WRAP(pthread_cond_destroy, (pthread_cond_t * c), (c))
WRAP(pthread_cond_signal, (pthread_cond_t * c), (c))
WRAP(pthread_cond_broadcast, (pthread_cond_t * c), (c))
WRAP(pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))

// With gFakeNow in use the deadline is recorded and the wait times out.
timespec gLastDeadline;
extern "C" int __real_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m,
                                             const struct timespec* t);
// Armed by its own name it returns gFailCode. Under the fake clock the deadline is measured from
// gFakeNow and not the real clock, so it is only recorded and a timeout is reported at once
// without blocking.
extern "C" int __wrap_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m,
                                             const struct timespec* t) {
  if (Armed("pthread_cond_timedwait")) return gFailCode;
  if (Armed("clock_gettime value")) {
    gLastDeadline = *t;
    return ETIMEDOUT;
  }
  return __real_pthread_cond_timedwait(c, m, t);
}

extern "C" int __real_clock_gettime(clockid_t clock, struct timespec* ts);
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec* ts) {
  // clock_gettime reports failure with -1 rather than an error code, so the armed case returns -1
  // and not gFailCode.
  if (Armed("clock_gettime")) return -1;
  // Hands back gFakeNow unchecked. This lets a case feed DeadlineAfter a tv_nsec of a full second
  // or a tv_sec at the int64 maximum.
  if (Armed("clock_gettime value")) {
    *ts = gFakeNow;
    return 0;
  }
  return __real_clock_gettime(clock, ts);
}

namespace vellum {
namespace {

using detail::ConditionVariableImpl;
using detail::MutexImpl;

// The code is stored before the name, so when a wrapper sees its name armed, the code it returns
// is already in place.
void Arm(const char* name, int code = EINVAL) {
  gFailCode = code;
  gFailCall = name;
}

// Objects whose destructors must not run after a failed operation returned
// (it never does; the storage keeps the compiler quiet about that).
template <typename T>
T* Make() {
  // One buffer per type, reused by every call. Each call runs inside a death-test child, so no two
  // live objects of one type share it. As raw bytes, the storage runs no destructor at exit.
  alignas(T) static unsigned char storage[sizeof(T)];
  return new (storage) T;
}

// One failure to provoke: operation runs in a death-test child and must crash with reason and
// line. source_line only labels the trace.
struct Case {
  int source_line;
  const char* call;  // the wrapped call that fails
  std::function<void()> operation;
  const char* reason;
  int line;
  bool prints;  // the mutex prints the message with perror first
};

// The C library's strerror text for EINVAL, the default gFailCode. perror appends it to the
// message.
const char* const kInvalid = "Invalid argument";

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case at line " << c.source_line << ": " << c.call);
    std::string expected;
    if (c.prints) {
      // The reason is "VLM_CRASH(" message ")".
      std::string message(c.reason + 10, strlen(c.reason) - 11);
      // perror's line (message, colon, error text) must come before the crash report.
      expected = message + ": " + kInvalid + "\n";
    }
    expected += std::string("crash: signal=11 addr=0 reason=") + c.reason +
                " line=" + std::to_string(c.line) + "\n";
    // A case passes only if the child exits with code 0 and its output holds the expected text.
    EXPECT_EXIT(vellum::testing::ReportCrashesAndExit({c.operation}), ::testing::ExitedWithCode(0),
                ::testing::HasSubstr(expected));
  }
}

TEST(SyncFaultDeathTest, MutexCallsThatFailCrash) {
  SKIP_CRASH_TESTS_UNDER_SANITIZERS();
  // The threadsafe style re-runs the test binary for each child instead of forking the running
  // process, so each child starts fresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* p = "VLM_CRASH(vellum::detail::MutexImpl::";
  // Kept in a named array so the c_str() pointers stored in each Case stay valid through RunCases.
  std::string r[7] = {
      std::string(p) + "MutexImpl: pthread_mutexattr_init failed)",
      std::string(p) + "MutexImpl: pthread_mutexattr_settype failed)",
      std::string(p) + "MutexImpl: pthread_mutex_init failed)",
      std::string(p) + "MutexImpl: pthread_mutexattr_destroy failed)",
      std::string(p) + "~MutexImpl: pthread_mutex_destroy failed)",
      std::string(p) + "lock: pthread_mutex_lock failed)",
      std::string(p) + "unlock: pthread_mutex_unlock failed)",
  };
  // Arms before constructing, so the named setup call is the one that fails inside the
  // constructor.
  auto construct = [](const char* call) {
    return [call] {
      Arm(call);
      Make<MutexImpl>();
    };
  };
  RunCases({
      {__LINE__, "pthread_mutexattr_init", construct("pthread_mutexattr_init"), r[0].c_str(), 49,
       true},
      {__LINE__, "pthread_mutexattr_settype", construct("pthread_mutexattr_settype"), r[1].c_str(),
       52, true},
      {__LINE__, "pthread_mutex_init", construct("pthread_mutex_init"), r[2].c_str(), 57, true},
      {__LINE__, "pthread_mutexattr_destroy", construct("pthread_mutexattr_destroy"), r[3].c_str(),
       61, true},
      {__LINE__, "pthread_mutex_destroy",
       [] {
         // Constructed before arming, so only pthread_mutex_destroy fails, and the explicit
         // destructor call is what reaches it.
         MutexImpl* m = Make<MutexImpl>();
         Arm("pthread_mutex_destroy");
         m->~MutexImpl();
       },
       r[4].c_str(), 68, true},
      {__LINE__, "pthread_mutex_lock",
       [] {
         MutexImpl* m = Make<MutexImpl>();
         Arm("pthread_mutex_lock");
         m->lock();
       },
       r[5].c_str(), 75, true},
      {__LINE__, "pthread_mutex_unlock",
       [] {
         // Locked with the real call before arming, so unlock runs on a held mutex and fails only
         // because it is armed.
         MutexImpl* m = Make<MutexImpl>();
         m->lock();
         Arm("pthread_mutex_unlock");
         m->unlock();
       },
       r[6].c_str(), 82, true},
  });
}

// Runs `op` on a fresh condition variable with its mutex locked; `arm` runs
// just before it.
std::function<void()> OnLockedCondition(
    std::function<void()> arm, std::function<void(ConditionVariableImpl*, MutexImpl*)> op) {
  // The mutex and condition variable are made, and the mutex is locked, before arm runs. Those
  // setup calls are real and only op meets the failure.
  return [arm, op] {
    MutexImpl* m = Make<MutexImpl>();
    ConditionVariableImpl* cv = Make<ConditionVariableImpl>();
    m->lock();
    arm();
    op(cv, m);
  };
}

std::function<void()> ArmCall(const char* name) {
  return [name] { Arm(name); };
}

// ArmNow(5, 1000000000) puts tv_nsec at a full second to reach the normalisation check. wait_for
// then crashes inside DeadlineAfter before any wait.
std::function<void()> ArmNow(int64_t sec, long nsec) {
  return [sec, nsec] {
    gFakeNow.tv_sec = sec;
    gFakeNow.tv_nsec = nsec;
    Arm("clock_gettime value");
  };
}

TEST(SyncFaultDeathTest, ConditionVariableCallsThatFailCrash) {
  SKIP_CRASH_TESTS_UNDER_SANITIZERS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto construct = [](const char* call) {
    return [call] {
      Arm(call);
      Make<ConditionVariableImpl>();
    };
  };
  // Builds an op that calls wait_for with the given ticks. The case with the int64 maximum expects
  // the untimed pthread_cond_wait path.
  auto wait_for = [](int64_t ticks) {
    return [ticks](ConditionVariableImpl* cv, MutexImpl* m) {
      cv->wait_for(*m, TimeDuration::FromTicks(ticks));
    };
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The overflow cases trace so: with now at the int64 maximum, 1000000000 ticks give 1 whole
  // second and the seconds addition overflows. With now at the maximum plus 999999999 ns, adding
  // 500000000 ticks gives 1499999999 ns, and the one-second carry overflows.
  RunCases({
      {__LINE__, "pthread_condattr_init", construct("pthread_condattr_init"),
       "VLM_RELEASE_ASSERT(!r0)", 76, false},
      {__LINE__, "pthread_condattr_setclock", construct("pthread_condattr_setclock"),
       "VLM_RELEASE_ASSERT(!r1)", 79, false},
      {__LINE__, "pthread_cond_init", construct("pthread_cond_init"), "VLM_RELEASE_ASSERT(!r2)", 82,
       false},
      {__LINE__, "pthread_condattr_destroy", construct("pthread_condattr_destroy"),
       "VLM_RELEASE_ASSERT(!r3)", 85, false},
      {__LINE__, "pthread_cond_destroy",
       OnLockedCondition(
           ArmCall("pthread_cond_destroy"),
           [](ConditionVariableImpl* cv, MutexImpl*) { cv->~ConditionVariableImpl(); }),
       "VLM_RELEASE_ASSERT(r == 0)", 95, false},
      {__LINE__, "pthread_cond_signal",
       OnLockedCondition(ArmCall("pthread_cond_signal"),
                         [](ConditionVariableImpl* cv, MutexImpl*) { cv->notify_one(); }),
       "VLM_RELEASE_ASSERT(r == 0)", 102, false},
      {__LINE__, "pthread_cond_broadcast",
       OnLockedCondition(ArmCall("pthread_cond_broadcast"),
                         [](ConditionVariableImpl* cv, MutexImpl*) { cv->notify_all(); }),
       "VLM_RELEASE_ASSERT(r == 0)", 109, false},
      {__LINE__, "pthread_cond_wait",
       OnLockedCondition(ArmCall("pthread_cond_wait"),
                         [](ConditionVariableImpl* cv, MutexImpl* m) { cv->wait(*m); }),
       "VLM_RELEASE_ASSERT(r == 0)", 119, false},
      // The forever duration waits like wait.
      {__LINE__, "pthread_cond_wait (forever)",
       OnLockedCondition(ArmCall("pthread_cond_wait"), wait_for(kMax)),
       "VLM_RELEASE_ASSERT(r == 0)", 119, false},
      {__LINE__, "pthread_cond_timedwait",
       OnLockedCondition(ArmCall("pthread_cond_timedwait"), wait_for(1000)),
       "VLM_RELEASE_ASSERT(r == 110)", 163, false},
      {__LINE__, "clock_gettime", OnLockedCondition(ArmCall("clock_gettime"), wait_for(1000)),
       "VLM_RELEASE_ASSERT(!r)", 148, false},
      {__LINE__, "clock_gettime (bad nanoseconds)",
       OnLockedCondition(ArmNow(5, 1000000000), wait_for(1000)),
       "VLM_RELEASE_ASSERT(lhs->tv_nsec < NanoSecPerSec)", 44, false},
      // Overflow in the addition of the whole seconds ...
      {__LINE__, "clock_gettime (seconds overflow)",
       OnLockedCondition(ArmNow(kMax, 0), wait_for(1000000000)),
       "VLM_RELEASE_ASSERT(sec.isValid())", 59, false},
      // ... and in the carry from the nanoseconds.
      {__LINE__, "clock_gettime (carry overflow)",
       OnLockedCondition(ArmNow(kMax, 999999999), wait_for(500000000)),
       "VLM_RELEASE_ASSERT(sec.isValid())", 59, false},
  });
}

// The deadline handed to pthread_cond_timedwait: now plus the duration, with
// the nanosecond carry.
TEST(SyncFaultTest, DeadlineIsNowPlusTheDuration) {
  // now_sec and now_nsec feed the fake clock, ticks is the duration, and sec and nsec are the
  // deadline expected at pthread_cond_timedwait.
  struct Case {
    int64_t now_sec;
    long now_nsec;
    int64_t ticks;
    int64_t sec;
    long nsec;
  } cases[] = {
      {100, 0, 0, 100, 0},
      {100, 500, -7, 100, 500},     // negative: zero time
      {100, 999999999, 1, 101, 0},  // carry
      {100, 600000000, 1500000000, 102, 100000000},
      {0, 0, 3000000000, 3, 0},
  };
  // The objects are real and on the stack. The fake clock makes the timedwait wrapper record the
  // deadline and return ETIMEDOUT, so no case blocks. Traced: now 100.6 s plus 1500000000 ticks
  // (1.5 s) gives 101 s and 1100000000 ns, carried to 102 s and 100000000 ns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    MutexImpl m;
    ConditionVariableImpl cv;
    m.lock();
    gFakeNow.tv_sec = c.now_sec;
    gFakeNow.tv_nsec = c.now_nsec;
    Arm("clock_gettime value");
    EXPECT_EQ(cv.wait_for(m, TimeDuration::FromTicks(c.ticks)), WaitResult::TimedOut);
    // Disarms before unlock and before the destructors at the end of the iteration, so those calls
    // and any later clock reads are real.
    Arm("");
    m.unlock();
    EXPECT_EQ(gLastDeadline.tv_sec, c.sec);
    EXPECT_EQ(gLastDeadline.tv_nsec, c.nsec);
  }
}

}  // namespace
}  // namespace vellum
