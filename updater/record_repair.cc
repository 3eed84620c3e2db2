// The roll-back order and the completion of a recorded run, on descriptors
// of directories resolved beneath the installation.
#include "updater/record_repair.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "updater/fs.h"
#include "updater/log.h"

namespace {

// A recorded path split into its parent directory, opened beneath the
// installation, and its last component.
class Located {
 public:
  Located(int root_fd, const std::string& relative) {
    // "." and empty components name nothing of their own.
    std::string parent;
    size_t start = 0;
    while (start <= relative.size()) {
      size_t end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      std::string component = relative.substr(start, end - start);
      start = end + 1;
      if (component.empty() || component == ".") continue;
      if (!name_.empty()) {
        parent += parent.empty() ? "" : "/";
        parent += name_;
      }
      name_ = component;
    }
    if (name_.empty()) {
      error_ = EINVAL;  // the installation itself is never a recorded path
      return;
    }
    fd_ = open_beneath(root_fd, parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY);
    error_ = fd_ < 0 ? errno : 0;
  }
  ~Located() {
    if (fd_ >= 0) close(fd_);
  }
  Located(const Located&) = delete;
  Located& operator=(const Located&) = delete;

  // The parent does not exist (or is not a directory): nothing is there.
  bool absent() const { return error_ == ENOENT || error_ == ENOTDIR; }
  // 0 when the parent is open, else its errno.
  int error() const { return error_; }
  int dir() const { return fd_; }
  const char* name() const { return name_.c_str(); }

  // lstat of the path: true when it exists. Otherwise errno says why;
  // Unreadable() tells a path that could not be looked at from one that is
  // not there.
  bool Stat(struct stat* st) const {
    if (fd_ < 0) {
      errno = absent() ? ENOENT : error_;
      return false;
    }
    return fstatat(fd_, name_.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  static bool Unreadable() { return errno != ENOENT && errno != ENOTDIR; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string name_;
};

size_t Depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

std::vector<const RecordEntry*> ByDepth(const RecordData& record, RecordEntry::Kind kind,
                                        bool deepest_first) {
  std::vector<const RecordEntry*> list;
  for (const RecordEntry& entry : record.entries) {
    if (entry.kind == kind) list.push_back(&entry);
  }
  std::stable_sort(list.begin(), list.end(), [&](const RecordEntry* a, const RecordEntry* b) {
    return deepest_first ? Depth(a->path) > Depth(b->path) : Depth(a->path) < Depth(b->path);
  });
  return list;
}

std::string BackupOf(const std::string& path) { return path + kBackupSuffix; }

}  // namespace

void RecordRepair::Fail(const char* what, const std::string& path, int err) {
  LOG("%s: %s %s, err: %d", log_name_, what, path.c_str(), err);
  failed_ = true;
}

bool RecordRepair::CheckPaths() {
  for (const RecordEntry& entry : record_.entries) {
    Located where(root_fd_, entry.path);
    if (where.error() && !where.absent()) {
      LOG("%s: a recorded path leaves the installation or passes through a link: %s, err: %d",
          log_name_, entry.path.c_str(), where.error());
      return false;
    }
  }
  return true;
}

void RecordRepair::Undo() {
  // Removes a file or link (never a directory) at `path`.
  auto remove_file = [this](const std::string& path) {
    Located where(root_fd_, path);
    struct stat st;
    if (!where.Stat(&st)) {
      if (Located::Unreadable()) Fail("could not reach", path, errno);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      return;
    }
    if (verbose_) LOG("%s: removing %s", log_name_, path.c_str());
    if (unlinkat(where.dir(), where.name(), 0) != 0 && errno != ENOENT) {
      Fail("could not remove", path, errno);
    }
  };
  // Renames the backup of `path` back over it. With `shape_changed` false
  // only where that needs no removal first (the backup is no directory and
  // the path holds none); with it true whatever is left, removing a file
  // that stands where a directory comes back.
  auto restore = [this](const std::string& path, bool shape_changed) {
    Located where(root_fd_, path);
    if (where.error()) {
      if (!where.absent()) Fail("could not reach", path, where.error());
      return;
    }
    const std::string backup_name = std::string(where.name()) + kBackupSuffix;
    struct stat backup;
    if (fstatat(where.dir(), backup_name.c_str(), &backup, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing to bring back (or brought back already).
      if (Located::Unreadable()) Fail("could not reach the backup of", path, errno);
      return;
    }
    struct stat now;
    const bool exists = where.Stat(&now);
    if (!exists && Located::Unreadable()) {
      Fail("could not reach", path, errno);
      return;
    }
    if (exists && now.st_dev == backup.st_dev && now.st_ino == backup.st_ino) {
      // A backup made by a hard link of a file still in place: renaming one
      // link over the other would change nothing.
      if (unlinkat(where.dir(), backup_name.c_str(), 0) != 0 && errno != ENOENT) {
        Fail("could not remove the backup of", path, errno);
      }
      return;
    }
    const bool fits = !S_ISDIR(backup.st_mode) && !(exists && S_ISDIR(now.st_mode));
    if (!fits && !shape_changed) {
      return;
    }
    if (!fits && exists && !S_ISDIR(now.st_mode) && unlinkat(where.dir(), where.name(), 0) != 0 &&
        errno != ENOENT) {
      Fail("could not remove", path, errno);
      return;
    }
    if (verbose_) LOG("%s: restoring %s", log_name_, path.c_str());
    if (renameat(where.dir(), backup_name.c_str(), where.dir(), where.name()) != 0) {
      Fail("could not restore", path, errno);
    }
  };

  // New files not yet in place.
  for (const RecordEntry& entry : record_.entries) {
    if (entry.kind == RecordEntry::kTemporary) remove_file(entry.path);
  }
  // Old files back over the new ones.
  for (const RecordEntry& entry : record_.entries) {
    if (entry.kind == RecordEntry::kFile && entry.existed) restore(entry.path, false);
  }
  // Files the run created (and any backup of them a second add made).
  for (const RecordEntry& entry : record_.entries) {
    if (entry.kind == RecordEntry::kFile && !entry.existed) {
      remove_file(entry.path);
      remove_file(BackupOf(entry.path));
    }
  }
  // Directories the run created, deepest first: a file that became a
  // directory can then come back.
  for (const RecordEntry* entry : ByDepth(record_, RecordEntry::kCreatedDir, true)) {
    Located where(root_fd_, entry->path);
    struct stat st;
    if (where.Stat(&st)) {
      if (S_ISDIR(st.st_mode)) {
        if (verbose_) LOG("%s: removing the directory %s", log_name_, entry->path.c_str());
        if (unlinkat(where.dir(), where.name(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          Fail("could not remove the directory", entry->path, errno);
        }
      }
    } else if (Located::Unreadable()) {
      Fail("could not reach", entry->path, errno);
    }
  }
  // Paths that changed shape.
  for (const RecordEntry& entry : record_.entries) {
    if (entry.kind == RecordEntry::kFile && entry.existed) restore(entry.path, true);
  }
  // Directories the run removed, parents first.
  for (const RecordEntry* entry : ByDepth(record_, RecordEntry::kRemovedDir, false)) {
    if (entry->mode == 0) continue;  // not there when the run began
    Located where(root_fd_, entry->path);
    struct stat st;
    if (where.error()) {
      Fail("could not reach", entry->path, where.error());  // parents come back first
      continue;
    }
    if (where.Stat(&st)) {
      continue;  // still there
    }
    if (Located::Unreadable()) {
      Fail("could not reach", entry->path, errno);
      continue;
    }
    if (verbose_) LOG("%s: recreating the directory %s", log_name_, entry->path.c_str());
    if (mkdirat(where.dir(), where.name(), entry->mode) != 0 ||
        fchmodat(where.dir(), where.name(), entry->mode, 0) != 0) {
      Fail("could not recreate the directory", entry->path, errno);
    }
  }
}

void RecordRepair::Complete() {
  for (const RecordEntry& entry : record_.entries) {
    if (entry.kind != RecordEntry::kTemporary && entry.kind != RecordEntry::kFile) continue;
    const std::string path = entry.kind == RecordEntry::kFile ? BackupOf(entry.path) : entry.path;
    Located where(root_fd_, path);
    struct stat st;
    if (!where.Stat(&st)) {
      if (Located::Unreadable()) Fail("could not reach", path, errno);
      continue;
    }
    if (verbose_) {
      if (entry.kind == RecordEntry::kFile) {
        LOG("%s: removing the backup of %s", log_name_, entry.path.c_str());
      } else {
        LOG("%s: removing %s", log_name_, path.c_str());
      }
    }
    if (S_ISDIR(st.st_mode)) {
      // The backup of a directory a file replaced: a tree of its own. Its
      // parent was reached without a link just now, and the removal never
      // follows one inside.
      const std::string full = install_ + "/" + path;
      if (full.size() >= static_cast<size_t>(kMaxPath) ||
          ensure_remove_recursive(full.c_str()) != 0) {
        Fail("could not remove the backup of", entry.path, errno);
      }
    } else if (unlinkat(where.dir(), where.name(), 0) != 0 && errno != ENOENT) {
      Fail("could not remove the backup of", entry.path, errno);
    }
  }
  for (const RecordEntry* entry : ByDepth(record_, RecordEntry::kRemovedDir, true)) {
    Located where(root_fd_, entry->path);
    struct stat st;
    if (where.Stat(&st) && S_ISDIR(st.st_mode)) {
      if (verbose_) LOG("%s: removing the directory %s", log_name_, entry->path.c_str());
      // As in a finished run, a directory that is not empty stays.
      unlinkat(where.dir(), where.name(), AT_REMOVEDIR);
    }
  }
}
