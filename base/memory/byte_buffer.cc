/*
 * Implements a byte range that shares its storage until someone writes. Copying adds a reference;
 * the writing methods first make sure this buffer is the sole holder, moving to a new storage if
 * it is not. When source bytes might lie in the replaced storage, its reference is held until they
 * have been copied. Each new storage is allocated before the members change, so a failed
 * allocation there leaves the range as it was.
 */
#include "base/memory/byte_buffer.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/memory/shared_byte_storage.h"

namespace base {

SharedByteStorage* ByteBuffer::NewStorage(size_t size, size_t capacity) {
  auto* storage = new SharedByteStorage();
  try {
    storage->block().EnsureCapacity(std::max(size, capacity));
  } catch (...) {
    storage->Release();
    throw;
  }
  storage->block().SetSize(size);
  return storage;
}

void ByteBuffer::ReleaseStorage(SharedByteStorage* storage) {
  if (storage)
    storage->Release();
}

ByteBuffer::ByteBuffer(size_t length) : ByteBuffer(length, length) {}

ByteBuffer::ByteBuffer(size_t length, size_t reserve) : length_(length) {
  if (length || reserve)
    storage_ = NewStorage(length, reserve);
}

ByteBuffer::ByteBuffer(const std::string& bytes) : ByteBuffer(bytes.data(), bytes.size()) {}

void ByteBuffer::CopyIn(const void* bytes, size_t n) {
  // With n = 0 the constructor made no storage, so |storage_| is null here.
  if (n)
    memcpy(storage_->block().data(), bytes, n);
}

ByteBuffer::ByteBuffer(const ByteBuffer& other)
    : storage_(other.storage_), offset_(other.offset_), length_(other.length_) {
  if (storage_)
    storage_->AddRef();
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  // The new reference is taken before the old one is dropped. On self-assignment of a sole holder
  // the count goes 1, 2, 1 and the storage survives.
  if (other.storage_)
    other.storage_->AddRef();
  ReleaseStorage(storage_);
  storage_ = other.storage_;
  offset_ = other.offset_;
  length_ = other.length_;
  return *this;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      offset_(std::exchange(other.offset_, 0)),
      length_(std::exchange(other.length_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this check a self-move would release the storage and then pick up the pointer to it
  // again.
  if (this != &other) {
    ReleaseStorage(storage_);
    storage_ = std::exchange(other.storage_, nullptr);
    offset_ = std::exchange(other.offset_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  ReleaseStorage(storage_);
}

const uint8_t* ByteBuffer::data() const {
  if (!storage_ || !storage_->block().data())
    return nullptr;
  return storage_->block().data() + offset_;
}

size_t ByteBuffer::capacity() const {
  return storage_ ? storage_->block().capacity() - offset_ : 0;
}

SharedByteStorage* ByteBuffer::DetachKeepingOld(size_t n) {
  if (!storage_) {
    if (n) {
      storage_ = NewStorage(0, n);
      offset_ = 0;
    }
    return nullptr;
  }
  // A sole holder with enough room keeps its storage, so pointers into it stay valid; null tells
  // the caller there is nothing to release.
  if (storage_->HasOneRef() && capacity() >= n)
    return nullptr;
  // Never below the length: the bytes in the range must fit.
  SharedByteStorage* fresh = NewStorage(length_, std::max(n, length_));
  if (length_)
    memcpy(fresh->block().data(), data(), length_);
  SharedByteStorage* old = storage_;
  storage_ = fresh;
  offset_ = 0;
  return old;
}

void ByteBuffer::Detach(size_t n) {
  ReleaseStorage(DetachKeepingOld(n));
}

uint8_t* ByteBuffer::MutableData() {
  if (!storage_)
    return nullptr;
  // Asking for the present capacity copies only when the storage is shared, and the copy keeps the
  // reserved room.
  Detach(capacity());
  return const_cast<uint8_t*>(data());
}

void ByteBuffer::SetData(const void* bytes, size_t n) {
  if (!storage_) {
    if (n) {
      storage_ = NewStorage(n, n);
      memcpy(storage_->block().data(), bytes, n);
    }
    offset_ = 0;
    length_ = n;
    return;
  }
  SharedByteStorage* old = nullptr;
  // A shared storage is left untouched for its other holders. |old| keeps it alive through the
  // copy below, as |bytes| may point into it.
  if (!storage_->HasOneRef()) {
    old = storage_;
    storage_ = NewStorage(0, capacity());
  }
  storage_->block().SetData(bytes, n);
  offset_ = 0;
  length_ = n;
  ReleaseStorage(old);
}

void ByteBuffer::AppendData(const void* bytes, size_t n) {
  if (!storage_) {
    SetData(bytes, n);
    return;
  }
  // The old storage stays alive until the bytes are copied: |bytes| may
  // point into it.
  SharedByteStorage* old = DetachKeepingOld(std::max(length_ + n, capacity()));
  PooledByteBlock& block = storage_->block();
  // Cuts off bytes left past the range by an earlier shrink. After Resize from 10 to 4 the block
  // still counts 10 bytes, and an append must write at 4. The detach above has already made room,
  // so the block appends in place.
  block.SetSize(offset_ + length_);
  block.AppendData(bytes, n);
  length_ += n;
  ReleaseStorage(old);
}

void ByteBuffer::Resize(size_t n) {
  if (!storage_) {
    if (n) {
      storage_ = NewStorage(n, n);
      offset_ = 0;
      length_ = n;
    }
    return;
  }
  // Shrinking changes only this buffer's length, so it needs no copy even on a shared storage.
  // Growing changes the block's size, so the storage must be detached first.
  if (n > length_) {
    Detach(std::max(n, capacity()));
    storage_->block().SetSize(offset_ + n);
  }
  length_ = n;
}

void ByteBuffer::Reserve(size_t n) {
  if (storage_) {
    // A shared storage with enough room stays shared; the copy is put off until a write.
    if (capacity() < n)
      Detach(n);
    return;
  }
  if (n) {
    storage_ = NewStorage(0, n);
    offset_ = 0;
    length_ = 0;
  }
}

void ByteBuffer::Clear() {
  if (!storage_)
    return;
  // A sole holder keeps its memory for reuse. Otherwise a new storage of equal room replaces the
  // shared one.
  if (storage_->HasOneRef()) {
    storage_->block().SetSize(0);
  } else {
    SharedByteStorage* old = storage_;
    storage_ = NewStorage(0, capacity());
    ReleaseStorage(old);
  }
  offset_ = 0;
  length_ = 0;
}

}  // namespace base
