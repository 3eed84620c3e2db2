// The updater's process-wide state and the status file writer.
#include "updater/state.h"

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
  if (length <= 0 || length >= kMaxPath || ensure_parent_dir(path) != 0) {
    return false;
  }
  // The new text goes into a fresh file (never through a link, with the
  // mode 0666 less the umask, its user's when run as root), flushed, then
  // renamed over the old one and the directory flushed: the file always
  // holds one whole status, also after a power loss, and the status is on
  // disk before anything that relies on it goes.
  return write_file_durably(path, temp, status, strlen(status), 0666, /*keep_owner=*/true) ==
         DurableWriteStep::kDone;
}
