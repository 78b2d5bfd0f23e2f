// Element types of the GPU runtime and dvx::RawBuffer, host data of layer
// constants (weights, scales) with its shape.
//
//   RawBuffer weights(count * 4, host_floats, {out, in, kh, kw});
//   std::shared_ptr<float> values = RawBufferToFloat(weights);
//
// Threads: copies of a RawBuffer share one byte array whose reference count
// is atomic; the bytes themselves are not guarded. Ownership: the array lives
// while any copy refers to it. Errors: GetBytes logs and returns -1 for an
// undefined type; RawBufferToFloat gives null for what it cannot convert.
#ifndef GPU_RUNTIME_RAW_BUFFER_H_
#define GPU_RUNTIME_RAW_BUFFER_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace mirava {
namespace dvx {

enum DataType : int {
  kFloat = 0,
  kHalf = 1,
  kInt8 = 2,
  kInt32 = 3,
  // Further kinds known only by their byte sizes here.
  kDataType4 = 4,
  kDataType5 = 5,
  kDataType6 = 6,
};

// Bytes per element of `data_type`; -1 (logged) for an undefined type.
int GetBytes(int data_type);

class RawBuffer {
 public:
  RawBuffer();
  // A zero-filled array of `bytes` bytes (none when bytes <= 0).
  explicit RawBuffer(int bytes);
  RawBuffer(int bytes, const std::vector<int>& dims);
  // A copy of `bytes` bytes from `data`.
  RawBuffer(int bytes, const void* data, const std::vector<int>& dims);
  RawBuffer(const RawBuffer& other) = default;
  // Shares other's array; copies size, type and dims.
  RawBuffer& operator=(const RawBuffer& other) = default;

  void SetBufferDims(const std::vector<int>& dims) { dims_ = dims; }
  std::vector<int> GetBufferDims() const { return dims_; }
  void SetDataType(int data_type) { data_type_ = data_type; }
  int GetDataType() const { return data_type_; }
  int GetBytesSize() const { return bytes_size_; }
  // Null without an array.
  uint8_t* data() const { return buffer_.get(); }

 private:
  std::shared_ptr<uint8_t[]> buffer_;
  int bytes_size_ = 0;
  int data_type_ = kFloat;
  std::vector<int> dims_;
};

// The buffer's values as floats: a copy for kFloat, converted halves for
// kHalf; null for an empty buffer, for kInt8 (logged) and other types.
std::shared_ptr<float[]> RawBufferToFloat(const RawBuffer& raw);

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_RAW_BUFFER_H_
