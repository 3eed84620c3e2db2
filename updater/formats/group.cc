// The solid group reader: header checks, then the frame decoded in pieces.
#include "updater/formats/group.h"

#include <zstd.h>

#include <cstring>

#include "updater/formats/group_format.h"
#include "updater/log.h"
#include "updater/result.h"

namespace {

constexpr size_t kInputChunk = 128 << 10;

uint64_t GetBig(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// Reads exactly `size` bytes: 0, kGroupMalformed at a short file, or
// kReadFailed.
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

// A path a manifest line could carry as it is: the actions check the rest
// (relative, no "..") as for any manifest path.
bool IsCarriablePath(const std::string& path) {
  for (char c : path) {
    if (c == '\0' || c == '"' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return !path.empty();
}

// A path: its 2-byte length, then its bytes.
int ReadPath(FILE* stream, const char* name, size_t length, std::string* path) {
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

int ReadGroupHeader(FILE* stream, const char* name, GroupHeader* header) {
  unsigned char fixed[kGroupHeaderSize];
  int rv = ReadExactly(stream, name, fixed, sizeof(fixed));
  if (rv) return rv;
  if (memcmp(fixed, kGroupMagic, kGroupMagicLength) != 0) {
    LOG("group %s: not a solid group (bad magic)", name);
    return kGroupMalformed;
  }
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

GroupDecoder::~GroupDecoder() { ZSTD_freeDCtx(dctx_); }

int GroupDecoder::Begin(FILE* stream, const char* name, const unsigned char* prefix,
                        size_t prefix_size) {
  stream_ = stream;
  name_ = name;
  dctx_ = ZSTD_createDCtx();
  if (!dctx_) {
    return kCopyNoMemory;
  }
  in_.resize(kInputChunk);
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

int GroupDecoder::Read(unsigned char* out, size_t size) {
  ZSTD_outBuffer output = {out, size, 0};
  while (output.pos < output.size) {
    if (frame_done_) {
      LOG("group %s: the frame ends before its members do", name_);
      return kGroupMalformed;
    }
    if (in_pos_ == in_size_ && !eof_) {
      int rv = Fill();
      if (rv) return rv;
    }
    ZSTD_inBuffer input = {in_.data(), in_size_, in_pos_};
    size_t before = output.pos;
    size_t r = ZSTD_decompressStream(dctx_, &output, &input);
    in_pos_ = input.pos;
    if (ZSTD_isError(r)) {
      LOG("group %s: damaged frame: %s", name_, ZSTD_getErrorName(r));
      return kGroupMalformed;
    }
    if (r == 0) {
      frame_done_ = true;
    } else if (eof_ && in_pos_ == in_size_ && output.pos == before) {
      LOG("group %s: the frame is truncated", name_);
      return kGroupMalformed;
    }
  }
  return 0;
}

int GroupDecoder::End() {
  // The members are complete: the frame must end here (after its checksum)
  // without another byte of content.
  while (!frame_done_) {
    if (in_pos_ == in_size_ && !eof_) {
      int rv = Fill();
      if (rv) return rv;
    }
    unsigned char extra;
    ZSTD_outBuffer output = {&extra, 1, 0};
    ZSTD_inBuffer input = {in_.data(), in_size_, in_pos_};
    size_t r = ZSTD_decompressStream(dctx_, &output, &input);
    bool stalled = input.pos == in_pos_;
    in_pos_ = input.pos;
    if (ZSTD_isError(r)) {
      LOG("group %s: damaged frame: %s", name_, ZSTD_getErrorName(r));
      return kGroupMalformed;
    }
    if (output.pos) {
      LOG("group %s: the frame holds more than its members", name_);
      return kGroupMalformed;
    }
    if (r == 0) {
      frame_done_ = true;
    } else if (eof_ && stalled) {
      LOG("group %s: the frame is truncated", name_);
      return kGroupMalformed;
    }
  }
  if (in_pos_ < in_size_ || (!eof_ && fgetc(stream_) != EOF)) {
    LOG("group %s: data after the frame", name_);
    return kGroupMalformed;
  }
  return 0;
}
