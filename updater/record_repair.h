// Undoing or completing a recorded run, path by path.
//
// The one roll-back order of the updater: a failed run rolls back through it
// and the repair of an interrupted run uses it too (updater/update_record.h).
// Every recorded path is resolved beneath the installation directory without
// following a symbolic link in any component but the last (a last component
// that is a link is handled as the link itself); CheckPaths refuses a record
// with any other path before anything changes. A backup goes back by renaming
// it over the path, never by removing the path first, so a file replaced by a
// file is never missing; only a path that changed shape (file <-> directory)
// is missing between two consecutive steps.
//
// Worker thread only. Logs each failure; with `verbose`, each step too.
#ifndef VLM_UPDATER_RECORD_REPAIR_H_
#define VLM_UPDATER_RECORD_REPAIR_H_

#include <string>

#include "updater/update_record_format.h"

class RecordRepair {
 public:
  // `root_fd`: the installation directory `install` (kept open by the
  // caller). `log_name` starts every log line ("RecoverInterruptedUpdate").
  RecordRepair(const std::string& install, int root_fd, const RecordData& record,
               const char* log_name, bool verbose)
      : install_(install),
        root_fd_(root_fd),
        record_(record),
        log_name_(log_name),
        verbose_(verbose) {}

  // True when every recorded path stays inside the installation without
  // passing through a link. Changes nothing; logs the first path refused.
  [[nodiscard]] bool CheckPaths();
  // Puts back the installation as it was before the run: temporaries and
  // created files go, backups are renamed back over their paths, created
  // directories go (deepest first), removed ones come back (parents first).
  void Undo();
  // Finishes what a committed run left: leftover temporaries and backups go,
  // then the directories it removes (deepest first, where empty).
  void Complete();
  // True when any step failed (the record must stay).
  bool failed() const { return failed_; }

 private:
  void Fail(const char* what, const std::string& path, int err);

  const std::string install_;
  int root_fd_;
  const RecordData& record_;
  const char* log_name_;
  bool verbose_;
  bool failed_ = false;
};

#endif  // VLM_UPDATER_RECORD_REPAIR_H_
