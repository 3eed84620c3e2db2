// The record's phases: calls in order pass, a call out of order ends the
// process (it would leave a record that does not match the installation).
#include "updater/update_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "updater/test_util.h"

namespace {

using vlm_test::Exists;
using vlm_test::TempDir;
using vlm_test::WriteFile;

TEST(UpdateRecordDeathTest, CallsOutOfPhaseEndTheProcess) {
  TempDir dir;
  struct Case {
    int line;
    void (*call)(UpdateRecord*);
    const char* message;
  } cases[] = {
      {__LINE__, [](UpdateRecord* r) { (void)r->Commit(); },
       "UpdateRecord::Commit called in phase collecting, expected written"},
      {__LINE__, [](UpdateRecord* r) { r->RollBack(); },
       "UpdateRecord::RollBack called in phase collecting, expected written"},
      {__LINE__, [](UpdateRecord* r) { r->End(0); },
       "UpdateRecord::End called in phase collecting, expected committed"},
      {__LINE__, [](UpdateRecord* r) { r->Release(); },
       "UpdateRecord::Release called in phase collecting, expected ended"},
      // Nothing may be added once the record is on disk.
      {__LINE__,
       [](UpdateRecord* r) {
         (void)r->Write();
         r->AddChangedFile("late");
       },
       "UpdateRecord::AddChangedFile called in phase written, expected collecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_DEATH(
        {
          UpdateRecord record(dir.path().c_str());
          c.call(&record);
        },
        c.message);
  }
}

TEST(UpdateRecordTest, PhasesInOrderLeaveNoRecord) {
  TempDir dir;
  const std::string record_path = dir / kRecordName;
  {
    UpdateRecord record(dir.path().c_str());
    record.AddNewFile("a");
    ASSERT_EQ(record.Write(), 0);
    EXPECT_TRUE(Exists(record_path));
    ASSERT_EQ(record.FlushNewFiles(), 0);
    ASSERT_EQ(record.Commit(), 0);
    record.End(0);
    EXPECT_TRUE(Exists(record_path)) << "kept until the final status is written";
    record.Release();
    EXPECT_FALSE(Exists(record_path));
  }
  {
    UpdateRecord record(dir.path().c_str());
    record.AddChangedFile("b");
    ASSERT_EQ(record.Write(), 0);
    record.RollBack();
    record.End(7);
    EXPECT_FALSE(Exists(record_path));
  }
}

// Before the record is written, backups and new files that earlier runs
// left under the recorded paths' names go; nothing else does, whether the
// directory holds few recorded paths or many (listed once), and nothing is
// looked for below a directory that does not exist.
TEST(UpdateRecordTest, WriteRemovesOnlyStaleNamesOfRecordedPaths) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "few").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "many").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "many/f5.vlm-backup").c_str(), 0755), 0);
  for (const char* path : {"top", "few/a", "notdir", "many/unrelated.vlm-backup"}) {
    ASSERT_TRUE(WriteFile(dir / path, "x"));
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(WriteFile(dir / ("many/f" + std::to_string(i)), "x"));
  }
  const struct {
    int line;
    const char* path;
    bool stays;
  } names[] = {
      {__LINE__, "top.vlm-backup", false},           {__LINE__, "top.vlm-new", false},
      {__LINE__, "few/a.vlm-backup", false},         {__LINE__, "many/f3.vlm-backup", false},
      {__LINE__, "many/f7.vlm-new", false},          {__LINE__, "many/f9.vlm-backup", false},
      {__LINE__, "many/unrelated.vlm-backup", true},  // no recorded path's
      {__LINE__, "many/f1.vlm-new", true},            // f1 is only changed, not written anew
      {__LINE__, "few/b.vlm-backup", true},
  };
  for (const auto& n : names) {
    ASSERT_TRUE(WriteFile(dir / n.path, "stale"));
  }
  UpdateRecord record(dir.path().c_str());
  record.AddNewFile("top");
  record.AddChangedFile("few/a");
  for (int i = 0; i < 10; ++i) {
    if (i == 7) {
      record.AddNewFile("many/f7");
    } else {
      record.AddChangedFile(("many/f" + std::to_string(i)).c_str());
    }
  }
  record.AddNewFile("gone/x");
  record.AddNewFile("notdir/y");
  ASSERT_EQ(record.Write(), 0);
  for (const auto& n : names) {
    SCOPED_TRACE(n.line);
    EXPECT_EQ(Exists(dir / n.path), n.stays) << n.path;
  }
  EXPECT_TRUE(Exists(dir / "many/f5.vlm-backup")) << "a directory is no stale file";
  EXPECT_TRUE(Exists(dir / "notdir"));
  record.RollBack();
  record.End(1);
}

}  // namespace
