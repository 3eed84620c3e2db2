// Fuzz target for the column header of VLMGRP02 groups on its own: the input
// is what follows the magic. Every field is read as the group reader reads
// it; whatever the result, nothing may crash, and a header that is accepted
// holds only what its limits allow.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "updater/formats/group.h"
#include "updater/formats/group_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("group-columns", MFD_CLOEXEC);
  if (fd < 0) return 0;
  FILE* stream = fdopen(fd, "w+b");
  if (!stream) {
    close(fd);
    return 0;
  }
  if (fwrite(data, 1, size, stream) != size || fflush(stream) != 0) {
    fclose(stream);
    return 0;
  }
  rewind(stream);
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
