#include "nn_runtime/allocator.h"

#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>

#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Room for the stored block start (8 bytes) and the worst alignment gap
// (63 bytes), with the slack the block layout has always had.
constexpr size_t kAlignedHeapOverhead = 136;
constexpr uintptr_t kAlignment = 64;

}  // namespace

void* aligned_heap_allocate(size_t size) {
  if (size > SIZE_MAX - kAlignedHeapOverhead)
    return nullptr;
  void* block = hooked_malloc(size + kAlignedHeapOverhead);
  if (!block)
    return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t aligned = (start + sizeof(void*) + kAlignment - 1) & ~(kAlignment - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &block, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

void aligned_heap_free(void* pointer) {
  if (!pointer)
    return;
  void* block;
  std::memcpy(&block, static_cast<char*>(pointer) - sizeof(void*), sizeof(void*));
  hooked_free(block);
}

Allocator::~Allocator() = default;

struct PoolBlock {
  size_t size;  // the size of the block's first allocation
  void* pointer;
};

class PoolAllocatorPrivate {
 public:
  // Lock order: never both at once (see the header).
  std::mutex free_lock;
  std::mutex in_use_lock;
  unsigned int size_compare_ratio = 0;  // fraction x 256
  size_t size_drop_threshold = 10;
  std::list<PoolBlock> free_blocks;    // oldest first; guarded by free_lock
  std::list<PoolBlock> in_use_blocks;  // oldest first; guarded by in_use_lock
};

PoolAllocator::PoolAllocator() : d(new PoolAllocatorPrivate) {}

PoolAllocator::~PoolAllocator() {
  clear();
  if (!d->in_use_blocks.empty()) {
    vexa_log(kLogError, "FATAL ERROR! pool allocator destroyed too early");
    // Their holders still point into these blocks: leave them allocated.
    for (const PoolBlock& block : d->in_use_blocks)
      vexa_log(kLogError, "%p still in use", block.pointer);
  }
  delete d;
}

void PoolAllocator::set_size_compare_ratio(float ratio) {
  // Written so that NaN fails the test too.
  if (!(ratio >= 0.f && ratio <= 1.f)) {
    vexa_log(kLogError, "invalid size compare ratio %f", static_cast<double>(ratio));
    return;
  }
  d->size_compare_ratio = static_cast<unsigned int>(ratio * 256);
}

void PoolAllocator::set_size_drop_threshold(size_t threshold) {
  d->size_drop_threshold = threshold;
}

void PoolAllocator::clear() {
  std::lock_guard<std::mutex> lock(d->free_lock);
  for (const PoolBlock& block : d->free_blocks)
    aligned_heap_free(block.pointer);
  d->free_blocks.clear();
}

void* PoolAllocator::allocate(size_t size) {
  {
    std::unique_lock<std::mutex> lock(d->free_lock);
    auto smallest = d->free_blocks.end();
    auto largest = d->free_blocks.end();
    for (auto it = d->free_blocks.begin(); it != d->free_blocks.end(); ++it) {
      const size_t block_size = it->size;
      if (block_size >= size && (block_size * d->size_compare_ratio) / 256 <= size) {
        // The record's list node moves with it, so a reuse allocates nothing.
        std::list<PoolBlock> moved;
        moved.splice(moved.end(), d->free_blocks, it);
        lock.unlock();
        void* const pointer = moved.front().pointer;
        std::lock_guard<std::mutex> in_use_lock(d->in_use_lock);
        d->in_use_blocks.splice(d->in_use_blocks.end(), moved);
        return pointer;
      }
      if (smallest == d->free_blocks.end() || block_size < smallest->size)
        smallest = it;
      if (largest == d->free_blocks.end() || block_size > largest->size)
        largest = it;
    }
    // A miss with a long free list drops one cached block, the one least
    // likely to serve requests of this size again.
    if (!d->free_blocks.empty() && d->free_blocks.size() >= d->size_drop_threshold) {
      if (largest->size < size) {
        aligned_heap_free(smallest->pointer);
        d->free_blocks.erase(smallest);
      } else if (smallest->size > size) {
        aligned_heap_free(largest->pointer);
        d->free_blocks.erase(largest);
      }
    }
  }
  void* pointer = aligned_heap_allocate(size);
  if (!pointer)
    return nullptr;
  std::lock_guard<std::mutex> lock(d->in_use_lock);
  d->in_use_blocks.push_back({size, pointer});
  return pointer;
}

void PoolAllocator::deallocate(void* pointer) {
  {
    std::unique_lock<std::mutex> lock(d->in_use_lock);
    for (auto it = d->in_use_blocks.begin(); it != d->in_use_blocks.end(); ++it) {
      if (it->pointer == pointer) {
        std::list<PoolBlock> moved;
        moved.splice(moved.end(), d->in_use_blocks, it);
        lock.unlock();
        std::lock_guard<std::mutex> free_lock(d->free_lock);
        d->free_blocks.splice(d->free_blocks.end(), moved);
        return;
      }
    }
  }
  vexa_log(kLogError, "FATAL ERROR! pool allocator get wild %p", pointer);
  aligned_heap_free(pointer);
}

}  // namespace vexa
}  // namespace mirava
