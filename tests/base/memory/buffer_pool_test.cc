#include "base/memory/buffer_pool.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/memory/internal/central_block_list.h"
#include "base/memory/internal/thread_block_cache.h"
#include "base/threading/thread_local_storage.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using internal::CentralBlockList;
using internal::FreeBlockList;
using internal::ThreadBlockCache;

constexpr size_t kBlockSize = 128;

FreeBlockList FreshBatch(int blocks) {
  FreeBlockList batch;
  for (int i = 0; i < blocks; ++i)
    batch.Push(new uint8_t[kBlockSize]);
  return batch;
}

TEST(BufferPoolTest, PoolsExistOnlyForTheListedSizes) {
  for (size_t size : BufferPool::kBlockSizes) {
    BufferPool* pool = BufferPool::GetPool(size);
    ASSERT_NE(pool, nullptr) << size;
    EXPECT_EQ(pool->block_size(), size);
    EXPECT_EQ(BufferPool::GetPool(size), pool);
  }
  const size_t kMissing[] = {0, 100, 8192, 131072, 262144, 2097152};
  for (size_t size : kMissing)
    EXPECT_EQ(BufferPool::GetPool(size), nullptr) << size;
  EXPECT_EQ(BufferPool::Allocate(nullptr), nullptr);
  BufferPool::Free(nullptr, new uint8_t[64]);  // freed on the heap
}

TEST(BufferPoolTest, LastFreedIsFirstTakenOnEveryThread) {
  auto exercise = [] {
    BufferPool* pool = BufferPool::GetPool(1024);
    uint8_t* first = BufferPool::Allocate(pool);
    uint8_t* second = BufferPool::Allocate(pool);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first, second);
    BufferPool::Free(pool, first);
    BufferPool::Free(pool, second);
    EXPECT_EQ(BufferPool::Allocate(pool), second);
    EXPECT_EQ(BufferPool::Allocate(pool), first);
    BufferPool::Free(pool, first);
    BufferPool::Free(pool, second);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back(exercise);
  for (std::thread& thread : threads)
    thread.join();
}

// A block freed by a thread-exit destructor that runs after the thread's
// storage is gone goes back to the heap. A cache made at that point would
// never be destroyed (the leak checker reports it with its block).
TEST(BufferPoolTest, ABlockFreedAfterTheThreadsStorageIsGoneGoesToTheHeap) {
  static std::atomic<bool> storage_was_gone{false};
  pthread_key_t late_key;
  // Made after the slot storage's key, so its destructor runs after that one.
  ASSERT_EQ(pthread_key_create(&late_key,
                               [](void* block) {
                                 storage_was_gone = ThreadLocalStorage::HasBeenDestroyed();
                                 BufferPool::Free(BufferPool::GetPool(kBlockSize),
                                                  static_cast<uint8_t*>(block));
                               }),
            0);
  std::thread([late_key] {
    uint8_t* block = BufferPool::Allocate(BufferPool::GetPool(kBlockSize));
    ASSERT_NE(block, nullptr);
    pthread_setspecific(late_key, block);
  }).join();
  pthread_key_delete(late_key);
  if (!storage_was_gone)
    GTEST_SKIP() << "the late destructor ran before the slot storage's";
}

TEST(CentralBlockListTest, TrimsToThreeQuartersOfTheLimit) {
  // The limits of the 1 MiB pool: 3 batches of 2 blocks.
  CentralBlockList central(3);
  central.PushBatch(FreeBlockList());
  EXPECT_EQ(central.batch_count(), 0);
  for (int i = 0; i < 3; ++i)
    central.PushBatch(FreshBatch(2));
  EXPECT_EQ(central.batch_count(), 3);
  FreeBlockList newest = FreshBatch(2);
  uint8_t* newest_head = newest.Pop();
  newest.Push(newest_head);
  central.PushBatch(std::move(newest));
  EXPECT_EQ(central.batch_count(), 2);
  FreeBlockList popped = central.PopBatch();
  EXPECT_EQ(popped.Pop(), newest_head) << "the newest batch survives the trim";
  popped.DeleteAll();
  delete[] newest_head;
}

TEST(ThreadBlockCacheTest, TradesWholeBatchesWithTheCentralList) {
  constexpr int kLimit = 4;
  auto central = std::make_shared<CentralBlockList>(8);
  {
    ThreadBlockCache cache(central, kBlockSize, kLimit);
    // An empty cache and central list: a batch of fresh blocks.
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 2 * kLimit; ++i)
      blocks.push_back(cache.Take());
    EXPECT_EQ(central->batch_count(), 0);
    // The main list fills, then the overflow list goes over as one batch.
    for (uint8_t* block : blocks)
      cache.Give(block);
    EXPECT_EQ(central->batch_count(), 1);
    // Main first, newest first.
    EXPECT_EQ(cache.Take(), blocks[kLimit - 1]);
    cache.Give(blocks[kLimit - 1]);
  }
  // Exit with a full main list: one batch back.
  EXPECT_EQ(central->batch_count(), 2);

  {
    ThreadBlockCache cache(central, kBlockSize, kLimit);
    uint8_t* block = cache.Take();  // comes from the newest central batch
    EXPECT_EQ(central->batch_count(), 1);
    std::vector<uint8_t*> rest;
    for (int i = 1; i < kLimit; ++i)
      rest.push_back(cache.Take());
    for (uint8_t* held : rest)
      cache.Give(held);
    delete[] block;
    // Exit holding fewer blocks than one batch: nothing goes back.
  }
  EXPECT_EQ(central->batch_count(), 1);
}

TEST(ThreadBlockCacheTest, OverflowRefillsMainBeforeTheCentralList) {
  constexpr int kLimit = 3;
  auto central = std::make_shared<CentralBlockList>(8);
  ThreadBlockCache cache(central, kBlockSize, kLimit);
  std::vector<uint8_t*> taken;
  for (int i = 0; i < kLimit + 1; ++i)
    taken.push_back(cache.Take());  // the second fresh batch leaves 2 in main
  uint8_t* a = taken[0];
  uint8_t* b = taken[1];
  cache.Give(a);  // main full
  cache.Give(b);  // overflow: 1 of 3
  EXPECT_EQ(cache.Take(), a);
  uint8_t* left1 = cache.Take();
  uint8_t* left2 = cache.Take();
  EXPECT_EQ(cache.Take(), b) << "the overflow list moves into main";
  EXPECT_EQ(central->batch_count(), 0);
  for (uint8_t* block : taken)
    delete[] block;
  delete[] left1;
  delete[] left2;
}

}  // namespace
}  // namespace base
