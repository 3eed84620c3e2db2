// Quoted values and the path rules that every action applies in Parse.
#include "updater/actions/action.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/fs.h"
#include "updater/log.h"
#include "updater/result.h"
#include "updater/state.h"
#include "updater/update_record.h"

namespace {

// The recovery record (and its temporary file) is the updater's own.
bool NamesRecord(const char* path) {
  const char* top = path;
  while (top[0] == '.' && top[1] == '/') {
    top += 2;
    while (*top == '/') ++top;
  }
  const size_t record_length = strlen(kRecordName);
  return strncmp(top, kRecordName, record_length) == 0 &&
         (top[record_length] == '\0' || top[record_length] == '.' || top[record_length] == '/');
}

}  // namespace

char* get_quoted_value(char** cursor) {
  char* text = *cursor;
  if (!text) {
    return nullptr;
  }
  while (*text == '"') {
    ++text;
  }
  if (!*text) {
    *cursor = nullptr;
    return nullptr;
  }
  char* end = strchr(text, '"');
  if (end) {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = nullptr;
  }
  return text;
}

char* get_valid_path(char** cursor, bool is_dir) {
  const char* remaining = *cursor ? *cursor : "";
  char* path = get_quoted_value(cursor);
  if (!path) {
    LOG("get_valid_path: unable to determine path: %s", remaining);
    return nullptr;
  }
  if (*path == '/') {
    LOG("get_valid_path: path must be relative: %s", path);
    return nullptr;
  }
  if (is_dir) {
    size_t length = strlen(path);
    if (path[length - 1] != '/') {
      LOG("get_valid_path: directory paths must have a trailing forward slash: %s", path);
      return nullptr;
    }
    path[length - 1] = '\0';
  }
  if (strstr(path, "..")) {
    LOG("get_valid_path: paths must not contain '..': %s", path);
    return nullptr;
  }
  // Actions keep the path in a 1024-byte buffer; a longer one would be cut
  // into another path.
  if (strlen(path) >= kMaxPath) {
    LOG("get_valid_path: path is too long: %s", path);
    return nullptr;
  }
  if (NamesRecord(path)) {
    LOG("get_valid_path: path names the updater's recovery record: %s", path);
    return nullptr;
  }
  // New files are written under this name beside their targets.
  const size_t length = strlen(path);
  const size_t suffix = strlen(kNewFileSuffix);
  if (length >= suffix && strcmp(path + length - suffix, kNewFileSuffix) == 0) {
    LOG("get_valid_path: path ends in the updater's reserved suffix: %s", path);
    return nullptr;
  }
  return path;
}

namespace {

TargetPathMemo* gActiveMemo = nullptr;

// True when no component of `relative` is empty or ".", so that the text
// before each slash names one directory of the path exactly.
bool IsPlainPath(const char* relative) {
  const char* component = relative;
  for (;;) {
    const char* end = strchrnul(component, '/');
    const size_t length = static_cast<size_t>(end - component);
    if (length == 0 || (length == 1 && component[0] == '.')) {
      return false;
    }
    if (!*end) {
      return true;
    }
    component = end + 1;
  }
}

// The usual case of resolve_target_path: false when some directory of the
// plain path `relative` is a symbolic link (the caller resolves it), true
// when none is. Directories the active memo knows are not looked at again.
bool HasNoLinkedDirectory(const char* relative) {
  const char* target = GetTargetDir();
  TargetPathMemo* memo = gActiveMemo && gActiveMemo->target() == target ? gActiveMemo : nullptr;
  std::string path = target;
  path.push_back('/');
  const size_t base = path.size();
  for (const char* slash = strchr(relative, '/'); slash; slash = strchr(slash + 1, '/')) {
    path.resize(base);
    path.append(relative, static_cast<size_t>(slash - relative));
    if (memo && memo->Knows(path)) {
      continue;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return false;
    }
    // A directory, or missing (then no link lies below it).
    if (memo) {
      memo->Remember(path);
    }
  }
  return true;
}

}  // namespace

TargetPathMemo::TargetPathMemo() : target_(GetTargetDir()) {
  assert(!gActiveMemo);
  gActiveMemo = this;
}

TargetPathMemo::~TargetPathMemo() { gActiveMemo = nullptr; }

bool directory_writable(const char* dir) {
  TargetPathMemo* memo =
      gActiveMemo && gActiveMemo->target() == GetTargetDir() ? gActiveMemo : nullptr;
  if (memo && memo->KnowsWritable(dir)) {
    return true;
  }
  if (access(dir, W_OK) != 0) {
    return false;
  }
  if (memo) {
    memo->RememberWritable(dir);
  }
  return true;
}

int resolve_target_path(const char* relative, char (&resolved)[kMaxPath]) {
  snprintf(resolved, sizeof(resolved), "%s", relative);
  if (IsPlainPath(relative) && HasNoLinkedDirectory(relative)) {
    return 0;
  }
  std::vector<std::string> components;
  for (const char* cursor = relative; *cursor;) {
    const char* end = strchr(cursor, '/');
    std::string component(cursor, end ? static_cast<size_t>(end - cursor) : strlen(cursor));
    if (!component.empty() && component != ".") components.push_back(component);
    if (!end) break;
    cursor = end + 1;
  }
  if (components.size() < 2) {
    return 0;  // no parent directory: nothing to resolve
  }
  const std::string target = GetTargetDir();
  std::string root;  // the target directory's own resolved path, once needed
  std::string prefix;
  bool through_link = false;
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    std::string candidate = prefix.empty() ? components[i] : prefix + "/" + components[i];
    struct stat st;
    if (lstat((target + "/" + candidate).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      prefix = candidate;  // a directory, or missing (then no link lies below)
      continue;
    }
    char real[PATH_MAX];
    if (root.empty()) {
      if (!realpath(target.c_str(), real)) {
        LOG("resolve_target_path: the target directory cannot be resolved: %s, err: %d",
            target.c_str(), errno);
        return kManifestParseError;
      }
      root = real;
    }
    if (!realpath((target + "/" + candidate).c_str(), real)) {
      LOG("resolve_target_path: a link in the path cannot be resolved: %s, err: %d", relative,
          errno);
      return kManifestParseError;
    }
    const std::string inside = root == "/" ? "/" : root + "/";
    if (real == root) {
      prefix.clear();
    } else if (strncmp(real, inside.c_str(), inside.size()) == 0) {
      prefix = real + inside.size();
    } else {
      LOG("resolve_target_path: the path leads outside the target directory through a link: %s",
          relative);
      return kManifestParseError;
    }
    through_link = true;
  }
  if (!through_link) {
    return 0;
  }
  std::string path = prefix.empty() ? components.back() : prefix + "/" + components.back();
  if (path.size() >= static_cast<size_t>(kMaxPath) || NamesRecord(path.c_str())) {
    LOG("resolve_target_path: the path resolves to a name the updater cannot use: %s", relative);
    return kManifestParseError;
  }
  snprintf(resolved, sizeof(resolved), "%s", path.c_str());
  return 0;
}

char* join_target_path(const char* relative_path) {
  const char* target = GetTargetDir();
  size_t target_length = strlen(target);
  size_t relative_length = strlen(relative_path);
  char* path = static_cast<char*>(malloc(target_length + relative_length + 2));
  if (!path) {
    abort();
  }
  memcpy(path, target, target_length);
  path[target_length] = '/';
  memcpy(path + target_length + 1, relative_path, relative_length + 1);
  return path;
}

int skip_separator(char** cursor) {
  char* text = *cursor;
  if (!text || !*text) {
    return kManifestParseError;
  }
  while (*text == '"') {
    ++text;
  }
  if (!*text) {
    return kManifestParseError;
  }
  char* end = strchr(text, '"');
  if (end) {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = nullptr;
  }
  return 0;
}
