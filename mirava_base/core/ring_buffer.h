// RingBuffer: a bounded byte queue between one writer thread and one reader
// thread, without a lock.
#ifndef MIRAVA_BASE_CORE_RING_BUFFER_H_
#define MIRAVA_BASE_CORE_RING_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace mirava {

namespace internal {
class RingCursor;
}  // namespace internal

// Holds up to Capacity() elements of element_size bytes (1 for every ring made
// by Create, so counts are bytes). Write copies in as much as fits and Read
// copies out as much as is there; neither waits.
//
// Threads: exactly one thread may write and one thread may read at the same
// time; ReadableSize and Capacity may be asked from either. Clear must not run
// while the other side is active.
//
// Errors: a ring whose storage could not be allocated has capacity 0 and
// moves nothing. Write and Read answer 0 for null data, a count of 0 or less
// or no storage, and kByteCountOverflow when a byte count does not fit 32 bits.
//
// Departures from the documented behaviour:
// - Byte counts. Described: element counts times the element size in 32-bit
//   arithmetic, -882 when such a product comes out negative. Here: -882 when
//   the product is beyond the int32 range. Why: a product that wraps round
//   to a positive value or 0 (4 GiB wraps to 0) would copy the wrong number
//   of bytes while reporting every element moved.
class RingBuffer {
 public:
  static constexpr size_t kMaxCapacityBytes = 10 * 1024 * 1024;
  static constexpr int32_t kByteCountOverflow = -882;

  // A ring of min(|capacity_bytes|, kMaxCapacityBytes) bytes.
  static std::unique_ptr<RingBuffer> Create(size_t capacity_bytes);

  // |capacity| elements of |element_size| bytes; the storage is allocated
  // without throwing.
  RingBuffer(int32_t capacity, int32_t element_size);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer();

  // Writer side: copies up to |count| elements from |data|; answers how many.
  int32_t Write(const void* data, int32_t count);
  // Reader side: copies up to |count| elements into |buffer|, oldest first;
  // answers how many.
  int32_t Read(void* buffer, int32_t count);

  // Elements written and not yet read.
  int32_t ReadableSize() const;
  int32_t Capacity() const;
  // Empties the ring.
  void Clear();

 private:
  // Bytes of |elements| elements, or kByteCountOverflow.
  int64_t ByteCount(int64_t elements) const;

  const int32_t element_size_;
  std::unique_ptr<uint8_t[]> storage_;
  std::unique_ptr<internal::RingCursor> cursor_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_RING_BUFFER_H_
