// End-to-end runs of the updater on installations that hold
// update-policy.ini: downgrades, repeats, other channels and archives
// without product information refused before anything changes; broken,
// special and linked policy files; installations without the file
// unchanged; a rerun after a crash never refused; and on a signed
// installation, a product block that cannot be changed without the key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/updater_fixture.h"
#include "updater/formats/upq_key_test_util.h"

namespace updater_test {
namespace {

constexpr char kPolicy[] = "[Update]\nChannels=release,beta\nVersion=2.0.1\n";
// No product-information block in the archive.
constexpr char kNoBlock[] = "-";

class UpdatePolicyTest : public UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    WriteFile(inst_ + "/keep.txt", "keep\n");
    WriteFile(inst_ + "/a.txt", "old a\n");
    mkdir(patch_.c_str(), 0755);
  }

  // update.upq: replaces a.txt (and whatever `more` adds), with a product
  // block of `channel` and `version` unless `channel` is kNoBlock.
  void MakeUpdate(const std::string& channel, const std::string& version,
                  std::map<std::string, std::string> more = {},
                  std::vector<std::string> options = {}) {
    if (channel != kNoBlock) {
      options.push_back("--channel=" + channel);
      options.push_back("--product-version=" + version);
    }
    std::string manifest = "type \"partial\"\nadd \"a.txt\"\n";
    for (const auto& entry : more) manifest += "add \"" + entry.first + "\"\n";
    more["a.txt"] = "new a\n";
    MakeArchive(patch_ + "/update.upq", manifest, more, 0644, options);
  }

  RunResult Updater(const std::vector<std::string>& args = {},
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {kUpdater, patch_, inst_, inst_ + "/updated"};
    argv.insert(argv.end(), args.begin(), args.end());
    return updater_test::Run(argv, "", env);
  }

  // The run failed with `code`, changed nothing and logged `reason` in its
  // policy line, before the manifest was read.
  void ExpectRefused(const RunResult& r, int code, const std::string& reason) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Status(), "failed: " + std::to_string(code) + "\n");
    EXPECT_EQ(ReadFile(inst_ + "/a.txt"), "old a\n");
    std::string log = Log();
    size_t line = log.find("\nCheckUpdatePolicy: ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(reason, line), std::string::npos) << log;
    EXPECT_EQ(log.find("UPDATE TYPE"), std::string::npos) << "the manifest was read";
  }
};

TEST_F(UpdatePolicyTest, ArchivesAgainstThePolicy) {
  const struct {
    int line;
    const char* policy;  // null: no update-policy.ini
    const char* channel;
    const char* version;
    int code;            // 0: applied
    const char* reason;  // in the policy log line
  } cases[] = {
      {__LINE__, kPolicy, "release", "2.0.2", 0, "channel release, version 2.0.2, installed 2.0.1"},
      {__LINE__, kPolicy, "beta", "2.1a1", 0, "channel beta, version 2.1a1, installed 2.0.1"},
      {__LINE__, kPolicy, "release", "10", 0, "channel release, version 10, installed 2.0.1"},
      {__LINE__, kPolicy, "release", "2.0", 100, "not newer than the installed one: 2.0, "},
      {__LINE__, kPolicy, "release", "1.99.99", 100, "not newer"},
      {__LINE__, kPolicy, "release", "2.0.1", 100, "not newer"},    // the same version
      {__LINE__, kPolicy, "release", "2.0.1.0", 100, "not newer"},  // ... spelt longer
      {__LINE__, kPolicy, "release", "2.0.1b1", 100, "not newer"},  // its pre-release
      {__LINE__, kPolicy, "nightly", "3.0", 99,
       "channel is not one of the installation's: "
       "\"nightly\", channels: release,beta"},
      {__LINE__, kPolicy, "Release", "3.0", 99, "\"Release\""},  // case matters
      {__LINE__, kPolicy, kNoBlock, "", 98, "the archive has no product information"},
      {__LINE__, kPolicy, "release", "3.0-beta", 98, "product version is malformed: \"3.0-beta\""},
      {__LINE__, kPolicy, "release", "", 98, "product version is malformed: \"\""},
      {__LINE__, kPolicy, "release", "v3", 98, "product version is malformed"},
      // Malformed files are refused whatever the archive says.
      {__LINE__, "[Update]\nChannels=release\nVersion=2.0-beta\n", "release", "3.0", 97,
       "the update policy is malformed: "},
      {__LINE__, "[Update]\nVersion=2.0\n", "release", "3.0", 97, "needs Channels and Version"},
      {__LINE__, "", "release", "3.0", 97, "malformed"},
      // Without the file nothing is checked: downgrades and bare archives
      // apply as they always did.
      {__LINE__, nullptr, "release", "1.0", 0, nullptr},
      {__LINE__, nullptr, kNoBlock, "", 0, nullptr},
      {__LINE__, nullptr, "release", "not a version", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(inst_ + "/a.txt", "old a\n");
    unlink((inst_ + "/update-policy.ini").c_str());
    if (c.policy) WriteFile(inst_ + "/update-policy.ini", c.policy);
    MakeUpdate(c.channel, c.version);
    auto before = Snapshot(inst_);
    RunResult r = Updater();
    if (c.code) {
      ExpectRefused(r, c.code, c.reason);
      EXPECT_EQ(Snapshot(inst_), before);
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Status(), "succeeded\n") << Log();
    EXPECT_EQ(ReadFile(inst_ + "/a.txt"), "new a\n");
    if (c.reason) {
      EXPECT_NE(Log().find(std::string("\nCheckUpdatePolicy: ") + c.reason), std::string::npos)
          << Log();
    } else {
      EXPECT_EQ(Log().find("CheckUpdatePolicy"), std::string::npos) << Log();
    }
  }
}

// A staged update is refused before the installation is copied, and reads
// the policy of the installation.
TEST_F(UpdatePolicyTest, StagedUpdate) {
  WriteFile(inst_ + "/update-policy.ini", kPolicy);
  MakeUpdate("release", "1.0");
  RunResult r = Updater({"-1"});
  ExpectRefused(r, 100, "not newer");
  EXPECT_FALSE(Exists(inst_ + "/updated"));

  MakeUpdate("release", "3.0", {{"update-policy.ini", "[Update]\nChannels=x\nVersion=3.0\n"}});
  r = Updater({"-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "applied\n") << Log();
  EXPECT_EQ(ReadFile(inst_ + "/updated/a.txt"), "new a\n");
}

// Only a regular file is read: a FIFO or a device fails at once (no hang),
// as do a directory and a dangling link; a link to a regular file is read.
TEST_F(UpdatePolicyTest, PolicyFileKinds) {
  const std::string policy = inst_ + "/update-policy.ini";
  MakeUpdate("release", "3.0");
  const struct {
    int line;
    const char* kind;
    const char* reason;
  } cases[] = {
      {__LINE__, "fifo", "the update policy is not a regular file: "},
      {__LINE__, "device", "the update policy is not a regular file: "},
      {__LINE__, "directory", "the update policy is not a regular file: "},
      {__LINE__, "dangling link", "could not read the update policy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string kind = c.kind;
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(policy.c_str(), 0644), 0);
    } else if (kind == "device") {
      ASSERT_EQ(symlink("/dev/zero", policy.c_str()), 0);
    } else if (kind == "directory") {
      ASSERT_EQ(mkdir(policy.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(symlink("missing.ini", policy.c_str()), 0);
    }
    RunResult r = Updater();
    ExpectRefused(r, 97, c.reason);
    EXPECT_NE(Log().find(policy), std::string::npos);
    EXPECT_LT(r.seconds, 30);
    RemoveTree(policy);
  }

  // A link to a regular file, inside or outside the installation, is that
  // file.
  WriteFile(root_ + "/shared-policy.ini", kPolicy);
  ASSERT_EQ(symlink((root_ + "/shared-policy.ini").c_str(), policy.c_str()), 0);
  MakeUpdate("release", "2.0");
  ExpectRefused(Updater(), 100, "not newer");
  MakeUpdate("release", "2.0.2");
  RunResult r = Updater();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "succeeded\n") << Log();
}

// An update ships the next policy like any other file; a run killed after it
// committed that update is completed and reported by the next run, which
// must not refuse its own archive as "not newer" than the version it just
// installed. A run killed before committing is undone and applied again.
TEST_F(UpdatePolicyTest, RerunAfterACrashIsNeverRefused) {
  const std::string kNext = "[Update]\nChannels=release,beta\nVersion=2.1\n";
  for (int renames : {2, 1}) {
    SCOPED_TRACE(renames == 2 ? "committed" : "uncommitted");
    WriteFile(inst_ + "/a.txt", "old a\n");
    WriteFile(inst_ + "/update-policy.ini", kPolicy);
    MakeUpdate("release", "2.1", {{"update-policy.ini", kNext}});
    RunResult crashed = Updater({}, {std::string("LD_PRELOAD=") + VLM_KILL_AFTER_RENAME_SHIM,
                                     "VLM_TEST_KILL_AFTER_RENAME=/.vlm-update-record",
                                     "VLM_TEST_KILL_AFTER_RENAME_COUNT=" + std::to_string(renames),
                                     "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_EQ(crashed.exit_code, -1) << "the run was not killed";
    ASSERT_EQ(Status(), "applying");
    EXPECT_EQ(ReadFile(inst_ + "/update-policy.ini"), renames == 2 ? kNext : kPolicy);

    RunResult r = Updater();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Status(), "succeeded\n") << Log();
    EXPECT_EQ(ReadFile(inst_ + "/a.txt"), "new a\n");
    EXPECT_EQ(ReadFile(inst_ + "/update-policy.ini"), kNext);
    bool shortcut =
        Log().find("the interrupted run had applied this update completely") != std::string::npos;
    EXPECT_EQ(shortcut, renames == 2) << Log();
    EXPECT_EQ(Log().find("not newer"), std::string::npos) << Log();

    // Once reported, the same archive is a repeat like any other.
    r = Updater();
    EXPECT_EQ(Status(), "failed: 100\n") << Log();
  }
}

// On a signed installation the signature covers the product block: a block
// changed after signing fails the signature (95) before the policy is read,
// and a genuinely signed old version is refused by the policy.
TEST_F(UpdatePolicyTest, SignedInstallation) {
  const std::string keys = MakeTempDir();
  upq_test::Key key = upq_test::NewEd25519Key();
  ASSERT_TRUE(key);
  ASSERT_TRUE(upq_test::WritePrivatePem(keys + "/release.key", key.get()));
  ASSERT_TRUE(upq_test::WritePublicPem(inst_ + "/update-keys.pem", key.get()));
  WriteFile(inst_ + "/update-policy.ini", kPolicy);

  MakeUpdate("release", "1.0", {}, {"--sign", keys + "/release.key"});
  ExpectRefused(Updater(), 100, "not newer than the installed one: 1.0, installed: 2.0.1");
  EXPECT_NE(Log().find("CheckUpdateSignature: signature 1 of 1 verified"), std::string::npos);

  // "1.0" made "9.0" in the block: same length, everything else intact.
  std::string archive = ReadFile(patch_ + "/update.upq");
  size_t at = archive.find(std::string("release\0001.0\0", 12));
  ASSERT_NE(at, std::string::npos);
  archive[at + 8] = '9';
  WriteFile(patch_ + "/update.upq", archive);
  RunResult r = Updater();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Status(), "failed: 95\n") << Log();
  EXPECT_EQ(Log().find("CheckUpdatePolicy"), std::string::npos) << Log();
  EXPECT_EQ(ReadFile(inst_ + "/a.txt"), "old a\n");

  MakeUpdate("release", "9.0", {}, {"--sign", keys + "/release.key"});
  r = Updater();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  RemoveTree(keys);
}

}  // namespace
}  // namespace updater_test
