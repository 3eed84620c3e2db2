// The update action interface and the argument rules of manifest lines.
//
// An action is built from one manifest line and driven by ActionList through
// Parse (when its line is read), Prepare (before anything changes), Execute
// (writes a new file beside its target and keeps a backup of the old one;
// a removal keeps its backup), Place (puts the new file in place with one
// rename, once every new file is on disk) and Finish (with the run's status:
// 0 drops the backups; after a failure the run has already rolled back
// through its record, and Finish only reports). Worker thread only.
#ifndef VLM_UPDATER_ACTIONS_ACTION_H_
#define VLM_UPDATER_ACTIONS_ACTION_H_

#include <string>
#include <unordered_set>

#include "updater/result.h"

class UpdateRecord;

class UpdateAction {
 public:
  UpdateAction() = default;
  virtual ~UpdateAction() = default;
  UpdateAction(const UpdateAction&) = delete;
  UpdateAction& operator=(const UpdateAction&) = delete;

  // `line` is the writable text after the keyword, or null; Parse may write
  // terminators into it and keep pointers into it. 0 or 5.
  [[nodiscard]] virtual int Parse(char* line) = 0;
  [[nodiscard]] virtual int Prepare() = 0;
  [[nodiscard]] virtual int Execute() = 0;
  virtual void Finish(int status) = 0;

  // Tells the run's recovery record (updater/update_record.h) every path
  // that Execute, Place and Finish may change; called after Prepare, in a
  // normal update. Every action that changes files says what; inactive
  // actions record nothing.
  virtual void AddToRecord(UpdateRecord* record) const = 0;
  // After every action executed and the new files are on disk: puts what
  // Execute wrote beside its target in place with one rename over it, or
  // removes what is to go. 0 or a code; the run then rolls back.
  [[nodiscard]] virtual int Place() { return 0; }

  // Weight in the execute pass; 0 when Prepare found nothing to do.
  int progress_cost = 1;
  // The following action; owned by the ActionList.
  UpdateAction* next = nullptr;
};

// Reads one quoted value at *cursor: leading double quotes are skipped and
// the value runs to the next double quote (cut off; *cursor moves past it)
// or to the end of the text (*cursor becomes null). Returns null when the
// value is empty or *cursor is null.
char* get_quoted_value(char** cursor);

// Reads one relative path at *cursor (as get_quoted_value) and checks it: not
// absolute, no "..", shorter than 1024 bytes, and with `is_dir` ending in a
// slash, which is cut off. Returns a pointer into the text or null (logged).
char* get_valid_path(char** cursor, bool is_dir = false);

// Resolves the directories of a validated relative path once, before the run
// changes anything: where a directory component is a symbolic link that stays
// inside the target directory (such as lib -> lib64), `resolved` receives the
// link-free path beneath the target that names the same file (the last
// component is kept as it is: a link there is handled as the link); without
// such a link, the path as written. 0, or 5 (logged) when a link leads
// outside the target directory or cannot be resolved.
[[nodiscard]] int resolve_target_path(const char* relative, char (&resolved)[kMaxPath]);

// While one exists, resolve_target_path remembers the directories of the
// target it found to be no symbolic link (or missing), and directory_writable
// those it found writable, so that the many paths that share directories look
// at each of them once. For passes that create
// no links (the manifest's parse and the prepare pass, before anything
// changes); one at a time, on the worker thread, for the target directory of
// its creation.
class TargetPathMemo {
 public:
  TargetPathMemo();
  ~TargetPathMemo();
  TargetPathMemo(const TargetPathMemo&) = delete;
  TargetPathMemo& operator=(const TargetPathMemo&) = delete;

  const std::string& target() const { return target_; }
  bool Knows(const std::string& path) const { return plain_.count(path) != 0; }
  void Remember(const std::string& path) { plain_.insert(path); }
  bool KnowsWritable(const std::string& dir) const { return writable_.count(dir) != 0; }
  void RememberWritable(const std::string& dir) { writable_.insert(dir); }

 private:
  std::string target_;
  std::unordered_set<std::string> plain_;     // full paths
  std::unordered_set<std::string> writable_;  // full paths of writable directories
};

// access(dir, W_OK) == 0, remembered by the active TargetPathMemo; errno is
// set when false.
bool directory_writable(const char* dir);

// "<target directory>/<relative_path>", allocated with malloc; owned by the
// caller. Ends the process when memory runs out.
char* join_target_path(const char* relative_path);

// Reads the separator between two quoted values (at least one character other
// than a double quote): 0, or 5 when the text is absent or holds only quotes.
// The cursor moves past the next double quote, or becomes null.
[[nodiscard]] int skip_separator(char** cursor);

#endif  // VLM_UPDATER_ACTIONS_ACTION_H_
