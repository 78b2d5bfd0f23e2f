/*
 * Keeps whole batches of free blocks for a pool's thread caches, adding and taking at the back and
 * trimming from the front, all under one lock.
 */
#include "base/memory/internal/central_block_list.h"

#include <stddef.h>

#include <utility>

namespace base {
namespace internal {

// One extra place, because PushBatch appends before it checks the limit.
CentralBlockList::CentralBlockList(int limit) : limit_(limit) {
  batches_.reserve(static_cast<size_t>(limit) + 1);
}

// A FreeBlockList does not free its blocks when destroyed, so they are deleted explicitly.
CentralBlockList::~CentralBlockList() {
  for (FreeBlockList& batch : batches_)
    batch.DeleteAll();
}

void CentralBlockList::PushBatch(FreeBlockList batch) {
  if (batch.empty())
    return;
  std::vector<FreeBlockList> trimmed;
  {
    AutoLock lock(lock_);
    batches_.push_back(std::move(batch));
    if (static_cast<int>(batches_.size()) <= limit_)
      return;
    // With a limit of 3, the fourth batch gives keep = 9 / 4 = 2 and drop = 2.
    size_t keep = static_cast<size_t>(limit_ * 3 / 4);
    size_t drop = batches_.size() - keep;
    trimmed.reserve(drop);
    for (size_t i = 0; i < drop; ++i)
      trimmed.push_back(std::move(batches_[i]));
    // The dropped entries were emptied by the moves above, so shifting the kept batches over them
    // loses no blocks.
    batches_.erase(batches_.begin(), batches_.begin() + static_cast<ptrdiff_t>(drop));
  }
  // Freed outside the lock: other threads only wait for the list surgery.
  for (FreeBlockList& old_batch : trimmed)
    old_batch.DeleteAll();
}

FreeBlockList CentralBlockList::PopBatch() {
  AutoLock lock(lock_);
  if (batches_.empty())
    return FreeBlockList();
  FreeBlockList batch = std::move(batches_.back());
  batches_.pop_back();
  return batch;
}

int CentralBlockList::batch_count() {
  AutoLock lock(lock_);
  return static_cast<int>(batches_.size());
}

}  // namespace internal
}  // namespace base
