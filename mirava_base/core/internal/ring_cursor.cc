/*
 * Keeps both counts as running totals that are not wrapped at the capacity, so the elements
 * waiting are the write count less the read count: 10 written and 7 read leave 3.
 */
#include "mirava_base/core/internal/ring_cursor.h"

namespace mirava {
namespace internal {

RingCursor::~RingCursor() = default;

int64_t RingCursor::GetReadCount() const {
  return read_count_.load(std::memory_order_acquire);
}

void RingCursor::SetReadCount(int64_t count) {
  read_count_.store(count, std::memory_order_release);
}

void RingCursor::AddReadCount(int64_t count) {
  read_count_.fetch_add(count, std::memory_order_release);
}

int64_t RingCursor::GetWriteCount() const {
  return write_count_.load(std::memory_order_acquire);
}

void RingCursor::SetWriteCount(int64_t count) {
  write_count_.store(count, std::memory_order_release);
}

void RingCursor::AddWriteCount(int64_t count) {
  // With a weaker order the reader could see the new count before the element bytes it covers.
  write_count_.fetch_add(count, std::memory_order_release);
}

}  // namespace internal
}  // namespace mirava
