// The solid group action: "group". One archive entry (docs/group-format.md)
// carries many new files as one compressed stream (a zstd frame or raw
// LZMA2), decoded against old files of the installation (the references).
//
// Prepare extracts the entry to the scratch file
// "<working dir>/updating/<n>.group" and reads its header; every member
// becomes an add of its own (checked, recorded, backed up, put in place and
// rolled back exactly as an "add" line), and every path, member or
// reference, passes the manifest's path rules. Execute reads the references
// while they still hold their old content (new files are only put in place
// after every action executed), checks each by size and CRC-32 before use as
// a patch's source is checked, then writes the members one after another
// beside their targets. Memory: the references (at most
// kMaxGroupReferenceBytes) plus the decoder's window (at most
// 1 << kMaxGroupWindowLog, and no more than the members' bytes); for LZMA2
// the references are dropped once the decoder has copied them into its
// dictionary (at most kMaxGroup2DictionaryBytes: the references, then the
// members' bytes as they are decoded).
#ifndef VLM_UPDATER_ACTIONS_GROUP_ACTION_H_
#define VLM_UPDATER_ACTIONS_GROUP_ACTION_H_

#include <stdio.h>

#include <memory>
#include <vector>

#include "updater/actions/action.h"
#include "updater/actions/file_actions.h"
#include "updater/formats/group.h"
#include "updater/result.h"

class GroupAction;

// One file of a group: an add whose bytes come from the group's frame.
class GroupMemberAction : public AddAction {
 public:
  GroupMemberAction(GroupAction* group, uint64_t size, uint32_t mode)
      : group_(group), size_(size), mode_(mode) {}
  const char* relative_path() const { return relative_path_; }

 protected:
  int WriteNewFile() override;

 private:
  GroupAction* group_;
  uint64_t size_;
  uint32_t mode_;
};

class GroupAction : public UpdateAction {
 public:
  ~GroupAction() override;
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Place() override;
  void Finish(int status) override;
  void AddToRecord(UpdateRecord* record) const override;

  // Writes the next `size` bytes of the members' content to `fd` (the new
  // file `path`): 0, kGroupMalformed, kReadFailed or kExtractWriteShort.
  [[nodiscard]] int CopyContent(int fd, uint64_t size, const char* path);

 private:
  // Reads every reference into references_ and checks it: 0, 2, 4, 6, 13.
  [[nodiscard]] int LoadReferences();
  void DropScratch();

  static int sGroupIndex;

  const char* entry_name_ = nullptr;
  char scratch_file_[kMaxPath] = {};
  FILE* scratch_ = nullptr;
  GroupHeader header_;
  // Full paths of the references, resolved as manifest paths are.
  std::vector<std::string> reference_paths_;
  std::vector<std::unique_ptr<GroupMemberAction>> members_;
  unsigned char* references_ = nullptr;
  GroupDecoder decoder_;
  std::vector<unsigned char> chunk_;
};

#endif  // VLM_UPDATER_ACTIONS_GROUP_ACTION_H_
