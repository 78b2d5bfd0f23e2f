// ByteBuffer: a byte range over shared, reference-counted, copy-on-write
// storage whose memory comes from the block pools (pooled_byte_block.h).
//
//   ByteBuffer frame(samples, byte_count);
//   ByteBuffer copy = frame;          // shares the bytes: one atomic increment
//   copy.AppendData(tail, n);         // copies first; |frame| is unchanged
//
// Copies share the storage; a buffer copies its bytes only when it is about
// to change a storage that another buffer also holds. Operations that replace
// the storage start the range at its beginning (offset 0).
//
// Threads: one ByteBuffer object is used by one thread at a time; buffers
// that share a storage may live on different threads. Memory: as
// PooledByteBlock (pooled on marked threads; std::bad_alloc when the heap is
// exhausted). Bytes added by the size constructor, Resize and Reserve are not
// cleared.
//
// Departure from the documented behaviour: Detach(n) was described as giving
// the new storage exactly n bytes of room and copying the range's length
// bytes into it. Here the new storage has room for at least the length
// (the larger of n and the length). Why: with n below the length (Detach(0)
// on a shared buffer, for one) the copy would write past the new storage's
// end.
#ifndef BASE_MEMORY_BYTE_BUFFER_H_
#define BASE_MEMORY_BYTE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace base {

class SharedByteStorage;

class ByteBuffer {
 public:
  // Empty: no storage.
  ByteBuffer() = default;
  // |length| bytes, not cleared (empty for 0).
  explicit ByteBuffer(size_t length);
  // |length| bytes, not cleared, with room for at least |reserve| bytes
  // (exactly, no growth factor). Empty when both are 0.
  ByteBuffer(size_t length, size_t reserve);
  // A copy of |n| bytes (bytes, whatever T is). A template so that
  // ByteBuffer(0, n) means a length and not a null pointer.
  template <typename T>
  ByteBuffer(const T* bytes, size_t n) : ByteBuffer(n, n) {
    CopyIn(bytes, n);
  }
  explicit ByteBuffer(const std::string& bytes);

  ByteBuffer(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  // The source is left empty.
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // Read-only bytes; null without storage.
  const uint8_t* data() const;
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Bytes that fit from the start of the range without new memory.
  size_t capacity() const;

  // Makes the storage this buffer's own with room for at least |n| bytes
  // from the range's start (at least the current length). Nothing happens
  // when it already is and has.
  void Detach(size_t n);
  // A writable pointer at the range's start, after detaching; null without
  // storage.
  uint8_t* MutableData();
  // Replaces the bytes. |bytes| may point into this buffer.
  void SetData(const void* bytes, size_t n);
  // Appends after the range's end, dropping storage bytes past it. Past the
  // room (or on a shared storage) it detaches to the larger of length + n and
  // the room, with no growth factor: a buffer built by many small appends
  // should Reserve its size first. |bytes| may point into this buffer.
  void AppendData(const void* bytes, size_t n);
  // Sets the length; growing adds bytes that are not cleared, shrinking
  // keeps the storage.
  void Resize(size_t n);
  // Room for at least |n| bytes from the range's start.
  void Reserve(size_t n);
  // Length 0, keeping room; other holders of a shared storage keep their
  // bytes.
  void Clear();

 private:
  // A new, unshared storage of |size| bytes in use and |capacity| (at least
  // |size|) bytes of room.
  static SharedByteStorage* NewStorage(size_t size, size_t capacity);
  static void ReleaseStorage(SharedByteStorage* storage);

  void CopyIn(const void* bytes, size_t n);

  // Detach, answering the replaced storage with its reference (or null), so
  // that bytes read from it stay valid until the caller releases it.
  SharedByteStorage* DetachKeepingOld(size_t n);

  SharedByteStorage* storage_ = nullptr;
  // Position of the range's first byte in the storage's block.
  size_t offset_ = 0;
  size_t length_ = 0;
};

// The name some callers use for the same type.
using SharedByteBuffer = ByteBuffer;

}  // namespace base

#endif  // BASE_MEMORY_BYTE_BUFFER_H_
