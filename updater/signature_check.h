// The publisher's signature on the update archive.
//
// An installation opts in by holding "update-keys.pem" (one or more PEM
// Ed25519 public keys) in its directory. Then a normal or staged update
// applies the archive only when at least one of its signatures verifies with
// one of those keys. The run applies a private copy of the archive
// (archive_copy.h) whose digest was taken while it was made, and the check
// reads the signature records from that copy, so the verified bytes are the
// applied bytes. Without the file (ENOENT) nothing is checked and nothing is
// logged. Worker thread only.
#ifndef VLM_UPDATER_SIGNATURE_CHECK_H_
#define VLM_UPDATER_SIGNATURE_CHECK_H_

#include "updater/result.h"

// The file name of the trusted keys in the installation directory.
constexpr char kUpdateKeysFile[] = "update-keys.pem";

struct UpqStreamDigest;

// False only when "<gInstallDir>/update-keys.pem" certainly does not exist
// (ENOENT): an installation that may hold keys gets the private copy.
bool UpdateKeysPresent();

// Verifies the archive open in gArchiveReader with the keys of
// "<gInstallDir>/update-keys.pem". `streamed` is the digest taken while the
// open archive (a private copy) was made, or null to digest the open archive
// now. Returns 0 (verified, or an installation without the file),
// kUpdateSignatureInvalid or kUpdateKeysUnreadable; each failure and each
// success is logged in one line naming the reason or the key.
[[nodiscard]] int CheckUpdateSignature(UpqStreamDigest* streamed);

#endif  // VLM_UPDATER_SIGNATURE_CHECK_H_
