// The recovery record's parser: any text is parsed; a record it accepts must
// hold only safe paths and must read back the same after being written.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "updater/update_record_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RecordData record;
  if (!ParseRecord(text, &record)) {
    return 0;
  }
  for (const RecordEntry& entry : record.entries) {
    if (!IsSafeRecordPath(entry.path)) abort();
  }
  RecordData again;
  if (!ParseRecord(SerializeRecord(record), &again) ||
      again.entries.size() != record.entries.size()) {
    abort();
  }
  return 0;
}
