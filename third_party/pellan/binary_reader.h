// The byte source of the Pellan model reader and the reader of its
// little-endian fields.
//
//   FileModelInputStream stream(file);   // opened "rb" by the caller
//   BinaryReader reader(&stream);
//   int32_t count;
//   if (!reader.ReadInt32(&count)) ...
//
// Threads: one thread at a time. Ownership: the reader borrows the stream and
// the stream borrows the FILE; neither closes anything.
// Errors: a short read returns false after logging "ReadBytes failed, read:
// <delivered> expect: <n>"; the destination is written only on success.
#ifndef THIRD_PARTY_PELLAN_BINARY_READER_H_
#define THIRD_PARTY_PELLAN_BINARY_READER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace pellan {

class ModelInputStream {
 public:
  virtual ~ModelInputStream() = default;
  // Reads up to |n| bytes into |buffer|; returns how many were delivered.
  virtual size_t Read(void* buffer, size_t n) = 0;
};

// A stream over a FILE opened with "rb"; without a file it delivers 0.
class FileModelInputStream : public ModelInputStream {
 public:
  explicit FileModelInputStream(FILE* file) : file_(file) {}
  size_t Read(void* buffer, size_t n) override;

 private:
  FILE* file_;
};

class BinaryReader {
 public:
  explicit BinaryReader(ModelInputStream* stream) : stream_(stream) {}

  // True when the stream delivered exactly |n| bytes. Without a stream:
  // false, silently.
  bool ReadBytes(void* buffer, size_t n);
  bool ReadInt8(int8_t* value);
  bool ReadInt16(int16_t* value);
  // Also reads floats: their raw 4 bytes.
  bool ReadInt32(int32_t* value);

 private:
  ModelInputStream* stream_;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_BINARY_READER_H_
