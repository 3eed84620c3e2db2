// The replace request (replace_request.h).
#include "updater/replace_request.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/fs.h"
#include "updater/log.h"
#include "updater/result.h"
#include "updater/state.h"

namespace {

constexpr char kSwapMarkerText[] = "swapped in by a replace request\n";

// The names one request works with, each in a kMaxPath buffer.
struct ReplacePaths {
  char tmp_dir[kMaxPath];        // "<install>.bak"
  char new_dir[kMaxPath];        // "<install>.bak/updated": the classic renames' newDir
  char staged[kMaxPath];         // "<install>/updated"
  char marker[kMaxPath];         // the marker at the top of the installation
  char staged_marker[kMaxPath];  // ... of the staged copy in place
  char moved_marker[kMaxPath];   // ... of the staged copy moved out to tmpDir
};

bool Fits(int length) { return length >= 0 && length < kMaxPath; }

// False when a name had to be cut: "<install>.bak" cut to 1023 characters
// could name the installation itself, which the request removes.
bool BuildPaths(ReplacePaths* p) {
  const char* dir = gInstallDir;
  return Fits(snprintf(p->tmp_dir, kMaxPath, "%s.bak", dir)) &&
         Fits(snprintf(p->new_dir, kMaxPath, "%s.bak/updated", dir)) &&
         Fits(snprintf(p->staged, kMaxPath, "%s/updated", dir)) &&
         Fits(snprintf(p->marker, kMaxPath, "%s/%s", dir, kSwapMarkerName)) &&
         Fits(snprintf(p->staged_marker, kMaxPath, "%s/updated/%s", dir, kSwapMarkerName)) &&
         Fits(snprintf(p->moved_marker, kMaxPath, "%s.bak/%s", dir, kSwapMarkerName));
}

// "<install>.bak" is a sibling of the installation only when the path ends
// in a name: with "/opt/app/" or "/opt/app/." it would lie inside it.
bool EndsInName(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// A directory, not a link to one: a link swapped in would make the
// installation point somewhere else.
bool IsDirectory(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Marks the staged copy, durably, before it moves: once it stands at the
// installation's path, a run started again sees that the swap is done. A
// marker in the installation itself is left by an earlier request whose end
// was cut short; it goes first, so that it never passes for this one's.
int MarkStagedCopy(const ReplacePaths& p) {
  if (unlink(p.marker) == 0) {
    if (sync_parent_dir(p.marker) != 0) {
      return kFlushFailed;
    }
  } else if (errno != ENOENT) {
    LOG("DoReplaceRequest: could not remove an old marker: %s, err: %d", p.marker, errno);
    return kCreateFailed;
  }
  int fd = open(p.staged_marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const ssize_t size = sizeof(kSwapMarkerText) - 1;
  bool written = fd >= 0 && write(fd, kSwapMarkerText, size) == size && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) {
    written = false;
  }
  if (!written) {
    LOG("DoReplaceRequest: could not write the marker: %s, err: %d", p.staged_marker, errno);
    return kCreateFailed;
  }
  return sync_parent_dir(p.staged_marker) == 0 ? 0 : kFlushFailed;
}

// The two classic renames, for file systems that cannot exchange: the
// installation to tmpDir, then the staged copy inside it to the
// installation's path, the parent flushed after each. 0 or the code of the
// failed move; the installation is moved back when the second one fails.
int MoveOneAfterTheOther(const ReplacePaths& p) {
  LOG("Begin moving destDir (%s) to tmpDir (%s)", gInstallDir, p.tmp_dir);
  int rv = rename_file(gInstallDir, p.tmp_dir, true);
  if (rv) {
    LOG("Moving destDir to tmpDir failed, err: %d", rv);
    return rv;
  }
  // Until the next rename there is no installation at its path; the next
  // run puts tmpDir back (entry.cc), as long as this rename is on disk.
  (void)sync_parent_dir(gInstallDir);

  LOG("Begin moving newDir (%s) to destDir (%s)", p.new_dir, gInstallDir);
  rv = rename_file(p.new_dir, gInstallDir, true);
  if (rv) {
    LOG("Moving newDir to destDir failed, err: %d", rv);
    LOG("Now, try to move tmpDir back to destDir");
    // Clears what the failed move may have left; the move back reports.
    (void)ensure_remove_recursive(gInstallDir);
    int back = rename_file(p.tmp_dir, gInstallDir, true);
    if (back) {
      LOG("Moving tmpDir back to destDir failed, err: %d", back);
    }
    (void)sync_parent_dir(gInstallDir);
    return rv;
  }
  (void)sync_parent_dir(gInstallDir);
  return 0;
}

// Once the new tree is in place: the old one, at tmpDir, gives the new one
// its last-update.log and is removed. Success either way.
int FinishReplace(const ReplacePaths& p) {
  char old_log[kMaxPath];
  char new_log[kMaxPath];
  if (Fits(snprintf(old_log, kMaxPath, "%s/updates/last-update.log", p.tmp_dir)) &&
      Fits(snprintf(new_log, kMaxPath, "%s/updates/last-update.log", gInstallDir)) &&
      access(old_log, F_OK) == 0) {
    remove(new_log);
    // The staged copy may lack the updates directory; the log must not be
    // dropped with tmpDir for that.
    // Best effort: the previous log is a courtesy, not part of the update.
    (void)ensure_parent_dir(new_log);
    rename(old_log, new_log);
  }

  if (Exists(p.tmp_dir)) {
    LOG("Now, remove the tmpDir");
    int rv = ensure_remove_recursive(p.tmp_dir, true);
    if (rv) {
      LOG("Removing tmpDir failed, err: %d", rv);
    }
  }
  return 0;
}

}  // namespace

int DoReplaceRequest() {
  ReplacePaths p;
  if (!BuildPaths(&p)) {
    LOG("DoReplaceRequest: installation path too long: %s", gInstallDir);
    return kCreateFailed;
  }
  if (!EndsInName(gInstallDir)) {
    LOG("DoReplaceRequest: the installation path does not end in a name: %s", gInstallDir);
    return kInvalidInstallDir;
  }
  // With no installation at its path, tmpDir may be the only copy left (the
  // entry puts it back when it can): it is never removed then.
  if (access(gInstallDir, F_OK) != 0) {
    LOG("DoReplaceRequest: the installation is missing: %s, err: %d", gInstallDir, errno);
    return kReadFailed;
  }

  // Where an interrupted request stopped. With a staged copy in the
  // installation, nothing has moved yet. Without one, a marked installation
  // is the staged copy in place already; a marked tmpDir is the staged copy
  // moved out, which goes back in to start again.
  if (!IsDirectory(p.staged)) {
    if (Exists(p.marker)) {
      LOG("DoReplaceRequest: the staged copy is in place already (%s)", p.marker);
      return FinishReplace(p);
    }
    if (IsDirectory(p.tmp_dir) && Exists(p.moved_marker)) {
      LOG("DoReplaceRequest: moving the staged copy back in from %s to %s", p.tmp_dir, p.staged);
      if (rename(p.tmp_dir, p.staged) != 0) {
        LOG("DoReplaceRequest: moving the staged copy back in failed, err: %d", errno);
        return kRenameFailed;
      }
    }
  }
  // A leftover from an earlier attempt (a partly removed old tree) would
  // block the move out; what cannot be removed makes that move fail, which
  // is reported.
  if (Exists(p.tmp_dir)) {
    (void)ensure_remove_recursive(p.tmp_dir);
  }
  if (!IsDirectory(p.staged)) {
    LOG("DoReplaceRequest: there is no staged copy: %s", p.staged);
    LOG("Moving newDir to destDir failed, err: %d", kReadFailed);
    return kReadFailed;
  }

  int rv = MarkStagedCopy(p);
  if (rv) {
    return rv;
  }
  // A directory cannot be exchanged with its own subdirectory: the staged
  // copy first moves out beside the installation, under tmpDir's name.
  LOG("DoReplaceRequest: moving the staged copy out of the installation: %s to %s", p.staged,
      p.tmp_dir);
  if (rename(p.staged, p.tmp_dir) != 0) {
    LOG("DoReplaceRequest: moving the staged copy out failed, err: %d", errno);
    LOG("Moving newDir to destDir failed, err: %d", kRenameFailed);
    return kRenameFailed;
  }
  LOG("Begin moving destDir (%s) to tmpDir (%s)", gInstallDir, p.tmp_dir);
  LOG("Begin moving newDir (%s) to destDir (%s)", p.tmp_dir, gInstallDir);
  if (rename_exchange(p.tmp_dir, gInstallDir) == 0) {
    // The swap is on disk before anything reports success.
    (void)sync_parent_dir(gInstallDir);
    return FinishReplace(p);
  }
  const int exchange_error = errno;
  // Nothing but the staged copy has moved: it goes back in.
  if (rename(p.tmp_dir, p.staged) != 0) {
    LOG("DoReplaceRequest: moving the staged copy back in failed, err: %d", errno);
    LOG("Moving newDir to destDir failed, err: %d", kRenameFailed);
    return kRenameFailed;
  }
  if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != EOPNOTSUPP) {
    LOG("Moving newDir to destDir failed, err: %d", kRenameFailed);
    return kRenameFailed;
  }
  LOG("DoReplaceRequest: the file system cannot exchange the two; moving one after the other");
  rv = MoveOneAfterTheOther(p);
  return rv ? rv : FinishReplace(p);
}

void ReleaseSwapMarker() {
  ReplacePaths p;
  // While the old tree is beside the installation, the marker tells a later
  // run that it is the old one (to be removed), not a staged copy.
  if (!BuildPaths(&p) || Exists(p.tmp_dir)) {
    return;
  }
  if (unlink(p.marker) != 0 && errno != ENOENT) {
    LOG("ReleaseSwapMarker: could not remove the marker: %s, err: %d", p.marker, errno);
  }
}
