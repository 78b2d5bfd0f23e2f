/*
 * Maps absolute file offsets onto a ring by taking them modulo the capacity, so the offsets grow
 * without wrapping and only the copies split. Writes advance written, and head follows once the
 * ring is full; reads move the read offset alone. The copy helpers expect lock_ held and check no
 * bounds, so their callers do. Grow or AttachStorage must supply storage before bytes can move.
 */
#include "audio/engine2/bgm_service/seekable_pcm_buffer.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace mirava {

int64_t SeekablePcmBuffer::CapacityLocked() const {
  return storage_ ? static_cast<int64_t>(storage_->size()) : 0;
}

// With capacity 100, head 0, read 50, written 100 and history 20, kept is 20 and 30 bytes are
// free; writing them moves head to 30, exactly read minus history. A read offset beyond written
// can push the sum past the ring's size, hence the cap at capacity.
int64_t SeekablePcmBuffer::FreeSpaceLocked() const {
  const int64_t capacity = CapacityLocked();
  const int64_t read = read_.load();
  // Bytes behind the read offset that must survive, at most what is held.
  const int64_t kept = std::min(read - head_, history_);
  return std::min(capacity, capacity + read - kept - written_);
}

void SeekablePcmBuffer::CopyInLocked(const uint8_t* data, int64_t n) {
  const int64_t capacity = CapacityLocked();
  uint8_t* ring = storage_->MutableData();
  int64_t at = written_ % capacity;
  // At most two runs: with capacity 100 and written 90, 30 bytes go as 10 at index 90 and 20 at
  // index 0.
  while (n > 0) {
    const int64_t run = std::min(n, capacity - at);
    memcpy(ring + at, data, static_cast<size_t>(run));
    data += run;
    n -= run;
    at = 0;
  }
}

void SeekablePcmBuffer::CopyOutLocked(uint8_t* dst, int64_t n) const {
  const int64_t capacity = CapacityLocked();
  const uint8_t* ring = storage_->data();
  int64_t at = read_.load() % capacity;
  while (n > 0) {
    const int64_t run = std::min(n, capacity - at);
    memcpy(dst, ring + at, static_cast<size_t>(run));
    dst += run;
    n -= run;
    at = 0;
  }
}

bool SeekablePcmBuffer::Write(const uint8_t* data, int64_t n) {
  if (!data || n < 0)
    return false;
  if (n == 0)
    return true;
  base::AutoLock hold(lock_);
  if (n > FreeSpaceLocked())
    return false;
  // The copy starts at written_, so that is advanced only afterwards.
  CopyInLocked(data, n);
  written_ += n;
  if (written_ - head_ > CapacityLocked())
    head_ = written_ - CapacityLocked();
  return true;
}

bool SeekablePcmBuffer::ReadBytes(uint8_t* dst, int64_t n) {
  if (!dst || n < 0)
    return false;
  if (n == 0)
    return true;
  base::AutoLock hold(lock_);
  const int64_t read = read_.load();
  // A read offset before head (never set by Seek, which drops the range
  // then) is refused as well as one with too little ahead.
  if (!storage_ || written_ - read < n || read < head_)
    return false;
  CopyOutLocked(dst, n);
  read_.store(read + n);
  return true;
}

bool SeekablePcmBuffer::ReadBytesBackward(uint8_t* dst, int64_t n) {
  if (n == 0)
    return true;
  if (!dst || n < 0)
    return false;
  base::AutoLock hold(lock_);
  const int64_t read = read_.load();
  if (!storage_ || read - head_ < n || read > written_)
    return false;
  // Read moves back first because CopyOutLocked starts there; the bytes come out in file order,
  // not reversed.
  read_.store(read - n);
  CopyOutLocked(dst, n);
  return true;
}

int64_t SeekablePcmBuffer::Seek(int64_t x) {
  x = std::max<int64_t>(x, 0);
  base::AutoLock hold(lock_);
  // With head 100, a seek to 40 answers -60 and leaves an empty buffer at 40.
  if (x < head_) {
    const int64_t result = x - head_;
    head_ = x;
    written_ = x;
    read_.store(x);
    return result;
  }
  read_.store(x);
  return x > written_ ? x - written_ : 0;
}

void SeekablePcmBuffer::Reset(int64_t x) {
  x = std::max<int64_t>(x, 0);
  base::AutoLock hold(lock_);
  head_ = x;
  written_ = x;
  read_.store(x);
}

void SeekablePcmBuffer::Grow(int64_t capacity) {
  base::AutoLock hold(lock_);
  if (CapacityLocked() >= capacity)
    return;
  const int64_t held = written_ - head_;
  // A byte's place depends on the capacity: offset 130 sits at index 30 in a ring of 100 but at
  // 130 in one of 200. The held bytes are therefore lifted out before the resize and laid down
  // again from head, with read_ lent to the copy and then restored.
  if (held > 0 && storage_) {
    std::vector<uint8_t> bytes(static_cast<size_t>(held));
    const int64_t read = read_.load();
    read_.store(head_);
    CopyOutLocked(bytes.data(), held);
    storage_->Resize(static_cast<size_t>(capacity));
    written_ = head_;
    CopyInLocked(bytes.data(), held);
    written_ += held;
    read_.store(read);
    return;
  }
  if (!storage_)
    storage_ = std::make_shared<base::ByteBuffer>();
  storage_->Resize(static_cast<size_t>(capacity));
}

void SeekablePcmBuffer::DropStorage() {
  // The read offset stays put and may end up below head, where reads are refused until it is
  // moved.
  base::AutoLock hold(lock_);
  storage_.reset();
  // Nothing is held without storage.
  head_ = written_;
  history_ = 0;
}

void SeekablePcmBuffer::SetHistory(int64_t n) {
  base::AutoLock hold(lock_);
  // The clamp uses the present capacity: set before any storage exists, the history becomes 0, and
  // a later Grow does not raise it.
  history_ = std::clamp<int64_t>(n, 0, CapacityLocked());
}

int64_t SeekablePcmBuffer::GetHead() {
  base::AutoLock hold(lock_);
  return head_;
}

int64_t SeekablePcmBuffer::GetWritten() {
  base::AutoLock hold(lock_);
  return written_;
}

int64_t SeekablePcmBuffer::GetCapacity() {
  base::AutoLock hold(lock_);
  return CapacityLocked();
}

int64_t SeekablePcmBuffer::GetFreeSpace() {
  base::AutoLock hold(lock_);
  return std::max<int64_t>(0, FreeSpaceLocked());
}

int64_t SeekablePcmBuffer::GetReadableForward() {
  base::AutoLock hold(lock_);
  return std::max<int64_t>(0, written_ - read_.load());
}

int64_t SeekablePcmBuffer::GetReadableBackward() {
  base::AutoLock hold(lock_);
  const int64_t read = read_.load();
  return written_ >= read ? std::max<int64_t>(0, read - head_) : 0;
}

BgmPcmStorage SeekablePcmBuffer::TakeStorage() {
  base::AutoLock hold(lock_);
  if (!storage_)
    return nullptr;
  // A copy shares the bytes (copy on write), so the ring may go on being
  // written without touching what the caller keeps. Only a buffer that holds
  // the file from its start is worth keeping, and then written never exceeds
  // the capacity.
  auto taken = std::make_shared<base::ByteBuffer>(*storage_);
  taken->Resize(static_cast<size_t>(std::min(written_, CapacityLocked())));
  return taken;
}

bool SeekablePcmBuffer::AttachStorage(BgmPcmStorage storage) {
  base::AutoLock hold(lock_);
  storage_ = std::move(storage);
  // The whole storage counts as held, so its length is both the capacity and the written offset.
  written_ = CapacityLocked();
  head_ = 0;
  read_.store(0);
  return true;
}

}  // namespace mirava
