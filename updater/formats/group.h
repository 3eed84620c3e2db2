// Reading a solid group (docs/group-format.md): its header, then its members'
// bytes, decoded piece by piece against the references' bytes. Both formats
// are read: VLMGRP01 (a zstd frame) and VLMGRP02 (a raw LZMA2 stream).
//
// Not thread-safe; one GroupDecoder per group. ReadGroupHeader allocates the
// header's paths; GroupDecoder holds the decoder's state and a read buffer.
// The references stay the caller's: a zstd frame needs them until End, an
// LZMA2 stream only until Begin returns (the decoder copies them into its
// dictionary). Bad input gets kGroupMalformed (logged with what is wrong),
// never a crash.
#ifndef VLM_UPDATER_FORMATS_GROUP_H_
#define VLM_UPDATER_FORMATS_GROUP_H_

#include <stdio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct GroupFile {
  std::string path;  // relative, as in the manifest (not yet checked)
  uint64_t size = 0;
  uint32_t mode = 0;  // members only: permission bits
};

enum class GroupCodec { kZstd, kLzma2 };

struct GroupHeader {
  GroupCodec codec = GroupCodec::kZstd;  // VLMGRP01 or VLMGRP02
  // VLMGRP02: the LZMA2 decoder's dictionary size, within the limits.
  uint64_t dictionary_size = 0;
  std::vector<GroupFile> references;
  std::vector<GroupFile> members;
  uint64_t reference_bytes = 0;  // the references' sizes together
  uint32_t reference_crc = 0;    // CRC-32 of the references' bytes in order
  // VLMGRP02: CRC-32 of the members' bytes in order (as .xz computes it:
  // LZMA2 has no check of its own).
  uint32_t content_crc = 0;
};

// Reads and checks the header from the start of `stream`, which is left at
// the compressed stream. 0, kGroupMalformed (logged, naming `name`) or
// kReadFailed.
[[nodiscard]] int ReadGroupHeader(FILE* stream, const char* name, GroupHeader* header);

// The VLMGRP02 header after its magic (the columns up to the CRC-32), as
// ReadGroupHeader reads it; on its own for the fuzz target.
[[nodiscard]] int ReadGroupColumns(FILE* stream, const char* name, GroupHeader* header);

typedef struct ZSTD_DCtx_s ZSTD_DCtx;
struct GroupLzma2State;

// Decodes the stream that follows the header.
class GroupDecoder {
 public:
  GroupDecoder();
  ~GroupDecoder();
  GroupDecoder(const GroupDecoder&) = delete;
  GroupDecoder& operator=(const GroupDecoder&) = delete;

  // Starts on `stream` (at the compressed stream) of a group with `header`,
  // with the references' bytes as the prefix (zstd) or preset dictionary
  // (LZMA2). 0, kGroupMalformed or kCopyNoMemory.
  [[nodiscard]] int Begin(FILE* stream, const char* name, const GroupHeader& header,
                          const unsigned char* prefix, size_t prefix_size);
  // Fills out[0, size) with the next bytes of content: 0, or kGroupMalformed
  // when the frame is damaged or ends early, kReadFailed.
  [[nodiscard]] int Read(unsigned char* out, size_t size);
  // The stream must end exactly here, with nothing after it (and for
  // VLMGRP02 the content match its CRC-32): 0 or kGroupMalformed.
  [[nodiscard]] int End();

 private:
  [[nodiscard]] int Fill();
  [[nodiscard]] int BeginLzma2(uint64_t dictionary_size, const unsigned char* prefix,
                               size_t prefix_size);
  // One step of the decoder: output into out[*pos, size), input from in_.
  // Sets *stalled when it consumed no input, frame_done_ at the stream's end.
  [[nodiscard]] int Step(unsigned char* out, size_t size, size_t* pos, bool* stalled);
  void EndLzma2();
  // What the log lines call the compressed stream.
  const char* Kind() const { return codec_ == GroupCodec::kZstd ? "frame" : "stream"; }

  FILE* stream_ = nullptr;
  const char* name_ = "";
  GroupCodec codec_ = GroupCodec::kZstd;
  ZSTD_DCtx* dctx_ = nullptr;
  std::unique_ptr<GroupLzma2State> lzma_;
  std::vector<unsigned char> in_;
  size_t in_pos_ = 0;
  size_t in_size_ = 0;
  bool eof_ = false;
  bool frame_done_ = false;
  uint32_t content_crc_ = 0;  // expected, VLMGRP02
  uint32_t crc_ = 0;          // of the content decoded so far
};

#endif  // VLM_UPDATER_FORMATS_GROUP_H_
