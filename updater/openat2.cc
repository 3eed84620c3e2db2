// openat2 through syscall(2).
#include "updater/openat2.h"

#include <sys/syscall.h>
#include <unistd.h>

// The syscall wrapper already returns -1 and sets errno on failure.
extern "C" int vlm_openat2(int dirfd, const char* path, struct open_how* how, size_t size) {
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, how, size));
}
