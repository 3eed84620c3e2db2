// File-system helpers of the updater.
//
// Plain functions on NUL-terminated paths, called from one thread at a time
// and keeping no state. Each logs its own failures through the update log
// with a line that starts with its name, and returns 0 or an updater result
// code (or -1 passed through from the C library where noted). None of them
// undoes what it already did: a partly copied or removed tree stays as it is.
// Paths they build are formatted into 1024-byte buffers.
//
// Several helpers first make a path owner-writable. That step never follows a
// symbolic link: a link is removed or renamed without touching its target.
#ifndef VLM_UPDATER_FS_H_
#define VLM_UPDATER_FS_H_

#include <sys/types.h>

#include <cstdio>

#include "updater/result.h"

// Backup name of a path: "%s.vlm-backup".
constexpr const char* kBackupSuffix = ".vlm-backup";
// Name under which a new file is written beside its target before it is put
// in place with one rename: "%s.vlm-new". Manifest paths never end in it.
// Shorter than kBackupSuffix, so check_backup_name covers it too.
constexpr const char* kNewFileSuffix = ".vlm-new";

// Deepest directory level a tree copy or removal descends to.
inline constexpr int kMaxTreeDepth = 256;

// 0 when the backup name of `path` fits kMaxPath, else logs and returns
// kCreateFailed: a cut name would name some other file.
[[nodiscard]] int check_backup_name(const char* path);

// Removes a file, a link or an empty directory: 0, or -1 from `remove`.
[[nodiscard]] int ensure_remove(const char* path);
// Removes a tree (a link is removed, never followed; a FIFO, socket or device
// is unlinked): 0, -1, kTreeTooDeep or the failing entry's result. With `continue_on_error` the
// entries of `path` itself are all tried (the last entry's result is kept); deeper levels always
// stop at their first failure. A directory that cannot be opened counts as removed.
[[nodiscard]] int ensure_remove_recursive(const char* path, bool continue_on_error = false);
// Creates the ancestors of `path` with mode 0755, top down, from the
// deepest one that exists (one stat when the parent exists): 0 or 7. Writes
// into its argument while it runs and restores it before returning.
[[nodiscard]] int ensure_parent_dir(char* path);
// Renames `source` to `destination`, creating the destination's ancestors: 0,
// 6, 7, 48 or 62. A destination that is no directory is replaced by the
// rename itself, so it is never missing; one that the rename cannot replace
// (a directory, or anything when `source` is a directory) is removed first,
// and 62 when that fails (a directory that is not empty). With `is_dir` only
// regular files and directories are accepted as source (else 48).
[[nodiscard]] int rename_file(const char* source, const char* destination, bool is_dir = false);
// Keeps the file `path` under its backup name while it stays in place: a hard
// link, or a copy where the file system refuses one (the copy is on disk
// once the file system is flushed). Afterwards nothing changes that file; a
// new version is renamed over `path`. A backup that already holds the same
// file is kept. 0, kCreateFailed when the backup name would not fit, or the
// code of the failed copy.
[[nodiscard]] int backup_create(const char* path);
// Renames `path` (a directory that a file replaces) to its backup name;
// codes as rename_file.
[[nodiscard]] int backup_move(const char* path);
// Settles the backup of `path` at the end of a run: status 0 deletes it (a
// directory's backup with everything in it), any other status renames it
// back over `path`. `relative_path` names it in the log. Reports nothing.
void backup_conclude(const char* path, const char* relative_path, int status);
// The roll-back half of backup_conclude.
[[nodiscard]] int backup_restore(const char* path, const char* relative_path);
// The line backup_restore logs when there is no backup to bring back, for an
// action that made none (its run rolled back without it).
void backup_log_missing(const char* relative_path);
// Renames the new file `temp`, written beside `path`, over it: one rename,
// so `path` is never missing. A directory at `path` is first moved to its
// backup name (`keep_directory`, setting *moved_directory) or removed (an
// empty one). A `temp` that is gone counts as placed: an earlier action on
// the same path renamed it. 0, a code of backup_move, -1 from ensure_remove,
// or kRenameFailed (logged).
[[nodiscard]] int place_new_file(const char* temp, const char* path, bool keep_directory,
                                 bool* moved_directory);
// "<path>.vlm-new", allocated with malloc (the caller frees it); null
// (logged) when it would not fit kMaxPath. Ends the process when memory runs
// out.
char* new_file_name(const char* path);
// fopen, then for every mode that can write: sets `mode_bits` with chmod and
// checks that the file's whole st_mode equals them, else closes the stream
// and returns null. Read-only modes return the stream as opened.
FILE* open_with_mode(const char* path, const char* mode, int mode_bits);
// Copies a tree, recreating links and modes: 0, 6, 7, 13, 61, -1 from
// chmod, kTreeTooDeep, or kStoppedBySignal when a stop was requested
// (gStopSignal) between two entries. A FIFO, socket or device is refused
// (kReadFailed) and never opened; the recovery record at the top is left
// out. `skip_list` is two 1024-byte full paths stored back to back (or
// null): children whose path equals one of them, ignoring ASCII case, are
// left out.
[[nodiscard]] int ensure_copy_recursive(const char* source, const char* destination,
                                        const char (*skip_list)[kMaxPath]);
// Copies one regular file (a link as a link) with the source's mode; any
// other type is refused with kReadFailed, unopened.
[[nodiscard]] int ensure_copy(const char* source, const char* destination);
// Swaps the directory entries `first` and `second` in one step (renameat2
// with RENAME_EXCHANGE): both must exist, and neither may contain the other.
// 0, or -1 with errno; EINVAL, ENOSYS and EOPNOTSUPP mean that the file
// system (or the kernel) cannot exchange, and nothing has changed.
[[nodiscard]] int rename_exchange(const char* first, const char* second);
// Flushes the directory that holds `path` (the text before its last '/'),
// so that the entries made, renamed or removed in it are on disk: 0, or -1.
[[nodiscard]] int sync_parent_dir(const char* path);
// Recreates the link `source` at `destination` with the same target text:
// 0 or 6. Targets of 1024 bytes or more are refused (6).
[[nodiscard]] int ensure_copy_symlink(const char* source, const char* destination);

// Writes `size` bytes of `data` to `path` so that the file holds either its
// old or its new content after a crash or a power loss: into `temp` (created
// exclusively, never through a link, with `mode`; owned by the owner of the
// old file at `path` when run as root), flushed, renamed over `path`, then
// the directory flushed. 0 on success; else the step that failed (its errno
// kept), and `temp` is gone.
enum class DurableWriteStep { kDone = 0, kCreate, kWrite, kFlush, kRename, kFlushDirectory };
DurableWriteStep write_file_durably(const char* path, const char* temp, const char* data,
                                    size_t size, mode_t mode, bool keep_owner);
// Flushes the directory `dir` (fsync): false (errno kept) on failure.
bool flush_directory(const char* dir);
// Flushes the file system that holds `dir` (syncfs): false on failure.
bool flush_file_system(const char* dir);

// Opens `relative` beneath the directory `root_fd` without following a
// symbolic link in any component, the last one included, and without leaving
// the directory (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; on a
// kernel without openat2, the same rule component by component). `flags` as
// for openat. A descriptor, or -1 with errno: ELOOP for a link, EXDEV for a
// path that leaves the directory, ENOENT/ENOTDIR for one that does not exist.
int open_beneath(int root_fd, const char* relative, int flags);

#endif  // VLM_UPDATER_FS_H_
