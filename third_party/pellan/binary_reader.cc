/*
 * Turns a stream of bytes into fixed-size integers: the typed reads fetch raw bytes through
 * ReadBytes and assemble them lowest byte first, whatever the host's byte order.
 */
#include "third_party/pellan/binary_reader.h"

#include "third_party/pellan/pellan_log.h"

namespace pellan {

size_t FileModelInputStream::Read(void* buffer, size_t n) {
  if (!file_)
    return 0;
  // An element size of 1 makes the result of fread a byte count, which ReadBytes compares with n.
  return fread(buffer, 1, n, file_);
}

bool BinaryReader::ReadBytes(void* buffer, size_t n) {
  if (!stream_)
    return false;
  const size_t delivered = stream_->Read(buffer, n);
  if (delivered != n) {
    PELLAN_LOG("ReadBytes failed, read: %lu expect: %lu", static_cast<unsigned long>(delivered),
               static_cast<unsigned long>(n));
    return false;
  }
  return true;
}

bool BinaryReader::ReadInt8(int8_t* value) {
  uint8_t byte;
  if (!ReadBytes(&byte, 1))
    return false;
  *value = static_cast<int8_t>(byte);
  return true;
}

bool BinaryReader::ReadInt16(int16_t* value) {
  uint8_t bytes[2];
  if (!ReadBytes(bytes, sizeof(bytes)))
    return false;
  *value = static_cast<int16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

bool BinaryReader::ReadInt32(int32_t* value) {
  // The bytes FE FF FF FF give 0xFFFFFFFE, hence -2. Shifting as uint32_t keeps the top byte out
  // of a signed int's sign bit.
  uint8_t bytes[4];
  if (!ReadBytes(bytes, sizeof(bytes)))
    return false;
  *value = static_cast<int32_t>(
      static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
      static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

}  // namespace pellan
