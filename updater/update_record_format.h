// The text format of the recovery record (docs/update-record.md).
//
// Pure functions on strings: no file is read or written here, so the parser
// can be fed hostile bytes (its fuzz target does). A parsed record holds only
// paths that are relative, free of ".." components and shorter than
// kMaxPath; everything else makes the whole record malformed.
#ifndef VLM_UPDATER_UPDATE_RECORD_FORMAT_H_
#define VLM_UPDATER_UPDATE_RECORD_FORMAT_H_

#include <cstdint>
#include <string>
#include <vector>

// Identity of the archive a run applies.
struct ArchiveId {
  uint64_t size = 0;
  uint64_t crc64 = 0;
};

// One recorded path.
struct RecordEntry {
  enum Kind : char {
    kFile = 'F',        // a file the run may replace, create or remove
    kCreatedDir = 'C',  // a directory the run may create
    kRemovedDir = 'D',  // a directory the run may remove (`mode` recreates it)
    kTemporary = 'T',   // a new file written beside its target, not yet in place
  };
  Kind kind;
  bool existed = false;  // kFile: the path existed before the run
  char type = '-';       // kFile: 'f', 'd', 'l', 'o' or '-' (missing) before the run
  unsigned mode = 0;     // kRemovedDir: permission bits
  std::string path;      // relative to the installation
};

struct RecordData {
  unsigned long long dev = 0;  // of the installation directory
  unsigned long long ino = 0;
  unsigned long long run = 0;
  ArchiveId archive;
  bool committed = false;
  std::vector<RecordEntry> entries;
};

// The version line a new record starts with. Version 1 (no kTemporary
// entries, backups made by renaming) is still read.
inline constexpr int kRecordFormatVersion = 2;

// The record as text, in the current version.
std::string SerializeRecord(const RecordData& record);
// Parses `text`; false (and `record` unspecified) when it is malformed in any
// way: a bad header or state, an unknown kind, a length that runs past the
// text, a path that is absolute, empty, has a ".." component or a NUL, or is
// too long, a kTemporary entry in a version 1 record, or no end line.
[[nodiscard]] bool ParseRecord(const std::string& text, RecordData* record);
// The path rule of a record: relative, non-empty, no NUL, no ".." component,
// shorter than kMaxPath.
bool IsSafeRecordPath(const std::string& path);

#endif  // VLM_UPDATER_UPDATE_RECORD_FORMAT_H_
