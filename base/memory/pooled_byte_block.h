// A growable run of bytes whose memory comes from the block pools.
//
// On threads that carry a thread mark (thread_mark.h), requests up to 1 MiB
// take a block of the smallest pool size class that fits (512 B to 1 MiB; there
// are no 8 KiB, 128 KiB or 256 KiB classes); larger requests, and every
// request on an unmarked thread, take heap memory. Each block remembers how
// to give its memory back, so it may be destroyed on any thread.
//
// Threads: one thread at a time. Memory failures: a pool that cannot grow
// falls back to the heap; heap exhaustion throws std::bad_alloc, so a block
// never holds a null pointer with a non-zero capacity.
#ifndef BASE_MEMORY_POOLED_BYTE_BLOCK_H_
#define BASE_MEMORY_POOLED_BYTE_BLOCK_H_

#include <stddef.h>
#include <stdint.h>

namespace base {

class PooledByteBlock {
 public:
  // Gives |data| back to where it came from.
  using ReleaseFunction = void (*)(uint8_t* data);

  struct Allocation {
    uint8_t* data = nullptr;
    ReleaseFunction release = nullptr;
  };

  // Largest request served by a pool; above it memory comes from the heap.
  static constexpr size_t kLargestPooledSize = 1048576;

  PooledByteBlock() = default;
  ~PooledByteBlock();

  PooledByteBlock(const PooledByteBlock&) = delete;
  PooledByteBlock& operator=(const PooledByteBlock&) = delete;

  // Makes the capacity at least |n|. With |grow| the new capacity is at least
  // 1.5 times the old one. The |size| bytes in use are kept.
  void Reserve(size_t n, bool grow);
  void EnsureCapacity(size_t n) { Reserve(n, false); }
  // Grows as Reserve(n, true) when needed; added bytes are not cleared.
  void SetSize(size_t n);
  // |bytes| may lie inside this block.
  void AppendData(const void* bytes, size_t n);
  void SetData(const void* bytes, size_t n);

  // Memory for |n| bytes (see the class comment). On a marked thread n = 0
  // gives neither memory nor a release function.
  static Allocation AllocateFromPool(size_t n);

  size_t size() const { return size_; }
  // Bytes asked for when the memory was taken (its pool block may be larger).
  size_t capacity() const { return capacity_; }
  uint8_t* data() const { return data_; }

 private:
  size_t size_ = 0;
  size_t capacity_ = 0;
  uint8_t* data_ = nullptr;
  ReleaseFunction release_ = nullptr;
};

}  // namespace base

#endif  // BASE_MEMORY_POOLED_BYTE_BLOCK_H_
