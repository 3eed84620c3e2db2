/*
 * Tests LoadUpdatePolicy and UpdatePolicyListsChannel on policy files written into a fresh
 * temporary directory for each test. The fixture creates that directory in SetUp, writes text to
 * the policy path, and loads it into the shared policy_ and why_ members; TearDown removes
 * whatever a test may have left there. Contents runs a table of file texts: each is either loaded
 * with the expected channels and version, or refused as malformed with the path in the reason.
 * Channels checks byte-exact name matching, and FileKinds covers a missing file, a FIFO, a
 * directory and symbolic links.
 */
#include "updater/update_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Concatenates `count` copies of `piece`; for example ALot("a,", 299) yields 598 characters, and a
// count of zero or less yields an empty string.
std::string ALot(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

class UpdatePolicyTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  void SetUp() override {
    char name[] = "/tmp/updatepolicyXXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    dir_ = name;
    path_ = dir_ + "/update-policy.ini";
  }
  // Both unlink and rmdir are tried on path_ because a test may leave a file, a link or a
  // directory there; failures are ignored. rmdir(dir_) succeeds only once the directory is empty,
  // so it comes last.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(path_.c_str());
    unlink((dir_ + "/real.ini").c_str());
    rmdir(dir_.c_str());
  }
  // "wb" truncates, so each write replaces the previous case's text, and binary mode keeps NUL and
  // carriage-return bytes exactly as given.
  void Write(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  }
  // why_ and policy_ are reused across loads; LoadUpdatePolicy clears both before reading.
  UpdatePolicyLoad Load() { return LoadUpdatePolicy(path_.c_str(), &policy_, why_, sizeof(why_)); }

  std::string dir_, path_;
  UpdatePolicy policy_;
  char why_[2048];
};

TEST_F(UpdatePolicyTest, Contents) {
  const std::string kOk = "[Update]\nChannels=release,beta\nVersion=2.0.1\n";
  const struct {
    int line;
    std::string text;
    // When channels is null, version is not looked at.
    const char* channels;  // null: malformed
    const char* version;
  } kCases[] = {
      {__LINE__, kOk, "release,beta", "2.0.1"},
      {__LINE__, "[Update]\r\nVersion=3.0b2\r\nChannels=beta\r\n", "beta", "3.0b2"},
      // Blanks around values and names are not part of them.
      {__LINE__, "[Update]\nChannels= release , beta \t\nVersion=\t2.0 \n", "release , beta",
       "2.0"},
      {__LINE__, "; shipped with each release\n[Other]\nVersion=1\n" + kOk, "release,beta",
       "2.0.1"},
      {__LINE__, "", nullptr, nullptr},
      {__LINE__, "[Update]\nChannels=release\n", nullptr, nullptr},  // no Version
      {__LINE__, "[Update]\nVersion=2.0\n", nullptr, nullptr},       // no Channels
      {__LINE__, kOk + "Version=3.0\n", nullptr, nullptr},           // assigned twice
      {__LINE__, "[update]\nChannels=release\nVersion=2.0\n", nullptr, nullptr},
      {__LINE__, "[Update]\nChannels=release\nVersion=\n", nullptr, nullptr},
      {__LINE__, "[Update]\nChannels= \nVersion=2.0\n", nullptr, nullptr},
      {__LINE__, "[Update]\nChannels=release,\nVersion=2.0\n", nullptr, nullptr},
      {__LINE__, "[Update]\nChannels=release,,beta\nVersion=2.0\n", nullptr, nullptr},
      {__LINE__, "[Update]\nChannels=rel ease\nVersion=2.0\n", nullptr, nullptr},
      {__LINE__, "[Update]\nChannels=" + std::string(64, 'c') + "\nVersion=2.0\n", nullptr,
       nullptr},
      // Longer than the INI reader keeps: the cut list would still be valid
      // ("a,...,a,r"), so it is refused rather than taken as written.
      {__LINE__, "[Update]\nChannels=" + ALot("a,", 299) + "release\nVersion=2.0\n", nullptr,
       nullptr},
      {__LINE__, "[Update]\nChannels=release\nVersion=2.0-beta\n", nullptr, nullptr},
      {__LINE__, "[Update]\nChannels=release\nVersion=" + std::string(32, '1') + "\n", nullptr,
       nullptr},
      {__LINE__, std::string("[Update]\nChannels=release\nVersion=2.0\n\0\n", 40), nullptr,
       nullptr},
      {__LINE__, kOk + "#" + std::string(kMaxUpdatePolicySize, 'x'), nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    // The table row's line number is shown with any failure inside this iteration.
    SCOPED_TRACE(c.line);
    Write(path_, c.text);
    UpdatePolicyLoad load = Load();
    if (!c.channels) {
      EXPECT_EQ(load, UpdatePolicyLoad::kMalformed);
      // Every malformed result must name the file in its reason.
      EXPECT_NE(std::string(why_).find(path_), std::string::npos) << why_;
      continue;
    }
    // ASSERT returns from the whole test, so rows after an unexpected failure go unchecked.
    ASSERT_EQ(load, UpdatePolicyLoad::kLoaded) << why_;
    EXPECT_STREQ(policy_.channels, c.channels);
    EXPECT_STREQ(policy_.version, c.version);
  }
}

TEST_F(UpdatePolicyTest, Channels) {
  Write(path_, "[Update]\nChannels= release , beta,esr-128\nVersion=2.0\n");
  ASSERT_EQ(Load(), UpdatePolicyLoad::kLoaded) << why_;
  for (const char* listed : {"release", "beta", "esr-128"}) {
    EXPECT_TRUE(UpdatePolicyListsChannel(policy_, listed)) << listed;
  }
  // Matching compares length and bytes: a different case, a prefix, a trailing blank, or "esr"
  // against "esr-128" never matches, and "" never matches because no listed name is empty.
  for (const char* other : {"", "Release", "releas", "release ", "nightly", "esr"}) {
    EXPECT_FALSE(UpdatePolicyListsChannel(policy_, other)) << other;
  }
}

// Only a regular file is read, without ever blocking; a link to one counts
// as the file, a dangling link as an unreadable policy.
TEST_F(UpdatePolicyTest, FileKinds) {
  EXPECT_EQ(Load(), UpdatePolicyLoad::kAbsent);

  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  EXPECT_EQ(Load(), UpdatePolicyLoad::kNotRegular);  // a writer-less FIFO: no hang
  unlink(path_.c_str());

  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(Load(), UpdatePolicyLoad::kNotRegular);
  rmdir(path_.c_str());

  // The link is followed to a device, which is not a regular file, so nothing is read from it.
  ASSERT_EQ(symlink("/dev/null", path_.c_str()), 0);
  EXPECT_EQ(Load(), UpdatePolicyLoad::kNotRegular);
  unlink(path_.c_str());

  // real.ini does not exist yet, so the link dangles; lstat still finds the link itself, which
  // makes the result kUnreadable rather than kAbsent.
  ASSERT_EQ(symlink("real.ini", path_.c_str()), 0);
  EXPECT_EQ(Load(), UpdatePolicyLoad::kUnreadable);
  Write(dir_ + "/real.ini", "[Update]\nChannels=release\nVersion=2.0\n");
  EXPECT_EQ(Load(), UpdatePolicyLoad::kLoaded) << why_;
  EXPECT_STREQ(policy_.version, "2.0");
}

}  // namespace
