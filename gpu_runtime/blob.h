// dvx::Blob, the description of one tensor of the GPU runtime (device,
// element type, layout, dims, name) with a reference to memory somebody else
// owns; dvx::Mat, the caller's side of a conversion (host memory, or an
// OpenCL image or buffer); and the handle-size functions that give a blob's
// memory extent.
//
//   Blob blob(desc, &image_slot);        // image_slot holds the cl_mem
//   DimsVector extent = GetImageBlobHandleSize(desc);   // {width, height}
//
// Threads: plain records. Ownership: a blob never allocates or releases;
// base is the address of a location holding the cl_mem for OpenCL blobs (it
// is handed to clSetKernelArg as the argument value). Errors: the handle size
// functions log unsupported formats and dims and give no extents.
#ifndef GPU_RUNTIME_BLOB_H_
#define GPU_RUNTIME_BLOB_H_

#include <cstdint>
#include <string>
#include <vector>

#include "gpu_runtime/dims_utils.h"

namespace mirava {
namespace dvx {

enum DeviceType : int {
  kDeviceHost = 0,
  kDeviceHost16 = 16,
  kDeviceHost32 = 32,
  kDeviceOpenCL = 4096,
};

enum DataFormat : int {
  kDataFormatUnset = -1,
  kDataFormatNCHW = 0,
  kDataFormatNHC4W4 = 8,
  kDataFormatCNH4 = 1000,
};

enum DvxMatType : int {
  kMatN8UC3 = 0,
  kMatN8UC4 = 1,
  kMatNGray = 16,
  kMatNNV21 = 17,
  kMatNNV12 = 18,  // known by size only; no conversion exists for it
  kMatNCHWFloat = 32,
  kMatNCInt32 = 33,
};

struct BlobDescriptor {
  int device_type = kDeviceHost;
  int data_type = 0;
  int data_format = kDataFormatUnset;
  DimsVector dims;
  std::string name;
};

struct BlobMemoryRef {
  void* base = nullptr;
  uint64_t bytes_offset = 0;
};

class Blob {
 public:
  explicit Blob(const BlobDescriptor& desc) : desc_(desc) {}
  Blob(const BlobDescriptor& desc, void* base, uint64_t bytes_offset = 0)
      : desc_(desc), memory_{base, bytes_offset} {}
  virtual ~Blob() = default;

  BlobDescriptor& GetDescriptor() { return desc_; }
  const BlobDescriptor& GetDescriptor() const { return desc_; }
  void SetDescriptor(const BlobDescriptor& desc) { desc_ = desc; }
  BlobMemoryRef GetMemoryRef() const { return memory_; }
  void SetMemoryRef(void* base, uint64_t bytes_offset) { memory_ = {base, bytes_offset}; }
  void SetFlag(int flag) { flag_ = flag; }
  int flag() const { return flag_; }

 private:
  BlobDescriptor desc_;
  BlobMemoryRef memory_;
  int flag_ = 0;
};

// The caller's side of a conversion. For an OpenCL mat, data is the address
// of a location holding the cl_mem.
struct Mat {
  Mat() = default;
  Mat(int device_type, int mat_type, const DimsVector& dims, void* data)
      : device_type(device_type), mat_type(mat_type), data(data), dims(dims) {}

  int device_type = kDeviceHost;
  int mat_type = -1;
  void* data = nullptr;
  DimsVector dims;
};

struct MatConvertParam {
  std::vector<float> scale;
  std::vector<float> bias;
  bool swap_rb = false;
};

// A memory extent: one entry for a buffer, {width, height} for an image.
struct BlobHandleSize {
  int data_type = 0;
  DimsVector extents;
};

BlobHandleSize GetBufferBlobHandleSize(const BlobDescriptor& desc);
BlobHandleSize GetImageBlobHandleSize(const BlobDescriptor& desc);
// Elements (one extent) or width * height * 4 (two extents), times the
// element size; 0 for any other number of extents.
uint64_t GetBlobHandleBytes(const BlobHandleSize& size);

std::string IntToString(int value);
std::string BoolToString(bool value);

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_BLOB_H_
