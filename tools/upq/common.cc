// What upq's modes share: messages, paths below a directory, the archive's
// index and keys.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Prints "upq: " and the formatted message on stderr, then always returns 1, so callers can report
// and return the exit status in one statement.
int Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("upq: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  return 1;
}

// Returns 2 so that command-line mistakes get a different exit status from the failures Fail
// reports with 1.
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
  // The loop runs while pos <= size so that the part after the last slash is still taken; for
  // "a//b" the parts are "a", "" and "b", and the empty one is skipped.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // Any ".." rejects the whole path, even one that would stay below the directory, such as
    // "a/../b".
    if (part == "..") return false;
    if (!out->empty()) *out += '/';
    *out += part;
  }
  return true;
}

std::string Join(const std::string& dir, const std::string& name) {
  // An empty name stands for dir itself, and a dir of "/" avoids a doubled slash, so "/" and "x"
  // give "/x".
  if (name.empty()) return dir;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Recursively appends the regular files below base as names relative to it, in sorted depth-first
// order. It stops at the first error and returns its status, leaving the names found so far in
// place.
int Collect(const std::string& base, const std::string& name, std::vector<std::string>* names) {
  std::string path = Join(base, name);
  struct stat st;
  // lstat is used rather than stat, so a symbolic link is seen as a link and rejected rather than
  // followed.
  if (lstat(path.c_str(), &st) != 0) {
    return Fail("%s: %s", path.c_str(), strerror(errno));
  }
  if (S_ISREG(st.st_mode)) {
    // An empty name means base itself is a regular file, which has no relative name to store.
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
  // readdir returns null both at the end and on error, so only a changed errno tells them apart.
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
      children.push_back(d->d_name);
    }
  }
  // errno is saved first because closedir may overwrite it.
  int saved = errno;
  closedir(dir);
  if (saved != 0) {
    return Fail("%s: %s", path.c_str(), strerror(saved));
  }
  // Sorting makes the collected order independent of the order in which the directory lists its
  // entries.
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) {
    // The relative name grows with each level: "" becomes "a", then "a/b".
    if (int r = Collect(base, name.empty() ? child : name + "/" + child, names)) return r;
  }
  return 0;
}

int MakeDirs(const std::string& path) {
  // The search starts at 1 so that a leading slash does not produce an empty first directory;
  // "/x/y" makes "/x" and then "/x/y". The whole path is created last, when no slash remains.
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
  // Only the prefixes before each slash are created, never the last component, so "d/e/f" makes
  // base/d and base/d/e.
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
  // Called by upq_walk_index once per index record. It copies the record into the vector passed as
  // context and always returns 0.
  static_cast<std::vector<IndexItem>*>(context)->push_back(
      {offset, length, flags, std::string(name, name_length)});
  return 0;
}

}  // namespace

int NameArchive(const char* arg, ArchiveName* name) {
  if (strcmp(arg, "-") != 0) {
    *name = {arg, arg};
    return 0;
  }
  name->shown = "(standard input)";
  if (isatty(STDIN_FILENO)) return Fail("refusing to read an archive from a terminal");
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  // Unlinked at once; the reader opens it again through /proc. The
  // descriptor stays open until the process ends.
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  // When an O_TMPFILE file cannot be made, a mkstemp file is used instead and unlinked at once, so
  // neither way leaves a name behind.
  if (fd < 0) {
    std::string path = dir + "/upq-stdin.XXXXXX";
    fd = mkstemp(path.data());
    if (fd < 0) return Fail("%s: %s", dir.c_str(), strerror(errno));
    unlink(path.c_str());
  }
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
    // EINTR retries the read. The inner loop retries short writes until the whole chunk is copied.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail("reading standard input: %s", strerror(errno));
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      ssize_t n = write(fd, buffer + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("copying standard input to %s: %s", dir.c_str(), strerror(errno));
      put += n;
    }
  }
  // The reader opens archives by path, so the copy is reached through the descriptor's link.
  name->path = "/proc/self/fd/" + std::to_string(fd);
  return 0;
}

int OpenArchive(const ArchiveName& archive, std::vector<IndexItem>* items) {
  const char* path = archive.path.c_str();
  const char* shown = archive.shown.c_str();
  // The plain fopen reports an unreadable or missing file with the system's error text before the
  // reader is tried.
  FILE* probe = fopen(path, "rb");
  if (!probe) {
    return Fail("%s: %s", shown, strerror(errno));
  }
  fclose(probe);
  if (gArchiveReader.Open(path) != 0) {
    return Fail("%s: %s", shown, gArchiveReader.LastError());
  }
  UpqArchive* a = upq_open(path);
  if (!a) {
    return Fail("%s: cannot open", shown);
  }
  unsigned char* index;
  uint32_t size;
  int result = upq_read_index(a, &index, &size);
  // The handle is only needed for the index; the index buffer stays owned here until it is freed
  // after the walk.
  upq_release(a);
  if (result != 0) {
    return Fail("%s: not an update archive, or its index is damaged", shown);
  }
  result = upq_walk_index(index, size, AppendItem, items);
  free(index);
  // items may already hold the records appended before the walk failed.
  if (result != 0) {
    return Fail("%s: the archive index is damaged", shown);
  }
  return 0;
}

int LoadKeys(const char* path, UpqKeySet* keys) {
  char why[512] = {};
  // On any result but kUpqKeysLoaded, whatever keys were loaded are freed, and the loader's reason
  // in why is reported.
  if (upq_load_public_keys(path, keys, why, sizeof(why)) != kUpqKeysLoaded) {
    upq_free_keys(keys);
    return Fail("%s", why);
  }
  return 0;
}

}  // namespace upq_tool
