// Link-time wrappers (-Wl,--wrap=NAME) that fail chosen C library calls.
#include "updater/testing/fault.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/openat2.h"
#include "updater/testing/power_loss.h"

extern "C" {
// Under --wrap the linker resolves each __real_NAME to the unwrapped C library function, so every
// wrapper below reaches the real call through one of these; extern "C" keeps the names unmangled
// so the linker can match them.
int __real_rename(const char*, const char*);
int __real_renameat(int, const char*, int, const char*);
int __real_renameat2(int, const char*, int, const char*, unsigned);
int __real_unlinkat(int, const char*, int);
int __real_mkdirat(int, const char*, mode_t);
int __real_openat(int, const char*, int, ...);
ssize_t __real_pwrite(int, const void*, size_t, off_t);
int __real_ftruncate(int, off_t);
int __real_fchmod(int, mode_t);
int __real_fchmodat(int, const char*, mode_t, int);
int __real_fchown(int, uid_t, gid_t);
int __real_link(const char*, const char*);
int __real_linkat(int, const char*, int, const char*, int);
int __real_fdatasync(int);
int __real_vlm_openat2(int, const char*, struct open_how*, size_t);
int __real_fstatat(int, const char*, struct stat*, int);
int __real_remove(const char*);
int __real_unlink(const char*);
int __real_mkdir(const char*, mode_t);
int __real_rmdir(const char*);
int __real_open(const char*, int, ...);
FILE* __real_fopen(const char*, const char*);
FILE* __real_fdopen(int, const char*);
size_t __real_fwrite(const void*, size_t, size_t, FILE*);
ssize_t __real_write(int, const void*, size_t);
int __real_chmod(const char*, mode_t);
int __real_symlink(const char*, const char*);
int __real_posix_fallocate(int, off_t, off_t);
DIR* __real_opendir(const char*);
int __real_fsync(int);
int __real_syncfs(int);
int __real_flock(int, int);
}

namespace vlm_fault {
namespace {

// Enables the counter only; a FailPath rule works whether or not this is set.
bool armed = false;
bool crash = false;
Crash crash_how = Crash::kExit;
// 1-based index of the call to fail; because the counter is incremented before the comparison, 0
// never matches and only counts.
long fail_at = 0;
long calls = 0;
int error_number = ENOSPC;
// Set by both the path rule and the counter; cleared only by FailNth and FailPath, so Reset leaves
// it readable.
bool fired = false;
// Both rule strings are copied with snprintf and truncated to fit, 31 and 1023 characters.
char rule_call[32];
char rule_substring[1024];
// 0 means no path rule is armed, so a rule given error 0 never fires.
int rule_error = 0;
// Power loss: where flushes are journaled (empty: not journaled).
char journal_root[1024];
// An empty journal_dir turns journaling off; Reset clears only this and leaves journal_root as it
// was.
char journal_dir[1024];

// True when this call is to fail (errno is then set).
bool Inject(const char* call, const char* path) {
  // The path rule is checked before the armed flag, so it fires even when unarmed, and a call it
  // fails is not counted. A call with no path (null) matches only a rule whose substring is empty.
  if (rule_error && strcmp(call, rule_call) == 0 &&
      (path ? strstr(path, rule_substring) != nullptr : rule_substring[0] == '\0')) {
    fired = true;
    errno = rule_error;
    return true;
  }
  if (!armed) {
    return false;
  }
  // Every wrapped call counts while armed, successful or not. With FailNth(3), the third call
  // fails and the fourth makes calls 4, which no longer equals 3, so exactly one call fails.
  if (++calls == fail_at) {
    if (crash) {
      // SIGKILL cannot be caught, so the process ends without running any handler.
      if (crash_how == Crash::kKill) {
        raise(SIGKILL);
      }
      // _exit skips atexit handlers and stdio flushing, so unflushed buffered output is lost.
      _exit(kCrashExitStatus);
    }
    fired = true;
    errno = error_number;
    return true;
  }
  return false;
}

}  // namespace

// Restarts the count and clears fired, but leaves any FailPath rule armed.
void FailNth(long n, int err) {
  crash = false;
  armed = true;
  fail_at = n;
  calls = 0;
  error_number = err;
  fired = false;
}

void CrashNth(long n, Crash how) {
  // Arms with the default errno, then turns the failure into a process exit.
  FailNth(n);
  crash = true;
  crash_how = how;
}

// Only one rule exists at a time; each call replaces the previous rule and leaves the counter
// untouched.
void FailPath(const char* call, const char* substring, int err) {
  snprintf(rule_call, sizeof(rule_call), "%s", call);
  snprintf(rule_substring, sizeof(rule_substring), "%s", substring);
  rule_error = err;
  fired = false;
}

long Calls() { return calls; }
bool Fired() { return fired; }

// calls and fired are not cleared, so Calls() and Fired() still report the last run after Reset.
void Reset() {
  armed = false;
  crash = false;
  fail_at = 0;
  rule_error = 0;
  journal_dir[0] = '\0';
}

void JournalFlushes(const char* root, const char* journal) {
  snprintf(journal_root, sizeof(journal_root), "%s", root);
  snprintf(journal_dir, sizeof(journal_dir), "%s", journal);
}

namespace {

// A flush that reached the file system: journaled when asked for.
int Flushed(int rv, int fd, vlm_power_loss::Flush flush) {
  // Only a flush that succeeded is journaled. errno is saved because the journal writer makes its
  // own system calls, and the caller must still see the errno left by the flush.
  if (rv == 0 && journal_dir[0]) {
    const int saved = errno;
    vlm_power_loss::JournalFlush(journal_root, journal_dir, fd, flush);
    errno = saved;
  }
  return rv;
}

// For a rule on the paths of "write": the path the descriptor is open on,
// in `buffer`; otherwise null (the rule then matches only an empty
// substring).
const char* WritePath(int fd, char (&buffer)[1024]) {
  // The descriptor's path is only looked up when a "write" rule with a non-empty substring is
  // armed, so ordinary writes cost no readlink.
  if (!rule_error || !rule_substring[0] || strcmp(rule_call, "write") != 0) {
    return nullptr;
  }
  char link[64];
  // On Linux, /proc/self/fd/N is a link to the path the descriptor is open on.
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  // buffer is a reference to an array, so sizeof gives 1024; one byte is kept for the terminator.
  // On failure the path is empty, and an empty path contains no non-empty substring, so the rule
  // does not match.
  ssize_t length = readlink(link, buffer, sizeof(buffer) - 1);
  buffer[length > 0 ? length : 0] = '\0';
  return buffer;
}

}  // namespace

}  // namespace vlm_fault

using vlm_fault::Flushed;
using vlm_fault::Inject;
using vlm_fault::WritePath;
using vlm_power_loss::Flush;

extern "C" {

// A rename rule matches on the source path, not the destination.
int __wrap_rename(const char* from, const char* to) {
  return Inject("rename", from) ? -1 : __real_rename(from, to);
}
int __wrap_remove(const char* path) { return Inject("remove", path) ? -1 : __real_remove(path); }
int __wrap_unlink(const char* path) { return Inject("unlink", path) ? -1 : __real_unlink(path); }
int __wrap_mkdir(const char* path, mode_t mode) {
  return Inject("mkdir", path) ? -1 : __real_mkdir(path, mode);
}
int __wrap_rmdir(const char* path) { return Inject("rmdir", path) ? -1 : __real_rmdir(path); }
// The mode is read from the variable arguments only when O_CREAT or O_TMPFILE is set, because only
// then does the caller pass one; it is read as int because of default argument promotion, and 0 is
// passed otherwise.
int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return Inject("open", path) ? -1 : __real_open(path, flags, mode);
}
FILE* __wrap_fopen(const char* path, const char* mode) {
  return Inject("fopen", path) ? nullptr : __real_fopen(path, mode);
}
FILE* __wrap_fdopen(int fd, const char* mode) {
  // fdopen has no path, so a rule on it matches only an empty substring.
  return Inject("fdopen", nullptr) ? nullptr : __real_fdopen(fd, mode);
}
size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  // A write of zero items is neither counted nor failed; a failed call reports 0 items written,
  // with errno set by Inject.
  if (size && count && Inject("fwrite", nullptr)) {
    return 0;
  }
  return __real_fwrite(data, size, count, stream);
}
ssize_t __wrap_write(int fd, const void* data, size_t size) {
  char path[1024];
  // A zero-length write skips Inject entirely, so it does not count toward FailNth. WritePath is
  // evaluated only as Inject's argument, so it runs only for non-empty writes.
  return size && Inject("write", WritePath(fd, path)) ? -1 : __real_write(fd, data, size);
}
int __wrap_chmod(const char* path, mode_t mode) {
  return Inject("chmod", path) ? -1 : __real_chmod(path, mode);
}
int __wrap_symlink(const char* target, const char* path) {
  return Inject("symlink", path) ? -1 : __real_symlink(target, path);
}
int __wrap_posix_fallocate(int fd, off_t offset, off_t length) {
  // posix_fallocate reports failure as a returned error number rather than -1, so the injected
  // failure returns ENOSPC.
  return Inject("posix_fallocate", nullptr) ? ENOSPC : __real_posix_fallocate(fd, offset, length);
}
DIR* __wrap_opendir(const char* path) {
  return Inject("opendir", path) ? nullptr : __real_opendir(path);
}
int __wrap_fsync(int fd) {
  // An injected flush failure reaches neither the disk nor the journal.
  return Inject("fsync", nullptr) ? -1 : Flushed(__real_fsync(fd), fd, Flush::kFile);
}
int __wrap_fdatasync(int fd) {
  return Inject("fdatasync", nullptr) ? -1 : Flushed(__real_fdatasync(fd), fd, Flush::kFileData);
}
int __wrap_syncfs(int fd) {
  return Inject("syncfs", nullptr) ? -1 : Flushed(__real_syncfs(fd), fd, Flush::kFileSystem);
}
int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return Inject("renameat", from) ? -1 : __real_renameat(from_dir, from, to_dir, to);
}
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return Inject("renameat2", from) ? -1 : __real_renameat2(from_dir, from, to_dir, to, flags);
}
int __wrap_unlinkat(int dir, const char* path, int flags) {
  return Inject("unlinkat", path) ? -1 : __real_unlinkat(dir, path, flags);
}
int __wrap_mkdirat(int dir, const char* path, mode_t mode) {
  return Inject("mkdirat", path) ? -1 : __real_mkdirat(dir, path, mode);
}
int __wrap_openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return Inject("openat", path) ? -1 : __real_openat(dir, path, flags, mode);
}
ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t offset) {
  return size && Inject("pwrite", nullptr) ? -1 : __real_pwrite(fd, data, size, offset);
}
int __wrap_ftruncate(int fd, off_t length) {
  return Inject("ftruncate", nullptr) ? -1 : __real_ftruncate(fd, length);
}
int __wrap_fchmod(int fd, mode_t mode) {
  return Inject("fchmod", nullptr) ? -1 : __real_fchmod(fd, mode);
}
int __wrap_fchmodat(int dir, const char* path, mode_t mode, int flags) {
  return Inject("fchmodat", path) ? -1 : __real_fchmodat(dir, path, mode, flags);
}
int __wrap_fchown(int fd, uid_t owner, gid_t group) {
  return Inject("fchown", nullptr) ? -1 : __real_fchown(fd, owner, group);
}
// Link rules match on the new name, not the existing file.
int __wrap_link(const char* from, const char* to) {
  return Inject("link", to) ? -1 : __real_link(from, to);
}
int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return Inject("linkat", to) ? -1 : __real_linkat(from_dir, from, to_dir, to, flags);
}
// Rules for this wrapper use the call name "openat2".
int __wrap_vlm_openat2(int dirfd, const char* path, struct open_how* how, size_t size) {
  return Inject("openat2", path) ? -1 : __real_vlm_openat2(dirfd, path, how, size);
}
// Stats are counted too, so adding an fstatat to the code under test shifts which call a given
// FailNth number reaches.
int __wrap_fstatat(int dir, const char* path, struct stat* st, int flags) {
  return Inject("fstatat", path) ? -1 : __real_fstatat(dir, path, st, flags);
}
int __wrap_flock(int fd, int operation) {
  return Inject("flock", nullptr) ? -1 : __real_flock(fd, operation);
}

}  // extern "C"
