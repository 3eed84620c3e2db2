// Threads, private arenas and fork, in a process whose allocator is ours.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "memory/arena.h"
#include "memory/heap.h"
#include "vlm/vlmheap.h"

namespace vellum::heap {
namespace {

// One block under test. Byte k is written as seed + k (mod 256), so a block overwritten by another
// allocation no longer matches.
struct Handoff {
  unsigned char* ptr;
  size_t size;
  unsigned char seed;
};

// Returns false at the first byte that differs from the pattern.
bool Intact(const Handoff& h) {
  for (size_t i = 0; i < h.size; ++i) {
    if (h.ptr[i] != static_cast<unsigned char>(h.seed + i)) return false;
  }
  return true;
}

// Threads allocate, hand half their blocks to a shared pool and free blocks
// that other threads allocated; every block's contents are checked first.
void CrossThreadChurn(bool private_arenas) {
  // Four threads share one pool under pool_lock. bad is atomic because every worker and the main
  // thread count damaged blocks into it.
  constexpr int kThreads = 4;
  std::mutex pool_lock;
  std::vector<Handoff> pool;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // With private arenas, each thread switches before its first malloc, so blocks taken from
      // the pool are often freed by a thread outside their arena.
      if (private_arenas) vlmheap_thread_local_arena(1);
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      std::vector<Handoff> mine;
      for (int i = 0; i < 20000; ++i) {
        // While a thread holds fewer than 200 blocks of its own, it allocates on about half its
        // steps; otherwise it frees one.
        if (mine.size() < 200 && rng() % 2 == 0) {
          // One size in eight is up to 100000 bytes; the rest are 1 to 600 bytes.
          size_t size = rng() % 8 == 0 ? rng() % 100000 + 1 : rng() % 600 + 1;
          Handoff h{static_cast<unsigned char*>(malloc(size)), size,
                    static_cast<unsigned char>(rng())};
          for (size_t k = 0; k < size; ++k) h.ptr[k] = static_cast<unsigned char>(h.seed + k);
          // Half of the new blocks go to the pool, for any thread to free.
          if (rng() % 2 == 0) {
            std::lock_guard<std::mutex> g(pool_lock);
            pool.push_back(h);
          } else {
            mine.push_back(h);
          }
        } else {
          // Zero-initialised, so a null ptr means nothing was taken.
          Handoff h{};
          {
            std::lock_guard<std::mutex> g(pool_lock);
            if (!pool.empty() && rng() % 2 == 0) {
              h = pool.back();
              pool.pop_back();
            }
          }
          // When the pool gave nothing, the thread falls back to its own newest block.
          if (h.ptr == nullptr && !mine.empty()) {
            h = mine.back();
            mine.pop_back();
          }
          if (h.ptr == nullptr) continue;
          if (!Intact(h)) ++bad;
          free(h.ptr);
        }
      }
      // Each thread checks and frees the blocks it still holds at its end. The pool's leftovers
      // are freed by the main thread after join.
      for (const Handoff& h : mine) {
        if (!Intact(h)) ++bad;
        free(h.ptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Handoff& h : pool) {
    if (!Intact(h)) ++bad;
    free(h.ptr);
  }
  EXPECT_EQ(bad.load(), 0);
}

TEST(Threads, CrossThreadFreesOnTheDefaultArena) { CrossThreadChurn(false); }
TEST(Threads, CrossThreadFreesOnPrivateArenas) { CrossThreadChurn(true); }

TEST(Threads, PrivateArenaBlocksBelongToIt) {
  void* shared = malloc(64);
  Arena* first = ChunkOf(shared)->arena;
  void* from_private = nullptr;
  Arena* private_arena = nullptr;
  std::thread t([&] {
    // A thread that never allocated goes back to the default arena.
    vlmheap_thread_local_arena(0);
    void* p = malloc(64);
    EXPECT_EQ(ChunkOf(p)->arena, first);
    free(p);
    // From here on, this thread's mallocs come from a new arena, distinct from the main thread's.
    vlmheap_thread_local_arena(1);
    from_private = malloc(100);
    private_arena = ChunkOf(from_private)->arena;
  });
  t.join();
  EXPECT_NE(private_arena, first);
  // Freed from a thread of the default arena, into the block's own arena.
  size_t before = private_arena->stats.small_allocated;
  // The main thread frees the block, and the private arena's small_allocated must drop by 112 even
  // though the freeing thread does not use that arena.
  free(from_private);
  EXPECT_EQ(private_arena->stats.small_allocated, before - 112);
  free(shared);
}

TEST(Threads, ArenaListGrowsBySixteen) {
  Arena** before = gArenaList.arenas;
  uint32_t count = gArenaList.count;
  std::vector<Arena*> seen(before, before + count);
  // Create arenas until the list has to grow at least once.
  uint32_t target = (count / 16 + 1) * 16 + 1;
  std::thread t([&] {
    // target is one past the next multiple of 16, for example 17 for count 5 and 33 for count 16,
    // so the array must grow. Each call with 1 adds one arena, which the count check below relies
    // on.
    for (uint32_t i = count; i < target; ++i) vlmheap_thread_local_arena(1);
  });
  t.join();
  EXPECT_EQ(gArenaList.count, target);
  // Growing gives a new array, whose first count entries must be the old ones in order.
  EXPECT_NE(gArenaList.arenas, before);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(gArenaList.arenas[i], seen[i]);
  // Entries past the count are null up to the capacity (a multiple of 16).
  for (uint32_t i = target; i % 16 != 0; ++i) EXPECT_EQ(gArenaList.arenas[i], nullptr);
  vlmheap_stats_t st;
  vlmheap_stats(&st);
  // The public stats report the same arena count.
  EXPECT_EQ(st.arena_count, target);
}

TEST(Threads, ForkWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Thread 2 runs on a private arena, so forks happen while both the default arena and a
      // private one are in use.
      if (t == 2) vlmheap_thread_local_arena(1);
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<void*> held;
      while (!stop.load()) {
        // One size in four is up to 3000000 bytes; the rest are up to 3000 bytes.
        size_t size = rng() % 4 == 0 ? rng() % 3000000 + 1 : rng() % 3000 + 1;
        held.push_back(malloc(size));
        // A thread holds at most about 50 blocks and frees the oldest first.
        if (held.size() > 50) {
          free(held.front());
          held.erase(held.begin());
        }
      }
      for (void* p : held) free(p);
    });
  }
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every allocator lock is usable in the child at once.
      std::vector<void*> blocks;
      // The sizes run from 16 bytes to 3 << 20 bytes, and each block is written in full.
      for (size_t size : {size_t{16}, size_t{5000}, size_t{3} << 20, size_t{700}}) {
        void* p = malloc(size);
        // A failed allocation exits with 2, which the parent's status check reports. _exit skips
        // atexit handlers and static destructors in the child.
        if (p == nullptr) _exit(2);
        memset(p, 1, size);
        blocks.push_back(p);
      }
      vlmheap_stats_t st;
      vlmheap_stats(&st);
      // Stats and dirty-page release also have to work in the child.
      vlmheap_free_dirty_pages();
      for (void* p : blocks) free(p);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that deadlocks on a lock left held at fork never exits, so waitpid blocks and the
    // test hangs instead of failing.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  // Workers keep allocating until all 20 forks are done.
  stop = true;
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vellum::heap
