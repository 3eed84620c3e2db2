// One-time initialisation, the arena list and the thread arena.
#include <stdlib.h>
#include <string.h>

#include "memory/chunk.h"
#include "memory/heap.h"
#include "memory/huge.h"
#include "memory/os.h"
#include "runtime/crash/crash_internal.h"

namespace vellum::heap {

// Arena list shared by all threads: the lock guards the array and the count. Slot 0 holds the
// default arena, and the array grows in steps of kListGrowth.
ArenaList gArenaList = {PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP, nullptr, 0};
bool gInitialised = false;
// Cached arena of the calling thread, null until initialisation or ChooseArenaSlow sets it.
__thread Arena* tThreadArena __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

pthread_mutex_t gInitLock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
constexpr uint32_t kListGrowth = 16;

void ArenaError() { WriteMessage("<vlmheap>", ": (malloc) Error initializing arena\n"); }

}  // namespace

// Creates an arena and then appends it under the list lock. If creation or growth fails it falls
// back to arena 0 and writes an error message. When no arena exists yet it returns null without a
// message.
Arena* ArenaCreateRegistered() {
  Arena* arena = ArenaCreate();
  LockGuard guard(&gArenaList.lock);
  Arena* first = gArenaList.arenas != nullptr ? gArenaList.arenas[0] : nullptr;
  if (arena == nullptr) {
    if (first != nullptr) ArenaError();
    return first;
  }
  uint32_t count = gArenaList.count;
  // A count that is a multiple of 16 means the array is full, or absent when the count is 0. For
  // example, a count of 16 allocates 32 slots and copies the 16 pointers.
  if (count % kListGrowth == 0) {
    Arena** grown = static_cast<Arena**>(BaseAlloc(sizeof(Arena*) * (count + kListGrowth)));
    if (grown == nullptr) {
      if (first == nullptr) return nullptr;
      ArenaError();
      return first;
    }
    // Base memory is zero: the new tail is already null.
    if (count != 0) memcpy(grown, gArenaList.arenas, sizeof(Arena*) * count);
    gArenaList.arenas = grown;
  }
  gArenaList.arenas[count] = arena;
  gArenaList.count = count + 1;
  return arena;
}

// Reads arena 0 under the list lock, so the array must already exist, which happens after
// AllocatorInit.
Arena* ChooseArenaSlow() {
  Arena* arena;
  {
    LockGuard guard(&gArenaList.lock);
    arena = gArenaList.arenas[0];
  }
  tThreadArena = arena;
  return arena;
}

// Racing threads serialise on gInitLock, and the loser sees gInitialised and returns true. The
// flag is stored with release only after the arena and the registry exist, which lets the
// lock-free acquire loads elsewhere rely on them.
bool AllocatorInitSlow() {
  LockGuard guard(&gInitLock);
  if (__atomic_load_n(&gInitialised, __ATOMIC_ACQUIRE)) return true;
  size_t page = OsPageSize();
  // The compile-time page size must be a whole multiple of the running one. For example, 4096
  // against a 16384-byte system page crashes.
  if (page == 0 || kPageSize % page != 0) {
    WriteMessage("<vlmheap>", "Compile-time page size does not divide the runtime one.\n");
    CrashPlain();
  }
  // Runs once per process because it sits behind the lock and the flag; a missing variable leaves
  // the limit unchanged.
  ApplyMallocOptions(getenv("MALLOC_OPTIONS"), &gDirtyPageLimit);
  RecyclerInit(&gRecycler);
  HugeInit();
  gBase.free_nodes = nullptr;
  InitAdaptiveMutex(&gBase.lock);
  InitAdaptiveMutex(&gArenaList.lock);
  Arena* first = ArenaCreateRegistered();
  // Returns false without setting the flag, so a later call tries again.
  if (first == nullptr || gArenaList.arenas == nullptr || gArenaList.arenas[0] == nullptr) {
    return false;
  }
  tThreadArena = gArenaList.arenas[0];
  if (gRegistry == nullptr && !RegistryCreate()) return false;
  __atomic_store_n(&gInitialised, true, __ATOMIC_RELEASE);
  pthread_atfork(ForkPrepare, ForkParent, ForkChild);
  return true;
}

}  // namespace vellum::heap
