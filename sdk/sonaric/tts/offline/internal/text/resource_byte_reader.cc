/*
 * Reads integers and strings front to back from a window of a shared byte buffer. Init sets the
 * window and must come first, since a reader without a valid one fails its reads. The integer
 * reads all end in ReadLittleEndian, which checks the bounds before it moves the position.
 */
#include "sdk/sonaric/tts/offline/internal/text/resource_byte_reader.h"

#include <utility>

namespace sonaric {

void ResourceByteReader::Init(std::shared_ptr<const ResourceBytes> buffer,
                              size_t offset,
                              size_t size) {
  buffer_ = std::move(buffer);
  // Written as a subtraction because offset + size could overflow. With 10 bytes, offset 8 and
  // size 3, the test 3 <= 2 fails.
  valid_ = buffer_ && offset <= buffer_->size() && size <= buffer_->size() - offset;
  position_ = valid_ ? offset : 0;
  end_ = valid_ ? offset + size : 0;
}

bool ResourceByteReader::ReadLittleEndian(size_t bytes, uint64_t* out) {
  if (!out || !valid_ || end_ - position_ < bytes)
    return false;
  uint64_t value = 0;
  // The first byte is the lowest: 0x34 0x12 gives 0x1234.
  for (size_t i = 0; i < bytes; ++i)
    value |= static_cast<uint64_t>((*buffer_)[position_ + i]) << (8 * i);
  position_ += bytes;
  *out = value;
  return true;
}

bool ResourceByteReader::ReadU8(uint8_t* out) {
  uint64_t value;
  if (!out || !ReadLittleEndian(1, &value))
    return false;
  *out = static_cast<uint8_t>(value);
  return true;
}

bool ResourceByteReader::ReadU16(uint16_t* out) {
  uint64_t value;
  if (!out || !ReadLittleEndian(2, &value))
    return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

bool ResourceByteReader::ReadU32(uint32_t* out) {
  uint64_t value;
  if (!out || !ReadLittleEndian(4, &value))
    return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool ResourceByteReader::ReadU64(uint64_t* out) {
  return ReadLittleEndian(8, out);
}

bool ResourceByteReader::ReadI32(int32_t* out) {
  uint32_t value;
  if (!out || !ReadU32(&value))
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool ResourceByteReader::ReadI64(int64_t* out) {
  uint64_t value;
  if (!out || !ReadU64(&value))
    return false;
  *out = static_cast<int64_t>(value);
  return true;
}

bool ResourceByteReader::ReadString(size_t length, std::string* out) {
  if (!out || !valid_ || end_ - position_ < length)
    return false;
  // Succeeds even at the end of the window, without touching the buffer.
  if (length == 0) {
    out->clear();
    return true;
  }
  const auto* begin = reinterpret_cast<const char*>(buffer_->data() + position_);
  out->assign(begin, length);
  position_ += length;
  return true;
}

bool ResourceByteReader::ReadLengthPrefixedString(std::string* out) {
  uint32_t length;
  // The order matters: |length| has a value only once ReadU32 has succeeded.
  if (!out || !ReadU32(&length) || length == 0)
    return false;
  return ReadString(length, out);
}

bool ResourceByteReader::AtEnd() const {
  return valid_ && position_ == end_;
}

}  // namespace sonaric
