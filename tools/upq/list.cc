// upq -t: the entries of an archive, its signatures and, on request, each
// entry decoded and its filters.
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/upq/upq_tool.h"
#include "updater/formats/upq.h"
#include "updater/formats/upq_signature.h"

namespace upq_tool {
namespace {

// A stream that counts and drops what is written to it.
FILE* CountingStream(unsigned long long* count) {
  cookie_io_functions_t io = {};
  io.write = [](void* cookie, const char*, size_t size) -> ssize_t {
    *static_cast<unsigned long long*>(cookie) += size;
    return static_cast<ssize_t>(size);
  };
  return fopencookie(count, "wb", io);
}

// One line per signature of a signed archive: its number, algorithm and
// length, and with `keys` the key that verifies it. Archives without
// signatures print nothing, so their listing is as it always was.
int ListSignatures(const ArchiveName& archive, const char* key_file) {
  UpqKeySet keys = {};
  if (key_file && LoadKeys(key_file, &keys) != 0) return 1;
  struct KeysGuard {
    UpqKeySet* keys;
    ~KeysGuard() { upq_free_keys(keys); }
  } guard{&keys};
  UpqArchive* a = upq_open(archive.path.c_str());
  if (!a) return Fail("%s: cannot open", archive.shown.c_str());
  UpqSignatureSection section;
  int parsed = upq_read_signatures(a, &section);
  if (parsed < 0 && key_file) {
    upq_release(a);
    return Fail("%s: the signatures section is malformed", archive.shown.c_str());
  }
  if (parsed <= 0 || section.count == 0) {
    upq_release(a);
    return 0;
  }
  unsigned char message[kUpqSignedMessageSize];
  if (key_file && upq_signed_message(a, &section, message) != 0) {
    upq_release(a);
    return Fail("%s: cannot read the archive to verify it", archive.shown.c_str());
  }
  for (uint32_t i = 0; i < section.count; ++i) {
    const UpqSignatureSlot& slot = section.slots[i];
    printf("signature %u: algorithm %u%s, %u bytes", i + 1, slot.algorithm,
           slot.algorithm == kUpqSignatureEd25519 ? " (ed25519)" : "", slot.length);
    if (key_file) {
      unsigned char signature[kUpqEd25519SignatureSize];
      int length = upq_read_signature(a, slot, signature, sizeof(signature));
      const char* verdict = ", verified by none of the keys";
      char fingerprint[65];
      for (size_t k = 0; length >= 0 && k < keys.count; ++k) {
        if (upq_signature_verifies(message, slot.algorithm, signature, static_cast<size_t>(length),
                                   keys.keys[k]) &&
            upq_key_fingerprint(keys.keys[k], fingerprint)) {
          verdict = nullptr;
          printf(", key sha256:%s", fingerprint);
          break;
        }
      }
      if (verdict) fputs(verdict, stdout);
    }
    putchar('\n');
  }
  upq_release(a);
  return 0;
}

// "4096", "64KiB", "3MiB": a size in the largest unit that divides it.
std::string SizeText(uint32_t size) {
  if (size >= (1u << 20) && size % (1u << 20) == 0) return std::to_string(size >> 20) + "MiB";
  if (size >= 1024 && size % 1024 == 0) return std::to_string(size >> 10) + "KiB";
  return std::to_string(size);
}

// lc, lp and pb from the first LZMA2 chunk of a block's data, when that chunk
// is an LZMA chunk that sets them (control byte 0xC0 or above: control, two
// sizes of two bytes, then the properties byte (pb * 5 + lp) * 9 + lc).
std::string Lzma2Properties(const uint8_t* data, size_t size) {
  if (size < 6 || data[0] < 0xC0 || data[5] >= 9 * 5 * 5) return "";
  unsigned props = data[5];
  return ",lc=" + std::to_string(props % 9) + ",lp=" + std::to_string(props / 9 % 5) +
         ",pb=" + std::to_string(props / 45);
}

// The filter chain and check of the entry's first block, as one word such as
// "x86,lzma2(dict=8MiB,lc=3,lp=0,pb=2),crc64" (lc/lp/pb are left out when
// the block starts with uncompressed data); "?" when its headers cannot be
// read (the decoding pass reports why).
std::string FilterText(const char* archive, const IndexItem& item) {
  uint8_t head[LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX + 6];
  size_t want = std::min<size_t>(sizeof(head), item.length);
  FILE* f = fopen(archive, "rb");
  if (!f) return "?";
  bool read = fseeko(f, item.offset, SEEK_SET) == 0 && fread(head, 1, want, f) == want;
  fclose(f);
  lzma_stream_flags flags;
  if (!read || want <= LZMA_STREAM_HEADER_SIZE ||
      lzma_stream_header_decode(&flags, head) != LZMA_OK) {
    return "?";
  }
  lzma_filter chain[LZMA_FILTERS_MAX + 1];
  lzma_block block;
  memset(&block, 0, sizeof(block));
  block.version = 0;
  block.check = flags.check;
  block.filters = chain;
  block.header_size = lzma_block_header_size_decode(head[LZMA_STREAM_HEADER_SIZE]);
  if (head[LZMA_STREAM_HEADER_SIZE] == 0 || LZMA_STREAM_HEADER_SIZE + block.header_size > want ||
      lzma_block_header_decode(&block, nullptr, head + LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
    return "?";
  }
  std::string text;
  for (size_t i = 0; chain[i].id != LZMA_VLI_UNKNOWN; ++i) {
    if (!text.empty()) text += ',';
    if (chain[i].id == LZMA_FILTER_X86) {
      text += "x86";
    } else if (chain[i].id == LZMA_FILTER_LZMA2) {
      const auto* o = static_cast<const lzma_options_lzma*>(chain[i].options);
      size_t data = LZMA_STREAM_HEADER_SIZE + block.header_size;
      text +=
          "lzma2(dict=" + SizeText(o->dict_size) + Lzma2Properties(head + data, want - data) + ")";
    } else {
      text += "filter" + std::to_string(chain[i].id);
    }
    free(chain[i].options);
  }
  switch (flags.check) {
    case LZMA_CHECK_NONE:
      return text + ",none";
    case LZMA_CHECK_CRC32:
      return text + ",crc32";
    case LZMA_CHECK_CRC64:
      return text + ",crc64";
    default:
      return text + ",check" + std::to_string(flags.check);
  }
}

}  // namespace

int List(const ArchiveName& archive, const Settings& settings) {
  const bool verbose = settings.verbose;
  const bool filters = settings.filters;
  std::vector<IndexItem> items;
  if (int r = OpenArchive(archive, &items)) return r;
  if (int r = ListSignatures(archive, settings.key_file)) return r;
  if (verbose) {
    UpqArchive* a = upq_open(archive.path.c_str());
    char channel[64], version[32];
    int info = a ? upq_read_product_info(a, channel, version) : -1;
    if (a) upq_release(a);
    if (info == 1) {
      printf("product: channel %s, version %s\n", channel, version);
    } else if (info < 0) {
      return Fail("%s: the header sections are damaged", archive.shown.c_str());
    }
  }
  for (const IndexItem& item : items) {
    if (!verbose && !filters) {
      printf("%04o %12u %s\n", item.mode & 07777, item.length, item.name.c_str());
      continue;
    }
    unsigned long long decoded = 0;
    FILE* counter = CountingStream(&decoded);
    int result = gArchiveReader.ExtractToStream(item.name.c_str(), counter);
    fclose(counter);
    if (result != 0) {
      return Fail("%s: %s", item.name.c_str(), gArchiveReader.LastError());
    }
    if (filters) {
      printf("%04o %12u %12llu %s %s\n", item.mode & 07777, item.length, decoded,
             FilterText(archive.path.c_str(), item).c_str(), item.name.c_str());
    } else {
      printf("%04o %12u %12llu %s\n", item.mode & 07777, item.length, decoded, item.name.c_str());
    }
  }
  if (fflush(stdout) != 0) {
    return Fail("writing the listing: %s", strerror(errno));
  }
  return 0;
}

}  // namespace upq_tool
