// upq -x: entries of an archive below a directory, through the reader the
// updater uses.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tools/upq/upq_tool.h"
#include "updater/formats/upq.h"

namespace upq_tool {

int Extract(const ArchiveName& archive, const std::vector<std::string>& wanted,
            const Settings& settings) {
  std::vector<IndexItem> items;
  if (int r = OpenArchive(archive, &items)) return r;
  std::vector<std::string> names;
  if (wanted.empty()) {
    // Every name once: a later duplicate is shadowed by the first.
    std::set<std::string> seen;
    for (const IndexItem& item : items) {
      if (seen.insert(item.name).second) names.push_back(item.name);
    }
  } else {
    names = wanted;
  }
  const std::string& dir = settings.dir;
  if (!settings.to_stdout) {
    if (int r = MakeDirs(dir)) return r;
  }
  // -v names each entry as it is extracted; on stderr when the contents go
  // to stdout.
  FILE* names_out = settings.to_stdout ? stderr : stdout;
  std::set<std::string> present;
  for (const IndexItem& item : items) present.insert(item.name);
  int status = 0;
  for (const std::string& name : names) {
    if (!present.count(name)) {
      status = Fail("%s: not in the archive", name.c_str());
      continue;
    }
    if (settings.verbose) {
      fprintf(names_out, "%s\n", name.c_str());
      fflush(names_out);
    }
    if (settings.to_stdout) {
      if (gArchiveReader.ExtractToStream(name.c_str(), stdout) != 0) {
        status = Fail("%s: %s", name.c_str(), gArchiveReader.LastError());
      }
      continue;
    }
    if (!upq_is_safe_name(name.c_str())) {
      status = Fail("%s: refusing to extract an absolute or '..' name", name.c_str());
      continue;
    }
    if (MakeParents(dir, name) != 0) {
      status = 1;
      continue;
    }
    std::string path = Join(dir, name);
    struct stat st;
    bool exists = lstat(path.c_str(), &st) == 0;
    if (exists && settings.keep_old_files) {
      status = Fail("%s: already exists; kept (-k)", path.c_str());
      continue;
    }
    // Replace rather than write through whatever is there (a link, say).
    if (exists && !S_ISDIR(st.st_mode) && unlink(path.c_str()) != 0) {
      status = Fail("%s: %s", path.c_str(), strerror(errno));
      continue;
    }
    if (gArchiveReader.ExtractToPath(name.c_str(), path.c_str()) != 0) {
      status = Fail("%s: %s", name.c_str(), gArchiveReader.LastError());
    }
  }
  if (fflush(stdout) != 0) status = Fail("writing to standard output: %s", strerror(errno));
  return status;
}

}  // namespace upq_tool
