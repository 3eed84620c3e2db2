/* LD_PRELOAD shim that stands for a crash at a known point of a run: once
 * the VLM_TEST_KILL_AFTER_RENAME_COUNT-th successful rename onto a path that
 * ends in VLM_TEST_KILL_AFTER_RENAME has been made, the process kills itself
 * with SIGKILL. With ".vlm-update-record" and 1 the run ends right after
 * writing its uncommitted record, with 2 right after committing it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void count_rename(const char* to) {
  static int seen;
  const char* suffix = getenv("VLM_TEST_KILL_AFTER_RENAME");
  const char* count = getenv("VLM_TEST_KILL_AFTER_RENAME_COUNT");
  if (!suffix || !count) {
    return;
  }
  size_t length = strlen(to), suffix_length = strlen(suffix);
  if (length >= suffix_length && strcmp(to + length - suffix_length, suffix) == 0 &&
      ++seen == atoi(count)) {
    raise(SIGKILL);
  }
}

int rename(const char* from, const char* to) {
  static int (*real_rename)(const char*, const char*);
  if (!real_rename) {
    real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  }
  int rv = real_rename(from, to);
  if (rv == 0) {
    count_rename(to);
  }
  return rv;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real_renameat)(int, const char*, int, const char*);
  if (!real_renameat) {
    real_renameat = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  }
  int rv = real_renameat(from_dir, from, to_dir, to);
  if (rv == 0) {
    count_rename(to);
  }
  return rv;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
  if (!real_renameat2) {
    real_renameat2 =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  }
  int rv = real_renameat2(from_dir, from, to_dir, to, flags);
  if (rv == 0) {
    count_rename(to);
  }
  return rv;
}
