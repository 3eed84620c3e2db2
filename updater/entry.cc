// The updater's entry: validates the command line, fills the process-wide
// state, waits for the caller, runs the worker thread (with the progress
// window for a normal update) and ends with the callback launch.
#include "updater/entry.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/arg_checks.h"
#include "updater/callback.h"
#include "updater/fs.h"
#include "updater/log.h"
#include "updater/progress.h"
#include "updater/result.h"
#include "updater/state.h"
#include "updater/update_worker.h"

namespace {

// How long the updater waits for a process that is not its child.
constexpr int kWaitTimeoutMs = 60 * 1000;
constexpr int kPollIntervalMs = 50;
constexpr int kCallbackIndex = 6;

void SetFailedStatus(int code) {
  char status[32];
  snprintf(status, sizeof(status), "failed: %d\n", code);
  SetUpdateStatus(status);
}

// A zombie has ended; only its parent has not collected it yet.
bool IsZombie(int pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* file = fopen(path, "r");
  if (!file) {
    return false;
  }
  char buffer[512];
  size_t length = fread(buffer, 1, sizeof(buffer) - 1, file);
  fclose(file);
  buffer[length] = '\0';
  // "pid (comm) S ...": the command may hold ')' itself, so take the last one.
  const char* close = strrchr(buffer, ')');
  return close && close[1] == ' ' && close[2] == 'Z';
}

bool ProcessGone(int pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) {
    return true;
  }
  return IsZombie(pid);
}

void* WorkerThread(void*) {
  UpdateWorker();
  return nullptr;
}

// SIGTERM, SIGHUP and SIGINT ask the run to stop: a normal or staged update
// rolls back at its next safe point, a replace request finishes its swap.
void OnStopSignal(int signal_number) { gStopSignal = signal_number; }

void InstallStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;  // the wait for the caller must not end early
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    sigaction(signal_number, &action, nullptr);
  }
}

// One updater per installation. The lock is an exclusive flock on the
// installation directory itself, so every spelling of its path (a doubled or
// trailing slash, a symbolic link to it or to a parent) meets the same lock,
// two installations in one directory never meet, and no file is created.
// The descriptor stays open (and locked) until the process ends; the callback
// does not inherit it. docs/updater-lock.md has the whole design.
enum class LockResult { kLocked, kHeldByAnother, kFailed };

// How often the lock is taken again when the path has come to name another
// directory while it was taken (a replace request swapped the new one in).
constexpr int kLockAttempts = 16;

// The directories this process holds locked (kept for its whole life).
constexpr int kMaxLocks = 4;
struct stat sLocked[kMaxLocks];
int sLockedCount = 0;

bool IsLockedAlready(const struct stat& st) {
  for (int i = 0; i < sLockedCount; ++i) {
    if (sLocked[i].st_dev == st.st_dev && sLocked[i].st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// Opens `path` as a directory and locks it without waiting. kFailed leaves
// the reason in errno.
LockResult LockDirectory(const char* path, int* fd_out) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return LockResult::kFailed;
  }
  int rv;
  do {
    rv = flock(fd, LOCK_EX | LOCK_NB);
  } while (rv != 0 && errno == EINTR);
  if (rv != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return err == EWOULDBLOCK ? LockResult::kHeldByAnother : LockResult::kFailed;
  }
  *fd_out = fd;
  return LockResult::kLocked;
}

// Records a lock that is kept.
void KeepLock(int fd) {
  if (sLockedCount < kMaxLocks && fstat(fd, &sLocked[sLockedCount]) == 0) {
    ++sLockedCount;
  }
}

// Whether `path` (following links, as open does) is the directory open as `fd`.
bool IsOpenDirectory(int fd, const char* path) {
  struct stat open_st, path_st;
  return fstat(fd, &open_st) == 0 && stat(path, &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

bool PathIsMissing(const char* path) {
  struct stat st;
  return lstat(path, &st) != 0 && errno == ENOENT;
}

// Locks the installation. With no installation at its path, "<install>.bak"
// may be the old one left by an interrupted replace request: it is locked
// instead, and RestoreInterruptedReplace moves it back under that lock. On
// kFailed, errno and `*failed_path` say what could not be locked.
LockResult LockInstallation(const char** failed_path) {
  char backup[kMaxPath];
  int length = snprintf(backup, sizeof(backup), "%s.bak", gInstallDir);
  const bool has_backup = length > 0 && length < kMaxPath;
  *failed_path = gInstallDir;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = -1;
    bool from_backup = false;
    LockResult result = LockDirectory(gInstallDir, &fd);
    if (result == LockResult::kFailed && errno == ENOENT && has_backup) {
      from_backup = true;
      result = LockDirectory(backup, &fd);
      if (result == LockResult::kFailed) {
        errno = ENOENT;  // what is missing is the installation
      }
    }
    if (result != LockResult::kLocked) {
      return result;
    }
    // The lock counts only while the path still leads to the locked
    // directory: one opened just before a replace request swapped in another
    // is a directory no later updater will lock.
    if (IsOpenDirectory(fd, gInstallDir) ||
        (from_backup && PathIsMissing(gInstallDir) && IsOpenDirectory(fd, backup))) {
      KeepLock(fd);
      return LockResult::kLocked;
    }
    close(fd);
  }
  errno = EAGAIN;
  return LockResult::kFailed;
}

// A replace request also locks each directory it may swap into place (the
// staged copy, or where an interrupted run left it), so that an updater
// started on the new tree once it is in place waits for the whole swap. What
// is not there, or is no directory, needs no lock.
LockResult LockStagedCopies(const char** failed_path) {
  static char paths[3][kMaxPath];
  const char* const kFormats[3] = {"%s/updated", "%s.bak", "%s.bak/updated"};
  for (int i = 0; i < 3; ++i) {
    const char* path = paths[i];
    int length = snprintf(paths[i], kMaxPath, kFormats[i], gInstallDir);
    if (length <= 0 || length >= kMaxPath) {
      continue;  // a name that does not fit is refused by the request itself
    }
    // flock locks of two descriptions of one directory exclude each other,
    // also in one process: a directory locked already is skipped.
    struct stat st;
    if (stat(path, &st) == 0 && IsLockedAlready(st)) {
      continue;
    }
    int fd = -1;
    LockResult result = LockDirectory(path, &fd);
    if (result == LockResult::kFailed && (errno == ENOENT || errno == ENOTDIR)) {
      continue;
    }
    if (result != LockResult::kLocked) {
      *failed_path = path;
      return result;
    }
    KeepLock(fd);
  }
  return LockResult::kLocked;
}

// The status file and the log are written in the patch directory; a link or
// a special file there would have them written somewhere else.
bool PatchDirFilesAreSafe() {
  for (const char* name : {"update.status", "update.log"}) {
    char path[kMaxPath];
    int length = snprintf(path, sizeof(path), "%s/%s", gPatchDir, name);
    struct stat st;
    if (length > 0 && length < kMaxPath && lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      fprintf(stderr, "The %s file in the patch directory is not a regular file (%s)\n", name,
              path);
      return false;
    }
  }
  return true;
}

// A replace request that was interrupted between its two renames (on a file
// system that cannot exchange two directories) leaves no installation at its
// path and the old one at "<install>.bak": put it back before anything writes
// below the installation path. The lock is held on it already
// (LockInstallation).
void RestoreInterruptedReplace() {
  char backup[kMaxPath];
  int length = snprintf(backup, sizeof(backup), "%s.bak", gInstallDir);
  struct stat st;
  if (length <= 0 || length >= kMaxPath || lstat(gInstallDir, &st) == 0 || errno != ENOENT ||
      lstat(backup, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return;
  }
  if (rename(backup, gInstallDir) == 0) {
    LOG("UpdaterMain: the installation was missing; moved %s back to %s", backup, gInstallDir);
    (void)sync_parent_dir(gInstallDir);  // logs; the run goes on either way
  } else {
    LOG("UpdaterMain: the installation is missing and %s could not be moved back, err: %d", backup,
        errno);
  }
}

}  // namespace

bool WaitForProcess(int pid, int timeout_ms) {
  int rv;
  do {
    rv = waitpid(pid, nullptr, 0);
  } while (rv < 0 && errno == EINTR);
  if (rv >= 0 || errno != ECHILD) {
    return true;
  }
  for (int waited = 0; !ProcessGone(pid); waited += kPollIntervalMs) {
    if (waited >= timeout_ms) {
      LOG("WaitForProcess: timed out waiting for process %d, ms: %d", pid, timeout_ms);
      return false;
    }
    usleep(kPollIntervalMs * 1000);
  }
  return true;
}

int UpdaterMain(int argc, char** argv) {
  InitProgressUI(&argc, &argv);

  if (argc < 4) {
    fprintf(stderr,
            "Usage: updater patch-dir install-dir apply-to-dir [wait-pid "
            "[callback-working-dir callback-path args...]]\n");
    return 1;
  }

  if (!IsValidArgPath(argv[1])) {
    fprintf(stderr, "The patch directory path is not valid for this application (%s)\n", argv[1]);
    return 1;
  }
  snprintf(gPatchDir, sizeof(gPatchDir), "%s", argv[1]);
  if (!PatchDirFilesAreSafe()) {
    return 1;
  }

  if (!IsValidArgPath(argv[2])) {
    SetFailedStatus(kInvalidInstallDir);
    fprintf(stderr, "The install directory path is not valid for this application (%s)\n", argv[2]);
    return 1;
  }
  CopyDirArg(gInstallDir, argv[2]);

  int pid = 0;
  if (argc > 4) {
    pid = static_cast<int>(strtol(argv[4], nullptr, 10));
    if (pid == -1) {
      gStagedUpdate = true;
    } else if (strstr(argv[4], "/replace")) {
      gReplaceRequest = true;
    }
  }

  // A staged update removes its working directory first, and a failed replace
  // request removes it too: it must not be, or hold, the installation.
  if (!IsValidArgPath(argv[3]) || ((gStagedUpdate || gReplaceRequest) &&
                                   WorkingDirContainsInstallation(argv[3], gInstallDir))) {
    SetFailedStatus(kInvalidWorkingDir);
    fprintf(stderr, "The working directory path is not valid for this application (%s)\n", argv[3]);
    return 1;
  }
  CopyDirArg(gWorkingDir, argv[3]);

  if (argc > kCallbackIndex) {
    if (!IsValidArgPath(argv[kCallbackIndex])) {
      SetFailedStatus(kInvalidCallbackPath);
      fprintf(stderr, "The callback file path is not valid for this application (%s)\n",
              argv[kCallbackIndex]);
      return 1;
    }
    if (!IsCallbackInInstallDir(argv[kCallbackIndex], gInstallDir)) {
      SetFailedStatus(kCallbackOutsideInstallDir);
      fprintf(stderr, "The callback file must be located in the installation directory (%s)\n",
              argv[kCallbackIndex]);
      return 1;
    }
  }

  InstallStopHandlers();
  // Nothing is written before the lock is held: a run that cannot take it
  // leaves update.status and update.log to the updater that holds it.
  const char* unlocked = gInstallDir;
  LockResult lock = LockInstallation(&unlocked);
  if (lock == LockResult::kLocked && gReplaceRequest) {
    lock = LockStagedCopies(&unlocked);
  }
  if (lock == LockResult::kHeldByAnother) {
    fprintf(stderr, "Another updater is already running for this installation (%s)\n", gInstallDir);
    return 1;
  }
  if (lock == LockResult::kFailed) {
    fprintf(stderr, "The installation could not be locked for the update (%s): %s\n", unlocked,
            strerror(errno));
    return 1;
  }

  UpdateLogger::GetPrimaryLog().Init(gPatchDir, "update.log");
  RestoreInterruptedReplace();

  if (!SetUpdateStatus("applying")) {
    LOG("failed setting status to 'applying'");
    return 1;
  }

  if (gStagedUpdate) {
    LOG("Performing a staged update");
  } else if (gReplaceRequest) {
    LOG("Performing a replace request");
  }
  LOG("PATCH DIRECTORY %s", gPatchDir);
  LOG("INSTALLATION DIRECTORY %s", gInstallDir);
  LOG("WORKING DIRECTORY %s", gWorkingDir);

  if (pid > 0) {
    WaitForProcess(pid, kWaitTimeoutMs);
  }

  if (gStagedUpdate) {
    // What cannot be removed is overwritten by the copy or makes the copy
    // fail, which the worker reports.
    (void)ensure_remove_recursive(gWorkingDir);
  }
  if (!gReplaceRequest && mkdir(gWorkingDir, 0755) != 0 && errno != EEXIST) {
    return 1;
  }

  pthread_t worker;
  if (pthread_create(&worker, nullptr, WorkerThread, nullptr) == 0) {
    if (!gStagedUpdate && !gReplaceRequest) {
      ShowProgressUI();
    }
    pthread_join(worker, nullptr);
  }

  // A process asked to stop does not start the browser again.
  const bool stopped = gStopSignal != 0;
  if (stopped) {
    LOG("UpdaterMain: stopped by signal %d; the callback is not launched",
        static_cast<int>(gStopSignal));
  }
  UpdateLogger::GetPrimaryLog().Finish();
  if (!stopped) {
    StartCallbackApp(argc, argv, kCallbackIndex);
  }
  return gUpdateSucceeded ? 0 : 1;
}
