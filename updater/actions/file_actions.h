// The file actions: "remove", "rmdir", "add", "add-if" and "add-if-not".
//
// Paths are relative to the target directory. An add writes its file beside
// the target under "<path>.vlm-new" in Execute and renames it over the
// target in Place. In a normal update the old file is kept under its backup
// name (a hard link, so it stays in place meanwhile), a removed file goes in
// Place, and Finish deletes the backups of a run that succeeded; a failed run
// has been rolled back through its record before Finish. A staged update
// works on a copy and keeps no backups. A directory is removed only in Finish
// of a run that succeeded.
#ifndef VLM_UPDATER_ACTIONS_FILE_ACTIONS_H_
#define VLM_UPDATER_ACTIONS_FILE_ACTIONS_H_

#include <sys/types.h>

#include "updater/actions/action.h"
#include "updater/result.h"

class RemoveAction : public UpdateAction {
 public:
  ~RemoveAction() override;
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void AddToRecord(UpdateRecord* record) const override;
  int Place() override;

 private:
  char* file_ = nullptr;
  char* relative_path_ = nullptr;
  // The path without links in its directories, as the record holds it.
  char* record_path_ = nullptr;
  int skip_ = 0;
  bool backed_up_ = false;
  // The file Execute kept a backup of; Place removes only that file.
  dev_t removed_dev_ = 0;
  ino_t removed_ino_ = 0;
};

class RmdirAction : public UpdateAction {
 public:
  ~RmdirAction() override;
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void AddToRecord(UpdateRecord* record) const override;

 private:
  char* dir_ = nullptr;
  char* relative_path_ = nullptr;
  // The path without links in its directories, as the record holds it.
  char* record_path_ = nullptr;
  int skip_ = 0;
};

class AddAction : public UpdateAction {
 public:
  ~AddAction() override;
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Place() override;
  void Finish(int status) override;
  void AddToRecord(UpdateRecord* record) const override;

 protected:
  // Writes the new file's bytes to new_file_ (created here): from the
  // archive entry named by the path, unless a subclass has them elsewhere.
  [[nodiscard]] virtual int WriteNewFile();

  char* file_ = nullptr;
  char* relative_path_ = nullptr;
  // The path without links in its directories, as the record holds it.
  char* record_path_ = nullptr;
  // "<file_>.vlm-new", named and written in Execute.
  char* new_file_ = nullptr;
  // Set once the new file is written completely.
  bool added_ = false;
  // A backup of the old file (or directory) was made.
  bool backed_up_ = false;
};

// "add-if": adds only when the test file exists when the run is prepared.
class AddIfAction : public AddAction {
 public:
  ~AddIfAction() override;
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void AddToRecord(UpdateRecord* record) const override;

 private:
  char* test_file_ = nullptr;  // null once inactive
};

// "add-if-not": adds only when the test file is missing when the run is
// prepared.
class AddIfNotAction : public AddAction {
 public:
  ~AddIfNotAction() override;
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  void Finish(int status) override;
  void AddToRecord(UpdateRecord* record) const override;

 private:
  char* test_file_ = nullptr;  // null once inactive
};

#endif  // VLM_UPDATER_ACTIONS_FILE_ACTIONS_H_
