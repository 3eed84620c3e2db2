// upq -x: entries of an archive below a directory, through the reader the
// updater uses.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tools/upq/upq_tool.h"
#include "updater/formats/upq.h"

namespace upq_tool {

int Extract(const char* archive, const std::string& dir, const std::vector<std::string>& wanted) {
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
  if (int r = MakeDirs(dir)) return r;
  std::set<std::string> present;
  for (const IndexItem& item : items) present.insert(item.name);
  int status = 0;
  for (const std::string& name : names) {
    if (!present.count(name)) {
      status = Fail("%s: not in the archive", name.c_str());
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
    // Replace rather than write through whatever is there (a link, say).
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path.c_str()) != 0) {
      status = Fail("%s: %s", path.c_str(), strerror(errno));
      continue;
    }
    if (gArchiveReader.ExtractToPath(name.c_str(), path.c_str()) != 0) {
      status = Fail("%s: %s", name.c_str(), gArchiveReader.LastError());
    }
  }
  return status;
}

}  // namespace upq_tool
