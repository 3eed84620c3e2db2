// Fuzz target for the solid group reader: the input is a whole group (header
// and frame). The header is read as the group action reads it; the members
// are then decoded, as the action would after its reference checks, against
// a generated prefix of the references' stated size (up to 1 MiB), with the
// output counted rather than kept and cut off after 16 MiB.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/stream_fuzz_util.h"
#include "updater/formats/group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* stream = InputStream(data, size, "group");
  if (!stream) return 0;

  GroupHeader header;
  if (ReadGroupHeader(stream, "fuzz", &header) == 0 && header.reference_bytes <= (1u << 20)) {
    std::vector<unsigned char> prefix(header.reference_bytes);
    for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<unsigned char>(i * 131);
    GroupDecoder decoder;
    int rv = decoder.Begin(stream, "fuzz", header, prefix.data(), prefix.size());
    std::vector<unsigned char> chunk(64 << 10);
    uint64_t budget = 16u << 20;
    for (size_t m = 0; rv == 0 && m < header.members.size(); ++m) {
      uint64_t left = header.members[m].size;
      while (rv == 0 && left && budget) {
        size_t piece = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
        if (piece > budget) piece = static_cast<size_t>(budget);
        rv = decoder.Read(chunk.data(), piece);
        left -= piece;
        budget -= piece;
      }
    }
    if (rv == 0 && budget) (void)decoder.End();  // any result is fine
  }
  fclose(stream);
  return 0;
}
