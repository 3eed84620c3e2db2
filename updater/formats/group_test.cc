// The VLMGRP02 reader: the column header field by field, then the raw LZMA2
// stream decoded against the references. Groups are built here, field by
// field, so that each field can be broken on its own.
#include "updater/formats/group.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "updater/formats/group_format.h"
#include "updater/formats/patch.h"
#include "updater/result.h"
#include "updater/test_util.h"

namespace {

// Header bytes, written field by field.
struct Bytes {
  std::string data = std::string(kGroup2Magic, kGroupMagicLength);
  Bytes& Var(uint64_t value) {
    for (; value >= 0x80; value >>= 7) data.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    data.push_back(static_cast<char>(value));
    return *this;
  }
  Bytes& Raw(const std::string& bytes) {
    data += bytes;
    return *this;
  }
  // A path of a column: `shared` bytes of the previous one, then the rest.
  Bytes& Path(uint64_t shared, const std::string& rest) { return Var(shared).Raw(rest + "\n"); }
  Bytes& Big(uint32_t crc) {
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>(crc >> shift));
    return *this;
  }
};

std::string Lzma2(const std::string& prefix, const std::string& content, uint32_t dictionary) {
  lzma_options_lzma options;
  EXPECT_EQ(lzma_lzma_preset(&options, 6), 0);
  options.dict_size = dictionary;
  options.preset_dict = reinterpret_cast<const uint8_t*>(prefix.data());
  options.preset_dict_size = static_cast<uint32_t>(prefix.size());
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(content.size() + 1024, '\0');
  size_t out_pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr,
                                   reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                                   reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size()),
            LZMA_OK);
  out.resize(out_pos);
  return out;
}

std::string Text(int lines, unsigned seed) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += "const v" + std::to_string(seed >> 20) + " = require(\"./m" + std::to_string(i % 7) +
            "\");\n";
  }
  return text;
}

FILE* Stream(const std::string& data) {
  FILE* f = tmpfile();
  EXPECT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  rewind(f);
  return f;
}

// Two references: the old version of member 0 (by index) and a named file;
// two members, the first a changed file, the second new.
class Group2Test : public testing::Test {
 protected:
  void SetUp() override {
    old_a_ = Text(400, 1);
    other_ = Text(300, 2);
    new_a_ = old_a_.substr(0, 9000) + "an edit\n" + old_a_.substr(9100);
    new_b_ = other_.substr(100, 5000) + Text(50, 3);
    prefix_ = old_a_ + other_;
    group_ = Header(Bytes()).data + Lzma2(prefix_, new_a_ + new_b_, 1 << 16);
  }

  // The header up to its CRC; `tweak` may replace any column first.
  Bytes Header(Bytes b) {
    // Member 0's old version is longer than it: zigzag even, an addition.
    EXPECT_GT(old_a_.size(), new_a_.size());
    uint64_t own = (old_a_.size() - new_a_.size()) * 2;
    return b.Var(2)
        .Var(2)
        .Var(1 << 16)
        .Var(kGroupPathsWhole)
        .Path(0, "lib/a.js")
        .Path(4, "b/new.js")
        .Var(new_a_.size())
        .Var(new_b_.size())
        .Var(0644)
        .Var(0755)
        .Var(1)  // the old version of member 0
        .Var(0)  // named below
        .Path(0, "lib/other.js")
        .Var(own)
        .Var(other_.size())
        .Big(crc32(reinterpret_cast<const unsigned char*>(prefix_.data()), prefix_.size()))
        .Big(lzma_crc32(reinterpret_cast<const uint8_t*>((new_a_ + new_b_).data()),
                        new_a_.size() + new_b_.size(), 0));
  }

  std::string old_a_, other_, new_a_, new_b_, prefix_, group_;
};

TEST_F(Group2Test, ReadsTheColumnsAndDecodesInAnyPieces) {
  for (size_t piece : {size_t{1}, size_t{777}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    FILE* f = Stream(group_);
    GroupHeader header;
    ASSERT_EQ(ReadGroupHeader(f, "g", &header), 0);
    EXPECT_EQ(header.codec, GroupCodec::kLzma2);
    EXPECT_EQ(header.dictionary_size, 1u << 16);
    ASSERT_EQ(header.members.size(), 2u);
    EXPECT_EQ(header.members[0].path, "lib/a.js");
    EXPECT_EQ(header.members[1].path, "lib/b/new.js");
    EXPECT_EQ(header.members[1].size, new_b_.size());
    EXPECT_EQ(header.members[1].mode, 0755u);
    ASSERT_EQ(header.references.size(), 2u);
    EXPECT_EQ(header.references[0].path, "lib/a.js");
    EXPECT_EQ(header.references[0].size, old_a_.size());
    EXPECT_EQ(header.references[1].path, "lib/other.js");
    EXPECT_EQ(header.reference_bytes, prefix_.size());

    std::string prefix = prefix_;
    GroupDecoder decoder;
    ASSERT_EQ(decoder.Begin(f, "g", header, reinterpret_cast<const unsigned char*>(prefix.data()),
                            prefix.size()),
              0);
    // The decoder keeps its own copy: the caller may drop the references.
    prefix.assign(prefix.size(), 'x');
    std::string out;
    std::string want = new_a_ + new_b_;
    while (out.size() < want.size()) {
      size_t n = std::min(piece, want.size() - out.size());
      std::string chunk(n, '\0');
      ASSERT_EQ(decoder.Read(reinterpret_cast<unsigned char*>(chunk.data()), n), 0);
      out += chunk;
    }
    EXPECT_EQ(out, want);
    EXPECT_EQ(decoder.End(), 0);
    fclose(f);
  }
}

// Old versions are named by steps from the member after the previous one's.
TEST(Group2Columns, ReferencesNameTheirMembersByStep) {
  Bytes b;
  b.Var(3).Var(5).Var(4096).Var(kGroupPathsWhole).Path(0, "a").Path(0, "b").Path(0, "c");
  b.Var(10).Var(20).Var(30).Var(0644).Var(0644).Var(0644);
  b.Var(3).Var(0).Var(4).Var(1).Var(1);  // members 1, (named), 0, 1, 2
  b.Path(0, "x");
  b.Var(0).Var(5).Var(1).Var(2).Var(0);  // 20, 5, 10 - 1, 20 + 1, 30
  b.Big(0).Big(0);
  FILE* f = Stream(b.data);
  GroupHeader header;
  ASSERT_EQ(ReadGroupHeader(f, "g", &header), 0);
  fclose(f);
  std::vector<std::string> paths;
  std::vector<uint64_t> sizes;
  for (const GroupFile& reference : header.references) {
    paths.push_back(reference.path);
    sizes.push_back(reference.size);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"b", "x", "a", "b", "c"}));
  EXPECT_EQ(sizes, (std::vector<uint64_t>{20, 5, 9, 21, 30}));
  EXPECT_EQ(header.reference_bytes, 85u);
}

// Paths as a column of directories and one of names.
TEST(Group2Columns, ReadsSplitPaths) {
  Bytes b;
  b.Var(3).Var(2).Var(4096).Var(kGroupPathsSplit);
  b.Path(0, "").Path(0, "lib/x").Path(5, "");  // "", "lib/x", "lib/x"
  b.Path(0, "a.js").Path(0, "b.js").Path(0, "c.js");
  b.Var(1).Var(2).Var(3).Var(0644).Var(0644).Var(0644);
  b.Var(0).Var(0);
  b.Path(0, "lib").Path(0, "").Path(0, "old.js").Path(6, "");  // "lib/old.js", "old.js"
  b.Var(7).Var(8);
  b.Big(0).Big(0);
  FILE* f = Stream(b.data);
  GroupHeader header;
  ASSERT_EQ(ReadGroupHeader(f, "g", &header), 0);
  fclose(f);
  std::vector<std::string> paths;
  for (const GroupFile& file : header.members) paths.push_back(file.path);
  for (const GroupFile& file : header.references) paths.push_back(file.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"a.js", "lib/x/b.js", "lib/x/c.js", "lib/old.js", "old.js"}));
}

TEST_F(Group2Test, MalformedHeadersFail) {
  const std::string long_path(kMaxGroupPathLength + 1, 'p');
  using B = Bytes;
  struct Case {
    int line;
    const char* why;  // in the log line
    std::function<Bytes()> bytes;
  } cases[] = {
      {__LINE__, "member count 0 out of range", [] { return B().Var(0); }},
      {__LINE__, "member count 65537 out of range", [] { return B().Var(kMaxGroupMembers + 1); }},
      {__LINE__, "reference count 65537 out",
       [] { return B().Var(1).Var(kMaxGroupReferences + 1); }},
      {__LINE__, "dictionary size 4095 out", [] { return B().Var(1).Var(0).Var(4095); }},
      {__LINE__, "path layout 2 out", [] { return B().Var(1).Var(0).Var(4096).Var(2); }},
      {__LINE__, "dictionary size 134217729 out",
       [] { return B().Var(1).Var(0).Var(kMaxGroup2DictionaryBytes + 1); }},
      {__LINE__, "member count not in its shortest form",
       [] { return B().Raw(std::string("\x81\x00", 2)); }},
      {__LINE__, "member count beyond 64 bits",
       [] { return B().Raw(std::string(9, '\xff') + "\x02"); }},
      // The first path has nothing before it to share.
      {__LINE__, "shared path length 1 out of range",
       [] { return B().Var(1).Var(0).Var(4096).Var(0).Path(1, "a"); }},
      {__LINE__, "an empty path", [] { return B().Var(1).Var(0).Var(4096).Var(0).Path(0, ""); }},
      {__LINE__, "a quote", [] { return B().Var(1).Var(0).Var(4096).Var(0).Path(0, "a\"b"); }},
      {__LINE__, "a quote", [] { return B().Var(1).Var(0).Var(4096).Var(0).Path(0, "a\rb"); }},
      {__LINE__, "a quote",
       [] { return B().Var(1).Var(0).Var(4096).Var(0).Path(0, std::string("a\0b", 3)); }},
      {__LINE__, "a path longer than 1023 bytes",
       [&] { return B().Var(1).Var(0).Var(4096).Var(0).Path(0, long_path); }},
      // Directories and names: a name may not be empty, the whole path not
      // too long.
      {__LINE__, "an empty path",
       [] { return B().Var(1).Var(0).Var(4096).Var(1).Path(0, "dir").Path(0, ""); }},
      {__LINE__, "a path longer than 1023 bytes",
       [] {
         return B()
             .Var(1)
             .Var(0)
             .Var(4096)
             .Var(1)
             .Path(0, std::string(1000, 'd'))
             .Path(0, std::string(30, 'n'));
       }},
      {__LINE__, "mode 4096 out of range",
       [] { return B().Var(1).Var(0).Var(4096).Var(0).Path(0, "a").Var(1).Var(010000); }},
      // A step back from the first member, and one past the last.
      {__LINE__, "reference to member -1 of 1",
       [] { return B().Var(1).Var(1).Var(4096).Var(0).Path(0, "a").Var(1).Var(0).Var(2); }},
      {__LINE__, "reference to member 1 of 1",
       [] { return B().Var(1).Var(1).Var(4096).Var(0).Path(0, "a").Var(1).Var(0).Var(3); }},
      {__LINE__, "reference's member step 5 out of range",
       [] { return B().Var(1).Var(1).Var(4096).Var(0).Path(0, "a").Var(1).Var(0).Var(5); }},
      // An old version 3 bytes shorter than its 1-byte member.
      {__LINE__, "reference size out of range",
       [] { return B().Var(1).Var(1).Var(4096).Var(0).Path(0, "a").Var(1).Var(0).Var(1).Var(5); }},
      {__LINE__, "the references exceed 67108864 bytes",
       [] {
         return B()
             .Var(1)
             .Var(2)
             .Var(4096)
             .Var(0)
             .Path(0, "a")
             .Var(1)
             .Var(0)
             .Var(0)
             .Var(0)
             .Path(0, "x")
             .Path(0, "y")
             .Var(kMaxGroupReferenceBytes)
             .Var(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FILE* f = Stream(c.bytes().data);
    GroupHeader header;
    vlm_test::LogCapture log;
    EXPECT_EQ(ReadGroupHeader(f, "g", &header), kGroupMalformed);
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    fclose(f);
  }
  // Every cut of a good header fails cleanly.
  const std::string header = Header(Bytes()).data;
  for (size_t cut = 0; cut < header.size(); ++cut) {
    SCOPED_TRACE(cut);
    FILE* f = Stream(header.substr(0, cut));
    GroupHeader parsed;
    EXPECT_EQ(ReadGroupHeader(f, "g", &parsed), kGroupMalformed);
    fclose(f);
  }
  // An unknown version of the format.
  FILE* f = Stream("VLMGRP03" + header.substr(8));
  GroupHeader parsed;
  EXPECT_EQ(ReadGroupHeader(f, "g", &parsed), kGroupMalformed);
  fclose(f);
}

TEST_F(Group2Test, DamagedStreamsFail) {
  const std::string header = Header(Bytes()).data;
  const std::string stream = group_.substr(header.size());
  std::string flipped = stream;
  flipped[flipped.size() / 2] ^= 0x21;
  const std::string content = new_a_ + new_b_;
  struct Case {
    int line;
    std::string stream;
  } cases[] = {
      {__LINE__, stream.substr(0, stream.size() - 1)},  // no end marker
      {__LINE__, stream.substr(0, stream.size() / 2)},
      {__LINE__, ""},
      {__LINE__, stream + "x"},  // data after the stream
      {__LINE__, flipped},
      {__LINE__, Lzma2(prefix_, content + "one more", 1 << 16)},  // more than the members
      {__LINE__, Lzma2(prefix_, content.substr(1), 1 << 16)},     // less
      // The right length of other bytes: only the members' CRC-32 tells.
      {__LINE__, Lzma2(prefix_, "X" + content.substr(1), 1 << 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FILE* f = Stream(header + c.stream);
    GroupHeader parsed;
    ASSERT_EQ(ReadGroupHeader(f, "g", &parsed), 0);
    GroupDecoder decoder;
    ASSERT_EQ(decoder.Begin(f, "g", parsed, reinterpret_cast<const unsigned char*>(prefix_.data()),
                            prefix_.size()),
              0);
    std::string out(content.size(), '\0');
    int rv = decoder.Read(reinterpret_cast<unsigned char*>(out.data()), out.size());
    if (rv == 0) rv = decoder.End();
    EXPECT_EQ(rv, kGroupMalformed);
    fclose(f);
  }
}

}  // namespace
