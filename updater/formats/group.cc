// The solid group reader: header checks, then the compressed stream (a zstd
// frame or raw LZMA2) decoded in pieces.
#include "updater/formats/group.h"

#include <lzma.h>
#include <zstd.h>

#include <cstring>

#include "updater/formats/group_format.h"
#include "updater/formats/group_internal.h"
#include "updater/log.h"
#include "updater/result.h"

// Owned through GroupDecoder::lzma_ only while an LZMA2 stream is in use; EndLzma2 calls lzma_end
// on it before releasing it.
struct GroupLzma2State {
  lzma_stream stream = LZMA_STREAM_INIT;
};

namespace group_internal {

// Returns 0 only when all size bytes arrived. A short read is kReadFailed when the stream reports
// an I/O error, and otherwise kGroupMalformed, because the file ended inside a header field.
int ReadExactly(FILE* stream, const char* name, unsigned char* out, size_t size) {
  if (fread(out, 1, size, stream) == size) {
    return 0;
  }
  if (ferror(stream)) {
    LOG("group %s: read error", name);
    return kReadFailed;
  }
  LOG("group %s: truncated header at offset %ld", name, ftell(stream));
  return kGroupMalformed;
}

bool IsCarriablePath(const std::string& path) {
  for (char c : path) {
    if (c == '\0' || c == '"' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return !path.empty();
}

}  // namespace group_internal

namespace {

using group_internal::IsCarriablePath;
using group_internal::ReadExactly;

constexpr size_t kInputChunk = 128 << 10;

// Reads big-endian: bytes {0x01, 0x02} with bytes 2 give 0x0102, that is 258. At most 8 bytes fit
// the result.
uint64_t GetBig(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// A path: its 2-byte length, then its bytes.
int ReadPath(FILE* stream, const char* name, size_t length, std::string* path) {
  // The 2-byte length was already consumed by the caller, hence the offset minus 2 in the log.
  // Zero is refused here because a reference with length 0 takes the member-index form before
  // reaching this function.
  if (length == 0 || length > kMaxGroupPathLength) {
    LOG("group %s: path length %zu out of range at offset %ld", name, length, ftell(stream) - 2);
    return kGroupMalformed;
  }
  path->resize(length);
  int rv = ReadExactly(stream, name, reinterpret_cast<unsigned char*>(path->data()), length);
  if (rv) return rv;
  if (!IsCarriablePath(*path)) {
    LOG("group %s: a path holds a quote, a line break or a NUL at offset %ld", name,
        ftell(stream) - static_cast<long>(length));
    return kGroupMalformed;
  }
  return 0;
}

// The record layout, all big-endian, is a 2-byte path length, the path, an 8-byte size and a
// 4-byte mode. Each read runs only after the previous one succeeded, so the first failure code is
// the one returned.
int ReadMember(FILE* stream, const char* name, GroupFile* file) {
  unsigned char length[2];
  int rv = ReadExactly(stream, name, length, 2);
  if (rv == 0) rv = ReadPath(stream, name, GetBig(length, 2), &file->path);
  unsigned char fields[12];
  if (rv == 0) rv = ReadExactly(stream, name, fields, sizeof(fields));
  if (rv) return rv;
  file->size = GetBig(fields, 8);
  file->mode = static_cast<uint32_t>(GetBig(fields + 8, 4));
  if (file->mode & ~kGroupModeMask) {
    LOG("group %s: mode %o of %s out of range", name, file->mode, file->path.c_str());
    return kGroupMalformed;
  }
  return 0;
}

// A reference: a path, or a length of 0 and the index of the member whose
// old version it is; then its size.
int ReadReference(FILE* stream, const char* name, const std::vector<GroupFile>& members,
                  GroupFile* file) {
  unsigned char length[2];
  int rv = ReadExactly(stream, name, length, 2);
  if (rv) return rv;
  // All members are read before any reference, so the index is checked against the full list: with
  // 3 members, index 2 is the last one accepted and 3 is refused.
  if (GetBig(length, 2) == 0) {
    unsigned char index[4];
    rv = ReadExactly(stream, name, index, 4);
    if (rv) return rv;
    uint64_t member = GetBig(index, 4);
    if (member >= members.size()) {
      LOG("group %s: reference to member %llu of %zu at offset %ld", name,
          static_cast<unsigned long long>(member), members.size(), ftell(stream) - 4);
      return kGroupMalformed;
    }
    file->path = members[member].path;
  } else {
    rv = ReadPath(stream, name, GetBig(length, 2), &file->path);
    if (rv) return rv;
  }
  unsigned char size[8];
  rv = ReadExactly(stream, name, size, sizeof(size));
  if (rv) return rv;
  file->size = GetBig(size, 8);
  return 0;
}

}  // namespace

// A second-format magic is handed to ReadGroupColumns. Otherwise the stream order is the rest of
// the fixed header, the members, the references, then a 4-byte reference CRC. A failure returns
// the first error code and may leave header holding the records read so far.
int ReadGroupHeader(FILE* stream, const char* name, GroupHeader* header) {
  unsigned char fixed[kGroupHeaderSize];
  int rv = ReadExactly(stream, name, fixed, kGroupMagicLength);
  if (rv) return rv;
  if (memcmp(fixed, kGroup2Magic, kGroupMagicLength) == 0) {
    return ReadGroupColumns(stream, name, header);
  }
  if (memcmp(fixed, kGroupMagic, kGroupMagicLength) != 0) {
    LOG("group %s: not a solid group (bad magic)", name);
    return kGroupMalformed;
  }
  rv = ReadExactly(stream, name, fixed + kGroupMagicLength, kGroupHeaderSize - kGroupMagicLength);
  if (rv) return rv;
  header->codec = GroupCodec::kZstd;
  header->dictionary_size = 0;
  // The counts sit big-endian at bytes 8 to 11 and 12 to 15. Zero members is malformed, while zero
  // references is allowed.
  uint32_t members = static_cast<uint32_t>(GetBig(fixed + 8, 4));
  uint32_t references = static_cast<uint32_t>(GetBig(fixed + 12, 4));
  if (members == 0 || members > kMaxGroupMembers || references > kMaxGroupReferences) {
    LOG("group %s: %u members and %u references are beyond the limits", name, members, references);
    return kGroupMalformed;
  }
  header->references.clear();
  header->members.clear();
  header->reference_bytes = 0;
  // Grown as records are read, so a lying count costs no memory up front.
  for (uint32_t i = 0; i < members; ++i) {
    GroupFile file;
    rv = ReadMember(stream, name, &file);
    if (rv) return rv;
    header->members.push_back(std::move(file));
  }
  for (uint32_t i = 0; i < references; ++i) {
    GroupFile file;
    rv = ReadReference(stream, name, header->members, &file);
    if (rv) return rv;
    // Subtracting avoids overflow in the sum: reference_bytes never passes the limit, so the
    // difference is the room left. With a limit of 100 and 90 used, a size of 11 is refused and 10
    // is accepted.
    if (file.size > kMaxGroupReferenceBytes - header->reference_bytes) {
      LOG("group %s: the references exceed %llu bytes", name,
          static_cast<unsigned long long>(kMaxGroupReferenceBytes));
      return kGroupMalformed;
    }
    header->reference_bytes += file.size;
    header->references.push_back(std::move(file));
  }
  unsigned char crc[4];
  rv = ReadExactly(stream, name, crc, sizeof(crc));
  if (rv) return rv;
  header->reference_crc = static_cast<uint32_t>(GetBig(crc, 4));
  return 0;
}

GroupDecoder::GroupDecoder() = default;

GroupDecoder::~GroupDecoder() {
  ZSTD_freeDCtx(dctx_);
  EndLzma2();
}

void GroupDecoder::EndLzma2() {
  if (lzma_) {
    lzma_end(&lzma_->stream);
    lzma_.reset();
  }
}

// Sets up one decoder for the header's codec, and keeps content_crc_ for End only for LZMA2.
// ZSTD_DCtx_refPrefix references the prefix without copying it, so its memory must outlive the
// decode.
int GroupDecoder::Begin(FILE* stream, const char* name, const GroupHeader& header,
                        const unsigned char* prefix, size_t prefix_size) {
  stream_ = stream;
  name_ = name;
  codec_ = header.codec;
  in_.resize(kInputChunk);
  if (codec_ == GroupCodec::kLzma2) {
    content_crc_ = header.content_crc;
    return BeginLzma2(header.dictionary_size, prefix, prefix_size);
  }
  dctx_ = ZSTD_createDCtx();
  if (!dctx_) {
    return kCopyNoMemory;
  }
  // The window bound keeps a hostile frame from asking for more memory.
  size_t r = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kMaxGroupWindowLog);
  if (!ZSTD_isError(r) && prefix_size) {
    r = ZSTD_DCtx_refPrefix(dctx_, prefix, prefix_size);
  }
  if (ZSTD_isError(r)) {
    LOG("group %s: cannot set up the decoder: %s", name_, ZSTD_getErrorName(r));
    return kGroupMalformed;
  }
  return 0;
}

int GroupDecoder::BeginLzma2(uint64_t dictionary_size, const unsigned char* prefix,
                             size_t prefix_size) {
  // The header was checked against these limits; the decoder allocates the
  // dictionary the header states and no more, whatever the stream says.
  if (dictionary_size < kMinGroup2DictionaryBytes || dictionary_size > kMaxGroup2DictionaryBytes ||
      prefix_size > kMaxGroupReferenceBytes) {
    LOG("group %s: dictionary of %llu bytes beyond the limits", name_,
        static_cast<unsigned long long>(dictionary_size));
    return kGroupMalformed;
  }
  // Preset 0 only fills in the remaining LZMA2 options. dict_size and preset_dict then come from
  // the header and the prefix, since a raw stream carries no header of its own.
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 0)) {
    return kGroupMalformed;
  }
  options.dict_size = static_cast<uint32_t>(dictionary_size);
  options.preset_dict = prefix_size ? prefix : nullptr;
  options.preset_dict_size = static_cast<uint32_t>(prefix_size);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ = std::make_unique<GroupLzma2State>();
  lzma_ret r = lzma_raw_decoder(&lzma_->stream, filters);
  if (r == LZMA_MEM_ERROR) {
    return kCopyNoMemory;
  }
  if (r != LZMA_OK) {
    LOG("group %s: cannot set up the decoder: liblzma error %d", name_, static_cast<int>(r));
    return kGroupMalformed;
  }
  return 0;
}

// A short fread is no error. Only a zero-byte read sets eof_, or returns kReadFailed when ferror
// is set. in_pos_ restarts at 0 so Step reads the new bytes.
int GroupDecoder::Fill() {
  in_size_ = fread(in_.data(), 1, in_.size(), stream_);
  in_pos_ = 0;
  if (in_size_ == 0) {
    if (ferror(stream_)) {
      LOG("group %s: read error", name_);
      return kReadFailed;
    }
    eof_ = true;
  }
  return 0;
}

// Makes one decoder call over the remaining input, refilling first when the input is used up.
// *stalled means the call took no input and gave no output; with eof_ set, that shows the stream
// is cut short. frame_done_ marks a zstd return of 0 or LZMA2's end marker.
int GroupDecoder::Step(unsigned char* out, size_t size, size_t* pos, bool* stalled) {
  if (in_pos_ == in_size_ && !eof_) {
    int rv = Fill();
    if (rv) return rv;
  }
  size_t in_before = in_pos_;
  if (codec_ == GroupCodec::kZstd) {
    ZSTD_outBuffer output = {out, size, *pos};
    ZSTD_inBuffer input = {in_.data(), in_size_, in_pos_};
    size_t r = ZSTD_decompressStream(dctx_, &output, &input);
    in_pos_ = input.pos;
    *stalled = in_pos_ == in_before && output.pos == *pos;
    *pos = output.pos;
    if (ZSTD_isError(r)) {
      LOG("group %s: damaged frame: %s", name_, ZSTD_getErrorName(r));
      return kGroupMalformed;
    }
    frame_done_ = r == 0;
    return 0;
  }
  lzma_stream* s = &lzma_->stream;
  s->next_in = in_.data() + in_pos_;
  s->avail_in = in_size_ - in_pos_;
  s->next_out = out + *pos;
  s->avail_out = size - *pos;
  lzma_ret r = lzma_code(s, LZMA_RUN);
  // liblzma counts what is left. With in_size_ 100, in_pos_ 0 and 30 bytes left in avail_in,
  // in_pos_ becomes 70.
  in_pos_ = in_size_ - s->avail_in;
  size_t out_pos = size - s->avail_out;
  *stalled = in_pos_ == in_before && out_pos == *pos;
  *pos = out_pos;
  switch (r) {
    case LZMA_OK:
      return 0;
    case LZMA_STREAM_END:
      frame_done_ = true;
      return 0;
    case LZMA_BUF_ERROR:  // no progress possible: the input ended early
      LOG("group %s: the %s is truncated", name_, Kind());
      return kGroupMalformed;
    case LZMA_MEM_ERROR:
      return kCopyNoMemory;
    default:
      LOG("group %s: damaged stream: liblzma error %d", name_, static_cast<int>(r));
      return kGroupMalformed;
  }
}

// Loops over Step until exactly size bytes are out, and asking for output after the frame has
// ended is an error. For LZMA2, the running CRC-32 covers every byte handed out, in order, for End
// to compare.
int GroupDecoder::Read(unsigned char* out, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    if (frame_done_) {
      LOG("group %s: the %s ends before its members do", name_, Kind());
      return kGroupMalformed;
    }
    bool stalled = false;
    int rv = Step(out, size, &pos, &stalled);
    if (rv) return rv;
    if (!frame_done_ && eof_ && stalled) {
      LOG("group %s: the %s is truncated", name_, Kind());
      return kGroupMalformed;
    }
  }
  if (codec_ == GroupCodec::kLzma2) {
    crc_ = lzma_crc32(out, size, crc_);
  }
  return 0;
}

// Must follow the last Read. It steps with a 1-byte output, so any byte produced is surplus
// content.
int GroupDecoder::End() {
  // The members are complete: the stream must end here (after a zstd frame's
  // checksum, at LZMA2's end marker) without another byte of content.
  while (!frame_done_) {
    unsigned char extra;
    size_t pos = 0;
    bool stalled = false;
    int rv = Step(&extra, 1, &pos, &stalled);
    if (rv) return rv;
    if (pos) {
      LOG("group %s: the %s holds more than its members", name_, Kind());
      return kGroupMalformed;
    }
    if (!frame_done_ && eof_ && stalled) {
      LOG("group %s: the %s is truncated", name_, Kind());
      return kGroupMalformed;
    }
  }
  EndLzma2();
  // fgetc is reached only when no fill has hit end of file yet; a byte read there means the file
  // carries data after the stream.
  if (in_pos_ < in_size_ || (!eof_ && fgetc(stream_) != EOF)) {
    LOG("group %s: data after the %s", name_, Kind());
    return kGroupMalformed;
  }
  if (codec_ == GroupCodec::kLzma2 && crc_ != content_crc_) {
    LOG("group %s: the members' CRC-32 %u does not match the expected %u", name_, crc_,
        content_crc_);
    return kGroupMalformed;
  }
  return 0;
}
