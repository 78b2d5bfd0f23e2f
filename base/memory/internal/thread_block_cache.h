// One thread's free blocks of one pool.
#ifndef BASE_MEMORY_INTERNAL_THREAD_BLOCK_CACHE_H_
#define BASE_MEMORY_INTERNAL_THREAD_BLOCK_CACHE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "base/memory/internal/central_block_list.h"
#include "base/memory/internal/free_block_list.h"

namespace base {
namespace internal {

// Owned by its thread's slot of the pool and used only on that thread, so it
// has no lock. Blocks move to and from the central list a whole batch
// (|limit| blocks) at a time.
class ThreadBlockCache {
 public:
  ThreadBlockCache(std::shared_ptr<CentralBlockList> central, size_t block_size, int limit);
  // Returns full batches to the central list and frees the rest.
  ~ThreadBlockCache();

  ThreadBlockCache(const ThreadBlockCache&) = delete;
  ThreadBlockCache& operator=(const ThreadBlockCache&) = delete;

  // A free block: the newest of the main list, else of the overflow list,
  // else of a batch from the central list topped up with fresh blocks. Null
  // only when no memory could be had.
  uint8_t* Take();
  void Give(uint8_t* block);

 private:
  std::shared_ptr<CentralBlockList> central_;
  FreeBlockList main_;
  // Fills up to |limit_| blocks once main is full, then goes to the central
  // list as one batch.
  FreeBlockList overflow_;
  const size_t block_size_;
  const int limit_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_MEMORY_INTERNAL_THREAD_BLOCK_CACHE_H_
