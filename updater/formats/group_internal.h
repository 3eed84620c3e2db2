// Helpers the readers of both group formats share (group.cc,
// group_columns.cc); not part of the reader's interface.
#ifndef VLM_UPDATER_FORMATS_GROUP_INTERNAL_H_
#define VLM_UPDATER_FORMATS_GROUP_INTERNAL_H_

#include <stdio.h>

#include <cstddef>
#include <string>

namespace group_internal {

// Reads exactly `size` bytes: 0, kGroupMalformed at a short file, or
// kReadFailed.
[[nodiscard]] int ReadExactly(FILE* stream, const char* name, unsigned char* out, size_t size);

// A path a manifest line could carry as it is: the actions check the rest
// (relative, no "..") as for any manifest path.
bool IsCarriablePath(const std::string& path);

}  // namespace group_internal

#endif  // VLM_UPDATER_FORMATS_GROUP_INTERNAL_H_
