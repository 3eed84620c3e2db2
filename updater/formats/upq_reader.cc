// UpqReader: the updater's archive reader and its two transfer buffers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "updater/formats/upq.h"
#include "updater/formats/upq_format.h"
#include "updater/formats/xz_decoder.h"
#include "updater/log.h"
#include "updater/result.h"

UpqReader gArchiveReader;

namespace {

// The transfer buffers live for the process, not the reader object. A buffer
// whose large allocation failed once stays small ("small" is never cleared).
struct TransferBuffer {
  uint8_t* data;
  size_t size;
  bool small;
  // The input buffer holds the archive's bytes [start, start + filled): one
  // read serves the many small entries that follow each other in the file.
  uint64_t start;
  size_t filled;
};

TransferBuffer gInputBuffer;
TransferBuffer gOutputBuffer;

char gLastError[1024];

// One decoder for the entries one after another, kept (with liblzma's state
// for it) while its dictionaries stay small; released with the buffers.
XzDecoder gDecoder;
bool gDecoderReady = false;
// A decoder whose last dictionary was larger is released after its entry,
// so that it never holds memory while the caller works with the output.
constexpr uint32_t kKeptDictionaryLimit = kUpqTransferBufferSize;

void ReleaseDecoder() {
  if (gDecoderReady) {
    xz_decoder_end(&gDecoder);
    gDecoderReady = false;
  }
}

// The decoder, ready for a new stream: kXzOk or kXzNoMemory.
XzStatus ReadyDecoder() {
  if (gDecoderReady) {
    XzStatus status = xz_decoder_reset(&gDecoder);
    if (status != kXzOk) {
      ReleaseDecoder();
    }
    return status;
  }
  XzStatus status = xz_decoder_init(&gDecoder);
  if (status != kXzOk) {
    xz_decoder_end(&gDecoder);
    return status;
  }
  gDecoderReady = true;
  return kXzOk;
}

// Keeps the text of a failure for LastError() without logging it: for the
// outcomes the callers report themselves (an archive that cannot be opened,
// which upq_open has already reported on stderr; a name that is not in the
// archive, which the manifest step tries as a matter of course).
__attribute__((format(printf, 1, 2))) void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(gLastError, sizeof(gLastError), format, args);
  va_end(args);
}

// Logs one failure line and keeps it for LastError().
__attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(gLastError, sizeof(gLastError), format, args);
  va_end(args);
  LOG("%s", gLastError);
}

bool AllocateBuffer(TransferBuffer* buffer) {
  if (buffer->data) {
    return true;
  }
  if (!buffer->small) {
    buffer->data = static_cast<uint8_t*>(malloc(kUpqTransferBufferSize));
    if (buffer->data) {
      buffer->size = kUpqTransferBufferSize;
      return true;
    }
    buffer->small = true;
  }
  buffer->data = static_cast<uint8_t*>(malloc(kUpqSmallTransferBufferSize));
  buffer->size = buffer->data ? kUpqSmallTransferBufferSize : 0;
  return buffer->data != nullptr;
}

void FreeBuffer(TransferBuffer* buffer) {
  free(buffer->data);
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->filled = 0;
}

// Where decoded bytes go: a descriptor written directly (a new file), or a
// stream.
struct Sink {
  int fd;
  FILE* stream;
};

// Writes `size` bytes; false (errno set) when fewer were taken.
bool WriteAll(const Sink& sink, const uint8_t* data, size_t size) {
  if (sink.stream) {
    return size == 0 || fwrite(data, 1, size, sink.stream) == size;
  }
  while (size) {
    ssize_t written = write(sink.fd, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      if (written == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Up to `capacity` raw bytes of `entry`, `offset` bytes into it, as a
// pointer into the input buffer (*data): the count, 0 at the end of the file
// or of the entry, -1 (errno set) when reading fails or the offset lies past
// the entry's length (counted as a signed 32-bit value, as upq_read_entry
// does). Reads a whole buffer ahead at a time.
int ReadEntryBytes(UpqArchive* archive, const UpqEntry* entry, int32_t offset,
                   const uint8_t** data) {
  TransferBuffer& buffer = gInputBuffer;
  const int32_t length = static_cast<int32_t>(entry->length);
  if (offset == length) {
    return 0;
  }
  if (offset > length) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t position = uint64_t{entry->offset} + static_cast<uint64_t>(offset);
  if (position < buffer.start || position >= buffer.start + buffer.filled) {
    // Whatever the stream has buffered stays valid: pread leaves the file
    // position alone.
    ssize_t got;
    do {
      got = pread(fileno(archive->stream), buffer.data, buffer.size, static_cast<off_t>(position));
    } while (got < 0 && errno == EINTR);
    buffer.filled = got > 0 ? static_cast<size_t>(got) : 0;
    buffer.start = position;
    if (got <= 0) {
      return static_cast<int>(got);
    }
  }
  const size_t available = static_cast<size_t>(buffer.start + buffer.filled - position);
  const size_t remaining = static_cast<size_t>(length - offset);
  *data = buffer.data + (position - buffer.start);
  return static_cast<int>(available < remaining ? available : remaining);
}

// Both transfer buffers, or neither: 0 or kArchiveNoMemory (logged).
int AllocateBuffers(const char* name) {
  if (!AllocateBuffer(&gInputBuffer) || !AllocateBuffer(&gOutputBuffer)) {
    Fail("UpqReader::Open: no memory for the transfer buffers: %s", name);
    FreeBuffer(&gInputBuffer);
    FreeBuffer(&gOutputBuffer);
    return kArchiveNoMemory;
  }
  return 0;
}

}  // namespace

int UpqReader::Open(const char* path) {
  Close();
  if (int rv = AllocateBuffers(path)) {
    return rv;
  }
  archive_ = upq_open(path);
  if (!archive_) {
    Note("UpqReader::Open: could not open the archive: %s, err: %d", path, errno);
    return kArchiveReadFailed;
  }
  // liblzma builds its CRC tables at compile time; nothing to prepare here.
  return 0;
}

int UpqReader::OpenDescriptor(int fd, const char* name) {
  Close();
  if (int rv = AllocateBuffers(name)) {
    close(fd);
    return rv;
  }
  archive_ = upq_open_fd(fd);
  if (!archive_) {
    Fail("UpqReader::OpenDescriptor: could not open the archive's copy: %s, err: %d", name, errno);
    FreeBuffer(&gInputBuffer);
    FreeBuffer(&gOutputBuffer);
    return kArchiveReadFailed;
  }
  return 0;
}

void UpqReader::Close() {
  if (archive_) {
    upq_release(archive_);
    archive_ = nullptr;
  }
  FreeBuffer(&gInputBuffer);
  FreeBuffer(&gOutputBuffer);
  ReleaseDecoder();
}

const char* UpqReader::LastError() const { return gLastError; }

// Looks an entry up and says why it is missing: an index that cannot be
// loaded makes every name missing.
static UpqEntry* FindEntry(UpqArchive* archive, const char* caller, const char* name) {
  if (!archive) {
    Fail("%s: no archive is open, entry: %s", caller, name);
    return nullptr;
  }
  UpqEntry* entry = upq_lookup(archive, name);
  if (!entry) {
    if (archive->index_loaded) {
      Note("%s: no such entry in the archive: %s", caller, name);
    } else {
      Fail("%s: the archive index is unreadable or malformed, entry: %s", caller, name);
    }
  }
  return entry;
}

int UpqReader::ExtractToPath(const char* name, const char* destination) {
  UpqEntry* entry = FindEntry(archive_, "UpqReader::ExtractToPath", name);
  if (!entry) {
    return kArchiveReadFailed;
  }
  int fd = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                static_cast<mode_t>(entry->flags & 07777));
  if (fd < 0) {
    Fail("UpqReader::ExtractToPath: could not create the file: %s, entry: %s, err: %d", destination,
         name, errno);
    return kExtractCreateFailed;
  }
  // Written through the descriptor in whole output buffers: no stream
  // buffer in between, and every write's result is checked as it happens.
  int result = DecodeEntry(entry, fd, nullptr);
  if (close(fd) != 0 && result == 0) {
    Fail("UpqReader::ExtractToPath: writing the file fell short: %s, entry: %s, err: %d",
         destination, name, errno);
    result = kExtractWriteShort;
  }
  return result;
}

int UpqReader::ExtractToStream(const char* name, FILE* stream) {
  UpqEntry* entry = FindEntry(archive_, "UpqReader::ExtractToStream", name);
  if (!entry) {
    return kArchiveReadFailed;
  }
  int result = DecodeEntry(entry, -1, stream);
  if (result == 0 && fflush(stream) != 0) {
    Fail("UpqReader::ExtractToStream: flushing the stream failed, entry: %s, err: %d", name, errno);
    result = kExtractWriteShort;
  }
  return result;
}

int UpqReader::DecodeEntry(UpqEntry* entry, int fd, FILE* stream) {
  static const char kFn[] = "UpqReader::DecodeEntryToStream";
  const Sink sink = {fd, stream};
  if (ReadyDecoder() != kXzOk) {
    Fail("%s: could not create the XZ decoder, entry: %s", kFn, entry->name);
    return kXzDecodeFailed;
  }
  const uint8_t* in = gInputBuffer.data;
  uint8_t* out = gOutputBuffer.data;
  size_t in_pos = 0;
  size_t in_filled = 0;
  size_t out_pos = 0;
  int32_t consumed = 0;
  const int32_t length = static_cast<int32_t>(entry->length);
  int result;
  XzDecoder& decoder = gDecoder;
  for (;;) {
    if (entry->length == 0) {
      Fail("%s: the entry is empty: %s", kFn, entry->name);
      result = kArchiveEntryEmpty;
      break;
    }
    if (consumed < length && in_pos == in_filled) {
      errno = 0;
      int read = ReadEntryBytes(archive_, entry, consumed, &in);
      if (read <= 0) {
        Fail("%s: could not read the entry: %s, offset: %d, length: %u, err: %d", kFn, entry->name,
             consumed, entry->length, errno);
        result = kArchiveReadFailed;
        break;
      }
      consumed += read;
      in_filled = static_cast<size_t>(read);
      in_pos = 0;
    }
    XzStatus status =
        xz_decoder_run(&decoder, in, &in_pos, in_filled, out, &out_pos, gOutputBuffer.size);
    // The output buffer is flushed before the status is looked at.
    if (out_pos == gOutputBuffer.size) {
      if (!WriteAll(sink, out, out_pos)) {
        Fail("%s: writing the decoded bytes fell short, entry: %s, err: %d", kFn, entry->name,
             errno);
        result = kExtractWriteShort;
        break;
      }
      out_pos = 0;
    }
    if (status == kXzOk) {
      continue;
    }
    if (status == kXzStreamEnd) {
      if (!WriteAll(sink, out, out_pos)) {
        Fail("%s: writing the decoded bytes fell short, entry: %s, err: %d", kFn, entry->name,
             errno);
        result = kExtractWriteShort;
      } else {
        result = 0;
      }
      break;
    }
    // The offset is that of the first entry byte the decoder has not used.
    int64_t at = int64_t{consumed} - static_cast<int64_t>(in_filled - in_pos);
    if (status == kXzLimit) {
      Fail("%s: XZ %s, entry: %s, offset: %lld, dictionary: %u", kFn, xz_status_text(status),
           entry->name, static_cast<long long>(at), decoder.dictionary_size);
    } else {
      Fail("%s: XZ %s in %s, entry: %s, offset: %lld", kFn, xz_status_text(status),
           xz_decoder_part(&decoder), entry->name, static_cast<long long>(at));
    }
    result = kXzDecodeFailed;
    break;
  }
  if (result != 0 || decoder.dictionary_size > kKeptDictionaryLimit) {
    ReleaseDecoder();
  }
  return result;
}
