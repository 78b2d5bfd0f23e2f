// Process-wide pools of fixed-size memory blocks with a cache per thread.
//
// There is one pool per block size in kBlockSizes. Each thread that takes or
// gives blocks has its own cache per pool (two lists of free blocks, reached
// without a lock); caches trade whole batches of blocks with the pool's
// central list, which trims itself when it holds too many. The last block
// freed on a thread is the first handed out there.
//
// Threads: every function may be called from any thread. A block taken on one
// thread may be given back on another; it then joins that thread's cache.
// Pools are built on first use and live for the whole process.
//
// Memory: blocks come from a non-throwing array new of exactly the block size
// and leave the pools through array delete, so a block may also be freed
// with delete[] directly.
//
// Departures from the documented behaviour:
// - No cache while storage is torn down. Described: a cache is always made for
//   a thread; only without a pool is a block freed with array delete. Here when
//   the thread's slot refuses a new cache (its storage is being torn down),
//   Allocate takes a plain heap block and Free deletes it. Why: a buffer
//   released by a late thread-local destructor made a cache that no slot
//   destructor runs for: its blocks and its reference to the central list were
//   never freed.
#ifndef BASE_MEMORY_BUFFER_POOL_H_
#define BASE_MEMORY_BUFFER_POOL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/synchronization/lock.h"
#include "base/threading/thread_local_slot.h"

namespace base {

namespace internal {
class CentralBlockList;
class ThreadBlockCache;
}  // namespace internal

class BufferPool {
 public:
  static constexpr size_t kBlockSizes[] = {128,   256,   512,   1024,   2048,   4096,
                                           16384, 32768, 65536, 524288, 1048576};

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The pool of exactly |block_size| bytes, or null for any size not listed.
  static BufferPool* GetPool(size_t block_size);

  // A block of the pool's size, not cleared; null when |pool| is null or no
  // memory could be had.
  static uint8_t* Allocate(BufferPool* pool);
  // Gives |block| (from Allocate of the same pool, or from array new of the
  // pool's size) back; with a null |pool| it is freed with array delete.
  static void Free(BufferPool* pool, uint8_t* block);

  size_t block_size() const { return block_size_; }

 private:
  BufferPool(size_t block_size, int central_limit, int thread_limit);
  ~BufferPool() = delete;  // pools live for the process

  static BufferPool* CreatePools();

  // The calling thread's cache of this pool, created on first use; null when
  // the thread's storage is already destroyed (the thread is exiting).
  internal::ThreadBlockCache* GetOrCreateThreadCache();

  const size_t block_size_;
  // Batches the central list keeps before it trims.
  const int central_limit_;
  // Blocks per thread list and per batch.
  const int thread_limit_;
  // Owns this pool's ThreadBlockCache of each thread.
  ThreadLocalSlot cache_slot_;
  // Guards |central_list_| while a cache looks it up or creates it. Never
  // held together with a central list's own lock.
  Lock lock_;
  // Alive while any thread cache holds it; a later cache creates a new one.
  std::weak_ptr<internal::CentralBlockList> central_list_;
};

}  // namespace base

#endif  // BASE_MEMORY_BUFFER_POOL_H_
