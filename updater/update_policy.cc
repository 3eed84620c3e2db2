// Reading update-policy.ini: a bounded, non-blocking read of a regular file,
// then the INI rules of the progress window's strings.
#include "updater/update_policy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/regular_file.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void Say(char* why, size_t why_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Say(char* why, size_t why_size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(why, why_size, format, args);
  va_end(args);
}

// The span of `text` without its leading and trailing blanks.
void Trim(const char** begin, const char** end) {
  while (*begin < *end && IsBlank(**begin)) {
    ++*begin;
  }
  while (*end > *begin && IsBlank((*end)[-1])) {
    --*end;
  }
}

// Calls visit(name, length) for each comma-separated name of `list`, blanks
// around it dropped, until it returns true. Whether one did.
template <typename Visit>
bool AnyChannel(const char* list, Visit visit) {
  const char* p = list;
  for (;;) {
    const char* comma = strchr(p, ',');
    const char* begin = p;
    const char* end = comma ? comma : p + strlen(p);
    Trim(&begin, &end);
    if (visit(begin, static_cast<size_t>(end - begin))) {
      return true;
    }
    if (!comma) {
      return false;
    }
    p = comma + 1;
  }
}

bool IsChannelName(const char* name, size_t length) {
  if (length == 0 || length > kMaxChannelNameLength) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c > '~' || c == ',') {
      return false;
    }
  }
  return true;
}

// Copies `value` without its surrounding blanks into `out`; false when it
// does not fit (including a value the INI reader had to cut).
bool CopyTrimmed(const char* value, char* out, size_t out_size) {
  const char* begin = value;
  const char* end = value + strlen(value);
  if (end - begin >= kMaxStringLength) {
    return false;  // cut by the reader, or exactly at its limit
  }
  Trim(&begin, &end);
  size_t length = static_cast<size_t>(end - begin);
  if (length >= out_size) {
    return false;
  }
  memcpy(out, begin, length);
  out[length] = '\0';
  return true;
}

}  // namespace

UpdatePolicyLoad LoadUpdatePolicy(const char* path, UpdatePolicy* policy, char* why,
                                  size_t why_size) {
  memset(policy, 0, sizeof(*policy));
  if (why_size) {
    why[0] = '\0';
  }
  char* text = nullptr;
  size_t size = 0;
  if (read_regular_file(path, kMaxUpdatePolicySize, &text, &size) != 0) {
    int err = errno;
    struct stat st;
    switch (err) {
      case ENOENT:
        // A dangling link is a policy that cannot be read, not a missing one.
        if (lstat(path, &st) != 0 && errno == ENOENT) {
          return UpdatePolicyLoad::kAbsent;
        }
        errno = err;
        return UpdatePolicyLoad::kUnreadable;
      case EISDIR:
      case EINVAL:
        return UpdatePolicyLoad::kNotRegular;
      case EFBIG:
        Say(why, why_size, "%s: larger than %zu bytes", path, kMaxUpdatePolicySize);
        return UpdatePolicyLoad::kMalformed;
      default:
        errno = err;
        return UpdatePolicyLoad::kUnreadable;
    }
  }
  if (memchr(text, '\0', size)) {
    free(text);
    Say(why, why_size, "%s: holds a NUL byte", path);
    return UpdatePolicyLoad::kMalformed;
  }

  static const char* const kKeys[] = {"Channels", "Version"};
  char values[2][kMaxStringLength + 1] = {};
  int parsed = ParseIniStrings(text, size, kKeys, 2, values, "Update");
  free(text);
  // Two assignments in all, and neither value empty: each key exactly once.
  if (parsed != 0 || !values[0][0] || !values[1][0]) {
    Say(why, why_size, "%s: section [Update] needs Channels and Version, each exactly once", path);
    return UpdatePolicyLoad::kMalformed;
  }
  if (!CopyTrimmed(values[0], policy->channels, sizeof(policy->channels)) ||
      AnyChannel(policy->channels,
                 [](const char* name, size_t length) { return !IsChannelName(name, length); })) {
    Say(why, why_size,
        "%s: Channels must list names of 1 to %zu printable characters, separated by commas", path,
        kMaxChannelNameLength);
    return UpdatePolicyLoad::kMalformed;
  }
  if (!CopyTrimmed(values[1], policy->version, sizeof(policy->version)) ||
      !IsProductVersion(policy->version)) {
    Say(why, why_size, "%s: Version is not a version: %.40s", path, values[1]);
    return UpdatePolicyLoad::kMalformed;
  }
  return UpdatePolicyLoad::kLoaded;
}

bool UpdatePolicyListsChannel(const UpdatePolicy& policy, const char* channel) {
  size_t length = strlen(channel);
  return AnyChannel(policy.channels, [&](const char* name, size_t name_length) {
    return name_length == length && memcmp(name, channel, length) == 0;
  });
}
