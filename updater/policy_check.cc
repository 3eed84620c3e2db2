// The update policy check, between the signature check and any change.
#include "updater/policy_check.h"

#include <cerrno>
#include <cstdio>

#include "updater/formats/upq.h"
#include "updater/log.h"
#include "updater/product_version.h"
#include "updater/state.h"
#include "updater/update_policy.h"

namespace {

// The archive's texts are untrusted: anything but printable ASCII is shown
// as '?', so that the log keeps one line per entry.
void Printable(const char* text, char* out, size_t out_size) {
  size_t i = 0;
  for (; text[i] && i + 1 < out_size; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = c >= ' ' && c <= '~' ? static_cast<char>(c) : '?';
  }
  out[i] = '\0';
}

}  // namespace

int CheckUpdatePolicy() {
  static const char kFn[] = "CheckUpdatePolicy";
  // Room for the longest installation path: the policy path is never cut.
  char policy_path[kMaxPath + sizeof(kUpdatePolicyFile) + 1];
  snprintf(policy_path, sizeof(policy_path), "%s/%s", gInstallDir, kUpdatePolicyFile);

  // The policy of the installation as it is before the update, also for a
  // staged update: the update may ship the next one.
  UpdatePolicy policy;
  char why[kMaxPath + 128] = {};
  UpdatePolicyLoad load = LoadUpdatePolicy(policy_path, &policy, why, sizeof(why));
  switch (load) {
    case UpdatePolicyLoad::kLoaded:
      break;
    case UpdatePolicyLoad::kAbsent:
      return 0;  // no policy: no check, no log line
    case UpdatePolicyLoad::kUnreadable:
      LOG("%s: could not read the update policy: %s, err: %d", kFn, policy_path, errno);
      return kUpdatePolicyUnreadable;
    case UpdatePolicyLoad::kNotRegular:
      LOG("%s: the update policy is not a regular file: %s", kFn, policy_path);
      return kUpdatePolicyUnreadable;
    case UpdatePolicyLoad::kMalformed:
      LOG("%s: the update policy is malformed: %s", kFn, why);
      return kUpdatePolicyUnreadable;
  }

  char archive_path[kMaxPath + 16];
  snprintf(archive_path, sizeof(archive_path), "%s/update.upq", gPatchDir);
  UpqArchive* archive = gArchiveReader.Archive();
  char channel[64] = {};
  char version[32] = {};
  int info = archive ? upq_read_product_info(archive, channel, version) : -1;
  if (info < 0) {
    LOG("%s: the archive's product information is malformed: %s", kFn, archive_path);
    return kUpdateProductInfoMissing;
  }
  if (info == 0) {
    LOG("%s: the archive has no product information: %s", kFn, archive_path);
    return kUpdateProductInfoMissing;
  }
  char shown_channel[sizeof(channel)];
  char shown_version[sizeof(version)];
  Printable(channel, shown_channel, sizeof(shown_channel));
  Printable(version, shown_version, sizeof(shown_version));
  int order = 0;
  if (!CompareProductVersions(version, policy.version, &order)) {
    LOG("%s: the archive's product version is malformed: \"%s\", %s", kFn, shown_version,
        archive_path);
    return kUpdateProductInfoMissing;
  }
  if (!UpdatePolicyListsChannel(policy, channel)) {
    LOG("%s: the archive's channel is not one of the installation's: \"%s\", channels: %s", kFn,
        shown_channel, policy.channels);
    return kUpdateChannelRefused;
  }
  if (order <= 0) {
    LOG("%s: the archive's version is not newer than the installed one: %s, installed: %s", kFn,
        shown_version, policy.version);
    return kUpdateNotNewer;
  }
  LOG("%s: channel %s, version %s, installed %s", kFn, shown_channel, shown_version,
      policy.version);
  return 0;
}
