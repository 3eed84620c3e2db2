/* LD_PRELOAD shim for tests of the real updater: every rename() and linkat()
 * first sleeps VLM_TEST_RENAME_DELAY_MS milliseconds, so that an update with
 * many replaced files takes long enough for the window to appear (or for a
 * test to act between two steps; each replaced file is kept under its backup
 * name with linkat while the run executes, and renamed into place
 * afterwards); with VLM_TEST_RENAMEAT2_ERRNO set, renameat2() fails with that
 * error number, as on a file system that cannot exchange. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void delay(void) {
  const char* delay = getenv("VLM_TEST_RENAME_DELAY_MS");
  if (delay) {
    usleep((useconds_t)atoi(delay) * 1000);
  }
}

int rename(const char* from, const char* to) {
  static int (*real_rename)(const char*, const char*);
  if (!real_rename) {
    real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  }
  delay();
  return real_rename(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static int (*real_linkat)(int, const char*, int, const char*, int);
  if (!real_linkat) {
    real_linkat = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  }
  delay();
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
  if (!real_renameat2) {
    real_renameat2 =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  }
  const char* error = getenv("VLM_TEST_RENAMEAT2_ERRNO");
  if (error) {
    errno = atoi(error);
    return -1;
  }
  return real_renameat2(from_dir, from, to_dir, to, flags);
}
