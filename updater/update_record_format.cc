// The recovery record's text: writing it and reading it back.
#include "updater/update_record_format.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "updater/result.h"

namespace {

// The trailing space is part of the magic: ParseHeader compares exactly these bytes and reads the
// version from what follows them.
constexpr const char* kMagic = "vlm-update-record ";

// Reads "<length> <path>\n" at *cursor.
bool ParsePath(const char** cursor, const char* end, std::string* path) {
  const char* start = *cursor;
  if (start >= end || *start < '0' || *start > '9') {
    return false;
  }
  // Digits are counted by hand: strtoull would run past `end` on a text that
  // is not terminated where the record ends.
  unsigned long long length = 0;
  // Each digit is checked before it is multiplied in, so length is at most kMaxPath when
  // multiplied and never wraps; "99999999999999999999" is refused after a few digits.
  while (start < end && *start >= '0' && *start <= '9') {
    if (length > static_cast<unsigned long long>(kMaxPath)) {
      return false;
    }
    length = length * 10 + static_cast<unsigned>(*start - '0');
    ++start;
  }
  if (start >= end || *start != ' ') {
    return false;
  }
  ++start;
  // Strictly less, so start[length] lies inside the text and must be the newline: in "C 2
  // a\nend\n" start[2] is 'e', so the entry is refused. Bytes inside the length are taken as they
  // are, spaces and newlines included.
  if (length >= static_cast<unsigned long long>(end - start) || start[length] != '\n') {
    return false;
  }
  path->assign(start, length);
  *cursor = start + length + 1;
  return IsSafeRecordPath(*path);
}

// Reads one fixed-format line, "<prefix><fields>\n", with sscanf over a
// terminated copy of the line.
bool TakeLine(const char** cursor, const char* end, std::string* line) {
  const char* newline = static_cast<const char*>(memchr(*cursor, '\n', end - *cursor));
  if (!newline) {
    return false;
  }
  line->assign(*cursor, newline - *cursor);
  *cursor = newline + 1;
  // A NUL would end the string that sscanf sees, so bytes after it would go unchecked.
  return line->find('\0') == std::string::npos;
}

bool ParseHeader(const char** cursor, const char* end, RecordData* record, int* version) {
  std::string line;
  char extra;
  // Each format ends in %c: text after the last field fills it and raises the count, so "install 1
  // 2 3" gives 3 conversions instead of 2 and is refused.
  if (!TakeLine(cursor, end, &line) || line.compare(0, strlen(kMagic), kMagic) != 0 ||
      sscanf(line.c_str() + strlen(kMagic), "%d%c", version, &extra) != 1 ||
      (*version != 1 && *version != 2)) {
    return false;
  }
  if (!TakeLine(cursor, end, &line) ||
      sscanf(line.c_str(), "install %llu %llu%c", &record->dev, &record->ino, &extra) != 2) {
    return false;
  }
  if (!TakeLine(cursor, end, &line) ||
      sscanf(line.c_str(), "run %llx%c", &record->run, &extra) != 1) {
    return false;
  }
  unsigned long long size = 0;
  unsigned long long crc = 0;
  if (!TakeLine(cursor, end, &line) ||
      sscanf(line.c_str(), "archive %llu %llx%c", &size, &crc, &extra) != 2) {
    return false;
  }
  record->archive.size = size;
  record->archive.crc64 = crc;
  if (!TakeLine(cursor, end, &line)) {
    return false;
  }
  // Only these two exact lines pass; "state uncommitted" leaves committed as the caller's
  // RecordData had it.
  if (line == "state committed") {
    record->committed = true;
  } else if (line != "state uncommitted") {
    return false;
  }
  return true;
}

}  // namespace

bool IsSafeRecordPath(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos ||
      path.size() >= static_cast<size_t>(kMaxPath)) {
    return false;
  }
  size_t start = 0;
  // The loop runs while start <= size, so the component after the last slash is checked too, even
  // the empty one: "a/../" yields "a", ".." and "", and fails on "..".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Only a component that is exactly ".." fails; ".", "a..b" and empty components pass.
    if (path.compare(start, end - start, "..") == 0) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string SerializeRecord(const RecordData& record) {
  char line[256];
  snprintf(line, sizeof(line),
           "%s%d\ninstall %llu %llu\nrun %016llx\narchive %llu %016llx\nstate %s\n", kMagic,
           kRecordFormatVersion, record.dev, record.ino, record.run,
           static_cast<unsigned long long>(record.archive.size),
           static_cast<unsigned long long>(record.archive.crc64),
           record.committed ? "committed" : "uncommitted");
  std::string text = line;
  for (const RecordEntry& entry : record.entries) {
    switch (entry.kind) {
      case RecordEntry::kFile:
        // Only the prefix goes through the 256-byte buffer; the path is appended after it, so its
        // length never cuts the line.
        snprintf(line, sizeof(line), "F %d %c %zu ", entry.existed ? 1 : 0, entry.type,
                 entry.path.size());
        break;
      case RecordEntry::kRemovedDir:
        snprintf(line, sizeof(line), "D %04o %zu ", entry.mode, entry.path.size());
        break;
      case RecordEntry::kTemporary:
        snprintf(line, sizeof(line), "T %zu ", entry.path.size());
        break;
      case RecordEntry::kCreatedDir:
        snprintf(line, sizeof(line), "C %zu ", entry.path.size());
        break;
    }
    text += line;
    text += entry.path;
    text += '\n';
  }
  // ParseRecord accepts the text only when these four bytes are its very end, so a record cut
  // short reads as malformed.
  text += "end\n";
  return text;
}

bool ParseRecord(const std::string& text, RecordData* record) {
  const char* cursor = text.data();
  const char* end = cursor + text.size();
  int version = 0;
  if (!ParseHeader(&cursor, end, record, &version)) {
    return false;
  }
  while (cursor < end) {
    // The end line must be exactly the last four bytes: in "end\nend\n" the first "end" has eight
    // bytes left, is read as an entry of kind 'e' and fails on cursor[1].
    if (end - cursor == 4 && memcmp(cursor, "end\n", 4) == 0) {
      return true;
    }
    if (end - cursor < 3 || cursor[1] != ' ') {
      return false;
    }
    RecordEntry entry = {static_cast<RecordEntry::Kind>(cursor[0]), false, '-', 0, {}};
    cursor += 2;
    switch (cursor[-2]) {
      case RecordEntry::kFile:
        if (end - cursor < 4 || (cursor[0] != '0' && cursor[0] != '1') || cursor[1] != ' ' ||
            !strchr("fdlo-", cursor[2]) || cursor[2] == '\0' || cursor[3] != ' ') {
          return false;
        }
        entry.existed = cursor[0] == '1';
        entry.type = cursor[2];
        cursor += 4;
        break;
      case RecordEntry::kRemovedDir: {
        unsigned mode = 0;
        int digits = 0;
        // At most five octal digits, then a space: "0800" stops at '8', "17777" passes the loop
        // but exceeds 07777, and a sixth digit stops the loop and is no space.
        while (cursor < end && *cursor >= '0' && *cursor <= '7' && digits < 5) {
          mode = mode * 8 + static_cast<unsigned>(*cursor - '0');
          ++cursor;
          ++digits;
        }
        if (digits == 0 || mode > 07777 || cursor >= end || *cursor != ' ') {
          return false;
        }
        entry.mode = mode;
        ++cursor;
        break;
      }
      case RecordEntry::kTemporary:
        if (version < 2) {
          return false;
        }
        break;
      case RecordEntry::kCreatedDir:
        break;
      default:
        return false;
    }
    if (!ParsePath(&cursor, end, &entry.path)) {
      return false;
    }
    record->entries.push_back(entry);
  }
  // Reached when the entries run out without an end line, as in a text that ends after "F 1 f 5
  // a.txt\n".
  return false;
}
