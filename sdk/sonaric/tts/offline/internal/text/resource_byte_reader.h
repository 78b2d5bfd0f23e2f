// ResourceByteReader: the little-endian reader under every section of the
// common resource pack.
//
//   ResourceByteReader reader;
//   reader.Init(data, section_offset, section_size);
//   uint32_t count;
//   if (!reader.ReadU32(&count)) ...  // the caller words the error
//
// A reader covers [offset, offset + size) of a shared buffer. Every read fails
// (false, position unchanged) when the reader is not valid or fewer bytes
// remain than it needs; the reader never logs.
//
// Threads: one thread at a time per reader. Ownership: the reader shares the
// buffer, which stays alive while the reader does.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_RESOURCE_BYTE_READER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_RESOURCE_BYTE_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace sonaric {

using ResourceBytes = std::vector<uint8_t>;

class ResourceByteReader {
 public:
  // Valid only when |buffer| is set and offset + size lies within it.
  void Init(std::shared_ptr<const ResourceBytes> buffer, size_t offset, size_t size);

  bool ReadU8(uint8_t* out);
  bool ReadU16(uint16_t* out);
  bool ReadU32(uint32_t* out);
  bool ReadU64(uint64_t* out);
  bool ReadI32(int32_t* out);
  bool ReadI64(int64_t* out);
  // |length| bytes; 0 clears |out| and succeeds.
  bool ReadString(size_t length, std::string* out);
  // A u32 length that must not be 0, then that many bytes. A zero length
  // fails after the length has been consumed.
  bool ReadLengthPrefixedString(std::string* out);
  // Valid and every byte read.
  bool AtEnd() const;

  bool valid() const { return valid_; }
  size_t position() const { return position_; }
  size_t end() const { return end_; }
  size_t remaining() const { return valid_ ? end_ - position_ : 0; }

 private:
  bool ReadLittleEndian(size_t bytes, uint64_t* out);

  std::shared_ptr<const ResourceBytes> buffer_;
  size_t position_ = 0;
  size_t end_ = 0;
  bool valid_ = false;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_TEXT_RESOURCE_BYTE_READER_H_
