// --make-group: writes a solid group (docs/group-format.md) from the
// references and members a list names, as a zstd frame (VLMGRP01) or raw
// LZMA2 (VLMGRP02); --limits: the limits it and the updater share
// (updater/formats/group_format.h).
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/upq/upq_tool.h"
#include "updater/formats/group_format.h"
#include "updater/formats/patch.h"

namespace upq_tool {
namespace {

// The fast level of --estimate, and the bytes an entry costs besides its
// stream (the .xz container, the index entry, the manifest line), about.
constexpr int kEstimateLevel = 3;
constexpr uint64_t kEntryOverhead = 100;

struct Source {
  bool reference;
  std::string path;  // where the bytes are read
  std::string name;  // the path in the installation
  std::string bytes;
  uint32_t mode = 0;
};

int ReadWhole(Source* source) {
  int fd = open(source->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("%s: cannot open: %s", source->path.c_str(), strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail("%s: not a regular file", source->path.c_str());
  }
  source->mode = st.st_mode & kGroupModeMask;
  source->bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < source->bytes.size()) {
    ssize_t n = read(fd, source->bytes.data() + done, source->bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != source->bytes.size()) {
    return Fail("%s: cannot read the whole file", source->path.c_str());
  }
  return 0;
}

void PutBig(std::string* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void PutVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// A string front-coded: what it shares with the previous one, then the rest
// and a line break.
void PutFrontCoded(std::string* out, const std::string& text, std::string* previous) {
  size_t shared = 0;
  while (shared < text.size() && shared < previous->size() && text[shared] == (*previous)[shared]) {
    ++shared;
  }
  PutVarint(out, shared);
  out->append(text, shared, std::string::npos);
  out->push_back('\n');
  *previous = text;
}

// A column of paths in `layout` (kGroupPathsWhole or kGroupPathsSplit).
void PutPathColumn(std::string* out, const std::vector<std::string>& paths, uint64_t layout) {
  std::string previous;
  if (layout == kGroupPathsWhole) {
    for (const std::string& path : paths) PutFrontCoded(out, path, &previous);
    return;
  }
  for (const std::string& path : paths) {
    size_t slash = path.rfind('/');
    PutFrontCoded(out, slash == std::string::npos ? "" : path.substr(0, slash), &previous);
  }
  previous.clear();
  for (const std::string& path : paths) {
    size_t slash = path.rfind('/');
    PutFrontCoded(out, slash == std::string::npos ? path : path.substr(slash + 1), &previous);
  }
}

// The list: "ref" or "add", a tab, the file to read, a tab, its path in
// the installation; references first, in prefix order, then the members in
// content order.
int ReadList(const char* list, std::vector<Source>* sources) {
  FILE* f = fopen(list, "r");
  if (!f) return Fail("%s: cannot open the list: %s", list, strerror(errno));
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  int rv = 0;
  bool members_seen = false;
  while (rv == 0 && (length = getline(&line, &capacity, f)) >= 0) {
    std::string text(line, static_cast<size_t>(length));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) continue;
    size_t tab1 = text.find('\t');
    size_t tab2 = tab1 == std::string::npos ? tab1 : text.find('\t', tab1 + 1);
    std::string kind = text.substr(0, tab1);
    if (tab2 == std::string::npos || (kind != "ref" && kind != "add")) {
      rv = Fail("%s: a line is not 'ref|add<TAB>FILE<TAB>PATH': %s", list, text.c_str());
      break;
    }
    Source source;
    source.reference = kind == "ref";
    source.path = text.substr(tab1 + 1, tab2 - tab1 - 1);
    source.name = text.substr(tab2 + 1);
    if (source.reference && members_seen) {
      rv = Fail("%s: references come before the members", list);
      break;
    }
    members_seen = members_seen || !source.reference;
    if (source.name.empty() || source.name.size() > kMaxGroupPathLength ||
        source.name.find_first_of(std::string("\"\r\n\0", 4)) != std::string::npos ||
        source.name[0] == '/' || source.name.find("..") != std::string::npos) {
      rv = Fail("%s: a path the manifest cannot carry: %s", list, source.name.c_str());
      break;
    }
    sources->push_back(std::move(source));
  }
  free(line);
  fclose(f);
  return rv;
}

// VLMGRP01: the counts, member records (path, size, mode), reference
// records (a path, or the index of the member whose old version it is; the
// size), the CRC.
std::string RecordHeader(const std::vector<Source>& sources, uint32_t members, uint32_t references,
                         uint32_t crc) {
  std::string header(kGroupMagic, kGroupMagicLength);
  PutBig(&header, members, 4);
  PutBig(&header, references, 4);
  std::map<std::string, uint32_t> member_index;
  for (const Source& source : sources) {
    if (source.reference) continue;
    member_index.emplace(source.name, static_cast<uint32_t>(member_index.size()));
    PutBig(&header, source.name.size(), 2);
    header += source.name;
    PutBig(&header, source.bytes.size(), 8);
    PutBig(&header, source.mode, 4);
  }
  for (const Source& source : sources) {
    if (!source.reference) continue;
    // The old version of a member names it by the member's index.
    auto member = member_index.find(source.name);
    if (member != member_index.end()) {
      PutBig(&header, 0, 2);
      PutBig(&header, member->second, 4);
    } else {
      PutBig(&header, source.name.size(), 2);
      header += source.name;
    }
    PutBig(&header, source.bytes.size(), 8);
  }
  PutBig(&header, crc, 4);
  return header;
}

// VLMGRP02: the same fields column by column, which the archive's own
// compression codes far better than interleaved records: the counts and the
// dictionary size, the paths' layout, the member paths, sizes and modes, which member (if any)
// each reference is the old version of (as a step from the previous one), the other references'
// paths, the references' sizes (an old version's as its difference from the member's), the CRC.
std::string ColumnHeader(const std::vector<Source>& sources, uint32_t members, uint32_t references,
                         uint64_t dictionary, uint64_t layout, uint32_t crc, uint32_t content_crc) {
  std::string header(kGroup2Magic, kGroupMagicLength);
  PutVarint(&header, members);
  PutVarint(&header, references);
  PutVarint(&header, dictionary);
  PutVarint(&header, layout);
  std::map<std::string, const Source*> member_of;
  std::map<std::string, uint32_t> member_index;
  std::vector<std::string> paths;
  for (const Source& source : sources) {
    if (source.reference) continue;
    member_index.emplace(source.name, static_cast<uint32_t>(member_index.size()));
    member_of.emplace(source.name, &source);
    paths.push_back(source.name);
  }
  PutPathColumn(&header, paths, layout);
  for (const Source& source : sources) {
    if (!source.reference) PutVarint(&header, source.bytes.size());
  }
  for (const Source& source : sources) {
    if (!source.reference) PutVarint(&header, source.mode);
  }
  int64_t next = 0;  // the member after the previous old version's
  for (const Source& source : sources) {
    if (!source.reference) continue;
    auto member = member_index.find(source.name);
    if (member == member_index.end()) {
      PutVarint(&header, 0);
      continue;
    }
    int64_t step = static_cast<int64_t>(member->second) - next;
    PutVarint(&header, 1 + (step >= 0 ? 2 * static_cast<uint64_t>(step)
                                      : 2 * static_cast<uint64_t>(-step) - 1));
    next = static_cast<int64_t>(member->second) + 1;
  }
  paths.clear();
  for (const Source& source : sources) {
    if (source.reference && !member_index.count(source.name)) paths.push_back(source.name);
  }
  PutPathColumn(&header, paths, layout);
  for (const Source& source : sources) {
    if (!source.reference) continue;
    auto member = member_of.find(source.name);
    uint64_t size = source.bytes.size();
    if (member == member_of.end()) {
      PutVarint(&header, size);
      continue;
    }
    uint64_t base = member->second->bytes.size();
    PutVarint(&header, size >= base ? (size - base) * 2 : (base - size) * 2 - 1);
  }
  PutBig(&header, crc, 4);
  PutBig(&header, content_crc, 4);
  return header;
}

// What an archive entry of `header` would take, about: LZMA2 at preset 9
// extreme with one literal context bit, as make-update codes groups.
size_t CompressedSize(const std::string& header) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) return header.size();
  options.lc = 1;
  options.lp = 0;
  options.pb = 0;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(header.size() + header.size() / 16 + 1024, '\0');
  size_t out_pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(header.data()),
                             header.size(), reinterpret_cast<uint8_t*>(out.data()), &out_pos,
                             out.size()) != LZMA_OK) {
    return header.size();
  }
  return out_pos;
}

// One zstd frame of `content` with `prefix` as its reference prefix.
int CompressZstd(int level, const std::string& prefix, const std::string& content,
                 std::string* frame) {
  // The window reaches from the end of the content back over the whole
  // prefix where the limit allows.
  int window_log = 10;
  while (window_log < kMaxGroupWindowLog &&
         (uint64_t{1} << window_log) < prefix.size() + content.size()) {
    ++window_log;
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return Fail("out of memory");
  frame->assign(ZSTD_compressBound(content.size()), '\0');
  size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(r) && !prefix.empty()) {
    r = ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
  }
  if (!ZSTD_isError(r)) {
    r = ZSTD_compress2(cctx, frame->data(), frame->size(), content.data(), content.size());
  }
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(r)) return Fail("compressing the group: %s", ZSTD_getErrorName(r));
  frame->resize(r);
  return 0;
}

// Raw LZMA2 of `content` with `prefix` as its preset dictionary, at the
// strongest settings: preset 9 extreme and the longest matches.
int CompressLzma2(const GroupSettings& group, const std::string& prefix, const std::string& content,
                  uint64_t dictionary, std::string* out) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, group.lzma_preset)) return Fail("liblzma lacks the preset");
  options.dict_size = static_cast<uint32_t>(dictionary);
  options.lc = static_cast<uint32_t>(group.lc);
  options.lp = static_cast<uint32_t>(group.lp);
  options.pb = static_cast<uint32_t>(group.pb);
  if (!prefix.empty()) {
    options.preset_dict = reinterpret_cast<const uint8_t*>(prefix.data());
    options.preset_dict_size = static_cast<uint32_t>(prefix.size());
  }
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_encoder(&stream, filters);
  if (r != LZMA_OK) return Fail("compressing the group: liblzma error %d", static_cast<int>(r));
  // Incompressible content grows by LZMA2's chunk headers: a few bytes in
  // 64 KiB; the buffer grows if that is not enough.
  out->assign(content.size() + content.size() / 1024 + 4096, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(content.data());
  stream.avail_in = content.size();
  for (;;) {
    stream.next_out = reinterpret_cast<uint8_t*>(out->data()) + stream.total_out;
    stream.avail_out = out->size() - stream.total_out;
    r = lzma_code(&stream, LZMA_FINISH);
    if (r != LZMA_OK || stream.avail_out) break;
    out->resize(out->size() * 2);
  }
  out->resize(stream.total_out);
  lzma_end(&stream);
  if (r != LZMA_STREAM_END)
    return Fail("compressing the group: liblzma error %d", static_cast<int>(r));
  return 0;
}

}  // namespace

int PrintGroupLimits() {
  printf("group-reference-bytes %llu\n", static_cast<unsigned long long>(kMaxGroupReferenceBytes));
  printf("group-window-log %d\n", kMaxGroupWindowLog);
  printf("group-dictionary-bytes %llu\n",
         static_cast<unsigned long long>(kMaxGroup2DictionaryBytes));
  printf("group-references %u\n", kMaxGroupReferences);
  printf("group-members %u\n", kMaxGroupMembers);
  return fflush(stdout) == 0 ? 0 : Fail("writing to standard output: %s", strerror(errno));
}

int MakeGroup(const char* output, const char* list, const GroupSettings& group) {
  std::vector<Source> sources;
  if (int rv = ReadList(list, &sources)) return rv;
  uint32_t references = 0, members = 0;
  uint64_t reference_bytes = 0, content_bytes = 0;
  for (Source& source : sources) {
    if (int rv = ReadWhole(&source)) return rv;
    (source.reference ? references : members)++;
    (source.reference ? reference_bytes : content_bytes) += source.bytes.size();
  }
  if (members == 0) return Fail("%s: a group needs at least one member", list);
  if (references > kMaxGroupReferences || members > kMaxGroupMembers ||
      reference_bytes > kMaxGroupReferenceBytes) {
    return Fail("%s: beyond the limits of a group (upq --limits)", list);
  }

  std::string prefix, content;
  prefix.reserve(reference_bytes);
  content.reserve(content_bytes);
  for (const Source& source : sources) (source.reference ? prefix : content) += source.bytes;
  const auto* prefix_bytes = reinterpret_cast<const unsigned char*>(prefix.data());
  uint32_t crc = prefix.empty() ? 0 : crc32(prefix_bytes, prefix.size());

  std::string header, stream;
  if (group.lzma2) {
    // The dictionary holds the references and then the whole content, so
    // that the last member can still copy from the first reference.
    uint64_t dictionary = reference_bytes + content_bytes;
    dictionary = (dictionary + kMinGroup2DictionaryBytes - 1) & ~(kMinGroup2DictionaryBytes - 1);
    if (dictionary < kMinGroup2DictionaryBytes) dictionary = kMinGroup2DictionaryBytes;
    if (dictionary > kMaxGroup2DictionaryBytes) dictionary = kMaxGroup2DictionaryBytes;
    // Whichever path layout the archive's compression codes smaller.
    uint32_t content_crc =
        lzma_crc32(reinterpret_cast<const uint8_t*>(content.data()), content.size(), 0);
    size_t best = 0;
    for (uint64_t layout : {kGroupPathsWhole, kGroupPathsSplit}) {
      std::string candidate =
          ColumnHeader(sources, members, references, dictionary, layout, crc, content_crc);
      size_t size = CompressedSize(candidate);
      if (header.empty() || size < best) {
        header = std::move(candidate);
        best = size;
      }
    }
    if (int rv = CompressLzma2(group, prefix, content, dictionary, &stream)) return rv;
  } else {
    header = RecordHeader(sources, members, references, crc);
    if (int rv = CompressZstd(group.level, prefix, content, &stream)) return rv;
  }

  // What the members would take one by one, cheaply: each compressed alone
  // at a fast level against its own old version where the group refers to
  // it, plus what an entry of its own costs besides its stream.
  uint64_t estimate = 0;
  if (group.estimate) {
    std::map<std::string, const Source*> old_version;
    for (const Source& source : sources) {
      if (source.reference) old_version.emplace(source.name, &source);
    }
    ZSTD_CCtx* fast = ZSTD_createCCtx();
    if (!fast) return Fail("out of memory");
    std::string piece;
    for (const Source& source : sources) {
      if (source.reference) continue;
      piece.resize(ZSTD_compressBound(source.bytes.size()));
      ZSTD_CCtx_reset(fast, ZSTD_reset_session_and_parameters);
      size_t e = ZSTD_CCtx_setParameter(fast, ZSTD_c_compressionLevel, kEstimateLevel);
      auto old = old_version.find(source.name);
      if (!ZSTD_isError(e) && old != old_version.end() && !old->second->bytes.empty()) {
        e = ZSTD_CCtx_refPrefix(fast, old->second->bytes.data(), old->second->bytes.size());
      }
      if (!ZSTD_isError(e)) {
        e = ZSTD_compress2(fast, piece.data(), piece.size(), source.bytes.data(),
                           source.bytes.size());
      }
      if (ZSTD_isError(e)) {
        ZSTD_freeCCtx(fast);
        return Fail("estimating %s: %s", source.path.c_str(), ZSTD_getErrorName(e));
      }
      estimate += e + kEntryOverhead;
    }
    ZSTD_freeCCtx(fast);
  }

  FILE* out = fopen(output, "wb");
  if (!out) return Fail("%s: cannot create: %s", output, strerror(errno));
  bool ok = fwrite(header.data(), 1, header.size(), out) == header.size() &&
            fwrite(stream.data(), 1, stream.size(), out) == stream.size();
  if (fclose(out) != 0 || !ok) return Fail("%s: writing fell short", output);
  printf("%zu %llu", header.size() + stream.size(), static_cast<unsigned long long>(content_bytes));
  if (group.estimate) printf(" %llu", static_cast<unsigned long long>(estimate));
  printf("\n");
  return fflush(stdout) == 0 ? 0 : Fail("writing to standard output: %s", strerror(errno));
}

}  // namespace upq_tool
