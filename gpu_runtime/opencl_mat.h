// OpenCLMat, the GPU record of one blob of a net (shape in vexa terms, memory
// kind, shared memory), and OpenCLBlobMemory, one piece of OpenCL memory of
// the blob manager's pool with the description it is allocated from.
//
//   auto memory = std::make_shared<OpenCLBlobMemory>(info);
//   memory->SetHandle(slot);             // a heap cl_mem, after creating the image
//   OpenCLMat mat;
//   mat.bind_memory(memory, shape);      // shape: a vexa Mat header
//   cl_mem* image = mat.image_handle();  // the slot; null for a kind mismatch
//
// Threads: none of these lock; a mat and its memory belong to one net and its
// thread. The memory's reference count is atomic.
// Ownership: mats share their memory; the last reference releases the cl_mem
// and frees its slot through the memory's deleter.
// Errors: handle getters return null for a kind mismatch or no memory.
#ifndef GPU_RUNTIME_OPENCL_MAT_H_
#define GPU_RUNTIME_OPENCL_MAT_H_

#include <cstdint>
#include <memory>

#include "gpu_runtime/opencl_headers.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace dvx {

// blob_type: 0 RGBA float image, 1 RGBA half image, 2 RGBA 4-byte image,
// 3 buffer; -1 unset (OpenCLMat only).
inline constexpr int kBlobTypeBuffer = 3;

struct OpenCLBlobMemoryInfo {
  int blob_type = -1;
  int w = 0;
  int h = 0;
  int d = 0;
  int c = 0;
  int image_width = 0;   // ceil(c / 4) * w for images
  int image_height = 0;  // h * d for images
  int reserved = 0;
  uint64_t buffer_bytes = 0;  // buffers only
  uint64_t elem_size = 0;     // bytes per component

  // buffer_bytes for a buffer, else image_width * image_height * elem_size * 4.
  int64_t ByteSize() const;
};

class OpenCLBlobMemory {
 public:
  using Deleter = void (*)(cl_mem* handle);

  explicit OpenCLBlobMemory(const OpenCLBlobMemoryInfo& info);
  OpenCLBlobMemory(const OpenCLBlobMemory&) = delete;
  OpenCLBlobMemory& operator=(const OpenCLBlobMemory&) = delete;
  // Releases the handle through the deleter when both are set.
  ~OpenCLBlobMemory();

  // Takes ownership of a heap slot holding the cl_mem (new cl_mem). A
  // different non-null handle already held is logged and released first;
  // the same handle again changes nothing. Installs the deleter that
  // releases the cl_mem (when not null) and frees the slot.
  void SetHandle(cl_mem* handle);
  // Widens the description for another blob sharing this memory (before
  // allocation): same image kind: the larger image extents and element
  // size; otherwise the larger byte size wins whole.
  void ExpandInfo(const OpenCLBlobMemoryInfo& info);

  // The slot that holds the cl_mem: the value of a memory-object kernel
  // argument; null until SetHandle.
  cl_mem* handle() const { return handle_; }
  const OpenCLBlobMemoryInfo& info() const { return info_; }
  // The handle when the memory is of an image kind (resp. the buffer kind).
  cl_mem* GetImageHandle() const;
  cl_mem* GetBufferHandle() const;

 private:
  cl_mem* handle_ = nullptr;
  Deleter deleter_ = nullptr;
  OpenCLBlobMemoryInfo info_;
};

class OpenCLMat {
 public:
  // Unset: mat_type -1, dims and extents 0, no memory.
  OpenCLMat() = default;
  OpenCLMat(const OpenCLMat&) = default;
  OpenCLMat& operator=(const OpenCLMat&) = default;

  // Drops the memory and returns to the unset state.
  void release();
  // Shares `memory` with the extents of `shape` (those beyond its dims 1);
  // a null memory releases.
  void bind_memory(const std::shared_ptr<OpenCLBlobMemory>& memory, const vexa::Mat& shape);
  // No memory, no handle, dims outside 1..4 or a used extent not positive.
  bool empty() const;
  // A data-less vexa Mat header of this shape (elemsize 4).
  vexa::Mat shape_mat() const;
  bool is_image() const { return static_cast<unsigned>(mat_type) < 3u; }
  // The memory's slot holding its cl_mem (GetImageHandle, resp.
  // GetBufferHandle) when the mat is of an image kind (resp. the buffer
  // kind); null for the other kind or without memory.
  cl_mem* image_handle() const;
  cl_mem* buffer_handle() const;
  const std::shared_ptr<OpenCLBlobMemory>& memory() const { return memory_; }

  int mat_type = -1;
  int dims = 0;
  int w = 0;
  int h = 0;
  int d = 0;
  int c = 0;

 private:
  std::shared_ptr<OpenCLBlobMemory> memory_;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_MAT_H_
