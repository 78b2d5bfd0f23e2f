/*
 * Holds constant data as a sized byte array and converts it to floats on request. The constructors
 * leave the element type at kFloat, so a buffer of halves needs SetDataType before
 * RawBufferToFloat, or its bytes are read as 32-bit floats.
 */
#include "gpu_runtime/raw_buffer.h"

#include <cstring>

#include "gpu_runtime/status.h"
#include "nn_runtime/mat_routines.h"

namespace mirava {
namespace dvx {

int GetBytes(int data_type) {
  switch (data_type) {
    case kFloat:
    case kInt32:
    case kDataType6:
      return 4;
    case kHalf:
    case kDataType4:
      return 2;
    case kInt8:
      return 1;
    case kDataType5:
      return 8;
    default:
      DVX_LOGE("GetBytes Undefined");
      return -1;
  }
}

RawBuffer::RawBuffer() = default;

RawBuffer::RawBuffer(int bytes) : RawBuffer(bytes, nullptr, {}) {}

RawBuffer::RawBuffer(int bytes, const std::vector<int>& dims) : RawBuffer(bytes, nullptr, dims) {}

RawBuffer::RawBuffer(int bytes, const void* data, const std::vector<int>& dims)
    : bytes_size_(bytes), dims_(dims) {
  // The requested size stays recorded even when no array is made, so a non-zero GetBytesSize does
  // not prove that data() is non-null.
  if (bytes <= 0)
    return;
  buffer_.reset(new uint8_t[bytes]);
  if (data)
    std::memcpy(buffer_.get(), data, bytes);
  else
    std::memset(buffer_.get(), 0, bytes);
}

std::shared_ptr<float[]> RawBufferToFloat(const RawBuffer& raw) {
  const int bytes = raw.GetBytesSize();
  if (bytes == 0)
    return nullptr;
  switch (raw.GetDataType()) {
    case kInt8:
      DVX_LOGE("Not support INT8 raw buffer\n");
      return nullptr;
    case kHalf: {
      // Integer division drops a trailing odd byte: 5 bytes give 2 values.
      const int count = bytes / 2;
      std::shared_ptr<float[]> values(new float[count > 0 ? count : 0]);
      if (count > 0 && raw.data()) {
        for (int i = 0; i < count; ++i) {
          uint16_t bits;
          // Copying the two bytes avoids an unaligned or wrongly typed read; the bits 0x3C00
          // become 1.0.
          std::memcpy(&bits, raw.data() + 2 * i, 2);
          values[i] = vexa::fp16_bits_to_fp32(bits);
        }
      }
      return values;
    }
    case kFloat: {
      const int count = bytes / 4;
      std::shared_ptr<float[]> values(new float[count > 0 ? count : 0]);
      if (count > 0 && raw.data())
        std::memcpy(values.get(), raw.data(), static_cast<size_t>(count) * 4);
      return values;
    }
    default:
      return nullptr;
  }
}

}  // namespace dvx
}  // namespace mirava
