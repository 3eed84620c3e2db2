// upq --verify: whether one of the archive's signatures verifies with a key
// of a key file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/upq/upq_tool.h"
#include "updater/formats/upq.h"
#include "updater/formats/upq_signature.h"

namespace upq_tool {

int Verify(const ArchiveName& name, const Settings& settings) {
  const char* key_file = settings.key_file;
  const char* archive = name.shown.c_str();
  UpqKeySet keys = {};
  if (LoadKeys(key_file, &keys) != 0) return 1;
  // Frees the loaded keys on every return below, including the early failures.
  struct KeysGuard {
    UpqKeySet* keys;
    ~KeysGuard() { upq_free_keys(keys); }
  } guard{&keys};
  // Opening the file here first turns a missing or unreadable archive into one line with the
  // system's reason, rather than upq_open's own messages.
  FILE* probe = fopen(name.path.c_str(), "rb");
  if (!probe) return Fail("%s: %s", archive, strerror(errno));
  fclose(probe);
  UpqArchive* a = upq_open(name.path.c_str());
  if (!a) return Fail("%s: cannot open", archive);
  uint32_t count = 0;
  size_t slot = 0, key = 0;
  // Cleared so that, after kUpqArchiveUnreadable, a zero errno means a short read rather than an
  // I/O error.
  errno = 0;
  UpqVerifyResult result = upq_verify_archive(a, &keys, &count, &slot, &key);
  // Saved before upq_release, which may change errno.
  int err = errno;
  upq_release(a);
  switch (result) {
    case kUpqVerified: {
      char fingerprint[65];
      upq_key_fingerprint(keys.keys[key], fingerprint);
      // The slot is zero-based, so slot 0 of count 2 prints "signature 1 of 2".
      printf("%s: signature %zu of %u verified with key sha256:%s\n", archive, slot + 1, count,
             fingerprint);
      // A failed write to stdout must not end in status 0.
      if (fflush(stdout) != 0) return Fail("writing the result: %s", strerror(errno));
      return 0;
    }
    case kUpqNotSigned:
      return Fail("%s: the archive is not signed", archive);
    case kUpqSectionMalformed:
      return Fail("%s: not an update archive, or its signatures section is malformed", archive);
    case kUpqArchiveUnreadable:
      return Fail("%s: cannot read the archive: %s", archive,
                  err ? strerror(err) : "it ends early");
    case kUpqNoSignatureVerifies:
      return Fail("%s: none of %u signatures verifies with the keys of %s", archive, count,
                  key_file);
    case kUpqCryptoFailure:
      // Falls through to the libcrypto message below.
      break;
  }
  return Fail("%s: libcrypto could not digest the archive", archive);
}

}  // namespace upq_tool
