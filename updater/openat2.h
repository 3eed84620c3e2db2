// The openat2 system call, which Debian 12's C library does not wrap.
//
// Its own object so that tests can route it through the link-time fault
// seam (updater/testing/fault.h) like the C library's calls.
#ifndef VLM_UPDATER_OPENAT2_H_
#define VLM_UPDATER_OPENAT2_H_

#include <linux/openat2.h>
#include <stddef.h>

extern "C" {
// openat2(2): a descriptor, or -1 with errno.
int vlm_openat2(int dirfd, const char* path, struct open_how* how, size_t size);
}

#endif  // VLM_UPDATER_OPENAT2_H_
