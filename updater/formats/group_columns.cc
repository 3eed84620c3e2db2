// The VLMGRP02 header: counts, the dictionary size, then the fields column by
// column (docs/group-format.md). Every value is checked as it is read, so a
// lying count costs no memory up front and a bad column stops the read.
#include <cstring>
#include <string>
#include <vector>

#include "updater/formats/group.h"
#include "updater/formats/group_format.h"
#include "updater/formats/group_internal.h"
#include "updater/log.h"
#include "updater/result.h"

namespace {

using group_internal::IsCarriablePath;
using group_internal::ReadExactly;

int Truncated(FILE* stream, const char* name) {
  if (ferror(stream)) {
    LOG("group %s: read error", name);
    return kReadFailed;
  }
  LOG("group %s: truncated header at offset %ld", name, ftell(stream));
  return kGroupMalformed;
}

// A variable-length integer: seven bits a byte, least significant first, the
// high bit set on every byte but the last. At most 64 bits, with no redundant
// high zero bytes, so that every value has one encoding.
int ReadVarint(FILE* stream, const char* name, const char* what, uint64_t* value) {
  *value = 0;
  for (int shift = 0;; shift += 7) {
    int c = getc(stream);
    if (c == EOF) return Truncated(stream, name);
    uint64_t bits = static_cast<uint64_t>(c & 0x7f);
    if (shift == 63 ? bits > 1 : shift > 63) {
      LOG("group %s: %s beyond 64 bits at offset %ld", name, what, ftell(stream) - 1);
      return kGroupMalformed;
    }
    *value |= bits << shift;
    if (!(c & 0x80)) {
      if (c == 0 && shift) {
        LOG("group %s: %s not in its shortest form at offset %ld", name, what, ftell(stream) - 1);
        return kGroupMalformed;
      }
      return 0;
    }
  }
}

int ReadBounded(FILE* stream, const char* name, const char* what, uint64_t low, uint64_t high,
                uint64_t* value) {
  int rv = ReadVarint(stream, name, what, value);
  if (rv == 0 && (*value < low || *value > high)) {
    LOG("group %s: %s %llu out of range at offset %ld", name, what,
        static_cast<unsigned long long>(*value), ftell(stream));
    return kGroupMalformed;
  }
  return rv;
}

// A front-coded string: the count of bytes it shares with `previous`, then
// the rest ended by a line break (which no path holds). At most a path's
// length; empty only where `may_be_empty`.
int ReadFrontCoded(FILE* stream, const char* name, const std::string& previous, bool may_be_empty,
                   std::string* out) {
  uint64_t shared;
  long start = ftell(stream);
  int rv = ReadBounded(stream, name, "shared path length", 0, previous.size(), &shared);
  if (rv) return rv;
  out->assign(previous, 0, static_cast<size_t>(shared));
  for (;;) {
    int c = getc(stream);
    if (c == EOF) return Truncated(stream, name);
    if (c == '\n') break;
    if (out->size() == kMaxGroupPathLength) {
      LOG("group %s: a path longer than %u bytes at offset %ld", name, kMaxGroupPathLength, start);
      return kGroupMalformed;
    }
    out->push_back(static_cast<char>(c));
  }
  if (!(may_be_empty && out->empty()) && !IsCarriablePath(*out)) {
    LOG("group %s: an empty path, or one with a quote, a carriage return or a NUL at offset %ld",
        name, start);
    return kGroupMalformed;
  }
  return 0;
}

// A column of `count` paths in the header's layout: the paths front-coded
// one after the other, or all their directories (front-coded, empty for the
// top level), then all their names (front-coded).
int ReadPathColumn(FILE* stream, const char* name, uint64_t layout, size_t count,
                   std::vector<std::string*> paths) {
  std::string previous;
  if (layout == kGroupPathsWhole) {
    for (size_t i = 0; i < count; ++i) {
      int rv = ReadFrontCoded(stream, name, previous, false, paths[i]);
      if (rv) return rv;
      previous = *paths[i];
    }
    return 0;
  }
  for (size_t i = 0; i < count; ++i) {
    int rv = ReadFrontCoded(stream, name, previous, true, paths[i]);
    if (rv) return rv;
    previous = *paths[i];
  }
  previous.clear();
  std::string file_name;
  for (size_t i = 0; i < count; ++i) {
    int rv = ReadFrontCoded(stream, name, previous, false, &file_name);
    if (rv) return rv;
    previous = file_name;
    std::string& path = *paths[i];
    if (!path.empty()) path += '/';
    path += file_name;
    if (path.size() > kMaxGroupPathLength) {
      LOG("group %s: a path longer than %u bytes at offset %ld", name, kMaxGroupPathLength,
          ftell(stream));
      return kGroupMalformed;
    }
  }
  return 0;
}

}  // namespace

int ReadGroupColumns(FILE* stream, const char* name, GroupHeader* header) {
  header->codec = GroupCodec::kLzma2;
  header->references.clear();
  header->members.clear();
  header->reference_bytes = 0;
  uint64_t members, references;
  int rv = ReadBounded(stream, name, "member count", 1, kMaxGroupMembers, &members);
  if (rv == 0) {
    rv = ReadBounded(stream, name, "reference count", 0, kMaxGroupReferences, &references);
  }
  if (rv == 0) {
    rv = ReadBounded(stream, name, "dictionary size", kMinGroup2DictionaryBytes,
                     kMaxGroup2DictionaryBytes, &header->dictionary_size);
  }
  uint64_t layout;
  if (rv == 0) {
    rv = ReadBounded(stream, name, "path layout", kGroupPathsWhole, kGroupPathsSplit, &layout);
  }
  if (rv) return rv;
  // The counts are within the limits, so a lying one costs little memory.
  header->members.resize(members);
  std::vector<std::string*> paths;
  for (GroupFile& member : header->members) paths.push_back(&member.path);
  rv = ReadPathColumn(stream, name, layout, paths.size(), paths);
  if (rv) return rv;
  for (GroupFile& member : header->members) {
    rv = ReadVarint(stream, name, "member size", &member.size);
    if (rv) return rv;
  }
  for (GroupFile& member : header->members) {
    uint64_t mode;
    rv = ReadBounded(stream, name, "mode", 0, kGroupModeMask, &mode);
    if (rv) return rv;
    member.mode = static_cast<uint32_t>(mode);
  }
  // Each reference is 0 (named in the path column that follows) or names
  // the member whose old version it is: 1 + the zigzag-coded step from the
  // member after the previous reference's (so old versions in member order
  // are all 1s).
  std::vector<uint32_t> owners;  // 1 + the member's index, or 0
  int64_t next = 0;
  for (uint64_t i = 0; i < references; ++i) {
    uint64_t coded;
    rv = ReadBounded(stream, name, "reference's member step", 0, 2 * (members + 1), &coded);
    if (rv) return rv;
    GroupFile file;
    if (coded) {
      int64_t step = static_cast<int64_t>((coded - 1) >> 1);
      int64_t member = next + ((coded - 1) & 1 ? -step - 1 : step);
      if (member < 0 || member >= static_cast<int64_t>(members)) {
        LOG("group %s: reference to member %lld of %llu at offset %ld", name,
            static_cast<long long>(member), static_cast<unsigned long long>(members),
            ftell(stream));
        return kGroupMalformed;
      }
      file.path = header->members[member].path;
      next = member + 1;
      owners.push_back(static_cast<uint32_t>(member + 1));
    } else {
      owners.push_back(0);
    }
    header->references.push_back(std::move(file));
  }
  paths.clear();
  for (GroupFile& reference : header->references) {
    if (reference.path.empty()) paths.push_back(&reference.path);
  }
  rv = ReadPathColumn(stream, name, layout, paths.size(), paths);
  if (rv) return rv;
  // An old version's size is coded as its difference from the member's
  // (zigzag: even values add, odd ones subtract), mostly one byte.
  for (size_t i = 0; i < header->references.size(); ++i) {
    uint64_t coded;
    rv = ReadVarint(stream, name, "reference size", &coded);
    if (rv) return rv;
    uint64_t size = coded;
    if (owners[i]) {
      uint64_t base = header->members[owners[i] - 1].size;
      uint64_t delta = (coded >> 1) + (coded & 1);
      bool add = !(coded & 1);
      if (add ? delta > UINT64_MAX - base : delta > base) {
        LOG("group %s: reference size out of range at offset %ld", name, ftell(stream));
        return kGroupMalformed;
      }
      size = add ? base + delta : base - delta;
    }
    if (size > kMaxGroupReferenceBytes - header->reference_bytes) {
      LOG("group %s: the references exceed %llu bytes", name,
          static_cast<unsigned long long>(kMaxGroupReferenceBytes));
      return kGroupMalformed;
    }
    header->references[i].size = size;
    header->reference_bytes += size;
  }
  unsigned char crc[8];
  rv = ReadExactly(stream, name, crc, sizeof(crc));
  if (rv) return rv;
  header->reference_crc = static_cast<uint32_t>(crc[0]) << 24 | crc[1] << 16 | crc[2] << 8 | crc[3];
  header->content_crc = static_cast<uint32_t>(crc[4]) << 24 | crc[5] << 16 | crc[6] << 8 | crc[7];
  return 0;
}
