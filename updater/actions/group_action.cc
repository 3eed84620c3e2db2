// The solid group action: group.
#include "updater/actions/group_action.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "updater/formats/group_format.h"
#include "updater/formats/patch.h"
#include "updater/formats/upq.h"
#include "updater/fs.h"
#include "updater/log.h"
#include "updater/state.h"
#include "updater/update_record.h"

namespace {

// 256 KiB, the size of chunk_, through which CopyContent decodes and writes each piece.
constexpr size_t kChunk = 256 << 10;

// The manifest's path rules for a path read from the group's header (which
// holds no quotes): 0 and the link-free relative path, or 5 (logged).
int CheckPath(const std::string& path, char (&resolved)[kMaxPath]) {
  // get_valid_path reads a quoted value at a cursor, so quoting the header path lets it pass
  // through the same checks as a manifest argument.
  std::string quoted = "\"" + path + "\"";
  char* cursor = quoted.data();
  char* valid = get_valid_path(&cursor, false);
  if (!valid) {
    return kManifestParseError;
  }
  // Gives 0 with resolved filled in, or the resolver's own code.
  return resolve_target_path(valid, resolved);
}

// Loops over short writes and retries on EINTR. A write that returns 0 counts as failure, so the
// loop cannot spin forever.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int GroupMemberAction::WriteNewFile() {
  // O_TRUNC overwrites any side file left from before. The header's mode applies only when the
  // file is created, and the umask still applies.
  int fd = open(new_file_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode_));
  if (fd < 0) {
    LOG("GroupAction: could not create the file: %s, err: %d", new_file_, errno);
    return kExtractCreateFailed;
  }
  int rv = group_->CopyContent(fd, size_, new_file_);
  // A close error is reported only when the copy succeeded, so the first failure's code is the one
  // returned.
  if (close(fd) != 0 && rv == 0) {
    LOG("GroupAction: writing the file fell short: %s, err: %d", new_file_, errno);
    rv = kExtractWriteShort;
  }
  return rv;
}

// Counts group actions across the process, giving each its own scratch file: 0.group, 1.group, and
// so on.
int GroupAction::sGroupIndex = 0;

GroupAction::~GroupAction() {
  DropScratch();
  free(references_);
}

// Clears each field after releasing it, so the call from the destructor after Execute does nothing
// a second time.
void GroupAction::DropScratch() {
  if (scratch_) {
    fclose(scratch_);
    scratch_ = nullptr;
  }
  if (scratch_file_[0]) {
    remove(scratch_file_);
    scratch_file_[0] = '\0';
  }
}

int GroupAction::Parse(char* line) {
  entry_name_ = get_quoted_value(&line);
  if (!entry_name_) {
    LOG("GroupAction: missing entry name");
    return kManifestParseError;
  }
  return 0;
}

int GroupAction::Prepare() {
  LOG("PREPARE GROUP %s", entry_name_);
  int index = sGroupIndex++;
  int length =
      snprintf(scratch_file_, sizeof(scratch_file_), "%s/updating/%d.group", gWorkingDir, index);
  // snprintf returns the length it would have written; a value at or above the buffer size means
  // the name was cut. The name is then cleared so that DropScratch removes nothing.
  if (length < 0 || length >= static_cast<int>(sizeof(scratch_file_))) {
    LOG("GroupAction::Prepare: the scratch file name is too long: %s", gWorkingDir);
    scratch_file_[0] = '\0';
    return kCreateFailed;
  }
  // Left over from an interrupted run, if anything.
  remove(scratch_file_);
  // "wb+" lets the extracted entry be read back after the rewind.
  scratch_ = fopen(scratch_file_, "wb+");
  if (!scratch_) {
    return kCreateFailed;
  }
  int rv = gArchiveReader.ExtractToStream(entry_name_, scratch_);
  if (rv) {
    // On an early return the scratch file stays open; the destructor's DropScratch closes and
    // removes it.
    return rv;
  }
  rewind(scratch_);
  rv = ReadGroupHeader(scratch_, entry_name_, &header_);
  if (rv) {
    return rv;
  }
  // Every reference path is checked and resolved in Prepare, before anything changes.
  // reference_paths_ follows header_.references index for index, and LoadReferences relies on
  // that.
  for (const GroupFile& reference : header_.references) {
    char resolved[kMaxPath];
    rv = CheckPath(reference.path, resolved);
    if (rv) {
      return rv;
    }
    // The joined path is copied into reference_paths_ and then freed here.
    char* full = join_target_path(resolved);
    reference_paths_.emplace_back(full);
    free(full);
  }
  progress_cost = 0;
  for (const GroupFile& member : header_.members) {
    // Members call back into CopyContent during Execute, which works because this action owns them
    // in members_.
    auto action = std::make_unique<GroupMemberAction>(this, member.size, member.mode);
    // The header's paths hold no quotes, so quoting one gives the
    // argument text of an "add" line.
    std::string quoted = "\"" + member.path + "\"";
    // Each member is parsed and prepared as an add line would be; the first failure stops the
    // whole group.
    rv = action->Parse(quoted.data());
    if (rv == 0) {
      rv = action->Prepare();
    }
    if (rv) {
      return rv;
    }
    progress_cost += action->progress_cost;
    members_.push_back(std::move(action));
  }
  return 0;
}

void GroupAction::AddToRecord(UpdateRecord* record) const {
  for (const auto& member : members_) {
    member->AddToRecord(record);
  }
}

int GroupAction::LoadReferences() {
  size_t total = header_.reference_bytes;
  // When there are no references, 1 byte is allocated, so a null result can only mean out of
  // memory.
  references_ = static_cast<unsigned char*>(malloc(total ? total : 1));
  if (!references_) {
    return kCopyNoMemory;
  }
  size_t offset = 0;
  for (size_t i = 0; i < header_.references.size(); ++i) {
    const GroupFile& reference = header_.references[i];
    const char* path = reference.path.c_str();
    // A reference is read as it stands: never through a link at its last
    // component, never a FIFO or a device.
    int fd = open(reference_paths_[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      LOG("GroupAction: unable to open reference file: %s, err: %d", path, errno);
      return kReadFailed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      LOG("GroupAction: reference file is not a regular file: %s", path);
      close(fd);
      return kReadFailed;
    }
    // The size is checked before any reading; a mismatch gives kPatchSourceWrongSize.
    if (static_cast<uint64_t>(st.st_size) != reference.size) {
      LOG("GroupAction: reference file size %lld does not match expected size %llu: %s",
          static_cast<long long>(st.st_size), static_cast<unsigned long long>(reference.size),
          path);
      close(fd);
      return kPatchSourceWrongSize;
    }
    // References are packed end to end in header order.
    unsigned char* at = references_ + offset;
    size_t done = 0;
    while (done < reference.size) {
      ssize_t n = read(fd, at + done, reference.size - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // A read of 0 means the file shrank after fstat; the done check below turns that into
        // kReadFailed.
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != reference.size) {
      LOG("GroupAction: error reading reference file: %s", path);
      return kReadFailed;
    }
    offset += reference.size;
  }
  // One check covers every reference: a file that changed since the group
  // was made fails it, even at the same size.
  uint32_t crc = total ? crc32(references_, total) : 0;
  if (crc != header_.reference_crc) {
    LOG("GroupAction: reference files crc %u does not match expected crc %u", crc,
        header_.reference_crc);
    return kPatchSourceWrongCrc;
  }
  return 0;
}

int GroupAction::CopyContent(int fd, uint64_t size, const char* path) {
  while (size) {
    // The piece is the smaller of what remains and the chunk: 600000 bytes go as 262144, 262144
    // and 75712.
    size_t piece = size < chunk_.size() ? static_cast<size_t>(size) : chunk_.size();
    // The decoder keeps its position between calls, so members must be written in header order,
    // each taking exactly its own size.
    int rv = decoder_.Read(chunk_.data(), piece);
    if (rv) {
      return rv;
    }
    if (!WriteAll(fd, chunk_.data(), piece)) {
      LOG("GroupAction: writing the file fell short: %s, err: %d", path, errno);
      return kExtractWriteShort;
    }
    size -= piece;
  }
  return 0;
}

int GroupAction::Execute() {
  LOG("EXECUTE GROUP %s", entry_name_);
  int rv = LoadReferences();
  if (rv == 0) {
    chunk_.resize(kChunk);
    rv = decoder_.Begin(scratch_, entry_name_, header_, references_, header_.reference_bytes);
  }
  // Done after Begin, so the later free at the end of Execute finds null.
  if (header_.codec == GroupCodec::kLzma2) {
    // The LZMA2 decoder holds its own copy in its dictionary.
    free(references_);
    references_ = nullptr;
  }
  // Stops at the first failing member; the rest are never executed.
  for (size_t i = 0; rv == 0 && i < members_.size(); ++i) {
    rv = members_[i]->Execute();
  }
  if (rv == 0) {
    // End runs only once every member has been written.
    rv = decoder_.End();
  }
  free(references_);
  references_ = nullptr;
  // Assigning an empty vector gives the 256 KiB back, which clear() would not.
  chunk_ = std::vector<unsigned char>();
  // The scratch file goes whether the run succeeded or failed.
  DropScratch();
  return rv;
}

int GroupAction::Place() {
  for (const auto& member : members_) {
    // Stops at the first member that fails to be put in place.
    int rv = member->Place();
    if (rv) {
      return rv;
    }
  }
  return 0;
}

void GroupAction::Finish(int status) {
  LOG("FINISH GROUP %s", entry_name_);
  for (const auto& member : members_) {
    // Each member's Finish handles its own backup, as an add's does.
    member->Finish(status);
  }
}
