/* LD_PRELOAD shim that makes a run fail on purpose: every open of a path
 * that contains VLM_TEST_FAIL_OPEN for writing fails with EACCES, in every
 * process that inherits the variable (the launcher, the engine, the updater
 * it starts). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Refuses only when the pattern is set and non-empty, the path is non-null, the access mode is not
   O_RDONLY, and the path contains the pattern as a substring. For example, with the pattern
   "update.log", O_WRONLY on ".../patch/update.log" is refused, while O_RDONLY on the same path
   always passes. */
static int refused(const char* path, int flags) {
  const char* pattern = getenv("VLM_TEST_FAIL_OPEN");
  if (!pattern || !*pattern || !path || (flags & O_ACCMODE) == O_RDONLY || !strstr(path, pattern)) {
    return 0;
  }
  errno = EACCES;
  return 1;
}

/* Turns an fopen mode string into the access mode that `refused` tests. Any 'w', 'a' or '+' counts
   as writing, so "r+" and "ab" give O_WRONLY and "rb" gives O_RDONLY. */
static int mode_flags(const char* mode) {
  return strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+') ? O_WRONLY : O_RDONLY;
}

int open(const char* path, int flags, ...) {
  static int (*real)(const char*, int, ...);
  va_list args;
  va_start(args, flags);
  /* The mode argument is read only when these flag bits ask for one. Otherwise 0 is passed on. */
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  /* The check comes before the real symbol is looked up, so a refused open never reaches libc. */
  if (refused(path, flags)) return -1;
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static int (*real)(const char*, int, ...);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  if (refused(path, flags)) return -1;
  if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static int (*real)(int, const char*, int, ...);
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  /* Only the path as written is matched, relative to `dir` when it is relative; the directory it
     resolves against is not part of the test. */
  if (refused(path, flags)) return -1;
  if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
  return real(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
  static FILE* (*real)(const char*, const char*);
  /* Refusal returns NULL with errno set to EACCES, as a failed fopen would. */
  if (refused(path, mode_flags(mode))) return NULL;
  if (!real) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
  return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  static FILE* (*real)(const char*, const char*);
  if (refused(path, mode_flags(mode))) return NULL;
  if (!real) real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
  return real(path, mode);
}
