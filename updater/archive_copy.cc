// Copying the update archive into a private unnamed file in one pass that
// also identifies and digests it.
#include "updater/archive_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <lzma.h>
#include <stdlib.h>
#include <sys/mman.h>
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

// What the one pass over the bytes computes.
struct Hasher {
  bool identify;
  bool digesting;
  ArchiveId id;
  UpqStreamDigest* digest;
};

void Hash(Hasher* hasher, const uint8_t* data, size_t size) {
  if (hasher->identify) {
    hasher->id.crc64 = lzma_crc64(data, size, hasher->id.crc64);
  }
  if (hasher->digesting && !upq_stream_digest_update(hasher->digest, data, size)) {
    hasher->digesting = false;
  }
  hasher->id.size += size;
}

// Outcomes of the copying steps, turned into log lines and codes by the
// caller (errno says why).
enum {
  kStepReadFailed = 1,
  kStepWriteFailed,
  kStepMapFailed,
  kStepNoBuffer,
  kStepNoKernelCopy,  // copy_file_range cannot copy these files; nothing copied
};

// Copies the whole source in the kernel, from page cache to page cache,
// without passing the bytes through a buffer of ours: 0, kStepWriteFailed
// or kStepNoKernelCopy. Stops one byte past kMaxArchiveCopySize, so that *copied
// tells an archive that is too large.
int CopyInKernel(int source, int target, uint64_t* copied) {
  constexpr uint64_t kChunk = 1 << 30;
  for (;;) {
    uint64_t room = kMaxArchiveCopySize + 1 - *copied;
    if (room == 0) {
      return 0;
    }
    ssize_t put = copy_file_range(source, nullptr, target, nullptr,
                                  static_cast<size_t>(room < kChunk ? room : kChunk), 0);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      bool unsupported =
          errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP;
      return *copied == 0 && unsupported ? kStepNoKernelCopy : kStepWriteFailed;
    }
    if (put == 0) {
      return 0;
    }
    *copied += static_cast<uint64_t>(put);
  }
}

// Hashes the first `size` bytes of the copy through a small read-only
// mapping that moves along it (no second copy of the bytes, and the memory
// used does not grow with the archive): 0 or kStepMapFailed.
int HashCopy(int fd, uint64_t size, Hasher* hasher) {
  for (uint64_t at = 0; at < size; at += kCopyBlockSize) {
    size_t length = static_cast<size_t>(size - at < kCopyBlockSize ? size - at : kCopyBlockSize);
    void* window =
        mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(at));
    if (window == MAP_FAILED) {
      return kStepMapFailed;
    }
    Hash(hasher, static_cast<const uint8_t*>(window), length);
    munmap(window, length);
  }
  return 0;
}

// Where copy_file_range cannot copy: read, hash and write each block.
// 0, kStepReadFailed, kStepWriteFailed or kStepNoBuffer. Stops one
// block past kMaxArchiveCopySize at the latest.
int CopyThroughBuffer(int source, int target, Hasher* hasher, uint64_t* copied) {
  uint8_t* block = static_cast<uint8_t*>(malloc(kCopyBlockSize));
  if (!block) {
    return kStepNoBuffer;
  }
  int rv = 0;
  while (*copied <= kMaxArchiveCopySize) {
    ssize_t got = read(source, block, kCopyBlockSize);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      rv = got < 0 ? kStepReadFailed : 0;
      break;
    }
    if (!WriteAll(target, block, static_cast<size_t>(got))) {
      rv = kStepWriteFailed;
      break;
    }
    Hash(hasher, block, static_cast<size_t>(got));
    *copied += static_cast<uint64_t>(got);
  }
  int err = errno;
  free(block);
  errno = err;
  return rv;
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
  // A digest that libcrypto cannot start or feed is left without a context:
  // the signature check then reports it, after the repair.
  bool digesting = upq_stream_digest_init(&copy->digest);
  Hasher hasher = {identify, digesting, {}, &copy->digest};
  uint64_t copied = 0;
  int rv = CopyInKernel(source, target, &copied);
  if (rv == kStepNoKernelCopy) {
    rv = CopyThroughBuffer(source, target, &hasher, &copied);
  } else if (rv == 0 && copied <= kMaxArchiveCopySize) {
    rv = HashCopy(target, copied, &hasher);
  }
  int err = errno;
  close(source);
  if (rv == 0 && copied > kMaxArchiveCopySize) {
    LOG("%s: the archive is larger than %llu bytes: %s", kFn, kMaxArchiveCopySize, path);
    rv = kArchiveCopyFailed;
  } else if (rv == kStepReadFailed) {
    LOG("%s: could not read the archive: %s, offset: %llu, err: %d", kFn, path,
        static_cast<unsigned long long>(copied), err);
    rv = kArchiveReadFailed;
  } else if (rv == kStepWriteFailed) {
    LOG("%s: could not write the private copy of the archive in %s, offset: %llu, err: %d", kFn,
        dir, static_cast<unsigned long long>(copied), err);
    rv = kArchiveCopyFailed;
  } else if (rv == kStepMapFailed) {
    LOG("%s: could not read back the private copy of the archive in %s, err: %d", kFn, dir, err);
    rv = kArchiveCopyFailed;
  } else if (rv == kStepNoBuffer) {
    LOG("%s: no memory for the copy buffer: %s", kFn, path);
    rv = kCopyNoMemory;
  }
  if (rv) {
    close(target);
    upq_stream_digest_free(&copy->digest);
    return rv;
  }
  if (!hasher.digesting) {
    upq_stream_digest_free(&copy->digest);
  }
  copy->fd = target;
  copy->id = hasher.id;
  return 0;
}
