#include "updater/regular_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "updater/test_util.h"

namespace {

using vlm_test::TempDir;
using vlm_test::WriteFile;

// Each kind of thing at a configuration file's path, read with a limit of
// 16 bytes. A FIFO without a writer and a device must fail at once, unread.
TEST(RegularFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string path = dir / "file";
  ASSERT_TRUE(WriteFile(dir / "target", "through a link"));
  const struct {
    int line;
    const char* kind;
    std::string content;  // of a regular file
    int err;              // 0: read, with `content`
  } cases[] = {
      {__LINE__, "file", "[Update]\n", 0},
      {__LINE__, "file", "", 0},
      {__LINE__, "file", std::string(16, 'x'), 0},
      {__LINE__, "file", std::string(17, 'x'), EFBIG},
      {__LINE__, "link", "through a link", 0},
      {__LINE__, "none", "", ENOENT},
      {__LINE__, "dangling link", "", ENOENT},
      {__LINE__, "directory", "", EISDIR},
      {__LINE__, "fifo", "", EINVAL},
      {__LINE__, "device", "", EINVAL},  // a link to /dev/zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    vlm_test::TempDir::RemoveTree(path);
    const std::string kind = c.kind;
    if (kind == "file") {
      ASSERT_TRUE(WriteFile(path, c.content));
    } else if (kind == "link") {
      ASSERT_EQ(symlink((dir / "target").c_str(), path.c_str()), 0);
    } else if (kind == "dangling link") {
      ASSERT_EQ(symlink((dir / "nowhere").c_str(), path.c_str()), 0);
    } else if (kind == "directory") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (kind == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (kind == "device") {
      ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
    }
    char* data = nullptr;
    size_t size = 99;
    errno = 0;
    int result = read_regular_file(path.c_str(), 16, &data, &size);
    if (c.err) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_EQ(result, 0) << errno;
    EXPECT_EQ(std::string(data, size), c.content);
    EXPECT_EQ(data[size], '\0');
    free(data);
  }
}

}  // namespace
