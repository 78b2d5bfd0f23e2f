// Inputs of the param text and the weight blob. A ByteReader has three
// primitives, each advancing its position by what it consumed.
// MemoryByteReader reads a buffer in memory and moves the caller's own
// cursor, so the caller learns how far loading went:
//
//   const unsigned char* cursor = weights.data();
//   MemoryByteReader reader(cursor, weights.size());
//   ReaderModelBin model_bin(reader);
//   ...  // afterwards cursor - weights.data() bytes were used
//
// The reader is bounded: it never touches a byte past the size it was given,
// and at the end it returns short counts (which the weight and parameter
// readers report as errors), so a truncated or damaged download fails
// cleanly instead of reading past its buffer.
//
// Threads: one reader is used by one thread.
// Ownership: the reader does not own the buffer. Mats that wrap viewed bytes
// point into it, so it must outlive them.
#ifndef NN_RUNTIME_BYTE_READER_H_
#define NN_RUNTIME_BYTE_READER_H_

#include <cstddef>

namespace mirava {
namespace vexa {

class ByteReader {
 public:
  virtual ~ByteReader();
  // Parses one value of text at the position with a scanf `format` that has
  // one conversion storing into `out`. Returns the number of values
  // converted, or 0 when nothing was consumed (the position then stays).
  virtual int scan_value(const char* format, void* out) = 0;
  // Copies up to `size` bytes; returns how many were copied.
  virtual size_t read_bytes(void* destination, size_t size) = 0;
  // Points `out` at the next `size` bytes without copying; returns how many
  // bytes the pointer covers. Less than `size` means "use read_bytes".
  virtual size_t view_bytes(size_t size, const void** out) = 0;
  // The bytes left to read, or kUnknownSize when the reader cannot tell.
  // Loaders compare a size read from the data with it before allocating, so
  // a damaged count fails at once instead of reserving gigabytes.
  static constexpr size_t kUnknownSize = static_cast<size_t>(-1);
  virtual size_t remaining() const;
};

class MemoryByteReaderPrivate;

class MemoryByteReader : public ByteReader {
 public:
  // Reads the `size` bytes at `cursor`, advancing `cursor` as it consumes.
  MemoryByteReader(const unsigned char*& cursor, size_t size);
  ~MemoryByteReader() override;
  MemoryByteReader(const MemoryByteReader&) = delete;
  MemoryByteReader& operator=(const MemoryByteReader&) = delete;

  // The text need not end with a zero byte: scanning stops at the end.
  int scan_value(const char* format, void* out) override;
  // Short at the end of the buffer.
  size_t read_bytes(void* destination, size_t size) override;
  // All `size` bytes, or 0 without moving when fewer remain.
  size_t view_bytes(size_t size, const void** out) override;
  size_t remaining() const override;

 private:
  MemoryByteReaderPrivate* const d;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_BYTE_READER_H_
