// Power loss: the flush journal and the rebuild of a tree after a power loss.
#include "updater/testing/power_loss.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace vlm_power_loss {
namespace {

// The journal writer runs inside a run under the seam: every call that the
// seam wraps is made as a plain system call here.
int RawOpenAt(int dir, const char* path, int flags, mode_t mode = 0) {
  // The raw syscall bypasses the wrapped openat, so journal writes are neither counted nor failed.
  // O_CLOEXEC is added to every open.
  return static_cast<int>(syscall(SYS_openat, dir, path, flags | O_CLOEXEC, mode));
}

int RawStatAt(int dir, const char* name, struct stat* st) {
  // AT_SYMLINK_NOFOLLOW makes links show up as links instead of as their targets.
  return static_cast<int>(syscall(SYS_newfstatat, dir, name, st, AT_SYMLINK_NOFOLLOW));
}

bool RawWriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A short write continues from where it stopped and EINTR is retried; a return of 0 counts as
    // failure so the loop cannot spin forever.
    long n = syscall(SYS_write, fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string* data) {
  data->clear();
  char buffer[65536];
  for (off_t offset = 0;;) {
    // pread at an explicit offset reads the whole file from its start whatever the descriptor's
    // current position, and does not move that position.
    ssize_t n = pread(fd, buffer, sizeof(buffer), offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    data->append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

// One letter per type in the journal records; 'o' covers fifos, sockets and devices, which the
// rebuild skips.
char TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  return 'o';
}

// Record layout: "F <inode> <octal mode> <size>\n", then the raw bytes and '\n'. The size lets
// binary content containing newlines be read back; a 2-byte file "hi" with inode 12 and mode 0644
// gives "F 12 644 2\nhi\n".
void AppendFile(std::string* out, const struct stat& st, const std::string& data) {
  char line[128];
  snprintf(line, sizeof(line), "F %llu %o %zu\n", static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned>(st.st_mode & 07777), data.size());
  *out += line;
  *out += data;
  *out += '\n';
}

struct Child {
  std::string name;
  struct stat st;
};

// Appends the listing of the open directory `dir` (entries with their
// inodes, link targets) and returns its entries.
bool AppendDir(std::string* out, int dir, std::vector<Child>* children) {
  struct stat self;
  // Reopening "." gives a fresh descriptor with its own directory offset, so listing it does not
  // move the position of the caller's descriptor.
  int fd = RawOpenAt(dir, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0 || fstat(fd, &self) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  children->clear();
  char buffer[16384];
  for (;;) {
    // getdents64 is called directly because opendir is wrapped; a return of 0 marks the end of the
    // directory.
    long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n < 0) {
        close(fd);
        return false;
      }
      break;
    }
    for (long offset = 0; offset < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + offset);
      // Records vary in length; d_reclen is the step to the next one.
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        continue;
      }
      Child child;
      child.name = name;
      // An entry that disappears between listing and stat is skipped, and the count written below
      // includes only entries that were stat'ed.
      if (RawStatAt(fd, name, &child.st) == 0) {
        children->push_back(child);
      }
    }
  }
  char line[128];
  // Layout: "D <inode> <mode> <count>\n", then for each child "<type> <inode> <name
  // length>\n<name>\n", and for a link also "<target length>\n<target>\n".
  snprintf(line, sizeof(line), "D %llu %o %zu\n", static_cast<unsigned long long>(self.st_ino),
           static_cast<unsigned>(self.st_mode & 07777), children->size());
  *out += line;
  for (const Child& child : *children) {
    snprintf(line, sizeof(line), "%c %llu %zu\n", TypeOf(child.st.st_mode),
             static_cast<unsigned long long>(child.st.st_ino), child.name.size());
    *out += line;
    *out += child.name;
    *out += '\n';
    if (S_ISLNK(child.st.st_mode)) {
      char target[4096];
      // A failed read of the link, or an empty one, is recorded as an empty target; targets longer
      // than 4096 bytes are cut at that length.
      ssize_t length = readlinkat(fd, child.name.c_str(), target, sizeof(target));
      std::string text = length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
      snprintf(line, sizeof(line), "%zu\n", text.size());
      *out += line;
      *out += text;
      *out += '\n';
    }
  }
  close(fd);
  return true;
}

// Appends the directory `dir` and everything below it; files linked twice
// are written once.
bool AppendTree(std::string* out, int dir, std::set<ino_t>* files_seen) {
  // Each directory's listing comes before its files and subdirectories. Only the first name of an
  // inode gets its content written, because files_seen holds inodes already captured.
  std::vector<Child> children;
  if (!AppendDir(out, dir, &children)) {
    return false;
  }
  for (const Child& child : children) {
    if (S_ISDIR(child.st.st_mode)) {
      // With O_NOFOLLOW, an entry replaced by a link after the stat makes the open fail, and the
      // whole capture fails with it.
      int fd = RawOpenAt(dir, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      bool ok = fd >= 0 && AppendTree(out, fd, files_seen);
      if (fd >= 0) close(fd);
      if (!ok) return false;
    } else if (S_ISREG(child.st.st_mode) && files_seen->insert(child.st.st_ino).second) {
      // O_NONBLOCK keeps the open from hanging if the entry became a fifo after it was stat'ed.
      int fd = RawOpenAt(dir, child.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      std::string data;
      bool ok = fd >= 0 && ReadAll(fd, &data);
      if (fd >= 0) close(fd);
      if (!ok) return false;
      AppendFile(out, child.st, data);
    }
  }
  return true;
}

bool CaptureTree(const std::string& root, std::string* out) {
  int fd = RawOpenAt(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  char line[64];
  // The root's inode comes first; the rebuild starts its walk from this inode and refuses a
  // journal that has none.
  snprintf(line, sizeof(line), "R %llu\n", static_cast<unsigned long long>(st.st_ino));
  *out += line;
  std::set<ino_t> seen;
  bool ok = AppendTree(out, fd, &seen);
  close(fd);
  return ok;
}

// Journal entries are named by the monotonic clock, so that the runs of one
// journal (each a process of its own) add to it in order.
bool WriteCapture(const char* journal, const char* kind, const std::string& body) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds, written below as 20 zero-padded digits so that name order equals time order; for
  // example 5000000123 becomes "00000000005000000123".
  unsigned long long stamp = static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                             static_cast<unsigned long long>(now.tv_nsec);
  char path[4096];
  int fd = -1;
  // O_EXCL rejects a name already taken; the stamp is then moved up by one until a name is free.
  do {
    snprintf(path, sizeof(path), "%s/%020llu", journal, stamp++);
    fd = RawOpenAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) {
    return false;
  }
  // Each entry starts with the header "vlm-flush <kind>\n"; the write counts as done only if close
  // also succeeds.
  bool ok = RawWriteAll(fd, std::string("vlm-flush ") + kind + "\n" + body);
  return close(fd) == 0 && ok;
}

// Reading the journal ----------------------------------------------------

struct Entry {
  char type;
  unsigned long long ino;
  std::string name;
  std::string target;  // of a link
};

struct DirState {
  // The defaults are overwritten whenever a directory record is parsed; -1 marks a directory that
  // no entry has listed.
  unsigned mode = 0755;
  std::vector<Entry> entries;
  // The index of the journal entry that last listed this directory; a higher index wins when two
  // directories claim the same subdirectory.
  int sequence = -1;
};

struct FileState {
  unsigned mode = 0644;
  // True once a full capture ("file" or "tree") has recorded the mode; until then a mode taken
  // from a data-only capture is only provisional.
  bool has_mode = false;
  std::string data;
  int sequence = -1;
};

struct Journal {
  // 0 means no "R" record has been read.
  unsigned long long root = 0;
  std::map<unsigned long long, DirState> dirs;
  std::map<unsigned long long, FileState> files;
};

class Cursor {
 public:
  // Keeps a reference, so the text must outlive the cursor.
  explicit Cursor(const std::string& text) : text_(text) {}
  bool AtEnd() const { return at_ >= text_.size(); }
  // The next line, without its '\n'.
  bool Line(std::string* line) {
    size_t end = text_.find('\n', at_);
    if (end == std::string::npos) return false;
    line->assign(text_, at_, end - at_);
    at_ = end + 1;
    return true;
  }
  // `length` bytes followed by '\n'.
  bool Bytes(size_t length, std::string* bytes) {
    // The first check keeps at_ + length from overflowing. Example: at "ab\n" with at_ 0 and
    // length 2, text_[2] is '\n', so the result is "ab" and at_ becomes 3.
    if (length > text_.size() - at_ || at_ + length >= text_.size() ||
        text_[at_ + length] != '\n') {
      return false;
    }
    bytes->assign(text_, at_, length);
    at_ += length + 1;
    return true;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

bool ReadText(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadAll(fd, text);
  close(fd);
  return ok;
}

bool ParseCapture(const std::string& text, int sequence, Journal* journal) {
  Cursor cursor(text);
  std::string line;
  // rfind with position 0 tests only whether the line starts with the header.
  if (!cursor.Line(&line) || line.rfind("vlm-flush ", 0) != 0) {
    return false;
  }
  // Returning false makes ApplyPowerLoss reject the whole journal.
  if (line == "vlm-flush lost") {
    return false;  // a flush the journal could not capture
  }
  // "data" entries come from fdatasync, which makes the content durable but not the mode.
  const bool data_only = line == "vlm-flush data";
  while (!cursor.AtEnd()) {
    if (!cursor.Line(&line) || line.size() < 2) {
      return false;
    }
    unsigned long long ino = 0;
    unsigned mode = 0;
    size_t count = 0;
    if (line[0] == 'R') {
      // Every tree capture writes the root again; the last one read wins.
      if (sscanf(line.c_str(), "R %llu", &journal->root) != 1) return false;
    } else if (line[0] == 'F') {
      if (sscanf(line.c_str(), "F %llu %o %zu", &ino, &mode, &count) != 3) return false;
      FileState& file = journal->files[ino];
      if (!cursor.Bytes(count, &file.data)) return false;
      file.sequence = sequence;
      // Example: an fsync records mode 0600 and sets has_mode; a later fdatasync then replaces the
      // data but keeps 0600. Before any full capture, each data capture replaces the provisional
      // mode.
      if (!data_only || !file.has_mode) {
        file.mode = mode;
        file.has_mode = !data_only;
      }
    } else if (line[0] == 'D') {
      if (sscanf(line.c_str(), "D %llu %o %zu", &ino, &mode, &count) != 3) return false;
      DirState dir;
      dir.mode = mode;
      dir.sequence = sequence;
      for (size_t i = 0; i < count; ++i) {
        Entry entry;
        size_t length = 0;
        if (!cursor.Line(&line) ||
            sscanf(line.c_str(), "%c %llu %zu", &entry.type, &entry.ino, &length) != 3 ||
            !cursor.Bytes(length, &entry.name)) {
          return false;
        }
        if (entry.type == 'l' &&
            (!cursor.Line(&line) || sscanf(line.c_str(), "%zu", &length) != 1 ||
             !cursor.Bytes(length, &entry.target))) {
          return false;
        }
        dir.entries.push_back(entry);
      }
      // A later listing of the same directory replaces the earlier one completely.
      journal->dirs[ino] = dir;
    } else {
      return false;
    }
  }
  return true;
}

// Names starting with a dot are skipped. The sort puts entries in capture order, so the first is
// the tree from BeginJournal.
std::vector<std::string> JournalFiles(const std::string& journal) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(journal.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The tree as the run left it (what a kill leaves).
struct Node {
  char type;
  unsigned mode;
  std::string path;  // relative to the root, "" for the root
  std::string data;
  // 1 for entries directly under the root; used to park the deepest directories first.
  size_t depth;
};

// A preorder walk that records every path with its inode, so a hard-linked file appears once for
// each name. Entries that cannot be stat'ed are skipped.
bool WalkNow(const std::string& root, const std::string& relative, size_t depth,
             std::vector<std::pair<unsigned long long, Node>>* nodes) {
  const std::string full = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(full.c_str());
  if (!dir) return false;
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    Node node = {TypeOf(st.st_mode), static_cast<unsigned>(st.st_mode & 07777), rel, "", depth + 1};
    if (S_ISREG(st.st_mode)) {
      // Once something fails, ok stays false and short-circuits later file reads and subdirectory
      // walks, but the listing of this directory still continues.
      ok = ok && ReadText(root + "/" + rel, &node.data);
    }
    nodes->push_back({st.st_ino, node});
    if (S_ISDIR(st.st_mode)) {
      ok = ok && WalkNow(root, rel, depth + 1, nodes);
    }
  }
  closedir(dir);
  return ok;
}

// One path of the rebuilt tree.
struct Target {
  std::string path;
  char type;
  unsigned long long ino;
  unsigned mode;
  std::string data;  // file content, or link target
};

// The directory is made 0700 first so its listing and removal do not fail for lack of permission.
// The names are collected before recursing, so the directory stream is closed while entries are
// removed.
void RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
          names.push_back(entry->d_name);
      }
      closedir(dir);
      for (const std::string& name : names) RemoveAll(path + "/" + name);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Must be called while errno still holds the failed call's error.
bool Fail(std::string* error, const std::string& what) {
  *error = what + ", err: " + std::to_string(errno);
  return false;
}

}  // namespace

namespace {
const char* CaptureFlush(const char* root, int fd, Flush flush, std::string* out);
}  // namespace

// Writes the first journal entry, which supplies the root inode and the state of the tree before
// any flush. JournaledFlushes subtracts one for it.
bool BeginJournal(const std::string& root, const std::string& journal) {
  std::string body;
  return CaptureTree(root, &body) && WriteCapture(journal.c_str(), "tree", body);
}

void JournalFlush(const char* root, const char* journal, int fd, Flush flush) {
  // A flush that could not be captured is journaled as lost: the rebuild
  // then refuses the journal rather than drop what the flush made durable.
  std::string body;
  // A null kind means the capture failed.
  const char* kind = CaptureFlush(root, fd, flush, &body);
  WriteCapture(journal, kind ? kind : "lost", kind ? body : "");
}

namespace {

const char* CaptureFlush(const char* root, int fd, Flush flush, std::string* out) {
  std::string& body = *out;
  const char* kind = "tree";
  if (flush == Flush::kFileSystem) {
    // syncfs captures the whole tree under root, whatever the descriptor refers to.
    if (!CaptureTree(root, &body)) return nullptr;
  } else {
    char self[64];
    // Reopening through the descriptor's /proc link reaches the same file or directory even after
    // a rename, with a fresh offset.
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    if (S_ISDIR(st.st_mode)) {
      // A directory flush records only that directory's own listing, not the contents of its
      // entries.
      int dir = RawOpenAt(AT_FDCWD, self, O_RDONLY | O_DIRECTORY);
      std::vector<Child> children;
      bool ok = dir >= 0 && AppendDir(&body, dir, &children);
      if (dir >= 0) close(dir);
      if (!ok) return nullptr;
      kind = "dir";
    } else if (S_ISREG(st.st_mode)) {
      int file = RawOpenAt(AT_FDCWD, self, O_RDONLY);
      std::string data;
      bool ok = file >= 0 && ReadAll(file, &data);
      if (file >= 0) close(file);
      if (!ok) return nullptr;
      AppendFile(&body, st, data);
      kind = flush == Flush::kFileData ? "data" : "file";
    } else {
      // The entry gets a header and an empty body, which ParseCapture accepts as a capture of
      // nothing.
      return "none";  // a flush of something that is neither: nothing to keep
    }
  }
  return kind;
}

}  // namespace

int JournaledFlushes(const std::string& journal) {
  // One entry is the initial tree, so 4 entries mean 3 flushes; an empty or missing journal gives
  // 0.
  return std::max(0, static_cast<int>(JournalFiles(journal).size()) - 1);
}

bool ApplyPowerLoss(const std::string& root, const std::string& journal_dir, bool zero_fill,
                    std::string* error) {
  // What the flushes made durable, the latest capture of each inode winning.
  Journal journal;
  // Each entry's sequence is its position in name order, which is also time order.
  int sequence = 0;
  for (const std::string& name : JournalFiles(journal_dir)) {
    std::string text;
    if (!ReadText(journal_dir + "/" + name, &text) || !ParseCapture(text, sequence++, &journal)) {
      *error = "unreadable journal entry " + name;
      return false;
    }
  }
  // sequence 0 means the journal had no entries at all.
  if (sequence == 0 || journal.root == 0) {
    *error = "no capture of the tree before the run";
    return false;
  }

  // Every path as the run left it; `now` by inode (hard links once).
  std::vector<std::pair<unsigned long long, Node>> paths_now;
  if (!WalkNow(root, "", 0, &paths_now)) {
    return Fail(error, "cannot read the tree " + root);
  }
  // Building a map from the list keeps the first path seen for an inode, so a hard-linked file is
  // kept once. dir_by_path finds a directory's inode from its relative path once it has been
  // parked.
  std::map<unsigned long long, Node> now(paths_now.begin(), paths_now.end());
  std::map<std::string, unsigned long long> dir_by_path;
  for (const auto& [ino, node] : paths_now) {
    if (node.type == 'd') dir_by_path[node.path] = ino;
  }

  // A directory renamed between two flushed directories may be listed by
  // both: it belongs to the one flushed last.
  std::map<unsigned long long, std::pair<int, unsigned long long>> owner;
  // Example: directory 50 is listed by directory A in entry 2 and by directory B in entry 5, so
  // owner[50] becomes {5, B} and 50 is rebuilt only under B.
  for (const auto& [ino, dir] : journal.dirs) {
    for (const Entry& entry : dir.entries) {
      if (entry.type != 'd') continue;
      auto it = owner.find(entry.ino);
      if (it == owner.end() || it->second.first < dir.sequence) {
        owner[entry.ino] = {dir.sequence, ino};
      }
    }
  }

  // The tree after the power loss, parents first.
  std::vector<Target> targets;
  // Each directory is placed at most once, even if its inode shows up under more than one path.
  std::set<unsigned long long> visited = {journal.root};
  std::vector<std::pair<std::string, unsigned long long>> pending = {{"", journal.root}};
  while (!pending.empty()) {
    // A stack gives depth-first order; the targets are sorted by depth afterwards, so the order
    // here does not matter.
    auto [path, dir_ino] = pending.back();
    pending.pop_back();
    auto dir = journal.dirs.find(dir_ino);
    if (dir == journal.dirs.end()) {
      continue;  // created by the run and never flushed: empty
    }
    for (const Entry& entry : dir->second.entries) {
      Target target = {path.empty() ? entry.name : path + "/" + entry.name, entry.type, entry.ino,
                       0, ""};
      auto current = now.find(entry.ino);
      // An inode that now has a different type counts as gone.
      const bool exists_now = current != now.end() && current->second.type == entry.type;
      if (entry.type == 'd') {
        if (owner[entry.ino].second != dir_ino || !visited.insert(entry.ino).second) {
          continue;
        }
        auto flushed = journal.dirs.find(entry.ino);
        // The directory's own last listing gives its mode, then the mode it has now, then 0755.
        target.mode = flushed != journal.dirs.end() ? flushed->second.mode
                      : exists_now                  ? current->second.mode
                                                    : 0755;
        pending.push_back({target.path, entry.ino});
      } else if (entry.type == 'l') {
        target.data = entry.target;
      } else if (entry.type == 'f') {
        auto flushed = journal.files.find(entry.ino);
        // The content is kept only if it was captured and the file is either gone now or still
        // holds exactly the captured bytes. Captured "v1" but now "v2" means unflushed writes, so
        // the data is not kept.
        const bool durable = flushed != journal.files.end() &&
                             (!exists_now || current->second.data == flushed->second.data);
        if (durable) {
          target.data = flushed->second.data;
          // The captured mode is used if a full flush recorded it or the file is gone; otherwise
          // the current mode is used.
          target.mode =
              flushed->second.has_mode || !exists_now ? flushed->second.mode : current->second.mode;
        } else {
          // Written since its last flush, or never flushed.
          target.mode = exists_now                       ? current->second.mode
                        : flushed != journal.files.end() ? flushed->second.mode
                                                         : 0644;
          if (zero_fill && exists_now) {
            // A current file of 5 bytes comes back as 5 zero bytes; without zero_fill it comes
            // back empty.
            target.data.assign(current->second.data.size(), '\0');
          }
        }
      } else {
        continue;  // special files are not part of any tree here
      }
      targets.push_back(target);
    }
  }
  // Sorting by slash count puts parents before children; the stable sort keeps siblings in their
  // walk order.
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return std::count(a.path.begin(), a.path.end(), '/') <
           std::count(b.path.begin(), b.path.end(), '/');
  });

  // Park every directory (deepest first, so that each path is still valid)
  // beside the root under its inode number, and drop every other entry.
  const std::string limbo = root + ".power-loss";
  // Clears a parking directory left by an earlier run.
  RemoveAll(limbo);
  if (mkdir(limbo.c_str(), 0700) != 0) {
    return Fail(error, "cannot create " + limbo);
  }
  std::vector<std::pair<size_t, unsigned long long>> dirs_now;
  for (const auto& [ino, node] : now) {
    if (node.type == 'd') dirs_now.push_back({node.depth, ino});
  }
  // Sorting the pairs through reverse iterators gives descending depth, with ties ordered by
  // descending inode.
  std::sort(dirs_now.rbegin(), dirs_now.rend());
  for (const auto& [depth, ino] : dirs_now) {
    const std::string parked = limbo + "/" + std::to_string(ino);
    // 0700 lets the parked directory be entered so its entries can be dropped and re-created
    // later.
    chmod((root + "/" + now[ino].path).c_str(), 0700);
    if (rename((root + "/" + now[ino].path).c_str(), parked.c_str()) != 0) {
      return Fail(error, "cannot park " + now[ino].path);
    }
  }
  // paths_now holds every name, so each name of a hard-linked file is removed.
  for (const auto& [ino, node] : paths_now) {
    if (node.type == 'd') continue;
    const size_t slash = node.path.rfind('/');
    // Example: "a/b/f", where "a/b" has inode 77, is removed as <root>.power-loss/77/f; a
    // top-level name is removed from root itself.
    const std::string dir =
        slash == std::string::npos
            ? root
            : limbo + "/" + std::to_string(dir_by_path[node.path.substr(0, slash)]);
    if (unlink((dir + "/" + node.path.substr(slash + 1)).c_str()) != 0) {
      return Fail(error, "cannot drop " + node.path);
    }
  }

  // Rebuild: directories that still exist come back as themselves.
  std::map<unsigned long long, std::string> written;
  for (const Target& target : targets) {
    const std::string path = root + "/" + target.path;
    if (target.type == 'd') {
      const std::string parked = limbo + "/" + std::to_string(target.ino);
      struct stat st;
      // A parked directory that is renamed back keeps its inode and is empty by now. Otherwise a
      // new directory is made with 0700, so children can be created before the final modes are
      // applied.
      if (lstat(parked.c_str(), &st) == 0 ? rename(parked.c_str(), path.c_str()) != 0
                                          : mkdir(path.c_str(), 0700) != 0) {
        return Fail(error, "cannot rebuild the directory " + target.path);
      }
    } else if (target.type == 'l') {
      if (symlink(target.data.c_str(), path.c_str()) != 0) {
        return Fail(error, "cannot rebuild the link " + target.path);
      }
    } else if (auto first = written.find(target.ino); first != written.end()) {
      if (link(first->second.c_str(), path.c_str()) != 0) {
        return Fail(error, "cannot rebuild the hard link " + target.path);
      }
    } else {
      // O_EXCL fails if the path already exists. The file is created 0600 and gets its real mode
      // only after writing, so a read-only target mode cannot block the write.
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      bool ok =
          fd >= 0 && (target.data.empty() || write(fd, target.data.data(), target.data.size()) ==
                                                 static_cast<ssize_t>(target.data.size()));
      if (fd >= 0 && close(fd) != 0) ok = false;
      if (!ok || chmod(path.c_str(), target.mode) != 0) {
        return Fail(error, "cannot rebuild the file " + target.path);
      }
      written[target.ino] = path;
    }
  }
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    // Going from the deepest paths up means children are chmod'ed before a parent's final mode can
    // lock them away.
    if (it->type == 'd' && chmod((root + "/" + it->path).c_str(), it->mode) != 0) {
      return Fail(error, "cannot set the mode of " + it->path);
    }
  }
  // Removes parked directories that are not in the rebuilt tree, along with everything under them.
  RemoveAll(limbo);
  return true;
}

}  // namespace vlm_power_loss
