// Reading a solid group (docs/group-format.md): its header, then its members'
// bytes, decoded piece by piece against the references' bytes.
//
// Not thread-safe; one GroupReader per group. ReadGroupHeader allocates the
// header's paths; GroupDecoder holds the zstd context and a read buffer but
// not the references, which the caller owns and keeps until End. Bad input
// gets kGroupMalformed (logged with what is wrong), never a crash.
#ifndef VLM_UPDATER_FORMATS_GROUP_H_
#define VLM_UPDATER_FORMATS_GROUP_H_

#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

struct GroupFile {
  std::string path;  // relative, as in the manifest (not yet checked)
  uint64_t size = 0;
  uint32_t mode = 0;  // members only: permission bits
};

struct GroupHeader {
  std::vector<GroupFile> references;
  std::vector<GroupFile> members;
  uint64_t reference_bytes = 0;  // the references' sizes together
  uint32_t reference_crc = 0;    // CRC-32 of the references' bytes in order
};

// Reads and checks the header from the start of `stream`, which is left at
// the frame. 0, kGroupMalformed (logged, naming `name`) or kReadFailed.
[[nodiscard]] int ReadGroupHeader(FILE* stream, const char* name, GroupHeader* header);

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

// Decodes the frame that follows the header.
class GroupDecoder {
 public:
  GroupDecoder() = default;
  ~GroupDecoder();
  GroupDecoder(const GroupDecoder&) = delete;
  GroupDecoder& operator=(const GroupDecoder&) = delete;

  // Starts on `stream` (at the frame) with the references' bytes as the
  // prefix; `prefix` stays the caller's and must outlive the decoder's use.
  // 0, kGroupMalformed or kCopyNoMemory.
  [[nodiscard]] int Begin(FILE* stream, const char* name, const unsigned char* prefix,
                          size_t prefix_size);
  // Fills out[0, size) with the next bytes of content: 0, or kGroupMalformed
  // when the frame is damaged or ends early, kReadFailed.
  [[nodiscard]] int Read(unsigned char* out, size_t size);
  // The frame must end exactly here, with nothing after it: 0 or
  // kGroupMalformed.
  [[nodiscard]] int End();

 private:
  [[nodiscard]] int Fill();

  FILE* stream_ = nullptr;
  const char* name_ = "";
  ZSTD_DCtx* dctx_ = nullptr;
  std::vector<unsigned char> in_;
  size_t in_pos_ = 0;
  size_t in_size_ = 0;
  bool eof_ = false;
  bool frame_done_ = false;
};

#endif  // VLM_UPDATER_FORMATS_GROUP_H_
