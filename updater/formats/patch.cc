// The "QBDIFF10" applier and the CRC-32/BZIP2 source checksum.
//
// The three blocks are read side by side in 64 KiB pieces, so applying
// needs no memory beyond the source and four small buffers, whatever the
// size of the patch. Every triple is checked against
// what remains of the source, the difference block and the extra block
// before it is used; positions are 64-bit so no sum can wrap.
#include "updater/formats/patch.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "updater/formats/patch_format.h"
#include "updater/result.h"

// libbz2 exports the table of its block CRC but does not declare it.
extern "C" const unsigned int BZ2_crc32Table[256];

uint32_t crc32(const unsigned char* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc = (crc << 8) ^ BZ2_crc32Table[(crc >> 24) ^ data[i]];
  }
  return ~crc;
}

int ReadPatchHeader(FILE* patch, PatchHeader* header) {
  unsigned char raw[kPatchHeaderSize];
  if (fread(raw, 1, sizeof(raw), patch) != sizeof(raw)) {
    return kPatchReadFailed;
  }
  DecodePatchHeader(raw, header);

  struct stat info;
  if (fstat(fileno(patch), &info) != 0) {
    return kPatchReadFailed;
  }
  if (memcmp(header->tag, kPatchTag, kPatchTagLength) != 0) {
    return kPatchMalformed;
  }
  // The whole 64-bit file size is compared, so a file that is 4 GiB (or any
  // multiple of it) longer than its header says is refused as well.
  uint64_t expected = kPatchHeaderSize + static_cast<uint64_t>(header->controlLength) +
                      header->diffLength + header->extraLength;
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) != expected) {
    return kPatchMalformed;
  }
  return 0;
}

namespace {

constexpr size_t kBlockBuffer = 64 << 10;

// One block of the patch, read piece by piece from its own position in the
// stream: the three blocks are consumed side by side, so each keeps where it
// is and the stream seeks between them.
class BlockReader {
 public:
  BlockReader(FILE* patch, off_t offset, uint64_t length)
      : patch_(patch), offset_(offset), remaining_(length) {}
  bool Init() { return (buffer_ = static_cast<unsigned char*>(malloc(kBlockBuffer))) != nullptr; }
  ~BlockReader() { free(buffer_); }

  // What the block still holds, read or not.
  uint64_t remaining() const { return remaining_ + (end_ - at_); }
  // Up to `wanted` (> 0) next bytes of the block, at least one while any
  // remain: 0, or 6 when the stream cannot give them.
  int Next(uint64_t wanted, const unsigned char** data, size_t* size) {
    if (at_ == end_) {
      size_t piece = remaining_ < kBlockBuffer ? static_cast<size_t>(remaining_) : kBlockBuffer;
      if (fseeko(patch_, offset_, SEEK_SET) != 0 || fread(buffer_, 1, piece, patch_) != piece) {
        return kPatchReadFailed;
      }
      offset_ += static_cast<off_t>(piece);
      remaining_ -= piece;
      at_ = 0;
      end_ = piece;
    }
    *data = buffer_ + at_;
    *size = end_ - at_ < wanted ? end_ - at_ : static_cast<size_t>(wanted);
    at_ += *size;
    return 0;
  }

 private:
  FILE* patch_;
  off_t offset_;
  uint64_t remaining_;
  unsigned char* buffer_ = nullptr;
  size_t at_ = 0, end_ = 0;
};

}  // namespace

int ApplyPatch(PatchHeader* header, FILE* patch, const unsigned char* source, FILE* out) {
  const uint64_t controlLength = header->controlLength;
  const uint64_t diffLength = header->diffLength;
  const uint64_t extraLength = header->extraLength;
  const uint64_t sourceLength = header->sourceLength;

  // A control block of whole triples, at least one: checked before anything
  // is read or written.
  if (controlLength == 0 || controlLength % kControlTripleSize != 0) {
    return kPatchMalformed;
  }

  // The stream must hold every block: a truncated patch fails before
  // anything is written.
  const off_t start = ftello(patch);
  const uint64_t total = controlLength + diffLength + extraLength;
  if (start < 0 || fseeko(patch, 0, SEEK_END) != 0) {
    return kPatchReadFailed;
  }
  const off_t end = ftello(patch);
  if (end < start || static_cast<uint64_t>(end - start) < total) {
    return kPatchReadFailed;
  }

  BlockReader control(patch, start, controlLength);
  BlockReader diff(patch, start + static_cast<off_t>(controlLength), diffLength);
  BlockReader extra(patch, start + static_cast<off_t>(controlLength + diffLength), extraLength);
  unsigned char* added = static_cast<unsigned char*>(malloc(kBlockBuffer));
  if (!added || !control.Init() || !diff.Init() || !extra.Init()) {
    free(added);
    return kPatchNoMemory;
  }
  uint64_t position = 0;  // source cursor, always within [0, sourceLength]

  int result = 0;
  while (result == 0 && control.remaining() > 0) {
    unsigned char raw[kControlTripleSize];
    for (size_t got = 0; result == 0 && got < kControlTripleSize;) {
      const unsigned char* data;
      size_t size;
      result = control.Next(kControlTripleSize - got, &data, &size);
      if (result == 0) {
        memcpy(raw + got, data, size);
        got += size;
      }
    }
    if (result) break;
    const ControlTriple triple = DecodeControlTriple(raw);
    uint64_t add = triple.addLength;
    uint64_t copy = triple.copyLength;

    if (add > sourceLength - position || add > diff.remaining()) {
      result = kPatchMalformed;
      break;
    }
    const unsigned char* from = source + position;
    while (result == 0 && add != 0) {
      const unsigned char* data;
      size_t size;
      result = diff.Next(add, &data, &size);
      if (result) break;
      for (size_t i = 0; i < size; ++i) {
        added[i] = static_cast<unsigned char>(data[i] + from[i]);
      }
      if (fwrite(added, 1, size, out) != size) {
        result = kPatchedFileWriteShort;
      }
      from += size;
      add -= size;
    }
    if (result) break;

    if (copy > extra.remaining()) {
      result = kPatchMalformed;
      break;
    }
    while (result == 0 && copy != 0) {
      const unsigned char* data;
      size_t size;
      result = extra.Next(copy, &data, &size);
      if (result == 0 && fwrite(data, 1, size, out) != size) {
        result = kPatchedFileWriteShort;
      }
      copy -= size;
    }
    if (result) break;

    // position + add <= sourceLength < 2^32 and |seekOffset| < 2^31: no wrap.
    const int64_t next = static_cast<int64_t>(position + triple.addLength) + triple.seekOffset;
    if (next < 0 || static_cast<uint64_t>(next) > sourceLength) {
      result = kPatchMalformed;
      break;
    }
    position = static_cast<uint64_t>(next);
  }
  free(added);

  // A buffered stream may only discover at the flush that the disk is full.
  if (result == 0 && fflush(out) != 0) {
    result = kPatchedFileWriteShort;
  }
  return result;
}
