// Opening and reading small configuration files without blocking on FIFOs
// or devices.
#include "updater/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int open_regular_file(const char* path) {
  int fd;
  // Retries the open only when a signal interrupted it; O_NONBLOCK keeps an open of a FIFO without
  // a writer from waiting.
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return -1;
  }
  struct stat st;
  int saved = 0;
  // The check is made on the open descriptor, so it is the file actually opened, after any link,
  // that must be regular.
  if (fstat(fd, &st) != 0) {
    saved = errno;
  } else if (S_ISDIR(st.st_mode)) {
    saved = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    saved = EINVAL;
  }
  if (saved) {
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int read_regular_file(const char* path, size_t limit, char** data, size_t* size) {
  int fd = open_regular_file(path);
  if (fd < 0) {
    return -1;
  }
  // One byte more than the limit tells a file that is too large.
  char* buffer = static_cast<char*>(malloc(limit + 2));
  if (!buffer) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  size_t filled = 0;
  // Reads until end of file or until limit + 1 bytes are in: with limit 16, a 17-byte file fills
  // 17, ends the loop and yields EFBIG.
  while (filled <= limit) {
    ssize_t n = read(fd, buffer + filled, limit + 1 - filled);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int saved = errno;
      free(buffer);
      close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<size_t>(n);
  }
  close(fd);
  if (filled > limit) {
    free(buffer);
    errno = EFBIG;
    return -1;
  }
  // filled is at most limit here, so the NUL lands inside the limit + 2 bytes.
  buffer[filled] = '\0';
  *data = buffer;
  *size = filled;
  return 0;
}
