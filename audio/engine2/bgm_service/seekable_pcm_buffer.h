// SeekablePcmBuffer: a ring of PCM bytes addressed by absolute byte offsets
// (offset 0 is the start of the file), keeping a history behind the read
// offset for backward reads and short backward seeks.
//
//   buffer.Reset(start_ms * 192);
//   buffer.Grow(capacity);
//   buffer.Write(chunk, n);            // decoder side
//   buffer.ReadBytes(out, 3840);       // playout side
//
// Held bytes are [head, written); head <= read is not required (a seek past
// the written offset leaves read ahead of it until decoding reaches it).
//
// Threads: every operation takes the buffer's mutex; any thread.
// Ownership: the storage is shared; TakeStorage hands it out (the buffer
// keeps using it), AttachStorage adopts one.
// Errors: reads and writes that do not fit answer false and change nothing.
//
// Departures from the documented behaviour:
// - A backward read of more than was written is refused. Described: read
//   moves back with nothing copied. Why: the offsets then named bytes the
//   ring never held.
// - TakeStorage hands out a copy-on-write copy clipped to the capacity.
//   Described: it sets the storage's length to written and returns it. Why:
//   that changed the live ring's capacity under its own reads.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_SEEKABLE_PCM_BUFFER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_SEEKABLE_PCM_BUFFER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/memory/byte_buffer.h"
#include "base/synchronization/lock.h"

namespace mirava {

// The decoded PCM of one file as the cache keeps it.
using BgmPcmStorage = std::shared_ptr<base::ByteBuffer>;

class SeekablePcmBuffer {
 public:
  SeekablePcmBuffer() = default;
  SeekablePcmBuffer(const SeekablePcmBuffer&) = delete;
  SeekablePcmBuffer& operator=(const SeekablePcmBuffer&) = delete;

  // False for null data, n < 0 or more than the free space.
  bool Write(const uint8_t* data, int64_t n);
  // Copies n bytes from the read offset and advances it; false when fewer
  // are held.
  bool ReadBytes(uint8_t* dst, int64_t n);
  // The n bytes just before the read offset, which then moves back by n.
  bool ReadBytesBackward(uint8_t* dst, int64_t n);
  // Moves the read offset to x (negative counts as 0). Answers 0 inside the
  // held range, x - written (> 0) beyond it, and x - old head (< 0) before it,
  // in which case everything held is dropped.
  int64_t Seek(int64_t x);
  // Drops everything; head, read and written become max(x, 0).
  void Reset(int64_t x);
  // Enlarges the ring to |capacity| bytes keeping the held bytes; never
  // shrinks.
  void Grow(int64_t capacity);
  // Lets the storage go, and with it everything held (capacity 0); the next
  // Grow makes a fresh ring. A storage handed out by TakeStorage stays
  // intact.
  void DropStorage();
  // Bytes behind the read offset that writing must keep, clamped to
  // [0, capacity].
  void SetHistory(int64_t n);

  int64_t GetHead();
  int64_t GetRead() const { return read_.load(); }
  int64_t GetWritten();
  int64_t GetCapacity();
  int64_t GetFreeSpace();
  int64_t GetReadableForward();
  int64_t GetReadableBackward();

  // The storage with its length set to the written offset (the whole file
  // only when head is 0); null without storage.
  BgmPcmStorage TakeStorage();
  // Adopts |storage|: written = its length, head = read = 0.
  bool AttachStorage(BgmPcmStorage storage);

 private:
  int64_t CapacityLocked() const;
  int64_t FreeSpaceLocked() const;
  void CopyInLocked(const uint8_t* data, int64_t n);
  void CopyOutLocked(uint8_t* dst, int64_t n) const;

  base::Lock lock_;
  int64_t head_ = 0;
  std::atomic<int64_t> read_{0};
  int64_t written_ = 0;
  int64_t history_ = 0;
  BgmPcmStorage storage_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_SEEKABLE_PCM_BUFFER_H_
