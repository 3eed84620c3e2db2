// The record's phases: calls in order pass, a call out of order ends the
// process (it would leave a record that does not match the installation).
#include "updater/update_record.h"

#include <gtest/gtest.h>

#include "updater/test_util.h"

namespace {

using vlm_test::Exists;
using vlm_test::TempDir;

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

}  // namespace
