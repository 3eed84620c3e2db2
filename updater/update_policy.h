// The installation's update policy: "update-policy.ini" in the installation
// directory, an ordinary file of the tree that each release ships.
//
//   [Update]
//   Channels=release,beta
//   Version=2.0.1
//
// "Channels" lists the channels whose updates the installation takes,
// separated by commas (blanks around a name are ignored; a name is 1 to 63
// printable ASCII characters other than blanks and commas); "Version" is the
// installed version (updater/product_version.h). The file follows the INI
// rules of updater/read_strings.h; both keys must be assigned exactly once,
// and surrounding blanks of a value are ignored. A file larger than
// kMaxUpdatePolicySize or holding a NUL byte is malformed. The loader opens
// the file without blocking and reads it only when it is a regular file
// (a symbolic link to one is fine), so a FIFO or a device fails at once.
// docs/update-policy.md describes the rules with the updater's checks.
// No global state; safe from any thread.
#ifndef VLM_UPDATER_UPDATE_POLICY_H_
#define VLM_UPDATER_UPDATE_POLICY_H_

#include <cstddef>

#include "updater/product_version.h"
#include "updater/read_strings.h"

// The file name of the policy in the installation directory.
inline constexpr char kUpdatePolicyFile[] = "update-policy.ini";
// The longest policy file read.
inline constexpr size_t kMaxUpdatePolicySize = 65536;
// The longest channel name (the archive's product-information block).
inline constexpr size_t kMaxChannelNameLength = 63;

struct UpdatePolicy {
  char channels[kMaxStringLength + 1];  // the list as written, blanks trimmed
  char version[kMaxProductVersionLength + 1];
};

enum class UpdatePolicyLoad {
  kLoaded,
  kAbsent,      // no file at the path (ENOENT, and not a dangling link)
  kUnreadable,  // opening or reading failed; errno says why
  kNotRegular,  // a directory, a FIFO, a device, ...
  kMalformed,   // see `why`
};

// Loads the policy at `path`. On kMalformed, `why` holds the reason.
[[nodiscard]] UpdatePolicyLoad LoadUpdatePolicy(const char* path, UpdatePolicy* policy, char* why,
                                                size_t why_size);

// Whether `channel` is one of the policy's channels (compared byte for byte).
[[nodiscard]] bool UpdatePolicyListsChannel(const UpdatePolicy& policy, const char* channel);

#endif  // VLM_UPDATER_UPDATE_POLICY_H_
