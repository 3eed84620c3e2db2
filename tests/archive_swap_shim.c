/* LD_PRELOAD shim for the signed-update tests of the real updater.
 *
 * VLM_TEST_SWAP=rewrite|truncate|extend|rename changes the file
 * VLM_TEST_SWAP_ARCHIVE (update.upq) at the first mkdir of a path ending in
 * "/updating", which the run makes right before it reads the manifest, so
 * after the signature check:
 *   rewrite   VLM_TEST_SWAP_FORGED's bytes written over it in place (same inode)
 *   truncate  cut to half its size
 *   extend    VLM_TEST_SWAP_FORGED's bytes appended
 *   rename    VLM_TEST_SWAP_FORGED's bytes in a new file renamed over it
 * VLM_TEST_TMPFILE_ERRNO=N makes every open with O_TMPFILE fail with N (95,
 * EOPNOTSUPP: a file system without it), VLM_TEST_COPY_FILE_RANGE_ERRNO=N
 * every copy_file_range (18, EXDEV: files it cannot copy between).
 * VLM_TEST_UNNAMED_WRITE_ERRNO=N makes every write and copy_file_range into a
 * regular file without a name (a link count of 0) fail with N. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char* ReadAll(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  char* data = NULL;
  size_t filled = 0, capacity = 0;
  for (;;) {
    if (filled == capacity) {
      capacity = capacity ? capacity * 2 : 65536;
      data = realloc(data, capacity);
      if (!data) abort();
    }
    size_t got = fread(data + filled, 1, capacity - filled, f);
    if (got == 0) break;
    filled += got;
  }
  fclose(f);
  *size = filled;
  return data;
}

static void WriteAt(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    ssize_t put = pwrite(fd, data, size, at);
    if (put <= 0) abort();
    data += put;
    size -= (size_t)put;
    at += put;
  }
}

static void Swap(void) {
  const char* how = getenv("VLM_TEST_SWAP");
  const char* archive = getenv("VLM_TEST_SWAP_ARCHIVE");
  const char* forged_path = getenv("VLM_TEST_SWAP_FORGED");
  if (!how || !archive) return;
  size_t forged_size = 0;
  char* forged = forged_path ? ReadAll(forged_path, &forged_size) : NULL;
  struct stat st;
  if (stat(archive, &st) != 0) abort();
  if (strcmp(how, "rename") == 0) {
    char temporary[4096];
    snprintf(temporary, sizeof(temporary), "%s.swap", archive);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !forged) abort();
    WriteAt(fd, forged, forged_size, 0);
    close(fd);
    if (rename(temporary, archive) != 0) abort();
  } else {
    int fd = open(archive, O_WRONLY);
    if (fd < 0) abort();
    if (strcmp(how, "rewrite") == 0 && forged) {
      WriteAt(fd, forged, forged_size, 0);
      if (ftruncate(fd, (off_t)forged_size) != 0) abort();
    } else if (strcmp(how, "truncate") == 0) {
      if (ftruncate(fd, st.st_size / 2) != 0) abort();
    } else if (strcmp(how, "extend") == 0 && forged) {
      WriteAt(fd, forged, forged_size, st.st_size);
    } else {
      abort();
    }
    close(fd);
  }
  free(forged);
}

int mkdir(const char* path, mode_t mode) {
  static int (*real_mkdir)(const char*, mode_t);
  static int swapped;
  if (!real_mkdir) real_mkdir = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  size_t length = strlen(path);
  if (!swapped && length >= 9 && strcmp(path + length - 9, "/updating") == 0) {
    swapped = 1;
    Swap();
  }
  return real_mkdir(path, mode);
}

static int OpenWith(const char* name, const char* path, int flags, mode_t mode) {
  const char* err = getenv("VLM_TEST_TMPFILE_ERRNO");
  if ((flags & O_TMPFILE) == O_TMPFILE && err) {
    errno = atoi(err);
    return -1;
  }
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
  return real_open(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = (mode_t)va_arg(args, int);
    va_end(args);
  }
  return OpenWith("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = (mode_t)va_arg(args, int);
    va_end(args);
  }
  return OpenWith("open64", path, flags, mode);
}

/* True (errno set) when a write into `fd` is to fail. */
static int FailUnnamedWrite(int fd) {
  const char* err = getenv("VLM_TEST_UNNAMED_WRITE_ERRNO");
  struct stat st;
  if (err && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) {
    errno = atoi(err);
    return 1;
  }
  return 0;
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real_write)(int, const void*, size_t);
  if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  return FailUnnamedWrite(fd) ? -1 : real_write(fd, data, size);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size,
                        unsigned int flags) {
  static ssize_t (*real_copy)(int, off64_t*, int, off64_t*, size_t, unsigned int);
  if (!real_copy) {
    real_copy = (ssize_t(*)(int, off64_t*, int, off64_t*, size_t, unsigned int))dlsym(
        RTLD_NEXT, "copy_file_range");
  }
  const char* err = getenv("VLM_TEST_COPY_FILE_RANGE_ERRNO");
  if (err) {
    errno = atoi(err);
    return -1;
  }
  return FailUnnamedWrite(out) ? -1 : real_copy(in, in_offset, out, out_offset, size, flags);
}
