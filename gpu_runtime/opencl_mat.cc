/*
 * Holds OpenCL images and buffers and lets mats share them. A blob memory owns one handle slot and
 * describes its kind and size; a mat binds to such memory through a shared pointer and adds a
 * shape. The handle getters return null when the kind does not match, so a caller can tell an
 * image from a buffer.
 */
#include "gpu_runtime/opencl_mat.h"

#include <algorithm>

#include "gpu_runtime/status.h"

namespace mirava {
namespace dvx {
namespace {

bool IsImageType(int blob_type) {
  // The cast turns a negative type, such as the -1 of a released mat, into a large number, so only
  // 0, 1 and 2 count as images.
  return static_cast<unsigned>(blob_type) < 3u;
}

void ReleaseSlot(cl_mem* handle) {
  if (*handle)
    clReleaseMemObject(*handle);
  delete handle;
}

size_t RoundUp4(int64_t value) {
  return static_cast<size_t>((value + 3) / 4 * 4);
}

}  // namespace

int64_t OpenCLBlobMemoryInfo::ByteSize() const {
  if (blob_type == kBlobTypeBuffer)
    return static_cast<int64_t>(buffer_bytes);
  return static_cast<int64_t>(image_width) * image_height * static_cast<int64_t>(elem_size) * 4;
}

OpenCLBlobMemory::OpenCLBlobMemory(const OpenCLBlobMemoryInfo& info) : info_(info) {}

OpenCLBlobMemory::~OpenCLBlobMemory() {
  if (handle_ && deleter_)
    deleter_(handle_);
  handle_ = nullptr;
  deleter_ = nullptr;
}

// Takes ownership of a slot made with new, since ReleaseSlot deletes it. Passing the current
// handle again does nothing, which keeps it from being freed while still stored.
void OpenCLBlobMemory::SetHandle(cl_mem* handle) {
  if (handle == handle_)
    return;
  if (handle_) {
    vexa::vexa_log(vexa::kLogError,
                   "OpenCLBlobMemory::SetHandle overwrite non-null handle, release previous to "
                   "avoid leak");
    if (deleter_)
      deleter_(handle_);
  }
  handle_ = handle;
  deleter_ = ReleaseSlot;
}

void OpenCLBlobMemory::ExpandInfo(const OpenCLBlobMemoryInfo& info) {
  // Equal image kinds grow per side: 100 x 20 and 50 x 40 give 100 x 40. Otherwise the larger byte
  // size wins and brings its kind along, and a tie keeps the old description. The handle is not
  // touched.
  if (IsImageType(info_.blob_type) && info_.blob_type == info.blob_type) {
    info_.image_width = std::max(info_.image_width, info.image_width);
    info_.image_height = std::max(info_.image_height, info.image_height);
    info_.elem_size = std::max(info_.elem_size, info.elem_size);
    return;
  }
  if (info_.ByteSize() < info.ByteSize())
    info_ = info;
}

cl_mem* OpenCLBlobMemory::GetImageHandle() const {
  return IsImageType(info_.blob_type) ? handle_ : nullptr;
}

cl_mem* OpenCLBlobMemory::GetBufferHandle() const {
  return info_.blob_type == kBlobTypeBuffer ? handle_ : nullptr;
}

void OpenCLMat::release() {
  memory_.reset();
  mat_type = -1;
  dims = w = h = d = c = 0;
}

void OpenCLMat::bind_memory(const std::shared_ptr<OpenCLBlobMemory>& memory,
                            const vexa::Mat& shape) {
  if (!memory) {
    release();
    return;
  }
  memory_ = memory;
  mat_type = memory->info().blob_type;
  dims = shape.dims;
  w = dims >= 1 ? shape.w : 1;
  h = dims >= 2 ? shape.h : 1;
  d = dims >= 4 ? shape.d : 1;
  c = dims >= 3 ? shape.c : 1;
}

bool OpenCLMat::empty() const {
  if (!memory_ || !memory_->handle())
    return true;
  if (dims < 1 || dims > 4 || w <= 0)
    return true;
  if ((dims >= 2 && h <= 0) || (dims >= 3 && c <= 0) || (dims == 4 && d <= 0))
    return true;
  return false;
}

vexa::Mat OpenCLMat::shape_mat() const {
  vexa::Mat header;
  if (dims < 1 || dims > 4)
    return header;
  header.elemsize = 4;
  header.packing = 1;
  header.dims = dims;
  header.w = w;
  header.h = dims >= 2 ? h : 1;
  header.d = dims == 4 ? d : 1;
  header.c = dims >= 3 ? c : 1;
  switch (dims) {
    case 1:
      header.cstep = static_cast<size_t>(w);
      break;
    case 2:
      header.cstep = static_cast<size_t>(static_cast<int64_t>(w) * h);
      break;
    case 3:
      // Channels of 3-D and 4-D shapes are padded to a multiple of four elements, so 5 x 3 gives
      // 16, not 15.
      header.cstep = RoundUp4(static_cast<int64_t>(w) * h);
      break;
    default:
      header.cstep = RoundUp4(static_cast<int64_t>(w) * h * d);
      break;
  }
  return header;
}

cl_mem* OpenCLMat::image_handle() const {
  if (!IsImageType(mat_type) || !memory_)
    return nullptr;
  return memory_->GetImageHandle();
}

cl_mem* OpenCLMat::buffer_handle() const {
  // The type -1 of a released mat passes the first test, so the memory check is what stops it
  // here.
  if (IsImageType(mat_type) || !memory_)
    return nullptr;
  return memory_->GetBufferHandle();
}

}  // namespace dvx
}  // namespace mirava
