// The file actions: remove, rmdir, add, add-if and add-if-not.
#include "updater/actions/file_actions.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/formats/upq.h"
#include "updater/fs.h"
#include "updater/log.h"
#include "updater/result.h"
#include "updater/state.h"
#include "updater/update_record.h"

namespace {

// Ends the process when memory runs out, as join_target_path does.
char* CopyText(const char* text) {
  char* copy = strdup(text);
  if (!copy) {
    abort();
  }
  return copy;
}

// The common parse of one path argument: validates it, keeps it
// (`relative`), resolves its directories (`resolved`, the path the record
// holds) and builds the full path from that; each allocated, owned by the
// action. 0 or 5.
int ParsePath(char** line, bool is_dir, char** relative, char** resolved, char** full) {
  char* path = get_valid_path(line, is_dir);
  if (!path) {
    return kManifestParseError;
  }
  char link_free[kMaxPath];
  int rv = resolve_target_path(path, link_free);
  if (rv) {
    return rv;
  }
  *relative = CopyText(path);
  *resolved = CopyText(link_free);
  *full = join_target_path(link_free);
  return 0;
}

// The test path of add-if / add-if-not and the separator after it.
int ParseTestPath(char** line, char** test_file) {
  char* path = get_valid_path(line, false);
  if (!path) {
    return kManifestParseError;
  }
  *test_file = join_target_path(path);
  return skip_separator(line);
}

bool Exists(const char* path) { return access(path, F_OK) == 0; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the parent directory of `full` is a directory already (the
// common case): nothing to clear or create before a file is written there.
bool ParentIsDirectory(const char* full) {
  const char* last = strrchr(full, '/');
  if (!last) {
    return true;
  }
  char parent[kMaxPath];
  const size_t length = static_cast<size_t>(last - full);
  if (length >= sizeof(parent)) {
    return false;
  }
  memcpy(parent, full, length);
  parent[length] = '\0';
  struct stat st;
  return lstat(parent, &st) == 0 && S_ISDIR(st.st_mode);
}

// Before a file is written below `full` (the target directory, a slash and
// `relative`), where the parent is no directory: an ancestor that is still a
// file, kept by a backup that an earlier remove of this run made (a hard
// link: stale backups are gone before the run begins), goes now, so that the
// directory can take its place (a file that becomes a directory). Others are
// left to fail, and so is the change of shape where the file system gave a
// copy for a backup.
void ClearRemovedAncestors(const char* full, const char* relative) {
  const size_t base = strlen(full) - strlen(relative);
  char ancestor[kMaxPath];
  for (const char* slash = strchr(relative, '/'); slash; slash = strchr(slash + 1, '/')) {
    const size_t length = base + static_cast<size_t>(slash - relative);
    if (length >= sizeof(ancestor)) {
      return;
    }
    memcpy(ancestor, full, length);
    ancestor[length] = '\0';
    struct stat now;
    if (lstat(ancestor, &now) != 0) {
      return;  // missing: created below
    }
    if (S_ISDIR(now.st_mode)) {
      continue;
    }
    char backup[kMaxPath];
    struct stat kept;
    if (snprintf(backup, sizeof(backup), "%s%s", ancestor, kBackupSuffix) >= kMaxPath ||
        lstat(backup, &kept) != 0 || !SameFile(now, kept)) {
      return;
    }
    // Its backup is the same file: nothing about it may change (not even
    // its mode, as ensure_remove would).
    (void)unlink(ancestor);  // a failure shows when the file is written
    return;
  }
}

}  // namespace

// remove ---------------------------------------------------------------

RemoveAction::~RemoveAction() {
  free(file_);
  free(relative_path_);
  free(record_path_);
}

int RemoveAction::Parse(char* line) {
  return ParsePath(&line, false, &relative_path_, &record_path_, &file_);
}

int RemoveAction::Prepare() {
  // What cannot be looked at does not exist for this action (as for
  // access(F_OK), which follows links too).
  struct stat st;
  if (stat(file_, &st) != 0) {
    skip_ = 1;
    progress_cost = 0;
    return 0;
  }
  LOG("PREPARE REMOVEFILE %s", relative_path_);

  if (!S_ISREG(st.st_mode)) {
    LOG("path present, but not a file: %s", file_);
    return kRemoveNotFile;
  }

  int rv;
  char* slash = strrchr(file_, '/');
  if (slash) {
    *slash = '\0';
    rv = directory_writable(file_) ? 0 : -1;
    *slash = '/';
  } else {
    rv = access(".", W_OK);
  }
  if (rv) {
    LOG("access failed: %d", errno);
    return kRemoveDirNotWritable;
  }
  return gStagedUpdate ? 0 : check_backup_name(file_);
}

void RemoveAction::AddToRecord(UpdateRecord* record) const {
  if (!skip_) {
    record->AddChangedFile(record_path_);
  }
}

int RemoveAction::Execute() {
  if (skip_) {
    return 0;
  }
  LOG("EXECUTE REMOVEFILE %s", relative_path_);
  // Another action may have removed it since Prepare (a link counts when
  // what it leads to exists, as Prepare saw it).
  struct stat st;
  if (lstat(file_, &st) != 0 || (S_ISLNK(st.st_mode) && !Exists(file_))) {
    LOG("file cannot be removed because it does not exist; skipping");
    skip_ = 1;
    return 0;
  }
  if (gStagedUpdate) {
    return ensure_remove(file_);
  }
  // Only kept under the backup name here; the file goes in Place, and the
  // removal becomes final in Finish.
  int rv = backup_create(file_);
  if (rv) {
    LOG("backup_create failed: %d", rv);
    return rv;
  }
  backed_up_ = true;
  removed_dev_ = st.st_dev;
  removed_ino_ = st.st_ino;
  return 0;
}

int RemoveAction::Place() {
  if (skip_ || !backed_up_) {
    return 0;
  }
  char replacement[kMaxPath];
  struct stat now;
  // Gone already, or no longer the file that was removed (a later action
  // made a directory here).
  if (lstat(file_, &now) != 0 || now.st_dev != removed_dev_ || now.st_ino != removed_ino_) {
    return 0;
  }
  // A later add or patch of this path renames its new file over it: the
  // path is never missing in between.
  if (snprintf(replacement, sizeof(replacement), "%s%s", file_, kNewFileSuffix) < kMaxPath &&
      lstat(replacement, &now) == 0) {
    return 0;
  }
  // Only the name goes: the backup is the same file, which must not change
  // (not even its mode, as ensure_remove would).
  if (unlink(file_) != 0) {
    LOG("RemoveAction::Place: failed to remove file: %s, err: %d", file_, errno);
    return kCLibraryFailure;
  }
  return 0;
}

void RemoveAction::Finish(int status) {
  if (skip_) {
    return;
  }
  LOG("FINISH REMOVEFILE %s", relative_path_);
  if (gStagedUpdate) {
    return;
  }
  if (status == 0) {
    backup_conclude(file_, relative_path_, status);
  } else if (!backed_up_) {
    backup_log_missing(relative_path_);
  }
}

// rmdir ----------------------------------------------------------------

RmdirAction::~RmdirAction() {
  free(dir_);
  free(relative_path_);
  free(record_path_);
}

int RmdirAction::Parse(char* line) {
  return ParsePath(&line, true, &relative_path_, &record_path_, &dir_);
}

int RmdirAction::Prepare() {
  if (!Exists(dir_)) {
    skip_ = 1;
    progress_cost = 0;
    return 0;
  }
  LOG("PREPARE REMOVEDIR %s/", relative_path_);

  struct stat st;
  if (stat(dir_, &st) != 0) {
    LOG("failed to read directory status info: %s, err: %d", relative_path_, errno);
    return kReadFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    LOG("path present, but not a directory: %s", relative_path_);
    return kRmdirNotDirectory;
  }
  int rv = access(dir_, W_OK);
  if (rv) {
    LOG("access failed: %d, %d", rv, errno);
    return kRmdirNotWritable;
  }
  return 0;
}

void RmdirAction::AddToRecord(UpdateRecord* record) const {
  if (!skip_) {
    record->AddRemovedDir(record_path_);
  }
}

int RmdirAction::Execute() {
  if (skip_) {
    return 0;
  }
  LOG("EXECUTE REMOVEDIR %s/", relative_path_);
  if (!Exists(dir_)) {
    LOG("directory no longer exists; skipping");
    skip_ = 1;
  }
  return 0;
}

void RmdirAction::Finish(int status) {
  if (skip_ || status) {
    return;
  }
  LOG("FINISH REMOVEDIR %s/", relative_path_);
  if (!Exists(dir_)) {
    LOG("directory no longer exists; skipping");
    return;
  }
  // Empty by now: the actions before it removed its files.
  int rv = rmdir(dir_);
  if (rv) {
    LOG("non-fatal error removing directory: %s/, rv: %d, err: %d", relative_path_, rv, errno);
  }
}

// add ------------------------------------------------------------------

AddAction::~AddAction() {
  free(file_);
  free(relative_path_);
  free(record_path_);
  free(new_file_);
}

int AddAction::Parse(char* line) {
  return ParsePath(&line, false, &relative_path_, &record_path_, &file_);
}

int AddAction::Prepare() {
  LOG("PREPARE ADD %s", relative_path_);
  return gStagedUpdate ? 0 : check_backup_name(file_);
}

void AddAction::AddToRecord(UpdateRecord* record) const { record->AddNewFile(record_path_); }

int AddAction::Execute() {
  LOG("EXECUTE ADD %s", relative_path_);
  free(new_file_);
  new_file_ = new_file_name(file_);
  if (!new_file_) {
    return kCreateFailed;
  }
  int rv = 0;
  struct stat st;
  if (lstat(file_, &st) != 0) {
    if (!ParentIsDirectory(file_)) {
      if (!gStagedUpdate) {
        ClearRemovedAncestors(file_, record_path_);
      }
      rv = ensure_parent_dir(file_);
    }
  } else if (!gStagedUpdate && !S_ISDIR(st.st_mode)) {
    // The old file stays in place, kept under its backup name too, until
    // the new one is renamed over it. A directory is moved away in Place.
    rv = backup_create(file_);
    backed_up_ = rv == 0;
  }
  if (rv) {
    return rv;
  }
  // The new file is written beside the target. A leftover of that name is
  // no file of this run's (a normal update removed it before it began).
  if (gStagedUpdate) {
    unlink(new_file_);
  }
  rv = WriteNewFile();
  if (rv) {
    return rv;
  }
  added_ = true;
  return 0;
}

int AddAction::WriteNewFile() { return gArchiveReader.ExtractToPath(relative_path_, new_file_); }

int AddAction::Place() {
  if (!added_) {
    return 0;
  }
  bool moved_directory = false;
  int rv = place_new_file(new_file_, file_, !gStagedUpdate, &moved_directory);
  backed_up_ = backed_up_ || moved_directory;
  return rv;
}

void AddAction::Finish(int status) {
  LOG("FINISH ADD %s", relative_path_);
  if (gStagedUpdate) {
    return;
  }
  if (status == 0) {
    // Without a backup of its own there is nothing to drop: a backup of
    // this path made by another action is that action's, and stale ones
    // went before the run began.
    if (backed_up_) {
      backup_conclude(file_, relative_path_, status);
    }
  } else if (!backed_up_) {
    backup_log_missing(relative_path_);
  }
}

// add-if / add-if-not --------------------------------------------------

AddIfAction::~AddIfAction() { free(test_file_); }

int AddIfAction::Parse(char* line) {
  int rv = ParseTestPath(&line, &test_file_);
  return rv ? rv : AddAction::Parse(line);
}

int AddIfAction::Prepare() {
  // Tested once: what happens to the test file later does not matter.
  if (!Exists(test_file_)) {
    free(test_file_);
    test_file_ = nullptr;
    return 0;
  }
  return AddAction::Prepare();
}

int AddIfAction::Execute() { return test_file_ ? AddAction::Execute() : 0; }

void AddIfAction::Finish(int status) {
  if (test_file_) {
    AddAction::Finish(status);
  }
}

void AddIfAction::AddToRecord(UpdateRecord* record) const {
  if (test_file_) {
    AddAction::AddToRecord(record);
  }
}

AddIfNotAction::~AddIfNotAction() { free(test_file_); }

int AddIfNotAction::Parse(char* line) {
  int rv = ParseTestPath(&line, &test_file_);
  return rv ? rv : AddAction::Parse(line);
}

int AddIfNotAction::Prepare() {
  if (Exists(test_file_)) {
    free(test_file_);
    test_file_ = nullptr;
    return 0;
  }
  return AddAction::Prepare();
}

int AddIfNotAction::Execute() { return test_file_ ? AddAction::Execute() : 0; }

void AddIfNotAction::Finish(int status) {
  if (test_file_) {
    AddAction::Finish(status);
  }
}

void AddIfNotAction::AddToRecord(UpdateRecord* record) const {
  if (test_file_) {
    AddAction::AddToRecord(record);
  }
}
