// The batches of free blocks that a pool's thread caches share.
#ifndef BASE_MEMORY_INTERNAL_CENTRAL_BLOCK_LIST_H_
#define BASE_MEMORY_INTERNAL_CENTRAL_BLOCK_LIST_H_

#include <vector>

#include "base/memory/internal/free_block_list.h"
#include "base/synchronization/lock.h"

namespace base {
namespace internal {

// Shared (std::shared_ptr) by the thread caches of one pool; destroyed with
// its blocks when the last cache goes. Any thread may call it.
class CentralBlockList {
 public:
  explicit CentralBlockList(int limit);
  ~CentralBlockList();

  CentralBlockList(const CentralBlockList&) = delete;
  CentralBlockList& operator=(const CentralBlockList&) = delete;

  // Makes |batch| the newest batch (an empty one is ignored); past the limit,
  // frees the oldest batches until limit * 3 / 4 remain.
  void PushBatch(FreeBlockList batch);
  // The newest batch, or an empty list.
  FreeBlockList PopBatch();

  int batch_count();

 private:
  Lock lock_;
  // Oldest first; only the back moves on the common path. Reserved up front
  // so that pushing never allocates.
  std::vector<FreeBlockList> batches_;
  const int limit_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_MEMORY_INTERNAL_CENTRAL_BLOCK_LIST_H_
