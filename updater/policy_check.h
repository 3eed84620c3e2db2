// The update policy check of a normal or staged update: no downgrade and no
// update from a channel the installation does not take.
//
// An installation opts in by holding "update-policy.ini" (update_policy.h).
// Then the archive must carry a product-information block whose channel the
// policy lists and whose version is newer than the installed "Version".
// The block is read through the reader's open archive, after the signature
// check, so on a signed installation it is covered by the signature. Without
// the file (ENOENT) nothing is checked and nothing is logged. Worker thread
// only.
#ifndef VLM_UPDATER_POLICY_CHECK_H_
#define VLM_UPDATER_POLICY_CHECK_H_

#include "updater/result.h"

// Checks the archive open in gArchiveReader against
// "<gInstallDir>/update-policy.ini". Returns 0 (allowed, or no policy),
// kUpdatePolicyUnreadable, kUpdateProductInfoMissing, kUpdateChannelRefused
// or kUpdateNotNewer; each outcome is logged in one line naming the cause.
[[nodiscard]] int CheckUpdatePolicy();

#endif  // VLM_UPDATER_POLICY_CHECK_H_
