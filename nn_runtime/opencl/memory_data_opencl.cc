/*
 * Supplies a constant tensor to the OpenCL pipeline by copying it to the device at reshape time.
 * Control runs from binding a context, through shape inference on the CPU-side constant, to a
 * reshape that fills the top through the converter. The uploaded_ flag links the steps: reshape
 * sets it, a change of context clears it, and forward merely tests it.
 */
#include "nn_runtime/opencl/memory_data_opencl.h"

#include "gpu_runtime/opencl_context.h"

namespace mirava {
namespace vexa {

namespace {

bool HasData(const Mat& m) {
  return m.data != nullptr && m.c * m.cstep != 0;
}

// Rounds up to a multiple of four: 15 gives 18 / 4 * 4 = 16, and 16 stays 16.
size_t AlignUp4(size_t n) {
  return (n + 3) / 4 * 4;
}

}  // namespace

MemoryData_opencl::MemoryData_opencl() {
  supports_opencl = true;
}

MemoryData_opencl::~MemoryData_opencl() {
  converter_.reset();
}

void MemoryData_opencl::bind_opencl_context(dvx::OpenCLContext* context) {
  // Binding the same context again keeps the converter and the upload, so forward still succeeds.
  if (context != context_) {
    converter_.reset();
    uploaded_ = false;
  }
  context_ = context;
}

int MemoryData_opencl::infer_output_shape_opencl(const std::vector<Mat>&,
                                                 std::vector<Mat>& top_shapes) {
  if (!HasData(stored_blob))
    return -1;
  const Mat& data = stored_blob;
  // Packing is folded into the outermost axis: c = 2 with packing 4 becomes 8 channels of single
  // 4-byte elements.
  const int p = data.packing > 0 ? data.packing : 1;
  Mat shape;
  shape.elemsize = 4;
  shape.packing = 1;
  switch (data.dims) {
    case 1:
      shape.dims = 1;
      shape.w = data.w * p;
      shape.cstep = static_cast<size_t>(shape.w);
      break;
    case 2:
      shape.dims = 2;
      shape.w = data.w;
      shape.h = data.h * p;
      shape.cstep = static_cast<size_t>(shape.w) * shape.h;
      break;
    case 3:
      shape.dims = 3;
      shape.w = data.w;
      shape.h = data.h;
      shape.c = data.c * p;
      shape.cstep = AlignUp4(static_cast<size_t>(shape.w) * shape.h);
      break;
    case 4:
      shape.dims = 4;
      shape.w = data.w;
      shape.h = data.h;
      shape.d = data.d;
      shape.c = data.c * p;
      shape.cstep = AlignUp4(static_cast<size_t>(shape.w) * shape.h * shape.d);
      break;
    default:
      break;
  }
  top_shapes.assign(1, shape);
  return shape.dims >= 1 ? 0 : -1;
}

int MemoryData_opencl::reshape_opencl(const std::vector<dvx::OpenCLMat>&,
                                      std::vector<dvx::OpenCLMat>& tops,
                                      const NetOptions&) {
  // Cleared before the checks, so a failed reshape cannot leave forward reporting an older upload.
  uploaded_ = false;
  if (context_ == nullptr || !HasData(stored_blob) || tops.empty() || tops[0].empty() ||
      context_->CommandQueue() == nullptr)
    return -1;
  // An existing converter is only pointed at the current top; the first reshape creates one.
  if (converter_) {
    if (!converter_->Bind(&tops[0]))
      return -1;
  } else {
    converter_.reset(new dvx::OpenCLMatConverter());
    converter_->Create(&tops[0]);
  }
  if (!converter_->IsBuilt())
    return -1;
  uploaded_ =
      converter_->FromCPUSync(stored_blob, dvx::kOpenCLMatNCHWFloat,
                              dvx::OpenCLMatConverter::DefaultParam(), context_->CommandQueue());
  return uploaded_ ? 0 : -1;
}

int MemoryData_opencl::forward_opencl(const std::vector<dvx::OpenCLMat>&,
                                      std::vector<dvx::OpenCLMat>& tops,
                                      const NetOptions&) {
  return uploaded_ && !tops.empty() && !tops[0].empty() ? 0 : -1;
}

}  // namespace vexa
}  // namespace mirava
