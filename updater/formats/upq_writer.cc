// The archive writer: header, optional product-information block, entries
// encoded one .xz stream each, then the index; the header's index offset and
// total size are filled in last.
#include "updater/formats/upq_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "updater/formats/upq_format.h"
#include "updater/formats/xz_decoder.h"

// State of one archive being written: the open temporary file, the running end offset, the index
// built in memory and the names already used. Entries are appended one after another, and
// upq_writer_finish then appends the index and patches the header.
struct UpqWriter {
  UpqWriterOptions options;
  std::string path;
  std::string temp_path;
  std::string channel;
  std::string version;
  FILE* file = nullptr;
  // Where the next entry starts; upq_writer_finish also uses it as the index offset.
  uint64_t offset = 0;  // bytes written so far
  // Serialized index entries in the order they were added. Each one is three big-endian 32-bit
  // fields (start, length, mode) followed by the name and its NUL.
  std::vector<unsigned char> index;
  // Names already recorded, so that CheckNewEntry can refuse duplicates.
  std::set<std::string> names;
  // Once set, the public calls return -1 at their first check without calling Fail again. This
  // keeps the message of the failure that set it in `error`.
  bool failed = false;
  bool finished = false;
  // Zero-initialised, so upq_writer_error returns an empty string until a failure. vsnprintf
  // truncates longer messages to 1023 bytes.
  char error[1024] = {};
};

namespace {

// Read buffer and encoder output buffer size: 1 MiB.
constexpr size_t kChunk = 1 << 20;
// Input slice handed to the encoder at a time when a progress callback is set, so progress is
// reported every 64 KiB or so.
constexpr size_t kProgressSlice = 64 << 10;

// Formats the message into w->error, marks the writer failed and returns -1, so callers can write
// `return Fail(...)`.
__attribute__((format(printf, 2, 3))) int Fail(UpqWriter* w, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(w->error, sizeof(w->error), format, args);
  va_end(args);
  w->failed = true;
  return -1;
}

// Where encoded bytes go: the archive file or a memory buffer.
struct Sink {
  // Non-null selects the file; otherwise the bytes are appended to `memory`.
  FILE* file;
  std::vector<unsigned char>* memory;
  // Bytes put so far, which becomes the encoded entry's length.
  uint64_t written;
};

// The fwrite is skipped for 0 bytes, because lzma_code may return with no output. `written` grows
// only when the bytes went through.
bool Put(Sink* sink, const uint8_t* data, size_t size) {
  if (sink->file) {
    if (size && fwrite(data, 1, size, sink->file) != size) {
      return false;
    }
  } else {
    sink->memory->insert(sink->memory->end(), data, data + size);
  }
  sink->written += size;
  return true;
}

// Where plain bytes come from: a descriptor or memory. `size` is the whole
// input's (for a descriptor, the file's size when it was opened).
struct Source {
  // At 0 or above, bytes are read from this descriptor until end of file; -1 selects `data` and
  // `pos`.
  int fd;
  const uint8_t* data;
  // A descriptor is read to its end whatever its size, so for a file this value only steers the
  // dictionary choice in Lzma2Options.
  size_t size;
  size_t pos;
};

// The smallest dictionary the .xz block header stores exactly (2^n or
// 2^n + 2^(n-1), at least liblzma's 4 KiB) that holds `size` bytes.
uint32_t FittedDictionary(uint64_t size) {
  // Tries 4 KiB, 6 KiB, 8 KiB, 12 KiB and so on. A size of 5000 fails 4096 and fits 4096 + 2048,
  // giving 6144; 0 gives 4096. Sizes above 3 GiB leave the loop and return UINT32_MAX.
  for (uint64_t base = LZMA_DICT_SIZE_MIN; base <= (1ull << 31); base *= 2) {
    if (size <= base) return static_cast<uint32_t>(base);
    if (size <= base + base / 2) return static_cast<uint32_t>(base + base / 2);
  }
  return UINT32_MAX;
}

// The LZMA2 options of `options` for an input of `size` bytes, checked
// against what the updater's reader accepts.
bool Lzma2Options(const UpqWriterOptions& options, uint64_t size, lzma_options_lzma* lzma2,
                  char* what, size_t what_size) {
  // lzma_lzma_preset returns true for an unknown preset. Otherwise it fills every field, and the
  // overrides below then apply on top of it.
  if (lzma_lzma_preset(lzma2, options.preset)) {
    snprintf(what, what_size, "invalid compression preset %u", options.preset);
    return false;
  }
  if (options.dict_size != 0) {
    if (options.dict_size < LZMA_DICT_SIZE_MIN || options.dict_size > kUpqMaxDictionarySize) {
      snprintf(what, what_size, "dictionary of %u bytes: it must be 4 KiB to 64 MiB",
               options.dict_size);
      return false;
    }
    lzma2->dict_size = options.dict_size;
  }
  // Fitting only ever shrinks the dictionary. With an 8 MiB dictionary and a 5000-byte entry it
  // becomes 6144; an entry larger than the dictionary keeps it.
  if (options.fit_dictionary && FittedDictionary(size) < lzma2->dict_size) {
    lzma2->dict_size = FittedDictionary(size);
  }
  // A preset's own dictionary is not checked by the range test above, so this catches a preset
  // that exceeds the reader's limit.
  if (lzma2->dict_size > kUpqMaxDictionarySize) {
    snprintf(what, what_size, "dictionary of %u bytes exceeds the reader's 64 MiB",
             lzma2->dict_size);
    return false;
  }
  // A negative value keeps the preset's setting. Out-of-range values are caught by the check that
  // follows, after the cast.
  if (options.lc >= 0) lzma2->lc = static_cast<uint32_t>(options.lc);
  if (options.lp >= 0) lzma2->lp = static_cast<uint32_t>(options.lp);
  if (options.pb >= 0) lzma2->pb = static_cast<uint32_t>(options.pb);
  if (lzma2->lc > LZMA_LCLP_MAX || lzma2->lp > LZMA_LCLP_MAX || lzma2->pb > LZMA_PB_MAX ||
      lzma2->lc + lzma2->lp > LZMA_LCLP_MAX) {
    snprintf(what, what_size, "lc=%u lp=%u pb=%u: each must be 0-4 and lc + lp at most 4",
             lzma2->lc, lzma2->lp, lzma2->pb);
    return false;
  }
  return true;
}

// Returns bytes read, 0 at the end or -1 with errno set. Reads on a descriptor are retried after
// EINTR; a memory source copies at most `capacity` bytes and advances `pos`.
ssize_t Take(Source* source, uint8_t* buffer, size_t capacity) {
  if (source->fd >= 0) {
    ssize_t n;
    do {
      n = read(source->fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  size_t n = source->size - source->pos;
  if (n > capacity) {
    n = capacity;
  }
  if (n == 0) {
    return 0;
  }
  memcpy(buffer, source->data + source->pos, n);
  source->pos += n;
  return static_cast<ssize_t>(n);
}

// Reason text for the liblzma codes the encoder can return; anything else is reported as a generic
// encoder error.
const char* LzmaText(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported check";
    case LZMA_DATA_ERROR:
      return "data too large";
    default:
      return "encoder error";
  }
}

// Encodes the whole source into the sink as one .xz stream. On failure fills
// `what` with the reason and returns false.
bool Encode(const UpqWriterOptions& options, Source* source, Sink* sink, char* what,
            size_t what_size) {
  // The same three checks that the stream-header decoding in xz_decoder.cc accepts.
  if (options.check != LZMA_CHECK_NONE && options.check != LZMA_CHECK_CRC32 &&
      options.check != LZMA_CHECK_CRC64) {
    snprintf(what, what_size, "the check must be none, crc32 or crc64");
    return false;
  }
  lzma_options_lzma lzma2;
  if (!Lzma2Options(options, source->size, &lzma2, what, what_size)) {
    return false;
  }
  // Either BCJ then LZMA2, or LZMA2 alone, followed by the terminator. These are the only two
  // chains that StartBlock accepts.
  lzma_filter filters[3];
  size_t count = 0;
  if (options.x86_bcj) {
    filters[count++] = {LZMA_FILTER_X86, nullptr};
  }
  filters[count++] = {LZMA_FILTER_LZMA2, &lzma2};
  filters[count] = {LZMA_VLI_UNKNOWN, nullptr};

  lzma_stream stream = LZMA_STREAM_INIT;
  // With 0, lzma_cputhreads decides. If that returns 0 (count unknown), the single-threaded
  // encoder is used, because 0 is not above 1.
  uint32_t threads = options.threads ? options.threads : lzma_cputhreads();
  lzma_ret ret;
  if (threads > 1) {
    // Zeroed fields leave the block size and timeout to liblzma's defaults; the filter chain
    // replaces any preset.
    lzma_mt mt = {};
    mt.threads = threads;
    mt.filters = filters;
    mt.check = options.check;
    ret = lzma_stream_encoder_mt(&stream, &mt);
  } else {
    ret = lzma_stream_encoder(&stream, filters, options.check);
  }
  if (ret != LZMA_OK) {
    snprintf(what, what_size, "cannot start the XZ encoder: %s", LzmaText(ret));
    return false;
  }
  std::vector<uint8_t> in(kChunk);
  std::vector<uint8_t> out(kChunk);
  // With a progress callback the encoder gets the input in slices, so that
  // what it has consumed is reported as it goes (the output does not depend
  // on how the input is sliced).
  const size_t slice = options.progress ? kProgressSlice : kChunk;
  // The rest of the last chunk read that has not yet been offered to the encoder.
  const uint8_t* held = nullptr;  // read, not yet given to the encoder
  size_t held_size = 0;
  lzma_action action = LZMA_RUN;
  bool ok = true;
  while (ok) {
    // New input is read only when the encoder has taken everything offered and nothing is held. A
    // read of 0 bytes switches to LZMA_FINISH, after which no further reads are made and lzma_code
    // keeps running until LZMA_STREAM_END.
    if (stream.avail_in == 0 && held_size == 0 && action == LZMA_RUN) {
      ssize_t n = Take(source, in.data(), in.size());
      if (n < 0) {
        snprintf(what, what_size, "read error: %s", strerror(errno));
        ok = false;
        break;
      }
      held = in.data();
      held_size = static_cast<size_t>(n);
      if (n == 0) {
        action = LZMA_FINISH;
      }
    }
    // At most one slice is offered per call, and the rest stays held for later iterations.
    if (stream.avail_in == 0 && held_size > 0) {
      stream.next_in = held;
      stream.avail_in = held_size < slice ? held_size : slice;
      held += stream.avail_in;
      held_size -= stream.avail_in;
    }
    // Each call gets the whole output buffer again, because whatever it produces is passed to the
    // sink right away.
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const size_t offered = stream.avail_in;
    ret = lzma_code(&stream, action);
    // Reports only what this call consumed: offered minus what is left.
    if (options.progress && offered > stream.avail_in) {
      options.progress(options.progress_context, offered - stream.avail_in);
    }
    // Output is written before the return code is examined, so bytes produced together with
    // LZMA_STREAM_END or an error still reach the sink.
    if (!Put(sink, out.data(), out.size() - stream.avail_out)) {
      snprintf(what, what_size, "write error: %s", strerror(errno));
      ok = false;
      break;
    }
    if (ret == LZMA_STREAM_END) {
      break;
    }
    // LZMA_OK keeps the loop going; every other code ends it as a failure.
    if (ret != LZMA_OK) {
      snprintf(what, what_size, "XZ encoding failed: %s", LzmaText(ret));
      ok = false;
    }
  }
  // Reached on every path after a successful encoder start, including the failures that break out
  // of the loop.
  lzma_end(&stream);
  return ok;
}

// Leaves the file position just after the written bytes.
bool WriteAt(FILE* file, uint64_t offset, const unsigned char* data, size_t size) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
         fwrite(data, 1, size, file) == size;
}

// Records the `length` bytes just written at `start` as entry `name`.
int RecordEntry(UpqWriter* w, const char* name, uint64_t start, uint64_t length, uint32_t mode) {
  // The limit is checked on the finished encoded length, so an oversized entry is refused only
  // after it has been written.
  if (length > kUpqMaxEntryLength) {
    return Fail(w, "%s: compressed entry of %llu bytes exceeds the limit of %u bytes", name,
                static_cast<unsigned long long>(length), kUpqMaxEntryLength);
  }
  w->offset += length;
  // The offset is checked after adding the length, so the archive limit covers the entry's end.
  if (w->offset > kUpqMaxArchiveOffset) {
    return Fail(w, "%s: the archive would exceed 4 GiB", name);
  }
  // The name is recorded only once the entry is accepted.
  w->names.insert(name);
  unsigned char fields[kUpqIndexEntryFixedSize];
  upq_store_be32(fields, static_cast<uint32_t>(start));
  upq_store_be32(fields + 4, static_cast<uint32_t>(length));
  upq_store_be32(fields + 8, mode);
  w->index.insert(w->index.end(), fields, fields + sizeof(fields));
  w->index.insert(w->index.end(), name, name + strlen(name) + 1);
  return 0;
}

// 0 when the writer can take an entry named `name`: not failed or finished,
// a safe name, not taken yet. Else -1 (with the writer failed for a name).
int CheckNewEntry(UpqWriter* w, const char* name) {
  // A failed or finished writer returns -1 without Fail, which keeps the earlier message.
  if (w->failed || w->finished) {
    return -1;
  }
  if (!upq_is_safe_name(name)) {
    return Fail(w, "%s: not a safe relative entry name", name);
  }
  if (w->names.count(name)) {
    return Fail(w, "%s: duplicate entry name", name);
  }
  return 0;
}

// Encodes one entry at the end of the archive and records it in the index.
int AddEntry(UpqWriter* w, const char* name, Source* source, uint32_t mode,
             const UpqWriterOptions& encoding) {
  if (CheckNewEntry(w, name) != 0) {
    return -1;
  }
  // The entry starts at the current end; after encoding, sink.written gives its length.
  uint64_t start = w->offset;
  Sink sink = {w->file, nullptr, 0};
  char what[256];
  if (!Encode(encoding, source, &sink, what, sizeof(what))) {
    return Fail(w, "%s: %s", name, what);
  }
  return RecordEntry(w, name, start, sink.written, mode);
}

}  // namespace

// For example, "a/b" and "..a" pass. "/a", "a//b", "a/", "./a", "a/.." and an empty or null name
// fail. Each component between slashes is tested in turn, and a trailing slash leaves an empty
// last component.
bool upq_is_safe_name(const char* name) {
  if (!name || !*name || *name == '/') {
    return false;
  }
  const char* part = name;
  for (;;) {
    const char* slash = strchr(part, '/');
    size_t length = slash ? static_cast<size_t>(slash - part) : strlen(part);
    if (length == 0 || (length == 1 && part[0] == '.') ||
        (length == 2 && part[0] == '.' && part[1] == '.')) {
      return false;
    }
    if (!slash) {
      return true;
    }
    part = slash + 1;
  }
}

// Returns a failed writer, rather than null, for bad options or file errors, so the caller can
// read the reason. All option checks run before any file is created.
UpqWriter* upq_writer_open(const char* path, const UpqWriterOptions& options) {
  UpqWriter* w = new (std::nothrow) UpqWriter;
  if (!w) {
    return nullptr;
  }
  w->options = options;
  w->path = path;
  // Product information needs both strings. The strings are copied, so the caller's pointers need
  // not outlive this call.
  bool product_info = options.channel && options.version;
  if (product_info) {
    w->channel = options.channel;
    w->version = options.version;
    if (w->channel.size() > kUpqMaxChannelLength) {
      Fail(w, "channel name longer than %zu bytes: %s", kUpqMaxChannelLength, options.channel);
      return w;
    }
    if (w->version.size() > kUpqMaxVersionLength) {
      Fail(w, "product version longer than %zu bytes: %s", kUpqMaxVersionLength, options.version);
      return w;
    }
  } else if (options.channel || options.version) {
    Fail(w, "the product information needs both a channel and a version");
    return w;
  }
  if (options.signature_count > kUpqMaxSignatures) {
    Fail(w, "at most %u signatures", kUpqMaxSignatures);
    return w;
  }
  if (options.signature_count > 0 && !options.sign) {
    Fail(w, "signature slots need a signing function");
    return w;
  }
  // The archive replaces a regular file at most: renaming over a device, a
  // FIFO or a socket would put a regular file in its place.
  struct stat existing;
  // stat follows symbolic links, so a link to a regular file passes. rename then replaces the link
  // itself.
  if (stat(path, &existing) == 0 && !S_ISREG(existing.st_mode)) {
    Fail(w, "exists and is not a regular file; refusing to replace it");
    return w;
  }
  // The temporary file is created in the destination's directory, so the final rename stays on the
  // same file system.
  w->temp_path = w->path + ".XXXXXX";
  int fd = mkstemp(w->temp_path.data());
  if (fd < 0) {
    Fail(w, "%s: cannot create: %s", w->temp_path.c_str(), strerror(errno));
    // Clearing the name keeps upq_writer_free from unlinking a file that was never created.
    w->temp_path.clear();
    return w;
  }
  // mkstemp creates 0600; give the archive the usual mode under the umask.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    Fail(w, "%s: cannot set the mode: %s", w->temp_path.c_str(), strerror(errno));
    // temp_path stays set, so upq_writer_free removes the created file.
    close(fd);
    return w;
  }
  // Read back by the signing step.
  w->file = fdopen(fd, "w+b");
  if (!w->file) {
    Fail(w, "%s: %s", w->temp_path.c_str(), strerror(errno));
    close(fd);
    return w;
  }
  // Header: magic, index offset and total size (both filled in at the end),
  // the signature slots (filled in by the signing step), the additional
  // blocks.
  std::vector<unsigned char> header(kUpqSignatureCountField + 4, 0);
  memcpy(header.data(), kUpqMagic, kUpqMagicSize);
  upq_store_be32(header.data() + kUpqSignatureCountField, options.signature_count);
  for (uint32_t i = 0; i < options.signature_count; ++i) {
    // Each slot holds the Ed25519 identifier, the signature size and zeroed signature bytes for
    // the signing function to fill.
    unsigned char slot[kUpqSignatureHeaderSize + kUpqEd25519SignatureSize] = {};
    upq_store_be32(slot, kUpqSignatureEd25519);
    upq_store_be32(slot + 4, kUpqEd25519SignatureSize);
    header.insert(header.end(), slot, slot + sizeof(slot));
  }
  // Count of additional blocks: 1 with product information, else 0.
  unsigned char blocks[4];
  upq_store_be32(blocks, product_info ? 1 : 0);
  header.insert(header.end(), blocks, blocks + sizeof(blocks));
  if (product_info) {
    // A fixed-size block: its own size, its identifier, then channel and version each ending in
    // NUL. The rest stays zero.
    unsigned char block[kUpqProductInfoBlockSize] = {};
    upq_store_be32(block, kUpqProductInfoBlockSize);
    upq_store_be32(block + 4, kUpqProductInfoBlockId);
    memcpy(block + kUpqBlockHeaderSize, w->channel.c_str(), w->channel.size() + 1);
    memcpy(block + kUpqBlockHeaderSize + w->channel.size() + 1, w->version.c_str(),
           w->version.size() + 1);
    header.insert(header.end(), block, block + sizeof(block));
  }
  if (fwrite(header.data(), 1, header.size(), w->file) != header.size()) {
    Fail(w, "%s: write error: %s", w->temp_path.c_str(), strerror(errno));
    return w;
  }
  // The first entry starts right after the header.
  w->offset = header.size();
  return w;
}

// Opens `source_path` for reading and checks that it is a regular file: 0,
// or -1 with the writer failed.
static int OpenRegularFile(UpqWriter* w, const char* source_path, int* fd, struct stat* st) {
  *fd = open(source_path, O_RDONLY | O_CLOEXEC);
  if (*fd < 0) {
    return Fail(w, "%s: cannot open: %s", source_path, strerror(errno));
  }
  // A failed fstat is reported as "not a regular file" too; the descriptor is closed either way.
  if (fstat(*fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(*fd);
    return Fail(w, "%s: not a regular file", source_path);
  }
  return 0;
}

// Uses the encoder settings given to upq_writer_open.
int upq_writer_add_file(UpqWriter* w, const char* name, const char* source_path) {
  return upq_writer_add_file_encoded(w, name, source_path, w->options);
}

int upq_writer_add_file_encoded(UpqWriter* w, const char* name, const char* source_path,
                                const UpqWriterOptions& encoding) {
  // Checked before the source is opened. The name itself is checked later, in AddEntry.
  if (w->failed || w->finished) {
    return -1;
  }
  int fd;
  struct stat st;
  if (OpenRegularFile(w, source_path, &fd, &st) != 0) {
    return -1;
  }
  Source source = {fd, nullptr, static_cast<size_t>(st.st_size), 0};
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits.
  int result = AddEntry(w, name, &source, static_cast<uint32_t>(st.st_mode & 07777), encoding);
  close(fd);
  return result;
}

namespace {

// Decodes the .xz stream on `fd` to its end with the reader's decoder, and
// checks that nothing follows it. Leaves the offset at the end.
bool CheckStoredStream(int fd, char* what, size_t what_size) {
  // The stream is decoded only to check it; the decoded bytes are thrown away, since out_pos
  // restarts at 0 on every call.
  XzDecoder decoder;
  if (xz_decoder_init(&decoder) != kXzOk) {
    xz_decoder_end(&decoder);
    snprintf(what, what_size, "out of memory");
    return false;
  }
  std::vector<uint8_t> in(kChunk);
  std::vector<uint8_t> out(kChunk);
  XzStatus status = kXzOk;
  size_t in_pos = 0, in_size = 0;
  bool eof = false;
  // A truncated file ends this loop because xz_decoder_run reports kXzNoProgress on the second
  // call in a row that consumes nothing at end of file.
  while (status == kXzOk) {
    if (in_pos == in_size && !eof) {
      ssize_t n;
      do {
        n = read(fd, in.data(), in.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        snprintf(what, what_size, "read error: %s", strerror(errno));
        xz_decoder_end(&decoder);
        return false;
      }
      in_pos = 0;
      in_size = static_cast<size_t>(n);
      eof = n == 0;
    }
    size_t out_pos = 0;
    status =
        xz_decoder_run(&decoder, in.data(), &in_pos, in_size, out.data(), &out_pos, out.size());
  }
  // Read before xz_decoder_end so the message can name the part where decoding stopped.
  const char* part = xz_decoder_part(&decoder);
  xz_decoder_end(&decoder);
  if (status != kXzStreamEnd) {
    snprintf(what, what_size, "not a stream the updater accepts: %s in the %s",
             xz_status_text(status), part);
    return false;
  }
  // Input left in the buffer counts as trailing bytes. Otherwise one more byte is read, and only
  // end of file (0) passes; a read error is refused as well.
  uint8_t byte;
  ssize_t more;
  do {
    more = in_pos < in_size ? 1 : read(fd, &byte, 1);
  } while (more < 0 && errno == EINTR);
  if (more != 0) {
    snprintf(what, what_size, "bytes follow the .xz stream");
    return false;
  }
  return true;
}

// Copies the rest of `fd` to the end of the archive as entry `name`.
int CopyStream(UpqWriter* w, const char* name, int fd, uint32_t mode) {
  // The bytes are copied verbatim. RecordEntry applies the size limits after the copy, using the
  // copied length.
  std::vector<uint8_t> buffer(kChunk);
  uint64_t start = w->offset, copied = 0;
  for (;;) {
    ssize_t n;
    do {
      n = read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(w, "%s: read error: %s", name, strerror(errno));
    if (n == 0) break;
    if (fwrite(buffer.data(), 1, static_cast<size_t>(n), w->file) != static_cast<size_t>(n)) {
      return Fail(w, "%s: write error: %s", w->temp_path.c_str(), strerror(errno));
    }
    copied += static_cast<uint64_t>(n);
  }
  return RecordEntry(w, name, start, copied, mode);
}

}  // namespace

int upq_writer_add_stored(UpqWriter* w, const char* name, const char* source_path) {
  // Here the name is checked before the source file is opened.
  if (CheckNewEntry(w, name) != 0) {
    return -1;
  }
  int fd;
  struct stat st;
  if (OpenRegularFile(w, source_path, &fd, &st) != 0) {
    return -1;
  }
  char what[256];
  if (!CheckStoredStream(fd, what, sizeof(what))) {
    close(fd);
    return Fail(w, "%s: %s", source_path, what);
  }
  // CheckStoredStream left the descriptor at the end, so it is rewound before the copy.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return Fail(w, "%s: cannot seek: %s", source_path, strerror(errno));
  }
  int result = CopyStream(w, name, fd, static_cast<uint32_t>(st.st_mode & 07777));
  close(fd);
  return result;
}

// The entry is encoded with the writer's settings, and the caller chooses the mode.
int upq_writer_add_bytes(UpqWriter* w, const char* name, const void* data, size_t size,
                         uint32_t mode) {
  Source source = {-1, static_cast<const uint8_t*>(data), size, 0};
  return AddEntry(w, name, &source, mode, w->options);
}

int upq_writer_finish(UpqWriter* w) {
  if (w->failed || w->finished) {
    return -1;
  }
  // The reader cannot load an index of 0 bytes, so at least one entry is required.
  if (w->index.empty()) {
    // The reader cannot load an index of 0 bytes.
    return Fail(w, "an archive needs at least one entry");
  }
  // The index follows the last entry. The total is the index offset, the 4-byte size field and the
  // index itself.
  uint64_t index_offset = w->offset;
  uint64_t total = index_offset + kUpqIndexSizeField + w->index.size();
  if (index_offset > kUpqMaxArchiveOffset || w->index.size() > UINT32_MAX) {
    return Fail(w, "the archive would exceed 4 GiB");
  }
  // Eight bytes, so the buffer can be reused for both the 32-bit fields and the 64-bit total.
  unsigned char field[8];
  upq_store_be32(field, static_cast<uint32_t>(w->index.size()));
  // Appended at the current end: the index size field, then the index.
  if (fwrite(field, 1, 4, w->file) != 4 ||
      fwrite(w->index.data(), 1, w->index.size(), w->file) != w->index.size()) {
    return Fail(w, "%s: write error: %s", w->temp_path.c_str(), strerror(errno));
  }
  // Header fields are patched only after the index is written.
  upq_store_be32(field, static_cast<uint32_t>(index_offset));
  if (!WriteAt(w->file, kUpqIndexOffsetField, field, 4)) {
    return Fail(w, "%s: write error: %s", w->temp_path.c_str(), strerror(errno));
  }
  upq_store_be64(field, total);
  if (!WriteAt(w->file, kUpqTotalSizeField, field, 8)) {
    return Fail(w, "%s: write error: %s", w->temp_path.c_str(), strerror(errno));
  }
  if (w->options.signature_count > 0) {
    char why[512] = {};
    // Buffered writes are flushed first so the signing function sees the whole archive when it
    // reads.
    if (fflush(w->file) != 0) {
      return Fail(w, "%s: write error: %s", w->temp_path.c_str(), strerror(errno));
    }
    if (w->options.sign(w->options.sign_context, w->file, why, sizeof(why)) != 0) {
      return Fail(w, "signing failed: %s", why);
    }
  }
  // Flushing again picks up whatever signing wrote. fsync makes the contents durable before rename
  // gives them the final name.
  if (fflush(w->file) != 0 || fsync(fileno(w->file)) != 0) {
    return Fail(w, "%s: write error: %s", w->temp_path.c_str(), strerror(errno));
  }
  // The handle is cleared before fclose, so upq_writer_free never closes it a second time, even
  // when fclose fails.
  FILE* file = w->file;
  w->file = nullptr;
  if (fclose(file) != 0) {
    return Fail(w, "%s: write error: %s", w->temp_path.c_str(), strerror(errno));
  }
  // On failure temp_path stays set, so upq_writer_free removes the temporary file.
  if (rename(w->temp_path.c_str(), w->path.c_str()) != 0) {
    return Fail(w, "%s: cannot rename into place: %s", w->path.c_str(), strerror(errno));
  }
  // Cleared because the archive now lives at `path` and nothing is left to remove.
  w->temp_path.clear();
  w->finished = true;
  return 0;
}

// Closes an open file and removes a temporary file that was never renamed into place.
void upq_writer_free(UpqWriter* w) {
  if (!w) {
    return;
  }
  if (w->file) {
    fclose(w->file);
  }
  if (!w->temp_path.empty()) {
    unlink(w->temp_path.c_str());
  }
  delete w;
}

const char* upq_writer_error(const UpqWriter* w) { return w->error; }

// Encodes into a vector, then copies into a malloc'ed buffer. The encoder's reason for a failure
// is dropped.
unsigned char* upq_xz_encode(const void* data, size_t size, const UpqWriterOptions& options,
                             size_t* encoded_size) {
  std::vector<unsigned char> memory;
  Sink sink = {nullptr, &memory, 0};
  Source source = {-1, static_cast<const uint8_t*>(data), size, 0};
  char what[256];
  if (!Encode(options, &source, &sink, what, sizeof(what))) {
    return nullptr;
  }
  // Allocates at least 1 byte, since malloc(0) may return null. `encoded_size` is set only when
  // the allocation succeeds.
  unsigned char* result = static_cast<unsigned char*>(malloc(memory.size() ? memory.size() : 1));
  if (result) {
    memcpy(result, memory.data(), memory.size());
    *encoded_size = memory.size();
  }
  return result;
}

int upq_xz_encode_file(const char* source_path, const char* destination,
                       const UpqWriterOptions& options, uint64_t* encoded_size, char* error,
                       size_t error_size) {
  int fd = open(source_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(error, error_size, "%s: cannot open: %s", source_path, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    snprintf(error, error_size, "%s: not a regular file", source_path);
    return -1;
  }
  // Created or truncated with the default mode; the source's permission bits are applied after
  // encoding.
  FILE* out = fopen(destination, "wb");
  if (!out) {
    snprintf(error, error_size, "%s: cannot create: %s", destination, strerror(errno));
    close(fd);
    return -1;
  }
  Source source = {fd, nullptr, static_cast<size_t>(st.st_size), 0};
  Sink sink = {out, nullptr, 0};
  char what[256];
  bool ok = Encode(options, &source, &sink, what, sizeof(what));
  // The source is no longer needed once encoding is done.
  close(fd);
  if (!ok) {
    snprintf(error, error_size, "%s: %s", source_path, what);
  } else if (fflush(out) != 0 || fchmod(fileno(out), st.st_mode & 07777) != 0) {
    snprintf(error, error_size, "%s: write error: %s", destination, strerror(errno));
    ok = false;
  }
  // A close error is reported only if nothing failed before it, so the first reason is kept.
  if (fclose(out) != 0 && ok) {
    snprintf(error, error_size, "%s: write error: %s", destination, strerror(errno));
    ok = false;
  }
  if (!ok) {
    // The destination is removed after any failure, including one from fclose.
    unlink(destination);
    return -1;
  }
  *encoded_size = sink.written;
  return 0;
}
