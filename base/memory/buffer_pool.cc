/*
 * Hands out and takes back fixed-size blocks through a cache that belongs to the calling thread.
 * GetPool finds the pool for a size, then Allocate and Free fetch the thread's cache from the
 * pool's slot. A miss there builds a cache that joins the central list shared with the pool's
 * other caches, and only that miss takes the pool's lock.
 */
#include "base/memory/buffer_pool.h"

#include <new>

#include "base/memory/internal/thread_block_cache.h"

namespace base {
namespace {

struct PoolLimits {
  size_t block_size;
  int central_limit;  // batches
  int thread_limit;   // blocks per list and per batch
};

// The 128-byte pool keeps up to 144 central batches of 128 blocks, about 2.25 MiB; the 1 MiB pool
// keeps 3 batches of 2, or 6 MiB.
constexpr PoolLimits kPoolLimits[] = {
    {128, 144, 128}, {256, 144, 96}, {512, 144, 64},  {1024, 32, 64},
    {2048, 32, 64},  {4096, 24, 64}, {16384, 8, 16},  {32768, 8, 8},
    {65536, 8, 4},   {524288, 4, 3}, {1048576, 3, 2},
};
constexpr size_t kPoolCount = sizeof(kPoolLimits) / sizeof(kPoolLimits[0]);
// Compares row counts only, so a size changed in one table must be changed in the other by hand.
static_assert(kPoolCount == sizeof(BufferPool::kBlockSizes) / sizeof(size_t),
              "one limit row per block size");

void DestroyThreadCache(void* cache) {
  delete static_cast<internal::ThreadBlockCache*>(cache);
}

}  // namespace

constexpr size_t BufferPool::kBlockSizes[];

BufferPool::BufferPool(size_t block_size, int central_limit, int thread_limit)
    : block_size_(block_size),
      central_limit_(central_limit),
      thread_limit_(thread_limit),
      cache_slot_(&DestroyThreadCache) {}

BufferPool* BufferPool::CreatePools() {
  // Raw storage: pools are never destroyed, and threads may still give
  // blocks back while the process exits.
  auto* pools = static_cast<BufferPool*>(::operator new(sizeof(BufferPool) * kPoolCount));
  for (size_t i = 0; i < kPoolCount; ++i) {
    new (&pools[i]) BufferPool(kPoolLimits[i].block_size, kPoolLimits[i].central_limit,
                               kPoolLimits[i].thread_limit);
  }
  return pools;
}

BufferPool* BufferPool::GetPool(size_t block_size) {
  // Initialised once, even when several threads race to the first call.
  static BufferPool* const pools = CreatePools();
  for (size_t i = 0; i < kPoolCount; ++i) {
    if (pools[i].block_size_ == block_size)
      return &pools[i];
  }
  return nullptr;
}

internal::ThreadBlockCache* BufferPool::GetOrCreateThreadCache() {
  auto* cache = static_cast<internal::ThreadBlockCache*>(cache_slot_.Get());
  if (cache)
    return cache;
  std::shared_ptr<internal::CentralBlockList> central;
  {
    // Lookup and creation share one lock hold, so two threads arriving together get the same
    // central list. The weak pointer does not keep the list alive; the local |central| does, until
    // the cache takes it over.
    AutoLock lock(lock_);
    central = central_list_.lock();
    if (!central) {
      central = std::make_shared<internal::CentralBlockList>(central_limit_);
      central_list_ = central;
    }
  }
  cache = new internal::ThreadBlockCache(std::move(central), block_size_, thread_limit_);
  cache_slot_.Set(cache);
  if (cache_slot_.Get() != cache) {
    // The thread's storage is destroyed: nothing would free a cache now.
    delete cache;
    return nullptr;
  }
  return cache;
}

uint8_t* BufferPool::Allocate(BufferPool* pool) {
  if (!pool)
    return nullptr;
  internal::ThreadBlockCache* cache = pool->GetOrCreateThreadCache();
  // Same array new and size as a cached block, so Free may later put it in a thread cache of this
  // pool.
  if (!cache)
    return new (std::nothrow) uint8_t[pool->block_size_];
  return cache->Take();
}

void BufferPool::Free(BufferPool* pool, uint8_t* block) {
  if (!block)
    return;
  internal::ThreadBlockCache* cache = pool ? pool->GetOrCreateThreadCache() : nullptr;
  if (!cache) {
    delete[] block;
    return;
  }
  cache->Give(block);
}

}  // namespace base
