// Shared by the fuzz targets whose reader takes a stream: the input as a
// memory-backed FILE, positioned at its start.
#ifndef VLM_FUZZ_STREAM_FUZZ_UTIL_H_
#define VLM_FUZZ_STREAM_FUZZ_UTIL_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

// A stream holding the `size` bytes, or nullptr when one cannot be made.
// The caller closes it.
inline FILE* InputStream(const uint8_t* data, size_t size, const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "w+b");
  if (!stream) {
    close(fd);
    return nullptr;
  }
  if (fwrite(data, 1, size, stream) != size || fflush(stream) != 0) {
    fclose(stream);
    return nullptr;
  }
  rewind(stream);
  return stream;
}

#endif  // VLM_FUZZ_STREAM_FUZZ_UTIL_H_
