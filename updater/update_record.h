// The recovery record of a normal update.
//
// Before a normal update changes the installation it writes, durably, what
// the run is about to change: for every target path whether it existed and
// of what type, the new files it writes beside their targets, the directories
// the run may create and the directories it may remove (with their modes).
// The record lives in the installation directory as kRecordName, is bound to
// that directory (device and inode) and to the run (a run id and the
// archive's size and CRC-64), is marked committed once the new files are in
// place and on disk, and is removed at the end of every run. A run that finds
// a record of an interrupted run repairs the installation first: an
// uncommitted run is undone exactly, a committed one is completed. The format
// is described in docs/update-record.md.
//
// One UpdateRecord per run, created by the run and passed along. Its phases
// follow each other in one order; a call made in any other phase is a
// programming error and ends the process:
//
//   kCollecting --Write--> kWritten --Commit--> kCommitted --End(0)--> kEnded
//                              \--RollBack--> kRolledBack --End(rv)-----^
//
// (End with a failure may also follow a Write that failed: nothing changed.)
// Repair belongs before Write (kCollecting), Release after End or Repair.
// Worker thread only. Logs its failures.
#ifndef VLM_UPDATER_UPDATE_RECORD_H_
#define VLM_UPDATER_UPDATE_RECORD_H_

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "updater/result.h"
#include "updater/update_record_format.h"

// Name of the record file in the installation directory; manifest paths may
// not name it, and a staged copy leaves it out.
inline constexpr const char* kRecordName = ".vlm-update-record";

class UpdateRecord {
 public:
  enum class Phase { kCollecting, kWritten, kCommitted, kRolledBack, kEnded };

  // A record of a run on `target_dir` (the installation directory).
  explicit UpdateRecord(const char* target_dir);
  UpdateRecord(const UpdateRecord&) = delete;
  UpdateRecord& operator=(const UpdateRecord&) = delete;

  Phase phase() const { return phase_; }
  const std::string& target_dir() const { return target_; }

  // kCollecting. Repairs the installation when it holds the record of an
  // interrupted run: 0 when there was nothing to do or the repair is done,
  // kRecoveryFailed when it could not be repaired (the record is kept for
  // the next run). Sets *already_applied when the interrupted run had
  // committed and applied `archive`; its record then stays until Release,
  // and the phase becomes kEnded.
  [[nodiscard]] int Repair(const ArchiveId& archive, bool* already_applied);

  // kCollecting: what the run may change, relative to the target directory.
  // The first time a path is met tells its state before the run. Ancestors
  // that are not directories now are recorded as directories the run may
  // create.
  void SetArchive(const ArchiveId& archive);
  // A path the run may replace by rename or remove, keeping a backup.
  void AddChangedFile(const char* relative_path);
  // A path the run writes anew beside itself (with kNewFileSuffix) and then
  // renames into place; also a changed file.
  void AddNewFile(const char* relative_path);
  // A directory (relative, without trailing slash) that the run may remove.
  void AddRemovedDir(const char* relative_path);

  // kCollecting -> kWritten. Deletes stale backups and new files of the
  // recorded paths, then writes the record with state "uncommitted", flushed
  // to disk: 0 or kRecordWriteFailed.
  [[nodiscard]] int Write();
  // kWritten. Flushes the target's file system, so that every new file
  // written beside its target is on disk before any is put in place: 0 or
  // kFlushFailed.
  [[nodiscard]] int FlushNewFiles();
  // kWritten -> kCommitted. Flushes the target's file system and marks the
  // record committed: 0, kFlushFailed or kRecordWriteFailed.
  [[nodiscard]] int Commit();
  // kWritten -> kRolledBack. Puts the installation back as it was, in the
  // same order as the repair of an uncommitted record.
  void RollBack();
  // kCommitted (status 0) or kRolledBack (any other status) -> kEnded. After
  // a failure the restored files are flushed and the record removed, unless
  // the roll-back left something to repair: then it stays for the next run.
  // After success the committed record stays until Release, so that a run
  // interrupted before its final status is written is still known to have
  // applied its archive.
  void End(int status);
  // kEnded. Removes a committed record kept by End(0) or Repair, once the
  // final status is written. Nothing to report.
  void Release();

 private:
  void Expect(Phase phase, const char* call) const;
  // `known_missing`: the path is known not to exist (it lies below an
  // ancestor that is no directory), so it is not looked at.
  void AddEntry(RecordEntry::Kind kind, const std::string& relative, bool known_missing = false);
  // Records the ancestors that are no directories as directories the run
  // may create; true when every ancestor is a directory.
  bool AddAncestors(const std::string& relative);

  std::string target_;
  Phase phase_ = Phase::kCollecting;
  RecordData record_;
  std::unordered_set<std::string> seen_;
  // Ancestors looked at while collecting: whether each is a directory.
  std::unordered_map<std::string, bool> directories_;
  bool release_ = false;
  bool rollback_failed_ = false;
};

#endif  // VLM_UPDATER_UPDATE_RECORD_H_
