// The recovery record's text: a record written is read back whole, records
// in the earlier version still read, and every broken form is refused.
#include "updater/update_record_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A version 1 header; T entries after it are refused.
constexpr const char* kHeader1 =
    "vlm-update-record 1\ninstall 2049 131\nrun 00000000000000ab\n"
    "archive 512 00000000deadbeef\nstate uncommitted\n";
// Exactly what SerializeRecord writes for the record in RoundTripsEveryKind: run 0xab and crc
// 0xdeadbeef padded to 16 hex digits, state committed.
constexpr const char* kHeader2 =
    "vlm-update-record 2\ninstall 2049 131\nrun 00000000000000ab\n"
    "archive 512 00000000deadbeef\nstate committed\n";

TEST(UpdateRecordFormatTest, RoundTripsEveryKind) {
  RecordData record;
  record.dev = 2049;
  record.ino = 131;
  record.run = 0xab;
  record.archive = {512, 0xdeadbeef};
  record.committed = true;
  // The second path holds a space and a newline, which only the length prefix lets through.
  record.entries = {
      {RecordEntry::kFile, true, 'f', 0, "bin/tool"},
      {RecordEntry::kFile, false, '-', 0, "with space/and\nnewline"},
      {RecordEntry::kCreatedDir, false, '-', 0, "new"},
      {RecordEntry::kRemovedDir, true, '-', 0750, "old"},
      {RecordEntry::kTemporary, false, '-', 0, "bin/tool.vlm-new"},
  };
  const std::string text = SerializeRecord(record);
  // The header bytes are compared exactly, so field order and padding are fixed, not only the
  // values.
  EXPECT_EQ(text.substr(0, strlen(kHeader2)), kHeader2);
  RecordData back;
  ASSERT_TRUE(ParseRecord(text, &back));
  EXPECT_EQ(back.dev, 2049u);
  EXPECT_EQ(back.ino, 131u);
  EXPECT_EQ(back.run, 0xabu);
  EXPECT_EQ(back.archive.size, 512u);
  EXPECT_EQ(back.archive.crc64, 0xdeadbeefu);
  EXPECT_TRUE(back.committed);
  ASSERT_EQ(back.entries.size(), record.entries.size());
  for (size_t i = 0; i < record.entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.entries[i].kind, record.entries[i].kind);
    EXPECT_EQ(back.entries[i].path, record.entries[i].path);
    // Only the fields each kind writes are compared: the D entry's existed is true here but is not
    // serialized, so it reads back false.
    if (record.entries[i].kind == RecordEntry::kFile) {
      EXPECT_EQ(back.entries[i].existed, record.entries[i].existed);
      EXPECT_EQ(back.entries[i].type, record.entries[i].type);
    }
    if (record.entries[i].kind == RecordEntry::kRemovedDir) {
      EXPECT_EQ(back.entries[i].mode, record.entries[i].mode);
    }
  }
}

// Each refused text fails at one check: "D 0800" stops the mode at '8', "C 0 " yields an empty
// path, "a/../" has a ".." component, and "C 1 a" has no byte after its one-byte path.
TEST(UpdateRecordFormatTest, ParsesOrRefuses) {
  const std::string v1 = kHeader1;
  const std::string v2 = kHeader2;
  // 1023 bytes is the longest path accepted; one byte more, as in the "C 1024" case, fails
  // IsSafeRecordPath's size check.
  const std::string long_path(1023, 'a');
  struct Case {
    // The case's __LINE__, shown by SCOPED_TRACE when it fails.
    int line;
    std::string text;
    bool valid;
    // The expected number of entries, checked only for valid texts.
    size_t entries;
  } cases[] = {
      {__LINE__, v1 + "F 1 f 5 a.txt\nC 3 new\nD 0755 3 old\nend\n", true, 3},
      {__LINE__, v2 + "T 9 a.vlm-new\nend\n", true, 1},
      {__LINE__, v2 + "end\n", true, 0},
      // The longest path that fits, and a path with "." and ".." inside names.
      {__LINE__, v2 + "C 1023 " + long_path + "\nend\n", true, 1},
      {__LINE__, v2 + "F 0 - 8 ./a..b/c\nend\n", true, 1},
      // Temporaries did not exist in version 1.
      {__LINE__, v1 + "T 9 a.vlm-new\nend\n", false, 0},
      {__LINE__, "garbage", false, 0},
      {__LINE__, "", false, 0},
      {__LINE__, "vlm-update-record 3\ninstall 1 2\nrun 0\narchive 0 0\nstate committed\nend\n",
       false, 0},
      {__LINE__, "vlm-update-record 1\ninstall 1 2\n", false, 0},
      {__LINE__, "vlm-update-record 1\ninstall 1 2\nrun 0\narchive 0 0\nstate x\nend\n", false, 0},
      {__LINE__, "vlm-update-record 1\ninstall 1 2 3\nrun 0\narchive 0 0\nstate committed\nend\n",
       false, 0},
      // No end line, or something after it.
      {__LINE__, v2 + "F 1 f 5 a.txt\n", false, 0},
      {__LINE__, v2 + "end\nend\n", false, 0},
      // Unknown kind, type, flag or mode.
      {__LINE__, v2 + "X 1 a\nend\n", false, 0},
      {__LINE__, v2 + "F 1 z 1 a\nend\n", false, 0},
      {__LINE__, v2 + "F 2 f 1 a\nend\n", false, 0},
      {__LINE__, v2 + "D 0800 1 a\nend\n", false, 0},
      {__LINE__, v2 + "D 17777 1 a\nend\n", false, 0},
      // Lengths that do not match the path, or run past the text.
      {__LINE__, v2 + "C 2 a\nend\n", false, 0},
      {__LINE__, v2 + "C 0 \nend\n", false, 0},
      {__LINE__, v2 + "C 99999999999999999999 a\nend\n", false, 0},
      {__LINE__, v2 + "C -1 a\nend\n", false, 0},
      {__LINE__, v2 + "C 1 a", false, 0},
      // Paths that would leave the installation or do not fit.
      {__LINE__, v2 + "C 4 /etc\nend\n", false, 0},
      {__LINE__, v2 + "C 5 a/../\nend\n", false, 0},
      {__LINE__, v2 + "C 2 ..\nend\n", false, 0},
      {__LINE__, v2 + "C 1024 " + long_path + "a\nend\n", false, 0},
      {__LINE__, v2 + "C 3 a" + std::string(1, '\0') + "b\nend\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordData record;
    // ASSERT stops at the first case whose outcome differs; a refused text leaves record
    // unspecified, so entries are counted only for valid ones.
    ASSERT_EQ(ParseRecord(c.text, &record), c.valid);
    if (c.valid) {
      EXPECT_EQ(record.entries.size(), c.entries);
    }
  }
}

}  // namespace
