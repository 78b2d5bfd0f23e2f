// The reference-counted storage that copies of a ByteBuffer share.
#ifndef BASE_MEMORY_SHARED_BYTE_STORAGE_H_
#define BASE_MEMORY_SHARED_BYTE_STORAGE_H_

#include <stdint.h>

#include <atomic>

#include "base/memory/pooled_byte_block.h"

namespace base {

// Created with one reference. The count may change on any thread; the block
// may be written only by the holder of the one reference (copy on write).
// Dropping the last reference gives the block's memory back and deletes the
// storage.
class SharedByteStorage {
 public:
  SharedByteStorage() = default;
  SharedByteStorage(const SharedByteStorage&) = delete;
  SharedByteStorage& operator=(const SharedByteStorage&) = delete;

  void AddRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // Acquire on the last release: every other holder's reads and writes of
    // the block happen before it is freed.
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }

  PooledByteBlock& block() { return block_; }
  const PooledByteBlock& block() const { return block_; }

 private:
  ~SharedByteStorage() = default;

  std::atomic<int32_t> ref_count_{1};
  PooledByteBlock block_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_BYTE_STORAGE_H_
