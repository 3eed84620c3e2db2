// MALLOC_OPTIONS and the dirty page limit.
#include <cstdint>

#include "memory/heap_config.h"
#include "memory/os.h"

namespace vellum::heap {

// Changed only at initialisation through ApplyMallocOptions.
size_t gDirtyPageLimit = kDefaultDirtyLimit;

// A digit run repeats the next letter. '3f' on 256 gives 32, and '0x' skips the 'x'.
void ApplyMallocOptions(const char* value, size_t* limit) {
  if (value == nullptr) return;
  const char* p = value;
  while (*p != '\0') {
    uint32_t count = 1;
    if (*p >= '0' && *p <= '9') {
      count = 0;
      while (*p >= '0' && *p <= '9') {
        count = count * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
      }
      // Digits at the very end stand for nothing.
      if (*p == '\0') return;
    }
    char letter = *p++;
    for (uint32_t i = 0; i < count; ++i) {
      switch (letter) {
        // 'F' doubles the limit, turns 0 into 1, and keeps the value when doubling would overflow
        // to 0.
        case 'F':
          if (*limit == 0) {
            *limit = 1;
          } else if ((*limit << 1) != 0) {
            *limit <<= 1;
          }
          break;
        case 'f':
          *limit >>= 1;
          break;
        default: {
          char text[2] = {letter, '\0'};
          WriteMessage("<vlmheap>", ": (malloc) Unsupported character in malloc options: '", text,
                       "'\n");
        }
      }
    }
  }
}

}  // namespace vellum::heap
