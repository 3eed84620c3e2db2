// The updater's process-wide state and the status file writer.
#include "updater/state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/fs.h"

char gPatchDir[kMaxPath];
char gInstallDir[kMaxPath];
char gWorkingDir[kMaxPath];
bool gStagedUpdate = false;
bool gReplaceRequest = false;
bool gUpdateSucceeded = false;
volatile sig_atomic_t gStopSignal = 0;

const char* GetTargetDir() { return gStagedUpdate ? gWorkingDir : gInstallDir; }

bool SetUpdateStatus(const char* status) {
  char path[kMaxPath] = {};
  char temp[kMaxPath] = {};
  snprintf(path, sizeof(path), "%s/update.status", gPatchDir);
  int length = snprintf(temp, sizeof(temp), "%s/.update.status.new", gPatchDir);
  // The deepest ancestor of the patch directory that exists now: what
  // ensure_parent_dir creates below it (the patch directory of a tree a
  // replace request swapped in) lasts only once each parent is flushed.
  char existing[kMaxPath];
  snprintf(existing, sizeof(existing), "%s", gPatchDir);
  struct stat st;
  while (lstat(existing, &st) != 0 && errno == ENOENT) {
    char* slash = strrchr(existing, '/');
    if (!slash || slash == existing) {
      break;
    }
    *slash = '\0';
  }
  if (length <= 0 || length >= kMaxPath || ensure_parent_dir(path) != 0) {
    return false;
  }
  // The new text goes into a fresh file (never through a link, with the
  // mode 0666 less the umask, its user's when run as root), flushed, then
  // renamed over the old one and the directory flushed: the file always
  // holds one whole status, also after a power loss, and the status is on
  // disk before anything that relies on it goes.
  if (write_file_durably(path, temp, status, strlen(status), 0666, /*keep_owner=*/true) !=
      DurableWriteStep::kDone) {
    return false;
  }
  // Each directory made for the status, from the deepest one that existed
  // down to the patch directory's parent, is flushed.
  for (size_t end = strlen(existing); end < strlen(gPatchDir);) {
    char dir[kMaxPath];
    snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(end), gPatchDir);
    if (!flush_directory(dir)) {
      return false;
    }
    const char* next = strchr(gPatchDir + end + 1, '/');
    end = next ? static_cast<size_t>(next - gPatchDir) : strlen(gPatchDir);
  }
  return true;
}
