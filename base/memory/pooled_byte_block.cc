/*
 * Holds a growable byte run and picks where its memory comes from. Growth takes new memory through
 * AllocateFromPool, copies the bytes in use and then gives the old memory back through the release
 * function stored with it. That function is chosen at allocation, so the releasing thread need not
 * carry a mark.
 */
#include "base/memory/pooled_byte_block.h"

#include <string.h>

#include <algorithm>

#include "base/memory/buffer_pool.h"
#include "base/threading/thread_mark.h"

namespace base {
namespace {

void ReleaseToHeap(uint8_t* data) {
  delete[] data;
}

// The pool is looked up by size on release, so the block may be freed on any
// thread and joins that thread's cache.
template <size_t kBlockSize>
void ReleaseToPool(uint8_t* data) {
  // The size is a template argument because a plain function pointer cannot carry it.
  BufferPool::Free(BufferPool::GetPool(kBlockSize), data);
}

struct SizeClass {
  size_t block_size;
  PooledByteBlock::ReleaseFunction release;
};

// Must stay in ascending order, since the first class that fits is taken.
constexpr SizeClass kSizeClasses[] = {
    {512, &ReleaseToPool<512>},         {1024, &ReleaseToPool<1024>},
    {2048, &ReleaseToPool<2048>},       {4096, &ReleaseToPool<4096>},
    {16384, &ReleaseToPool<16384>},     {32768, &ReleaseToPool<32768>},
    {65536, &ReleaseToPool<65536>},     {524288, &ReleaseToPool<524288>},
    {1048576, &ReleaseToPool<1048576>},
};
// Guarantees that a request within the pooled limit finds a class in the loop below.
static_assert(kSizeClasses[sizeof(kSizeClasses) / sizeof(kSizeClasses[0]) - 1].block_size ==
                  PooledByteBlock::kLargestPooledSize,
              "the largest class ends the pooled range");

PooledByteBlock::Allocation AllocateFromHeap(size_t n) {
  return {new uint8_t[n], &ReleaseToHeap};
}

}  // namespace

PooledByteBlock::~PooledByteBlock() {
  if (data_)
    release_(data_);
}

PooledByteBlock::Allocation PooledByteBlock::AllocateFromPool(size_t n) {
  if (!IsCurrentThreadMarked())
    return AllocateFromHeap(n);
  if (n == 0)
    return {};
  if (n > kLargestPooledSize)
    return AllocateFromHeap(n);
  // A request for 5000 bytes passes over 4096 and takes a 16384-byte block; one for exactly 512
  // takes the 512 class.
  for (const SizeClass& size_class : kSizeClasses) {
    if (n > size_class.block_size)
      continue;
    uint8_t* block = BufferPool::Allocate(BufferPool::GetPool(size_class.block_size));
    if (!block)
      break;  // the pool could not grow: try the heap
    return {block, size_class.release};
  }
  return AllocateFromHeap(n);
}

void PooledByteBlock::Reserve(size_t n, bool grow) {
  if (capacity_ >= n)
    return;
  // Growing from 1000 to 1100 bytes asks for 1500, so a run of small increases does not reallocate
  // each time.
  if (grow)
    n = std::max(n, capacity_ + capacity_ / 2);
  // Allocated before any member changes, so if this throws the block keeps its old bytes and
  // memory.
  Allocation allocation = AllocateFromPool(n);
  if (size_)
    memcpy(allocation.data, data_, size_);
  if (data_)
    release_(data_);
  data_ = allocation.data;
  release_ = allocation.release;
  // Records the request, not the class size: 1500 bytes in a 2048-byte block count as 1500.
  capacity_ = n;
}

// A smaller size keeps the memory, as Reserve returns early.
void PooledByteBlock::SetSize(size_t n) {
  Reserve(n, true);
  size_ = n;
}

void PooledByteBlock::AppendData(const void* bytes, size_t n) {
  if (n == 0)
    return;
  size_t needed = size_ + n;
  if (needed <= capacity_) {
    // The source may overlap the destination inside this block, which memcpy does not allow.
    memmove(data_ + size_, bytes, n);
    size_ = needed;
    return;
  }
  // Copies before the old memory goes: |bytes| may point into it.
  size_t new_capacity = std::max(needed, capacity_ + capacity_ / 2);
  Allocation allocation = AllocateFromPool(new_capacity);
  if (size_)
    memcpy(allocation.data, data_, size_);
  memcpy(allocation.data + size_, bytes, n);
  if (data_)
    release_(data_);
  capacity_ = new_capacity;
  data_ = allocation.data;
  release_ = allocation.release;
  size_ = needed;
}

// Replaces the contents, reusing the memory when |n| fits.
void PooledByteBlock::SetData(const void* bytes, size_t n) {
  if (n <= capacity_) {
    if (n)
      memmove(data_, bytes, n);
    size_ = n;
    return;
  }
  // Size 0 keeps AppendData from copying the old bytes across. The old memory is still released
  // only after |bytes| is read, so the source may lie in it.
  size_ = 0;
  AppendData(bytes, n);
}

}  // namespace base
