// Fuzz target for the column header of VLMGRP02 groups on its own: the input
// is what follows the magic. Every field is read as the group reader reads
// it; whatever the result, nothing may crash, and a header that is accepted
// holds only what its limits allow.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/stream_fuzz_util.h"
#include "updater/formats/group.h"
#include "updater/formats/group_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* stream = InputStream(data, size, "group-columns");
  if (!stream) return 0;
  GroupHeader header;
  if (ReadGroupColumns(stream, "fuzz", &header) == 0) {
    if (header.members.empty() || header.members.size() > kMaxGroupMembers ||
        header.references.size() > kMaxGroupReferences ||
        header.reference_bytes > kMaxGroupReferenceBytes ||
        header.dictionary_size > kMaxGroup2DictionaryBytes) {
      abort();
    }
    for (const GroupFile& member : header.members) {
      if (member.path.empty() || member.path.size() > kMaxGroupPathLength ||
          member.mode & ~kGroupModeMask) {
        abort();
      }
    }
  }
  fclose(stream);
  return 0;
}
