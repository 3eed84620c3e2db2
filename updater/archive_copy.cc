// Copying the update archive into a private unnamed file in one pass that
// also identifies and digests it.
#include "updater/archive_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <lzma.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>

#include "updater/log.h"
#include "updater/regular_file.h"
#include "updater/result.h"

namespace {

constexpr size_t kCopyBlockSize = 1 << 20;

// A file in `dir` that no other process can open by name, for reading and
// writing: the descriptor, or -1 with errno.
int CreatePrivateFile(const char* dir) {
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Without O_TMPFILE in the kernel (EISDIR) or the file system
  // (EOPNOTSUPP): a name that cannot be guessed, created exclusively and
  // removed again before a byte is written.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return fd;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[16];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
      return -1;
    }
    char name[kMaxPath];
    int length = snprintf(name, sizeof(name), "%s/.update.upq-", dir);
    for (unsigned char byte : random) {
      if (length > 0 && length < kMaxPath - 3) {
        length += snprintf(name + length, sizeof(name) - static_cast<size_t>(length), "%02x", byte);
      }
    }
    if (length <= 0 || length >= kMaxPath - 3) {
      errno = ENAMETOOLONG;
      return -1;
    }
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return -1;
    }
    if (unlink(name) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      if (put == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

ArchiveCopy::~ArchiveCopy() {
  if (fd >= 0) {
    close(fd);
  }
  upq_stream_digest_free(&digest);
}

int CopyArchive(const char* path, const char* dir, bool identify, ArchiveCopy* copy) {
  static const char kFn[] = "CopyArchive";
  int source = open_regular_file(path);
  if (source < 0) {
    LOG("%s: could not open the archive: %s, err: %d", kFn, path, errno);
    return kArchiveReadFailed;
  }
  int target = CreatePrivateFile(dir);
  if (target < 0) {
    LOG("%s: could not create the private copy of the archive in %s, err: %d", kFn, dir, errno);
    close(source);
    return kArchiveCopyFailed;
  }
  uint8_t* block = static_cast<uint8_t*>(malloc(kCopyBlockSize));
  if (!block) {
    LOG("%s: no memory for the copy buffer: %s", kFn, path);
    close(source);
    close(target);
    return kCopyNoMemory;
  }
  // A digest that libcrypto cannot start or feed is left without a context:
  // the signature check then reports it, after the repair.
  bool digesting = upq_stream_digest_init(&copy->digest);
  ArchiveId id;
  int rv = 0;
  for (;;) {
    ssize_t got = read(source, block, kCopyBlockSize);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      LOG("%s: could not read the archive: %s, offset: %llu, err: %d", kFn, path,
          static_cast<unsigned long long>(id.size), errno);
      rv = kArchiveReadFailed;
      break;
    }
    if (got == 0) {
      break;
    }
    size_t size = static_cast<size_t>(got);
    if (id.size + size > kMaxArchiveCopySize) {
      LOG("%s: the archive is larger than %llu bytes: %s", kFn, kMaxArchiveCopySize, path);
      rv = kArchiveCopyFailed;
      break;
    }
    if (!WriteAll(target, block, size)) {
      LOG("%s: could not write the private copy of the archive in %s, offset: %llu, err: %d", kFn,
          dir, static_cast<unsigned long long>(id.size), errno);
      rv = kArchiveCopyFailed;
      break;
    }
    if (identify) {
      id.crc64 = lzma_crc64(block, size, id.crc64);
    }
    if (digesting && !upq_stream_digest_update(&copy->digest, block, size)) {
      digesting = false;
    }
    id.size += size;
  }
  free(block);
  close(source);
  if (!digesting) {
    upq_stream_digest_free(&copy->digest);
  }
  if (rv) {
    close(target);
    upq_stream_digest_free(&copy->digest);
    return rv;
  }
  copy->fd = target;
  copy->id = id;
  return 0;
}
