// PooledByteArray: a fixed-size run of bytes in a pooled block (see
// base/memory/pooled_byte_block.h): scratch buffers of the report channel
// and of other subsystems that want pool memory without a growth factor.
#ifndef MIRAVA_BASE_DATA_REPORT_HTTPS_POOLED_BYTE_ARRAY_H_
#define MIRAVA_BASE_DATA_REPORT_HTTPS_POOLED_BYTE_ARRAY_H_

#include <stddef.h>
#include <stdint.h>

#include "base/memory/pooled_byte_block.h"

namespace mirava {

// Threads and memory as PooledByteBlock: one thread at a time; may be
// destroyed on any thread; heap exhaustion throws std::bad_alloc. The bytes
// are not cleared.
class PooledByteArray {
 public:
  // |n| bytes; size and capacity are both |n|.
  explicit PooledByteArray(size_t n) {
    block_.EnsureCapacity(n);
    block_.SetSize(n);
  }
  PooledByteArray(const PooledByteArray&) = delete;
  PooledByteArray& operator=(const PooledByteArray&) = delete;

  uint8_t* data() { return block_.data(); }
  const uint8_t* data() const { return block_.data(); }
  size_t size() const { return block_.size(); }
  size_t capacity() const { return block_.capacity(); }

 private:
  base::PooledByteBlock block_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DATA_REPORT_HTTPS_POOLED_BYTE_ARRAY_H_
