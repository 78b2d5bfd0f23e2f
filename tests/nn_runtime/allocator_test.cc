/*
 * Exercises the aligned heap functions and PoolAllocator through pointer identity, heap call
 * counts and captured log lines. A CountingHeap, where a test declares one, sits beneath the
 * allocators and shows which raw block was requested or freed. The reuse tests share one path:
 * allocate, deallocate so that the block joins the pool's free list, then allocate again and
 * compare pointers. Blocks have to go back before their pool is destroyed, because the destructor
 * logs those still in use instead of freeing them; one test provokes this on purpose.
 */
#include "nn_runtime/allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "nn_runtime/mat.h"
#include "tests/nn_runtime/runtime_test_util.h"

namespace mirava {
namespace vexa {
namespace {

using test::CountingHeap;
using test::LogCapture;

TEST(AlignedHeapTest, BlocksAreAlignedAndFreedThroughTheHook) {
  CountingHeap heap;
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{4096}}) {
    SCOPED_TRACE(size);
    void* p = aligned_heap_allocate(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(heap.last_size(), size + 136);
    // At least 8 bytes past the block start, within the 136 bytes of room.
    const uintptr_t offset =
        reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(heap.last_block());
    EXPECT_GE(offset, 8u);
    EXPECT_LE(offset + size, size + 136);
    std::memset(p, 0xAB, size);
    void* block = heap.last_block();
    aligned_heap_free(p);
    // The free receives only the aligned pointer, yet the hook must get the block's own start,
    // which lies at least 8 bytes lower.
    EXPECT_EQ(heap.last_freed(), block);
  }
  aligned_heap_free(nullptr);
  heap.set_failing(true);
  EXPECT_EQ(aligned_heap_allocate(16), nullptr);
  EXPECT_EQ(aligned_heap_allocate(SIZE_MAX - 10), nullptr);
}

TEST(PoolAllocatorTest, ReuseFollowsTheSizeCompareRatio) {
  struct Case {
    float ratio;
    size_t cached;
    size_t request;
    bool reused;
  };
  const Case kCases[] = {
      {0.f, 4096, 100, true},                               // first fit, however much larger
      {0.f, 4096, 4097, false},                             // too small
      {0.75f, 4096, 3072, true},                            // 4096 * 192 / 256 = 3072
      {0.75f, 4096, 3071, false}, {1.f, 4096, 4096, true},  // only exact sizes
      {1.f, 4096, 4095, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.ratio << " " << c.cached << " " << c.request);
    PoolAllocator pool;
    pool.set_size_compare_ratio(c.ratio);
    void* first = pool.allocate(c.cached);
    pool.deallocate(first);
    void* second = pool.allocate(c.request);
    // Pointers tell reuse from a miss as long as the pool still holds the first block, since the
    // heap cannot hand out an address that has not been freed.
    EXPECT_EQ(second == first, c.reused);
    pool.deallocate(second);
  }
}

TEST(PoolAllocatorTest, ReusedBlockKeepsItsFirstSize) {
  PoolAllocator pool;
  void* block = pool.allocate(4096);
  pool.deallocate(block);
  ASSERT_EQ(pool.allocate(100), block);
  pool.deallocate(block);
  // Back on the free list as a 4096-byte block, not a 100-byte one.
  EXPECT_EQ(pool.allocate(4096), block);
  pool.deallocate(block);
}

TEST(PoolAllocatorTest, AMissDropsOneCachedBlockAtTheThreshold) {
  // Free blocks of 64 and 128 bytes, threshold 2, exact fits only.
  struct Case {
    size_t request;
    int dropped;  // index of the freed block: 0 = 64 bytes, 1 = 128, -1 none
  };
  // A request above both sizes (256) drops the smallest block, one below both (32) drops the
  // largest, and one in between (100) drops neither.
  const Case kCases[] = {{256, 0}, {32, 1}, {100, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    // Declared before the pool, so it is destroyed after it and still counts while the pool's
    // destructor runs.
    CountingHeap heap;
    PoolAllocator pool;
    // Under a ratio of 0 the 32-byte request would be served from a cached block and never miss.
    pool.set_size_compare_ratio(1.f);
    pool.set_size_drop_threshold(2);
    void* blocks[2] = {pool.allocate(64), pool.allocate(128)};
    pool.deallocate(blocks[0]);
    pool.deallocate(blocks[1]);
    const int frees = heap.frees();
    const int allocations = heap.allocations();
    void* fresh = pool.allocate(c.request);
    EXPECT_EQ(heap.allocations(), allocations + 1);
    EXPECT_EQ(heap.frees(), frees + (c.dropped >= 0 ? 1 : 0));
    // The block that stayed cached is still reusable.
    for (int i = 0; i < 2; i++) {
      if (i == c.dropped)
        continue;
      void* again = pool.allocate(i == 0 ? 64 : 128);
      EXPECT_EQ(again, blocks[i]);
      pool.deallocate(again);
    }
    pool.deallocate(fresh);
  }
}

TEST(PoolAllocatorTest, InvalidRatioIsLoggedAndIgnored) {
  LogCapture log;
  PoolAllocator pool;
  pool.set_size_compare_ratio(1.f);
  // NaN compares false with both bounds, so a check for "below 0 or above 1" alone would let it
  // through.
  for (float bad : {1.5f, -0.1f, NAN}) {
    log.clear();
    pool.set_size_compare_ratio(bad);
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind from position 0 is a prefix test; the printed ratio stays open, as the text for NaN
    // can differ between C libraries.
    EXPECT_EQ(log.lines()[0].rfind("2 invalid size compare ratio ", 0), 0u) << log.lines()[0];
  }
  // Still exact fit (256): a 4096 block does not serve 4095 bytes.
  void* block = pool.allocate(4096);
  pool.deallocate(block);
  void* other = pool.allocate(4095);
  EXPECT_NE(other, block);
  pool.deallocate(other);
}

TEST(PoolAllocatorTest, WildPointerIsLoggedAndFreed) {
  LogCapture log;
  CountingHeap heap;
  PoolAllocator pool;
  // Comes from the heap directly, so the pool has no record of it, but the pool can still free it
  // validly. The test must not free it again.
  void* stranger = aligned_heap_allocate(32);
  void* block = heap.last_block();
  pool.deallocate(stranger);
  ASSERT_EQ(log.lines().size(), 1u);
  char expected[64];
  std::snprintf(expected, sizeof(expected), "2 FATAL ERROR! pool allocator get wild %p", stranger);
  EXPECT_EQ(log.lines()[0], expected);
  EXPECT_EQ(heap.last_freed(), block);
}

TEST(PoolAllocatorTest, ClearAndDestructionFreeCachedBlocksOnly) {
  LogCapture log;
  CountingHeap heap;
  // Outlives the pool's scope below, so it still holds pool storage when the pool is destroyed.
  Mat survivor;
  void* kept;
  {
    PoolAllocator pool;
    void* cached = pool.allocate(64);
    pool.deallocate(cached);
    pool.clear();
    EXPECT_EQ(heap.frees(), 1);
    survivor.create(4, 4u, &pool);
    kept = survivor.data;
  }
  // Still the one free made by clear(): the destructor reported the held block and left it
  // allocated.
  EXPECT_EQ(heap.frees(), 1);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "2 FATAL ERROR! pool allocator destroyed too early");
  char expected[64];
  std::snprintf(expected, sizeof(expected), "2 %p still in use", kept);
  EXPECT_EQ(log.lines()[1], expected);
  // The block is the holder's now; hand it back to the heap by hand.
  survivor.refcount = nullptr;
  // Without a reference count the release leaves the storage alone; a counted one would turn to
  // the pool, which is already gone.
  survivor.release();
  aligned_heap_free(kept);
}

// Eight threads share one pool through Mats, as layers do from worker
// threads; ThreadSanitizer checks the locking, the patterns the storage.
TEST(PoolAllocatorTest, EightThreadsShareOnePool) {
  PoolAllocator pool;
  pool.set_size_drop_threshold(4);
  std::vector<std::thread> threads;
  std::atomic<int> corrupted{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&pool, &corrupted, t] {
      for (int round = 0; round < 300; round++) {
        Mat m;
        // Between 16 and 79 ints, varying by round and thread: round 10 of thread 3 gives 16 + 73
        // % 64 = 25. Changing sizes mix hits and misses on the shared free list.
        m.create(16 + (round * 7 + t) % 64, 4u, &pool);
        if (m.empty()) {
          corrupted++;
          continue;
        }
        int* values = static_cast<int*>(m.data);
        for (int i = 0; i < m.w; i++)
          values[i] = t * 1000 + i;
        Mat shared = m;  // a second holder, released in the other order
        m.release();
        for (int i = 0; i < shared.w; i++) {
          // Indices stay below 1000, so the patterns of two threads never overlap, and a block
          // handed to both at once can show up as a foreign value. The storage is still valid here
          // because shared holds it after m has let go.
          if (values[i] != t * 1000 + i)
            corrupted++;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(corrupted.load(), 0);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
