// The recovery record: writing it durably, marking it committed, rolling a
// run back, and repairing an installation from the record of an interrupted
// run.
#include "updater/update_record.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "updater/fs.h"
#include "updater/log.h"
#include "updater/record_repair.h"

namespace {

constexpr const char* kTempSuffix = ".tmp";

char TypeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return 'f';
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISLNK(st.st_mode)) return 'l';
  return 'o';
}

bool Exists(const std::string& path, struct stat* st = nullptr) {
  struct stat local;
  return lstat(path.c_str(), st ? st : &local) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the record through a temporary file that is flushed and renamed
// into place, then flushes the directory: either the old or the new record
// is on disk, never a part of one.
int WriteRecordFile(const std::string& dir, const RecordData& record) {
  const std::string path = dir + "/" + kRecordName;
  const std::string temp = path + kTempSuffix;
  if (path.size() + strlen(kTempSuffix) >= static_cast<size_t>(kMaxPath)) {
    LOG("RecordWrite: the record path is too long: %s", path.c_str());
    return kRecordWriteFailed;
  }
  const std::string text = SerializeRecord(record);
  switch (write_file_durably(path.c_str(), temp.c_str(), text.data(), text.size(), 0600,
                             /*keep_owner=*/false)) {
    case DurableWriteStep::kDone:
      return 0;
    case DurableWriteStep::kCreate:
      LOG("RecordWrite: could not create the record: %s, err: %d", temp.c_str(), errno);
      return kRecordWriteFailed;
    case DurableWriteStep::kWrite:
      LOG("RecordWrite: could not write the record: %s, err: %d", temp.c_str(), errno);
      return kRecordWriteFailed;
    case DurableWriteStep::kFlush:
      LOG("RecordWrite: could not flush the record: %s, err: %d", temp.c_str(), errno);
      return kRecordWriteFailed;
    case DurableWriteStep::kRename:
      LOG("RecordWrite: could not rename the record into place: %s, err: %d", path.c_str(), errno);
      return kRecordWriteFailed;
    case DurableWriteStep::kFlushDirectory:
      // Once renamed, the new record is the one in force: reporting a
      // failure now would roll back a run whose record may say committed.
      LOG("RecordWrite: could not flush the directory of the record: %s, err: %d", dir.c_str(),
          errno);
      return 0;
  }
  return kRecordWriteFailed;
}

// Removes the record of `dir` and flushes the directory: true when it is
// gone.
bool RemoveRecordFile(const std::string& dir) {
  const std::string path = dir + "/" + kRecordName;
  if (unlink(path.c_str()) != 0) {
    return errno == ENOENT;
  }
  flush_directory(dir.c_str());
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char block[4096];
  for (;;) {
    ssize_t got = read(fd, block, sizeof(block));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    text->append(block, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

unsigned long long NewRunId() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<unsigned long long>(now.tv_sec) << 32) ^
         static_cast<unsigned long long>(now.tv_nsec) ^
         (static_cast<unsigned long long>(getpid()) << 20);
}

const char* PhaseName(UpdateRecord::Phase phase) {
  switch (phase) {
    case UpdateRecord::Phase::kCollecting:
      return "collecting";
    case UpdateRecord::Phase::kWritten:
      return "written";
    case UpdateRecord::Phase::kCommitted:
      return "committed";
    case UpdateRecord::Phase::kRolledBack:
      return "rolled back";
    case UpdateRecord::Phase::kEnded:
      return "ended";
  }
  return "?";
}

// Which names of the updater's own suffixes lie in the directories of the
// installation: a directory with many recorded paths is listed once, the
// others are asked name by name. Nothing changes meanwhile.
class StaleNames {
 public:
  explicit StaleNames(const std::string& target) : target_(target) {}

  // One recorded path will be asked about in `dir` (relative; "" is the
  // installation itself). Directories never expected are not looked at.
  void Expect(const std::string& dir) { ++directories_[dir].expected; }

  // False when `name` is surely not in `dir`; true when it may be (look).
  bool MayExist(const std::string& dir, const char* name) {
    auto it = directories_.find(dir);
    if (it == directories_.end()) {
      return false;  // a directory that does not exist
    }
    Directory& d = it->second;
    if (d.expected < kListFrom) {
      return true;
    }
    if (!d.listed) {
      d.listed = true;
      d.readable = List(dir, &d.names);
    }
    return !d.readable || d.names.count(name) != 0;
  }

 private:
  // Below this many paths, looking at each costs less than a listing.
  static constexpr int kListFrom = 8;

  struct Directory {
    int expected = 0;
    bool listed = false;
    bool readable = false;
    std::unordered_set<std::string> names;  // those with the updater's suffixes
  };

  static bool HasSuffix(const char* name, const char* suffix) {
    const size_t length = strlen(name);
    const size_t suffix_length = strlen(suffix);
    return length >= suffix_length && strcmp(name + length - suffix_length, suffix) == 0;
  }

  bool List(const std::string& dir, std::unordered_set<std::string>* names) const {
    DIR* listing = opendir(dir.empty() ? target_.c_str() : (target_ + "/" + dir).c_str());
    if (!listing) {
      return false;
    }
    while (const struct dirent* entry = readdir(listing)) {
      if (HasSuffix(entry->d_name, kBackupSuffix) || HasSuffix(entry->d_name, kNewFileSuffix)) {
        names->insert(entry->d_name);
      }
    }
    closedir(listing);
    return true;
  }

  const std::string& target_;
  std::unordered_map<std::string, Directory> directories_;
};

// What a leftover of an earlier run would be called for this entry: the
// backup of a recorded file, or a recorded new file; empty for the rest.
std::string StaleNameOf(const RecordEntry& entry) {
  if (entry.kind == RecordEntry::kFile) {
    return entry.path + kBackupSuffix;
  }
  if (entry.kind == RecordEntry::kTemporary) {
    return entry.path;
  }
  return "";
}

}  // namespace

UpdateRecord::UpdateRecord(const char* target_dir) : target_(target_dir) {}

void UpdateRecord::Expect(Phase phase, const char* call) const {
  if (phase_ != phase) {
    // A caller out of order would leave the installation without a record
    // that matches it: never carried on with.
    fprintf(stderr, "UpdateRecord::%s called in phase %s, expected %s\n", call, PhaseName(phase_),
            PhaseName(phase));
    abort();
  }
}

void UpdateRecord::SetArchive(const ArchiveId& archive) {
  Expect(Phase::kCollecting, "SetArchive");
  record_.archive = archive;
}

void UpdateRecord::AddEntry(RecordEntry::Kind kind, const std::string& relative,
                            bool known_missing) {
  std::string key;
  key.reserve(relative.size() + 1);
  key.push_back(static_cast<char>(kind));
  key.append(relative);
  if (!seen_.insert(std::move(key)).second) {
    return;  // the first time a path is met tells its state before the run
  }
  RecordEntry entry = {kind, false, '-', 0, relative};
  struct stat st;
  // Whether a new file's name existed does not matter: it is removed
  // before the run begins and after it.
  if (kind != RecordEntry::kTemporary && !known_missing && Exists(target_ + "/" + relative, &st)) {
    entry.existed = true;
    entry.type = TypeOf(st);
    entry.mode = st.st_mode & 07777;
  }
  record_.entries.push_back(entry);
}

bool UpdateRecord::AddAncestors(const std::string& relative) {
  // Many paths share their directories, and nothing changes while the
  // record is collected: each directory is looked at once.
  bool all_directories = true;
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string ancestor = relative.substr(0, slash);
    auto known = directories_.find(ancestor);
    if (known == directories_.end()) {
      known = directories_.emplace(ancestor, IsDir(target_ + "/" + ancestor)).first;
    }
    if (!known->second) {
      AddEntry(RecordEntry::kCreatedDir, ancestor);
      all_directories = false;
    }
  }
  return all_directories;
}

void UpdateRecord::AddChangedFile(const char* relative_path) {
  Expect(Phase::kCollecting, "AddChangedFile");
  // Below an ancestor that is no directory nothing exists.
  AddEntry(RecordEntry::kFile, relative_path, !AddAncestors(relative_path));
}

void UpdateRecord::AddNewFile(const char* relative_path) {
  Expect(Phase::kCollecting, "AddNewFile");
  AddEntry(RecordEntry::kFile, relative_path, !AddAncestors(relative_path));
  AddEntry(RecordEntry::kTemporary, std::string(relative_path) + kNewFileSuffix);
}

void UpdateRecord::AddRemovedDir(const char* relative_path) {
  Expect(Phase::kCollecting, "AddRemovedDir");
  AddEntry(RecordEntry::kRemovedDir, relative_path);
}

int UpdateRecord::Write() {
  Expect(Phase::kCollecting, "Write");
  struct stat st;
  if (stat(target_.c_str(), &st) != 0) {
    LOG("RecordWrite: could not read the installation directory: %s, err: %d", target_.c_str(),
        errno);
    return kRecordWriteFailed;
  }
  record_.dev = st.st_dev;
  record_.ino = st.st_ino;
  record_.run = NewRunId();
  record_.committed = false;
  // A backup or new file left by some earlier run is not this run's: it
  // would pass for one in a repair, so it goes before the record says
  // anything.
  StaleNames stale_names(target_);
  for (const RecordEntry& entry : record_.entries) {
    if (StaleNameOf(entry).empty()) {
      continue;
    }
    // Nothing lies in a directory that does not exist.
    const size_t slash = entry.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : entry.path.substr(0, slash);
    auto known = directories_.find(parent);
    if (known != directories_.end() && !known->second) {
      continue;
    }
    stale_names.Expect(parent);
  }
  for (const RecordEntry& entry : record_.entries) {
    const std::string stale = StaleNameOf(entry);
    if (stale.empty()) {
      continue;
    }
    const size_t slash = stale.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : stale.substr(0, slash);
    const char* name = stale.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (!stale_names.MayExist(parent, name)) {
      continue;
    }
    const std::string path = target_ + "/" + stale;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      LOG("RecordWrite: removing a stale backup: %s", stale.c_str());
      if (unlink(path.c_str()) != 0) {
        LOG("RecordWrite: could not remove a stale backup: %s, err: %d", path.c_str(), errno);
        return kRecordWriteFailed;
      }
    }
  }
  int rv = WriteRecordFile(target_, record_);
  if (rv == 0) {
    phase_ = Phase::kWritten;
  }
  return rv;
}

int UpdateRecord::FlushNewFiles() {
  Expect(Phase::kWritten, "FlushNewFiles");
  if (!flush_file_system(target_.c_str())) {
    LOG("RecordFlush: flushing the new files failed: %s, err: %d", target_.c_str(), errno);
    return kFlushFailed;
  }
  return 0;
}

int UpdateRecord::Commit() {
  Expect(Phase::kWritten, "Commit");
  if (!flush_file_system(target_.c_str())) {
    LOG("RecordCommit: flushing the installation failed: %s, err: %d", target_.c_str(), errno);
    return kFlushFailed;
  }
  record_.committed = true;
  int rv = WriteRecordFile(target_, record_);
  if (rv == 0) {
    phase_ = Phase::kCommitted;
  } else {
    record_.committed = false;
  }
  return rv;
}

void UpdateRecord::RollBack() {
  Expect(Phase::kWritten, "RollBack");
  phase_ = Phase::kRolledBack;
  int root = open(target_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    LOG("RollBack: could not open the installation directory: %s, err: %d", target_.c_str(), errno);
    rollback_failed_ = true;
    return;
  }
  RecordRepair repair(target_, root, record_, "RollBack", /*verbose=*/false);
  repair.Undo();
  close(root);
  rollback_failed_ = repair.failed();
}

void UpdateRecord::End(int status) {
  if (status == 0) {
    Expect(Phase::kCommitted, "End");
    phase_ = Phase::kEnded;
    // The finish pass's removals (backups, removed directories) reach the
    // disk before the success is written: once it is, and the record gone,
    // nothing would come back for them after a power loss. Unflushed, the
    // committed record stays for the next run to complete.
    release_ = flush_file_system(target_.c_str());
    if (!release_) {
      LOG("RecordEnd: flushing the installation failed: %s, err: %d", target_.c_str(), errno);
    }
    return;
  }
  if (phase_ == Phase::kCollecting) {
    phase_ = Phase::kEnded;  // no record was written, nothing was changed
    return;
  }
  Expect(Phase::kRolledBack, "End");
  phase_ = Phase::kEnded;
  if (rollback_failed_) {
    LOG("RecordEnd: the roll-back left something to repair; the next run repairs it");
    return;
  }
  // The restored files reach the disk before the record that could undo
  // them goes.
  if (!flush_file_system(target_.c_str())) {
    LOG("RecordEnd: flushing the installation failed: %s, err: %d", target_.c_str(), errno);
    return;
  }
  RemoveRecordFile(target_);
}

void UpdateRecord::Release() {
  Expect(Phase::kEnded, "Release");
  if (release_) {
    RemoveRecordFile(target_);
    release_ = false;
  }
}

int UpdateRecord::Repair(const ArchiveId& archive, bool* already_applied) {
  Expect(Phase::kCollecting, "Repair");
  *already_applied = false;
  const std::string& install = target_;
  const std::string path = install + "/" + kRecordName;
  // A temporary record never took effect.
  unlink((path + kTempSuffix).c_str());

  std::string text;
  if (!ReadWholeFile(path, &text)) {
    // No record: none was written, or none could be (a path too long for
    // any update to run in it).
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
      return 0;
    }
    LOG("RecoverInterruptedUpdate: could not read the record: %s, err: %d", path.c_str(), errno);
    return kRecoveryFailed;
  }
  RecordData record;
  if (!ParseRecord(text, &record)) {
    LOG("RecoverInterruptedUpdate: the record is malformed: %s", path.c_str());
    return kRecoveryFailed;
  }
  // Every recorded path is reached from this descriptor, beneath it.
  int root = open(install.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (root < 0 || fstat(root, &st) != 0) {
    LOG("RecoverInterruptedUpdate: could not read the installation directory: %s, err: %d",
        install.c_str(), errno);
    if (root >= 0) close(root);
    return kRecoveryFailed;
  }
  if (st.st_dev != record.dev || st.st_ino != record.ino) {
    close(root);
    // A copy of an installation carries the record of another directory.
    LOG("RecoverInterruptedUpdate: the record belongs to another installation; removing it");
    if (unlink(path.c_str()) != 0) {
      LOG("RecoverInterruptedUpdate: could not remove the record, err: %d", errno);
      return kRecoveryFailed;
    }
    return 0;
  }

  RecordRepair recovery(install, root, record, "RecoverInterruptedUpdate", /*verbose=*/true);
  if (!recovery.CheckPaths()) {
    close(root);
    LOG("RecoverInterruptedUpdate: the installation could not be repaired; the record stays");
    return kRecoveryFailed;
  }
  if (record.committed) {
    LOG("RecoverInterruptedUpdate: completing the interrupted run %016llx", record.run);
    recovery.Complete();
  } else {
    LOG("RecoverInterruptedUpdate: undoing the interrupted run %016llx", record.run);
    recovery.Undo();
  }
  close(root);
  if (recovery.failed()) {
    LOG("RecoverInterruptedUpdate: the installation could not be repaired; the record stays");
    return kRecoveryFailed;
  }
  if (!flush_file_system(install.c_str())) {
    LOG("RecoverInterruptedUpdate: flushing the installation failed, err: %d", errno);
    return kRecoveryFailed;
  }
  *already_applied = record.committed && record.archive.size != 0 &&
                     record.archive.size == archive.size && record.archive.crc64 == archive.crc64;
  LOG("RecoverInterruptedUpdate: the installation is repaired");
  if (*already_applied) {
    // Kept until the success is written down, like a run's own record.
    phase_ = Phase::kEnded;
    release_ = true;
    return 0;
  }
  if (unlink(path.c_str()) != 0) {
    LOG("RecoverInterruptedUpdate: could not remove the record, err: %d", errno);
    return kRecoveryFailed;
  }
  flush_directory(install.c_str());
  return 0;
}
