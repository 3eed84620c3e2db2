// What upq's modes share: messages, paths below a directory, the archive's
// index and keys.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/upq/upq_tool.h"
#include "updater/formats/upq.h"
#include "updater/formats/upq_format.h"

namespace upq_tool {

int Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("upq: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  return 1;
}

int Usage(const char* problem) {
  fprintf(stderr, "upq: %s (see upq --help)\n", problem);
  return 2;
}

// "a/./b//c/" -> "a/b/c"; false for absolute paths and ".." components.
bool Normalize(const std::string& path, std::string* out) {
  if (path.empty() || path[0] == '/') {
    return false;
  }
  out->clear();
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!out->empty()) *out += '/';
    *out += part;
  }
  return true;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

int Collect(const std::string& base, const std::string& name, std::vector<std::string>* names) {
  std::string path = Join(base, name);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return Fail("%s: %s", path.c_str(), strerror(errno));
  }
  if (S_ISREG(st.st_mode)) {
    if (name.empty()) return Fail("%s: not a file below the directory", path.c_str());
    names->push_back(name);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    return Fail("%s: symbolic links cannot be stored in an archive", path.c_str());
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail("%s: not a regular file or directory", path.c_str());
  }
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    return Fail("%s: %s", path.c_str(), strerror(errno));
  }
  std::vector<std::string> children;
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
      children.push_back(d->d_name);
    }
  }
  int saved = errno;
  closedir(dir);
  if (saved != 0) {
    return Fail("%s: %s", path.c_str(), strerror(saved));
  }
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) {
    if (int r = Collect(base, name.empty() ? child : name + "/" + child, names)) return r;
  }
  return 0;
}

int MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail("%s: %s", dir.c_str(), strerror(errno));
    }
    if (slash == std::string::npos) return 0;
  }
}

// mkdir -p for the directories above `name` (relative, below `base`).
int MakeParents(const std::string& base, const std::string& name) {
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    std::string dir = Join(base, name.substr(0, slash));
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail("%s: %s", dir.c_str(), strerror(errno));
    }
  }
  return 0;
}

namespace {

int AppendItem(void* context, uint32_t offset, uint32_t length, uint32_t flags, const char* name,
               size_t name_length) {
  static_cast<std::vector<IndexItem>*>(context)->push_back(
      {offset, length, flags, std::string(name, name_length)});
  return 0;
}

}  // namespace

int OpenArchive(const char* archive, std::vector<IndexItem>* items) {
  FILE* probe = fopen(archive, "rb");
  if (!probe) {
    return Fail("%s: %s", archive, strerror(errno));
  }
  fclose(probe);
  if (gArchiveReader.Open(archive) != 0) {
    return Fail("%s: %s", archive, gArchiveReader.LastError());
  }
  UpqArchive* a = upq_open(archive);
  if (!a) {
    return Fail("%s: cannot open", archive);
  }
  unsigned char* index;
  uint32_t size;
  int result = upq_read_index(a, &index, &size);
  upq_release(a);
  if (result != 0) {
    return Fail("%s: not an update archive, or its index is damaged", archive);
  }
  result = upq_walk_index(index, size, AppendItem, items);
  free(index);
  if (result != 0) {
    return Fail("%s: the archive index is damaged", archive);
  }
  return 0;
}

int LoadKeys(const char* path, UpqKeySet* keys) {
  char why[512] = {};
  if (upq_load_public_keys(path, keys, why, sizeof(why)) != kUpqKeysLoaded) {
    upq_free_keys(keys);
    return Fail("%s", why);
  }
  return 0;
}

}  // namespace upq_tool
