// The recovery record: writing it durably, marking it committed, and
// repairing an installation from the record of an interrupted run.
#include "updater/update_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "updater/fs.h"
#include "updater/log.h"
#include "updater/record_repair.h"

namespace {

constexpr const char* kTempSuffix = ".tmp";
using Entry = RecordEntry;
using Record = RecordData;

// The run being recorded.
bool sActive = false;
std::string sTargetDir;
ArchiveId sArchive;
Record sRecord;
std::set<std::string> sSeen;
bool sDeferSuccessEnd = false;
// A committed record to remove at RecordRelease.
std::string sPendingRelease;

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

size_t Depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

// Calls `flush` (fsync or syncfs) on the directory `dir`.
bool Flush(const std::string& dir, int (*flush)(int)) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok = flush(fd) == 0;
  close(fd);
  return ok;
}

// Flushes a directory, so that renames and removals in it are on disk.
bool SyncDir(const std::string& dir) { return Flush(dir, fsync); }
// Flushes the whole file system that holds `dir`.
bool SyncFileSystem(const std::string& dir) { return Flush(dir, syncfs); }

// Writes the record through a temporary file that is flushed and renamed
// into place, then flushes the directory: either the old or the new record
// is on disk, never a part of one.
int WriteRecordFile(const std::string& dir, const Record& record) {
  const std::string path = dir + "/" + kRecordName;
  const std::string temp = path + kTempSuffix;
  if (path.size() + strlen(kTempSuffix) >= static_cast<size_t>(kMaxPath)) {
    LOG("RecordWrite: the record path is too long: %s", path.c_str());
    return kRecordWriteFailed;
  }
  const std::string text = SerializeRecord(record);
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOG("RecordWrite: could not create the record: %s, err: %d", temp.c_str(), errno);
    return kRecordWriteFailed;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written <= 0) {
      if (written < 0 && errno == EINTR) {
        continue;
      }
      LOG("RecordWrite: could not write the record: %s, err: %d", temp.c_str(), errno);
      close(fd);
      unlink(temp.c_str());
      return kRecordWriteFailed;
    }
    done += static_cast<size_t>(written);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    LOG("RecordWrite: could not flush the record: %s, err: %d", temp.c_str(), errno);
    unlink(temp.c_str());
    return kRecordWriteFailed;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    LOG("RecordWrite: could not rename the record into place: %s, err: %d", path.c_str(), errno);
    unlink(temp.c_str());
    return kRecordWriteFailed;
  }
  // Once renamed, the new record is the one in force: reporting a failure
  // now would roll back a run whose record may already say committed.
  if (!SyncDir(dir)) {
    LOG("RecordWrite: could not flush the directory of the record: %s, err: %d", dir.c_str(),
        errno);
  }
  return 0;
}

void AddEntry(char kind, const std::string& relative) {
  if (!sSeen.insert(std::string(1, kind) + relative).second) {
    return;  // the first time a path is met tells its state before the run
  }
  Entry entry = {static_cast<Entry::Kind>(kind), false, '-', 0, relative};
  struct stat st;
  if (Exists(sTargetDir + "/" + relative, &st)) {
    entry.existed = true;
    entry.type = TypeOf(st);
    entry.mode = st.st_mode & 07777;
  }
  sRecord.entries.push_back(entry);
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

}  // namespace

void RecordSetArchive(const ArchiveId& archive) { sArchive = archive; }

void RecordBegin(const char* target_dir) {
  sActive = true;
  sTargetDir = target_dir;
  sRecord = Record();
  sSeen.clear();
}

void RecordChangedFile(const char* relative_path) {
  if (!sActive) {
    return;
  }
  const std::string relative = relative_path;
  // Ancestors that are not directories now may be created by the run.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string ancestor = relative.substr(0, slash);
    if (!IsDir(sTargetDir + "/" + ancestor)) {
      AddEntry('C', ancestor);
    }
  }
  AddEntry('F', relative);
}

void RecordRemovedDir(const char* relative_path) {
  if (sActive) {
    AddEntry('D', relative_path);
  }
}

int RecordWrite() {
  if (!sActive) {
    return 0;
  }
  struct stat st;
  if (stat(sTargetDir.c_str(), &st) != 0) {
    LOG("RecordWrite: could not read the installation directory: %s, err: %d", sTargetDir.c_str(),
        errno);
    return kRecordWriteFailed;
  }
  sRecord.dev = st.st_dev;
  sRecord.ino = st.st_ino;
  sRecord.run = NewRunId();
  sRecord.archive = sArchive;
  sRecord.committed = false;
  // A backup left by some earlier run is not this run's: it would pass for
  // one in a repair, so it goes before the record says anything.
  for (const Entry& entry : sRecord.entries) {
    const std::string backup = sTargetDir + "/" + entry.path + kBackupSuffix;
    if (entry.kind == 'F' && Exists(backup) && !IsDir(backup)) {
      LOG("RecordWrite: removing a stale backup: %s%s", entry.path.c_str(), kBackupSuffix);
      if (unlink(backup.c_str()) != 0) {
        LOG("RecordWrite: could not remove a stale backup: %s, err: %d", backup.c_str(), errno);
        return kRecordWriteFailed;
      }
    }
  }
  return WriteRecordFile(sTargetDir, sRecord);
}

int RecordCommit() {
  if (!sActive) {
    return 0;
  }
  if (!SyncFileSystem(sTargetDir)) {
    LOG("RecordCommit: flushing the installation failed: %s, err: %d", sTargetDir.c_str(), errno);
    return kFlushFailed;
  }
  sRecord.committed = true;
  return WriteRecordFile(sTargetDir, sRecord);
}

void RecordEnd(int status) {
  if (!sActive) {
    return;
  }
  bool keep = false;
  if (status != 0) {
    for (const Entry& entry : sRecord.entries) {
      if (entry.kind == 'F' && Exists(sTargetDir + "/" + entry.path + kBackupSuffix)) {
        LOG("RecordEnd: the roll-back left a backup of %s; the next run repairs it",
            entry.path.c_str());
        keep = true;
        break;
      }
    }
    // The restored files reach the disk before the record that could undo
    // them goes.
    if (!keep && !SyncFileSystem(sTargetDir)) {
      keep = true;
    }
  }
  const std::string path = sTargetDir + "/" + kRecordName;
  if (status == 0 && sDeferSuccessEnd) {
    sPendingRelease = sTargetDir;
  } else if (!keep && unlink(path.c_str()) == 0) {
    SyncDir(sTargetDir);
  }
  sActive = false;
  sRecord = Record();
  sSeen.clear();
}

void RecordDeferSuccessEnd() { sDeferSuccessEnd = true; }

void RecordRelease() {
  if (sPendingRelease.empty()) {
    return;
  }
  const std::string path = sPendingRelease + "/" + kRecordName;
  if (unlink(path.c_str()) == 0) {
    SyncDir(sPendingRelease);
  }
  sPendingRelease.clear();
}

void RecordRemoveCreatedDirs() {
  if (!sActive) {
    return;
  }
  std::vector<const Entry*> created;
  for (const Entry& entry : sRecord.entries) {
    if (entry.kind == 'C') created.push_back(&entry);
  }
  std::stable_sort(created.begin(), created.end(),
                   [](const Entry* a, const Entry* b) { return Depth(a->path) > Depth(b->path); });
  for (const Entry* entry : created) {
    const std::string path = sTargetDir + "/" + entry->path;
    if (IsDir(path) && rmdir(path.c_str()) != 0) {
      LOG("RecordRemoveCreatedDirs: could not remove a directory the run created: %s, err: %d",
          entry->path.c_str(), errno);
    }
  }
}

int RecoverInterruptedUpdate(const char* install_dir, const ArchiveId& archive,
                             bool* already_applied) {
  *already_applied = false;
  const std::string install = install_dir;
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
  Record record;
  if (!ParseRecord(text, &record)) {
    LOG("RecoverInterruptedUpdate: the record is malformed: %s", path.c_str());
    return kRecoveryFailed;
  }
  // Every recorded path is reached from this descriptor, beneath it.
  int root = open(install_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (root < 0 || fstat(root, &st) != 0) {
    LOG("RecoverInterruptedUpdate: could not read the installation directory: %s, err: %d",
        install_dir, errno);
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
  if (!SyncFileSystem(install)) {
    LOG("RecoverInterruptedUpdate: flushing the installation failed, err: %d", errno);
    return kRecoveryFailed;
  }
  *already_applied = record.committed && record.archive.size != 0 &&
                     record.archive.size == archive.size && record.archive.crc64 == archive.crc64;
  LOG("RecoverInterruptedUpdate: the installation is repaired");
  if (*already_applied && sDeferSuccessEnd) {
    // Kept until the success is written down, like a run's own record.
    sPendingRelease = install;
    return 0;
  }
  if (unlink(path.c_str()) != 0) {
    LOG("RecoverInterruptedUpdate: could not remove the record, err: %d", errno);
    return kRecoveryFailed;
  }
  SyncDir(install);
  return 0;
}
