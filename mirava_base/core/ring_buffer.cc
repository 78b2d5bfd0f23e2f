/*
 * Copies elements between callers' memory and a fixed circular store, tracking progress with two
 * running counts rather than two indexes. A count modulo the capacity gives the slot, and the
 * difference between the counts gives the fill level, so a full ring and an empty one stay
 * distinct. Each side reads both counts, copies in one or two pieces, and only then advances its
 * own count.
 */
#include "mirava_base/core/ring_buffer.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <new>

#include "mirava_base/core/internal/ring_cursor.h"

namespace mirava {

namespace {

// Readable elements for the two counts: never negative, never above the
// capacity (the counts are only ever apart by that much, but a Clear racing
// with a side could leave them otherwise).
int64_t Readable(int64_t read_count, int64_t write_count, int32_t capacity) {
  // With capacity 8, counts 10 read and 13 written give 3; counts 10 and 0 would give -10 and are
  // answered as 0.
  return std::clamp<int64_t>(write_count - read_count, 0, capacity);
}

}  // namespace

std::unique_ptr<RingBuffer> RingBuffer::Create(size_t capacity_bytes) {
  return std::make_unique<RingBuffer>(
      static_cast<int32_t>(std::min(capacity_bytes, kMaxCapacityBytes)), 1);
}

RingBuffer::RingBuffer(int32_t capacity, int32_t element_size)
    : element_size_(element_size > 0 ? element_size : 1) {
  // Widened before multiplying, so the product cannot overflow; a capacity of 0 or less allocates
  // nothing.
  const int64_t bytes = capacity > 0 ? static_cast<int64_t>(capacity) * element_size_ : 0;
  if (bytes > 0 && static_cast<uint64_t>(bytes) <= std::numeric_limits<size_t>::max())
    storage_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  // Without storage the cursor gets capacity 0, which makes Write and Read return before they
  // divide by it.
  cursor_ = std::make_unique<internal::RingCursor>(storage_ ? capacity : 0);
}

RingBuffer::~RingBuffer() = default;

int64_t RingBuffer::ByteCount(int64_t elements) const {
  // 1073741824 elements of 4 bytes make 4294967296, above 2147483647, so the answer is the
  // negative code that callers test for.
  const int64_t bytes = elements * element_size_;
  return bytes > std::numeric_limits<int32_t>::max() ? kByteCountOverflow : bytes;
}

int32_t RingBuffer::Write(const void* data, int32_t count) {
  const int32_t capacity = cursor_->capacity();
  if (!data || count <= 0 || capacity == 0)
    return 0;
  const int64_t write_count = cursor_->GetWriteCount();
  const int64_t free = capacity - Readable(cursor_->GetReadCount(), write_count, capacity);
  const int64_t n = std::min<int64_t>(count, free);
  if (n == 0)
    return 0;

  // With capacity 8, 13 written and 10 read, 5 slots are free. Writing 4 starts at slot 5, puts 3
  // elements up to the end and the last one in slot 0.
  const int64_t position = write_count % capacity;
  const int64_t first = std::min<int64_t>(n, capacity - position);
  const int64_t first_bytes = ByteCount(first);
  const int64_t rest_bytes = ByteCount(n - first);
  const int64_t offset_bytes = ByteCount(position);
  // Checked before any copy, so a failure leaves both the storage and the counts as they were.
  if (first_bytes < 0 || rest_bytes < 0 || offset_bytes < 0)
    return kByteCountOverflow;
  const uint8_t* source = static_cast<const uint8_t*>(data);
  memcpy(storage_.get() + offset_bytes, source, static_cast<size_t>(first_bytes));
  if (rest_bytes > 0)
    memcpy(storage_.get(), source + first_bytes, static_cast<size_t>(rest_bytes));
  // Advanced after both copies, so the count does not cover elements still being copied.
  cursor_->AddWriteCount(n);
  return static_cast<int32_t>(n);
}

int32_t RingBuffer::Read(void* buffer, int32_t count) {
  const int32_t capacity = cursor_->capacity();
  if (!buffer || count <= 0 || capacity == 0)
    return 0;
  const int64_t read_count = cursor_->GetReadCount();
  const int64_t readable = Readable(read_count, cursor_->GetWriteCount(), capacity);
  const int64_t n = std::min<int64_t>(count, readable);
  if (n == 0)
    return 0;

  const int64_t position = read_count % capacity;
  const int64_t first = std::min<int64_t>(n, capacity - position);
  const int64_t first_bytes = ByteCount(first);
  const int64_t rest_bytes = ByteCount(n - first);
  const int64_t offset_bytes = ByteCount(position);
  if (first_bytes < 0 || rest_bytes < 0 || offset_bytes < 0)
    return kByteCountOverflow;
  uint8_t* target = static_cast<uint8_t*>(buffer);
  memcpy(target, storage_.get() + offset_bytes, static_cast<size_t>(first_bytes));
  if (rest_bytes > 0)
    memcpy(target + first_bytes, storage_.get(), static_cast<size_t>(rest_bytes));
  // Until this advance the writer counts these slots as occupied and does not overwrite them.
  cursor_->AddReadCount(n);
  return static_cast<int32_t>(n);
}

int32_t RingBuffer::ReadableSize() const {
  return static_cast<int32_t>(
      Readable(cursor_->GetReadCount(), cursor_->GetWriteCount(), cursor_->capacity()));
}

int32_t RingBuffer::Capacity() const {
  return cursor_->capacity();
}

void RingBuffer::Clear() {
  // Two separate stores: between them the old write count stands against a read count of 0, and
  // stale elements look readable.
  cursor_->SetReadCount(0);
  cursor_->SetWriteCount(0);
}

}  // namespace mirava
