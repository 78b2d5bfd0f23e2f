// RingCursor: the read and write counters of a RingBuffer.
#ifndef MIRAVA_BASE_CORE_INTERNAL_RING_CURSOR_H_
#define MIRAVA_BASE_CORE_INTERNAL_RING_CURSOR_H_

#include <stdint.h>

#include <atomic>

namespace mirava {
namespace internal {

// Counts elements, not bytes, since creation or the last reset; the ring's
// positions are the counts modulo the capacity.
//
// Threads: one writer thread owns the write count and one reader thread the
// read count. A side publishes its count with release order after it copied
// its elements and reads the other side's count with acquire order before it
// copies, so each side sees the other's bytes complete. The setters are for
// resets with neither side active.
class RingCursor {
 public:
  explicit RingCursor(int32_t capacity) : capacity_(capacity) {}
  RingCursor(const RingCursor&) = delete;
  RingCursor& operator=(const RingCursor&) = delete;
  virtual ~RingCursor();

  virtual int64_t GetReadCount() const;
  virtual void SetReadCount(int64_t count);
  virtual void AddReadCount(int64_t count);
  virtual int64_t GetWriteCount() const;
  virtual void SetWriteCount(int64_t count);
  virtual void AddWriteCount(int64_t count);

  // In elements; 0 when the ring has no storage.
  int32_t capacity() const { return capacity_; }

 private:
  const int32_t capacity_;
  std::atomic<int64_t> read_count_{0};
  std::atomic<int64_t> write_count_{0};
};

}  // namespace internal
}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_INTERNAL_RING_CURSOR_H_
