// Pending-update detection of the example engine.
//
// The updater that applies an update is never the file in the installation
// that the update rewrites: the engine copies `updater` (with updater.ini
// and updater.png, which its window reads from beside the program) into a
// fresh directory that only this user can write, and runs that copy. The
// browser the updater starts again at the end finds the copy's directory in
// VLM_UPDATER_COPY and removes it.
#include "update_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Say = void (*)(const char* format, ...);

constexpr const char* kCopyVariable = "VLM_UPDATER_COPY";
constexpr const char* kCopyPrefix = "vlm-updater-";
// The files of the updater that are copied; only the program is required.
constexpr const char* kUpdaterFiles[] = {"updater", "updater.ini", "updater.png"};

std::string InstallDir() {
  char exe[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (length <= 0) return "";
  exe[length] = '\0';
  std::string path = exe;
  return path.substr(0, path.rfind('/'));
}

std::string ReadText(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return "";
  char buffer[256];
  size_t length = fread(buffer, 1, sizeof(buffer), file);
  fclose(file);
  std::string text(buffer, length);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Writes `text` to `path` so that it survives a power loss: a fresh file,
// flushed, renamed over the old one, the directory flushed.
bool WriteDurably(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  int dir = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  return ok;
}

// Flushes a directory, so that what was made in it lasts.
bool FlushDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// The patch directory's state in the staged copy: the replace request swaps
// the copy in, and the copy was made without the patch directory. Until the
// request writes its final status there, the new installation says
// "applying" a "replace", so that a request ended after the swap is started
// again (and reports its success). `relative` is the patch directory below
// the installation.
bool CarryStateIntoStagedCopy(const std::string& staged, const std::string& relative) {
  struct stat st;
  if (lstat(staged.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return true;  // swapped in already, or none: nothing to carry
  }
  std::string dir = staged;
  for (size_t start = 0; start < relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string next = dir + "/" + relative.substr(start, end - start);
    if (mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (!FlushDir(dir)) return false;
    dir = next;
    start = end + 1;
  }
  return WriteDurably(dir + "/update.kind", "replace\n") &&
         WriteDurably(dir + "/update.status", "applying");
}

// Copies one file into the private directory; a missing optional file is
// no error.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode, bool required) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return !required && errno == ENOENT;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  bool ok = out >= 0;
  char buffer[65536];
  while (ok) {
    ssize_t got = read(in, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ok = WriteAll(out, buffer, static_cast<size_t>(got));
  }
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

// Where the copy goes: $TMPDIR, /tmp, $XDG_RUNTIME_DIR or /var/tmp, the
// first that is a directory on a file system that lets programs run.
std::string TempBase() {
  const char* candidates[] = {getenv("TMPDIR"), "/tmp", getenv("XDG_RUNTIME_DIR"), "/var/tmp"};
  for (const char* dir : candidates) {
    struct stat st;
    struct statvfs fs;
    if (dir && dir[0] == '/' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
        statvfs(dir, &fs) == 0 && !(fs.f_flag & ST_NOEXEC)) {
      return dir;
    }
  }
  return "/tmp";
}

// Removes a copy made by an engine before this one (the updater that ran
// from it has been replaced by this process, or has ended): only a
// directory of our making, owned by this user, holding our files.
void RemoveUpdaterCopy(const char* dir) {
  const char* name = strrchr(dir, '/');
  struct stat st;
  if (dir[0] != '/' || !name || strncmp(name + 1, kCopyPrefix, strlen(kCopyPrefix)) != 0 ||
      lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return;
  }
  for (const char* file : kUpdaterFiles) unlink((std::string(dir) + "/" + file).c_str());
  rmdir(dir);
}

// Removes copies of this user's that a run which ended without starting the
// browser again left behind (killed, stopped, a power loss): those older
// than a day, when no updater can still be running from them.
void RemoveStaleCopies() {
  const std::string base = TempBase();
  DIR* dir = opendir(base.c_str());
  if (!dir) return;
  const time_t day_ago = time(nullptr) - 24 * 60 * 60;
  while (struct dirent* entry = readdir(dir)) {
    const std::string path = base + "/" + entry->d_name;
    struct stat st;
    if (strncmp(entry->d_name, kCopyPrefix, strlen(kCopyPrefix)) == 0 &&
        lstat(path.c_str(), &st) == 0 && st.st_mtime < day_ago) {
      RemoveUpdaterCopy(path.c_str());
    }
  }
  closedir(dir);
}

// Copies the updater out of the installation into a fresh directory (mode
// 0700, so that no other user can change what runs); "" on failure.
std::string CopyUpdater(const std::string& install, Say say) {
  std::string pattern = TempBase() + "/" + kCopyPrefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    say("cannot make a directory for the updater in %s: %s", TempBase().c_str(), strerror(errno));
    return "";
  }
  std::string dir = buffer.data();
  for (const char* file : kUpdaterFiles) {
    const bool program = strcmp(file, "updater") == 0;
    if (!CopyFile(install + "/" + file, dir + "/" + file, program ? 0700 : 0600, program)) {
      say("cannot copy %s/%s to %s", install.c_str(), file, dir.c_str());
      RemoveUpdaterCopy(dir.c_str());
      return "";
    }
  }
  return dir;
}

// Starts the updater copy in `copy_dir` with `args` (after the program);
// the browser it starts again inherits VLM_UPDATER_COPY. Returns the
// child's pid, or -1 when it could not be executed.
pid_t StartUpdater(const std::string& copy_dir, const std::vector<std::string>& args, Say say) {
  std::vector<std::string> words = {copy_dir + "/updater"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string copy_variable = std::string(kCopyVariable) + "=" + copy_dir;
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) {
    if (strncmp(*entry, kCopyVariable, strlen(kCopyVariable)) != 0 ||
        (*entry)[strlen(kCopyVariable)] != '=') {
      envp.push_back(*entry);
    }
  }
  envp.push_back(copy_variable.data());
  envp.push_back(nullptr);

  // A pipe closed on exec tells a failed exec (it carries errno) from a
  // started updater (end of file).
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    execve(argv[0], argv.data(), envp.data());
    int error = errno;
    (void)!write(report[1], &error, sizeof(error));
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got = -1;
  if (child > 0) {
    do {
      got = read(report[0], &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
  }
  close(report[0]);
  if (child < 0 || got != 0) {
    say("cannot start the updater %s: %s", argv[0], strerror(child < 0 ? errno : error));
    if (child > 0) waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

}  // namespace

bool StartPendingUpdate(int argc, char** argv, void (*say)(const char* format, ...)) {
  // This process may be the browser that an updater started again.
  if (const char* copy = getenv(kCopyVariable)) {
    RemoveUpdaterCopy(copy);
    unsetenv(kCopyVariable);
  }
  std::string install = InstallDir();
  if (install.empty()) return false;
  std::string patch = install + "/updates/0";
  std::string status = ReadText(patch + "/update.status");
  if (status.empty()) return false;

  // "applying" is what a run that was killed, or lost its machine, leaves:
  // the updater is started again, with the arguments of that run (noted in
  // update.kind), and repairs the installation first. "applied" is a staged
  // copy waiting in "updated" for its replace request.
  std::string kind;
  if (status == "pending") {
    kind = "normal";
  } else if (status == "applied") {
    kind = "replace";
  } else if (status == "applying") {
    kind = ReadText(patch + "/update.kind");
    if (kind != "staged" && kind != "replace") kind = "normal";
  } else {
    say("update in %s: status \"%s\"", patch.c_str(), status.c_str());
    return false;
  }
  if (kind != "replace" && access((patch + "/update.upq").c_str(), R_OK) != 0) {
    say("update pending in %s, but update.upq is missing", patch.c_str());
    return false;
  }
  RemoveStaleCopies();
  std::string copy = CopyUpdater(install, say);
  if (copy.empty()) {
    say("update pending in %s, but the updater cannot be started", patch.c_str());
    return false;
  }
  const std::string staged = install + "/updated";
  const std::string pid = std::to_string(getpid());

  if (kind == "staged") {
    // An interrupted staged update is staged again, then swapped in.
    say("staged update interrupted in %s: staging it again", patch.c_str());
    pid_t child = StartUpdater(copy, {patch, install, staged, "-1"}, say);
    if (child > 0) waitpid(child, nullptr, 0);
    if (child < 0 || ReadText(patch + "/update.status") != "applied") {
      say("update in %s: staging failed", patch.c_str());
      RemoveUpdaterCopy(copy.c_str());
      return false;
    }
    kind = "replace";
  }
  if (!WriteDurably(patch + "/update.kind", kind + "\n") ||
      (kind == "replace" && !CarryStateIntoStagedCopy(staged, "updates/0"))) {
    say("cannot note the update in %s", patch.c_str());
    RemoveUpdaterCopy(copy.c_str());
    return false;
  }

  // updater patch-dir install-dir apply-to-dir wait-pid callback-dir callback args...
  std::vector<std::string> args = {patch,
                                   install,
                                   kind == "replace" ? staged : install,
                                   kind == "replace" ? pid + "/replace" : pid,
                                   install,
                                   install + "/tarvelin"};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  const std::string updater = copy + "/updater";
  if (status == "applying") {
    say("update interrupted in %s: starting %s again and exiting", patch.c_str(), updater.c_str());
  } else {
    say("update pending in %s: starting %s and exiting", patch.c_str(), updater.c_str());
  }
  if (StartUpdater(copy, args, say) < 0) {
    RemoveUpdaterCopy(copy.c_str());
    return false;
  }
  return true;
}
