/*
 * Serves one thread from two block lists and turns to the central list only when both are empty or
 * the overflow list has filled.
 */
#include "base/memory/internal/thread_block_cache.h"

#include <new>
#include <utility>

namespace base {
namespace internal {

ThreadBlockCache::ThreadBlockCache(std::shared_ptr<CentralBlockList> central,
                                   size_t block_size,
                                   int limit)
    : central_(std::move(central)), block_size_(block_size), limit_(limit) {}

ThreadBlockCache::~ThreadBlockCache() {
  // With limit 4, main 4 and overflow 3, one block completes a batch for the central list; the
  // other three end up in overflow and are freed.
  while (overflow_.count() < limit_ && !main_.empty()) {
    overflow_.Push(main_.Pop());
    if (overflow_.count() == limit_)
      central_->PushBatch(std::move(overflow_));
  }
  main_.DeleteAll();
  overflow_.DeleteAll();
}

uint8_t* ThreadBlockCache::Take() {
  if (!main_.empty())
    return main_.Pop();
  if (!overflow_.empty()) {
    main_ = std::move(overflow_);
    return main_.Pop();
  }
  FreeBlockList batch = central_->PopBatch();
  // An empty central list means a full batch of fresh blocks is allocated here, so the next calls
  // need no allocation.
  while (batch.count() < limit_) {
    auto* fresh = new (std::nothrow) uint8_t[block_size_];
    if (!fresh)
      break;  // out of memory: hand out what there is
    batch.Push(fresh);
  }
  main_ = std::move(batch);
  return main_.Pop();
}

void ThreadBlockCache::Give(uint8_t* block) {
  if (main_.count() < limit_) {
    main_.Push(block);
    return;
  }
  // With limit 2, the third block given goes here and the fourth sends both off as a batch.
  overflow_.Push(block);
  if (overflow_.count() == limit_)
    central_->PushBatch(std::move(overflow_));
}

}  // namespace internal
}  // namespace base
