// MutexImpl: every failing POSIX call prints its message with perror and
// crashes with the message as the reason.
#include "vlm/mutex.h"

#include <errno.h>
#include <stdio.h>

#include "vlm/crash.h"

// Joined to each literal message by concatenation, so both the perror text and the crash reason
// name the method.
#define MUTEX_PREFIX "vellum::detail::MutexImpl::"

// `message` must be a string literal: the reason is built at compile time.
#define MUTEX_CHECK(call, message, line)            \
  do {                                              \
    int rv_ = (call);                               \
    if (rv_ != 0) {                                 \
      errno = rv_;                                  \
      perror(message);                              \
      VLM_CrashOOL(line, "VLM_CRASH(" message ")"); \
    }                                               \
  } while (0)

namespace vellum::detail {

// The attribute object is needed only until pthread_mutex_init and is destroyed right after it. A
// failure in any of the four calls crashes with that call's message.
MutexImpl::MutexImpl() {
  pthread_mutexattr_t attr;
  MUTEX_CHECK(pthread_mutexattr_init(&attr),
              MUTEX_PREFIX "MutexImpl: pthread_mutexattr_init failed", 49);
  // PTHREAD_MUTEX_ADAPTIVE_NP is the C library's non-portable adaptive mutex type.
  MUTEX_CHECK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP),
              MUTEX_PREFIX "MutexImpl: pthread_mutexattr_settype failed", 52);
  MUTEX_CHECK(pthread_mutex_init(&platform_data_, &attr),
              MUTEX_PREFIX "MutexImpl: pthread_mutex_init failed", 57);
  MUTEX_CHECK(pthread_mutexattr_destroy(&attr),
              MUTEX_PREFIX "MutexImpl: pthread_mutexattr_destroy failed", 61);
}

// Destroying a locked mutex fails with EBUSY and crashes here; sync_test.cc checks that report.
MutexImpl::~MutexImpl() {
  MUTEX_CHECK(pthread_mutex_destroy(&platform_data_),
              MUTEX_PREFIX "~MutexImpl: pthread_mutex_destroy failed", 68);
}

// lock and unlock crash on any error code rather than returning it to the caller.
void MutexImpl::lock() {
  MUTEX_CHECK(pthread_mutex_lock(&platform_data_), MUTEX_PREFIX "lock: pthread_mutex_lock failed",
              75);
}

void MutexImpl::unlock() {
  MUTEX_CHECK(pthread_mutex_unlock(&platform_data_),
              MUTEX_PREFIX "unlock: pthread_mutex_unlock failed", 82);
}

}  // namespace vellum::detail
