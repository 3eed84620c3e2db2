// File-system helpers: removal, parent directories, rename with replacement,
// backups, opening with a guaranteed mode, and tree copies.
#include "updater/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/log.h"
#include "updater/openat2.h"
#include "updater/result.h"
#include "updater/state.h"
#include "updater/update_record.h"

namespace {

constexpr size_t kCopyBufferSize = 32768;

// Adds the owner-write bit to `path` when it lacks it. The status is read
// without following a link and links are skipped: chmod would change the
// link's target, which may lie outside the installation, and removing or
// renaming a link never needs its target writable. Failures are ignored.
void make_writable(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    chmod(path, st.st_mode | S_IWUSR);
  }
}

bool is_read_only_mode(const char* mode) {
  return mode[0] == 'r' && mode[1] != '+' && strcmp(mode, "rb+") != 0;
}

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// "<dir>/<name>" into a kMaxPath buffer; false when it would be cut (a cut
// child path can name the directory itself, and the walk would never end).
bool join_child(char (&buffer)[kMaxPath], const char* dir, const char* name) {
  int length = snprintf(buffer, sizeof(buffer), "%s/%s", dir, name);
  return length >= 0 && length < kMaxPath;
}

// The backup name of `path`; false when it would be cut.
bool backup_name(char (&buffer)[kMaxPath], const char* path) {
  int length = snprintf(buffer, sizeof(buffer), "%s%s", path, kBackupSuffix);
  return length >= 0 && length < kMaxPath;
}

int remove_tree(const char* path, bool continue_on_error, int depth);

// Copies the regular file `source` to the new file `destination` with `mode`,
// leaving the source as it is (not even made writable). 0, 6, 7 or 61.
int copy_for_backup(const char* source, const char* destination, mode_t mode) {
  int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    LOG("backup_create: failed to open the file for reading: %s, err: %d", source, errno);
    return kReadFailed;
  }
  int out = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    LOG("backup_create: failed to create the backup: %s, err: %d", destination, errno);
    close(in);
    return kCreateFailed;
  }
  int rv = 0;
  char buffer[16384];
  for (;;) {
    ssize_t got = read(in, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      LOG("backup_create: failed to read the file: %s, err: %d", source, errno);
      rv = kReadFailed;
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got && rv == 0;) {
      ssize_t written = write(out, buffer + done, static_cast<size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        LOG("backup_create: failed to write the backup: %s, err: %d", destination, errno);
        rv = kCopyWriteFailed;
      } else {
        done += written;
      }
    }
    if (rv) break;
  }
  if (rv == 0 && fchmod(out, mode & 07777) != 0) {
    rv = kCreateFailed;
  }
  if (close(out) != 0 && rv == 0) {
    rv = kCopyWriteFailed;
  }
  close(in);
  if (rv) {
    unlink(destination);
  }
  return rv;
}
int copy_tree(const char* source, const char* destination, const char (*skip_list)[kMaxPath],
              int depth);

}  // namespace

int ensure_remove(const char* path) {
  make_writable(path);
  int rv = remove(path);
  if (rv) {
    LOG("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, rv, errno);
  }
  return rv;
}

int check_backup_name(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(backup, path)) {
    LOG("check_backup_name: the backup name would be too long: %s", path);
    return kCreateFailed;
  }
  return 0;
}

int ensure_remove_recursive(const char* path, bool continue_on_error) {
  return remove_tree(path, continue_on_error, 0);
}

namespace {

int remove_tree(const char* path, bool continue_on_error, int depth) {
  struct stat st;
  int rv = lstat(path, &st);
  if (rv) {
    return rv;
  }
  if (!S_ISDIR(st.st_mode)) {
    return ensure_remove(path);
  }
  DIR* dir = opendir(path);
  if (!dir) {
    LOG("ensure_remove_recursive: unable to open directory: %s, rv: %d, err: %d", path, rv, errno);
    return rv;
  }
  struct dirent* entry;
  while ((entry = readdir(dir))) {
    if (is_dot_entry(entry->d_name)) {
      continue;
    }
    char child[kMaxPath];
    if (depth >= kMaxTreeDepth || !join_child(child, path, entry->d_name)) {
      LOG("ensure_remove_recursive: path too long or too deep: %s/%s", path, entry->d_name);
      rv = kTreeTooDeep;
    } else {
      rv = remove_tree(child, false, depth + 1);
    }
    if (rv && !continue_on_error) {
      break;
    }
  }
  closedir(dir);
  if (rv) {
    return rv;
  }
  make_writable(path);
  rv = rmdir(path);
  if (rv) {
    LOG("ensure_remove_recursive: unable to remove directory: %s, rv: %d, err: %d", path, rv,
        errno);
  }
  return rv;
}

}  // namespace

int ensure_parent_dir(char* path) {
  int rv = 0;
  char* slash = strrchr(path, '/');
  if (!slash) {
    return 0;
  }
  *slash = '\0';
  // An empty path is the root of an absolute path: nothing to create. A
  // parent that is a directory already (the common case of a run that
  // writes many files into few directories) ends the walk at once, so that
  // each directory is made once and nothing calls mkdir only to be told
  // that it exists.
  struct stat st;
  if (*path && !(stat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
    rv = ensure_parent_dir(path);
    if (rv == 0 && mkdir(path, 0755) != 0 && errno != EEXIST) {
      LOG("ensure_parent_dir: failed to create directory: %s, err: %d", path, errno);
      rv = kCreateFailed;
    }
  }
  *slash = '/';
  return rv;
}

int rename_file(const char* source, const char* destination, bool is_dir) {
  char parent[kMaxPath];
  snprintf(parent, sizeof(parent), "%s", destination);
  int rv = ensure_parent_dir(parent);
  if (rv) {
    return rv;
  }

  struct stat st;
  if (stat(source, &st) != 0) {
    LOG("rename_file: failed to read file status info: %s, err: %d", source, errno);
    return kReadFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    if (is_dir && !S_ISDIR(st.st_mode)) {
      LOG("rename_file: path present, but not a file: %s, err: %d", source, errno);
      return kRenameSourceNotFileOrDir;
    }
    LOG("rename_file: proceeding to rename the directory");
  }

  // A rename replaces a file in one step: it is never removed first. What a
  // rename cannot replace is.
  struct stat in_the_way;
  if (lstat(destination, &in_the_way) == 0 &&
      (S_ISDIR(in_the_way.st_mode) || S_ISDIR(st.st_mode)) && ensure_remove(destination) != 0) {
    LOG("rename_file: destination file exists and could not be removed: %s", destination);
    return kRenameDestinationInTheWay;
  }
  if (rename(source, destination) != 0) {
    LOG("rename_file: failed to rename file - src: %s, dst:%s, err: %d", source, destination,
        errno);
    return kRenameFailed;
  }
  return 0;
}

int rename_exchange(const char* first, const char* second) {
  // glibc's wrapper (2.28 and later), so that the test seam can wrap it.
  int rv = renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
  if (rv != 0) {
    LOG("rename_exchange: failed to exchange - first: %s, second: %s, err: %d", first, second,
        errno);
  }
  return rv;
}

int sync_parent_dir(const char* path) {
  char parent[kMaxPath];
  int length = snprintf(parent, sizeof(parent), "%s", path);
  char* slash = length > 0 && length < kMaxPath ? strrchr(parent, '/') : nullptr;
  if (!slash) {
    LOG("sync_parent_dir: no parent directory in: %s", path);
    return -1;
  }
  slash[slash == parent ? 1 : 0] = '\0';
  int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int rv = fd >= 0 && fsync(fd) == 0 ? 0 : -1;
  if (rv) {
    LOG("sync_parent_dir: flushing failed: %s, err: %d", parent, errno);
  }
  if (fd >= 0) {
    close(fd);
  }
  return rv;
}

int backup_create(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(backup, path)) {
    LOG("backup_create: the backup name would be too long: %s", path);
    return kCreateFailed;
  }
  // A link to a symbolic link is the link itself (no AT_SYMLINK_FOLLOW).
  if (linkat(AT_FDCWD, path, AT_FDCWD, backup, 0) == 0) {
    return 0;
  }
  const int link_error = errno;
  struct stat now;
  if (lstat(path, &now) != 0) {
    LOG("backup_create: failed to read file status info: %s, err: %d", path, errno);
    return kReadFailed;
  }
  if (link_error == EEXIST) {
    struct stat kept;
    if (lstat(backup, &kept) == 0 && kept.st_dev == now.st_dev && kept.st_ino == now.st_ino) {
      return 0;  // an earlier action of this run made it
    }
    if (ensure_remove(backup) != 0) {
      LOG("backup_create: a stale backup could not be removed: %s", backup);
      return kRenameDestinationInTheWay;
    }
    if (linkat(AT_FDCWD, path, AT_FDCWD, backup, 0) == 0) {
      return 0;
    }
  }
  // Where the file system refuses a hard link, a copy keeps the content.
  return S_ISREG(now.st_mode) ? copy_for_backup(path, backup, now.st_mode)
                              : ensure_copy_symlink(path, backup);
}

int backup_move(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(backup, path)) {
    LOG("backup_create: the backup name would be too long: %s", path);
    return kCreateFailed;
  }
  return rename_file(path, backup, false);
}

void backup_log_missing(const char* relative_path) {
  char relative_backup[kMaxPath];
  snprintf(relative_backup, sizeof(relative_backup), "%s%s", relative_path, kBackupSuffix);
  LOG("backup_restore: backup file doesn't exist: %s", relative_backup);
}

int place_new_file(const char* temp, const char* path, bool keep_directory, bool* moved_directory) {
  if (rename(temp, path) == 0) {
    return 0;
  }
  if (errno == ENOENT && access(temp, F_OK) != 0) {
    return 0;  // an earlier action on the same path put it in place
  }
  if (errno == EISDIR) {
    // A file replaces a directory: the one moment this path is missing lies
    // between moving the directory away and the rename below.
    int rv = keep_directory ? backup_move(path) : ensure_remove(path);
    if (rv) {
      return rv;
    }
    *moved_directory = keep_directory;
    if (rename(temp, path) == 0) {
      return 0;
    }
  }
  LOG("place_new_file: failed to rename the new file into place - src: %s, dst: %s, err: %d", temp,
      path, errno);
  return kRenameFailed;
}

char* new_file_name(const char* path) {
  const size_t length = strlen(path) + strlen(kNewFileSuffix);
  if (length >= static_cast<size_t>(kMaxPath)) {
    LOG("new_file_name: the name of the new file would be too long: %s", path);
    return nullptr;
  }
  char* name = static_cast<char*>(malloc(length + 1));
  if (!name) {
    abort();
  }
  snprintf(name, length + 1, "%s%s", path, kNewFileSuffix);
  return name;
}

int backup_restore(const char* path, const char* relative_path) {
  char backup[kMaxPath];
  if (!backup_name(backup, path)) {
    return 0;  // no backup was made under a cut name
  }
  struct stat kept;
  struct stat now;
  if (lstat(backup, &kept) != 0) {
    backup_log_missing(relative_path);
    return 0;
  }
  if (lstat(path, &now) == 0 && now.st_dev == kept.st_dev && now.st_ino == kept.st_ino) {
    // A link to the file still in place: renaming one name over the other
    // would change nothing, and the file is already back.
    return ensure_remove(backup);
  }
  return rename_file(backup, path, false);
}

void backup_conclude(const char* path, const char* relative_path, int status) {
  if (status != 0) {
    // Reports nothing by design: a backup that cannot come back is logged by
    // rename_file, and the recovery record keeps it for the next run.
    (void)backup_restore(path, relative_path);
    return;
  }
  char backup[kMaxPath];
  // A cut name is some other file: never removed.
  if (!backup_name(backup, path)) {
    return;
  }
  // Nearly every backup is a file, which one unlink removes (its own mode
  // does not matter for that); only a refused unlink needs a closer look.
  if (unlink(backup) == 0 || errno == ENOENT) {
    return;
  }
  struct stat st;
  if (lstat(backup, &st) == 0) {
    // A backup left behind harms nothing. A directory's backup is a tree
    // (a file replaced the directory): it goes with everything in it.
    (void)(S_ISDIR(st.st_mode) ? ensure_remove_recursive(backup) : ensure_remove(backup));
  }
}

FILE* open_with_mode(const char* path, const char* mode, int mode_bits) {
  make_writable(path);
  FILE* stream = fopen(path, mode);
  if (is_read_only_mode(mode) || !stream) {
    return stream;
  }
  struct stat st;
  if (chmod(path, mode_bits) != 0 || stat(path, &st) != 0 ||
      st.st_mode != static_cast<mode_t>(mode_bits)) {
    fclose(stream);
    return nullptr;
  }
  return stream;
}

int ensure_copy_symlink(const char* source, const char* destination) {
  // One byte more than readlink may fill keeps the target terminated; a
  // result that fills all 1024 bytes may have been cut, and a cut target
  // would make a wrong link, so it is refused.
  char target[kMaxPath + 1] = {};
  ssize_t length = readlink(source, target, kMaxPath);
  if (length >= kMaxPath) {
    errno = ENAMETOOLONG;
  }
  if (length < 0 || length >= kMaxPath) {
    LOG("ensure_copy_symlink: failed to read the link: %s, err: %d", source, errno);
    return kReadFailed;
  }
  if (symlink(target, destination) != 0) {
    LOG("ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d", destination,
        target, errno);
    return kReadFailed;
  }
  return 0;
}

int ensure_copy(const char* source, const char* destination) {
  struct stat st;
  if (lstat(source, &st) != 0) {
    LOG("ensure_copy: failed to read file status info: %s, err: %d", source, errno);
    return kReadFailed;
  }
  if (S_ISLNK(st.st_mode)) {
    return ensure_copy_symlink(source, destination);
  }
  if (!S_ISREG(st.st_mode)) {
    // Opening a FIFO would block for ever and a device would be read
    // without end: special files are never opened.
    LOG("ensure_copy: not a regular file: %s", source);
    return kReadFailed;
  }

  FILE* in = open_with_mode(source, "rb", st.st_mode);
  if (!in) {
    LOG("ensure_copy: failed to open the file for reading: %s, err: %d", source, errno);
    return kReadFailed;
  }
  FILE* out = open_with_mode(destination, "wb", st.st_mode);
  if (!out) {
    LOG("ensure_copy: failed to open the file for writing: %s, err: %d", destination, errno);
    fclose(in);
    return kCreateFailed;
  }
  char* buffer = static_cast<char*>(malloc(kCopyBufferSize));
  if (!buffer) {
    fclose(in);
    fclose(out);
    return kCopyNoMemory;
  }

  int rv = 0;
  while (!feof(in)) {
    size_t read = fread(buffer, 1, kCopyBufferSize, in);
    if (ferror(in)) {
      LOG("ensure_copy: failed to read the file: %s, err: %d", source, errno);
      rv = kReadFailed;
      break;
    }
    size_t done = 0;
    while (done < read) {
      size_t written = fwrite(buffer + done, 1, read - done, out);
      if (written == 0) {
        break;
      }
      done += written;
    }
    if (done < read) {
      LOG("ensure_copy: failed to write the file: %s, err: %d", destination, errno);
      rv = kCopyWriteFailed;
      break;
    }
  }
  if (rv == 0) {
    rv = chmod(destination, st.st_mode);
  }
  free(buffer);
  fclose(in);
  // Data still in the stream's buffer is written by fclose: a full disk
  // shows only here, and must not pass for a complete copy.
  if (fclose(out) != 0 && rv == 0) {
    LOG("ensure_copy: failed to write the file: %s, err: %d", destination, errno);
    rv = kCopyWriteFailed;
  }
  return rv;
}

int ensure_copy_recursive(const char* source, const char* destination,
                          const char (*skip_list)[kMaxPath]) {
  return copy_tree(source, destination, skip_list, 0);
}

namespace {

int copy_tree(const char* source, const char* destination, const char (*skip_list)[kMaxPath],
              int depth) {
  struct stat st;
  int rv = lstat(source, &st);
  if (rv) {
    LOG("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d", source, rv, errno);
    return kReadFailed;
  }
  if (S_ISLNK(st.st_mode)) {
    return ensure_copy_symlink(source, destination);
  }
  if (!S_ISDIR(st.st_mode)) {
    return ensure_copy(source, destination);
  }

  rv = mkdir(destination, st.st_mode);
  if (rv != 0 && errno != EEXIST) {
    LOG("ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d",
        destination, rv, errno);
    return kCreateFailed;
  }
  DIR* dir = opendir(source);
  if (!dir) {
    LOG("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d", source, rv, errno);
    return kReadFailed;
  }
  rv = 0;
  struct dirent* entry;
  while ((entry = readdir(dir))) {
    if (is_dot_entry(entry->d_name)) {
      continue;
    }
    if (gStopSignal) {
      LOG("ensure_copy_recursive: stopped by signal %d", static_cast<int>(gStopSignal));
      rv = kStoppedBySignal;
      break;
    }
    char child_source[kMaxPath];
    char child_destination[kMaxPath];
    if (depth >= kMaxTreeDepth || !join_child(child_source, source, entry->d_name) ||
        !join_child(child_destination, destination, entry->d_name)) {
      LOG("ensure_copy_recursive: path too long or too deep: %s/%s", source, entry->d_name);
      rv = kTreeTooDeep;
      break;
    }
    if (skip_list && (strcasecmp(skip_list[0], child_source) == 0 ||
                      strcasecmp(skip_list[1], child_source) == 0)) {
      continue;
    }
    // The recovery record belongs to the installation, not to a copy of it.
    if (depth == 0 && strncmp(entry->d_name, kRecordName, strlen(kRecordName)) == 0) {
      continue;
    }
    rv = copy_tree(child_source, child_destination, skip_list, depth + 1);
    if (rv) {
      break;
    }
  }
  closedir(dir);
  return rv;
}

}  // namespace

DurableWriteStep write_file_durably(const char* path, const char* temp, const char* data,
                                    size_t size, mode_t mode, bool keep_owner) {
  unlink(temp);  // a leftover of an interrupted write never took effect
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return DurableWriteStep::kCreate;
  }
  struct stat old;
  if (keep_owner && geteuid() == 0 && lstat(path, &old) == 0 && S_ISREG(old.st_mode)) {
    (void)!fchown(fd, old.st_uid, old.st_gid);
  }
  DurableWriteStep failed = DurableWriteStep::kDone;
  size_t done = 0;
  while (done < size) {
    ssize_t written = write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      failed = DurableWriteStep::kWrite;
      break;
    }
    done += static_cast<size_t>(written);
  }
  if (failed == DurableWriteStep::kDone && fsync(fd) != 0) {
    failed = DurableWriteStep::kFlush;
  }
  if (close(fd) != 0 && failed == DurableWriteStep::kDone) {
    failed = DurableWriteStep::kFlush;
  }
  if (failed == DurableWriteStep::kDone && rename(temp, path) != 0) {
    failed = DurableWriteStep::kRename;
  }
  if (failed != DurableWriteStep::kDone) {
    int saved = errno;
    unlink(temp);
    errno = saved;
    return failed;
  }
  char dir[kMaxPath];
  snprintf(dir, sizeof(dir), "%s", path);
  char* slash = strrchr(dir, '/');
  if (slash) {
    slash[slash == dir ? 1 : 0] = '\0';
  }
  return flush_directory(slash ? dir : ".") ? DurableWriteStep::kDone
                                            : DurableWriteStep::kFlushDirectory;
}

namespace {

bool flush_with(const char* dir, int (*flush)(int)) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = flush(fd) == 0;
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace

bool flush_directory(const char* dir) { return flush_with(dir, fsync); }
bool flush_file_system(const char* dir) { return flush_with(dir, syncfs); }

namespace {

// open_beneath without openat2: each component opened on its own with
// O_NOFOLLOW (a link then shows as a link, refused with ELOOP).
int open_beneath_walk(int root_fd, const char* relative, int flags) {
  if (relative[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  int dir = openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const char* cursor = relative;
  while (dir >= 0) {
    while (*cursor == '/') ++cursor;
    const char* end = strchr(cursor, '/');
    const size_t length = end ? static_cast<size_t>(end - cursor) : strlen(cursor);
    char name[kMaxPath];
    if (length >= sizeof(name)) {
      close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(name, cursor, length);
    name[length] = '\0';
    bool last = true;
    for (const char* rest = cursor + length; *rest; ++rest) {
      if (*rest != '/') last = false;
    }
    if (strcmp(name, "..") == 0) {
      close(dir);
      errno = EXDEV;
      return -1;
    }
    const char* component = length ? name : ".";
    int next = openat(dir, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next >= 0 && fstat(next, &st) == 0 && S_ISLNK(st.st_mode)) {
      close(next);
      next = -1;
      errno = ELOOP;
    }
    if (next < 0 || !last) {
      int saved = errno;
      close(dir);
      errno = saved;
      if (next < 0) {
        return -1;
      }
      dir = next;
      cursor += length;
      continue;
    }
    close(next);
    next = openat(dir, component, flags | O_NOFOLLOW);
    int saved = errno;
    close(dir);
    errno = saved;
    return next;
  }
  return -1;
}

}  // namespace

int open_beneath(int root_fd, const char* relative, int flags) {
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int fd = vlm_openat2(root_fd, relative, &how, sizeof(how));
  if (fd < 0 && errno == ENOSYS) {
    return open_beneath_walk(root_fd, relative, flags | O_CLOEXEC);
  }
  return fd;
}
