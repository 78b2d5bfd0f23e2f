/*
 * Converts OpenCL buffers into images or into other buffers by running a kernel chosen by the
 * buffer's type. Both conversions take the same path: choose the kernel name, let PrepareUnit
 * build or reuse the kernel, set the work size and arguments, then let Launch queue it. Each
 * direction keeps its own unit and the name of its last kernel, so switching direction rebuilds
 * nothing, while switching type within a direction does. Failures are logged and returned as a
 * Status.
 */
#include "gpu_runtime/buffer_image_converter.h"

#include "gpu_runtime/opencl_context.h"

namespace mirava {
namespace dvx {
namespace {

int D(const DimsVector& dims, int index) {
  return DimsUtils::GetDim(dims, index);
}

int Ceil4(int value) {
  return (value + 3) / 4;
}

Status TypeNotSupported() {
  DVX_LOGE("not support such type !!! \n");
  return Status(kErrOpenCLApi, "type not support");
}

}  // namespace

// Reuses the unit's kernel when it exists and the name matches. Only the kernel name is compared,
// not the program, so within one unit a kernel name must always come from the same program.
Status BufferImageConverter::PrepareUnit(OpenCLExecuteUnit& unit,
                                         std::string& built_name,
                                         const char* program,
                                         const std::string& kernel_name) {
  if (unit.kernel() && built_name == kernel_name)
    return Status();
  built_name = kernel_name;
  Status status = CreateExecuteUnit(unit, program, kernel_name);
  if (status != kOk)
    DVX_LOGE("%s\n", status.description().c_str());
  return status;
}

// Queues the prepared kernel. The global work size and all arguments must be set before this call,
// since the enqueue uses them.
Status BufferImageConverter::Launch(OpenCLExecuteUnit& unit, const char* label, bool wait) {
  unit.local_work_size = Default2DLocalWorkSize(unit);
  Status status =
      EnqueueExecuteUnit(unit.kernel, unit.global_work_size, unit.local_work_size, queue_, label);
  if (status != kOk) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  // clFinish blocks until everything queued earlier on this queue is done, not just this kernel.
  // Without wait the call returns once the kernel is queued, so the output may not be filled yet.
  if (wait && queue_)
    clFinish(queue_->get());
  return Status();
}

Status BufferImageConverter::ConvertBufferToImage(const OpenCLMemoryHolder* input,
                                                  int type,
                                                  const DimsVector& dims,
                                                  OpenCLMemoryHolder* output,
                                                  bool wait) {
  // The output image must already exist: its own width and height become the work size, one work
  // item per pixel, and dims only feed the kernel arguments.
  const std::vector<int> image = GetImageShape(output->mem());
  std::string kernel_name;
  switch (type) {
    case kConv2DFilter:
      kernel_name = "Conv2DFilterBufferToImage";
      break;
    case kNHWCBuffer:
      kernel_name = "NHWCBufferToImage";
      break;
    case kArg:
      kernel_name = "ArgBufferToImage";
      break;
    case kDWFilter:
      kernel_name = "DWFilterBufferToImage";
      break;
    case kNCHWBuffer:
      kernel_name = dims.size() == 5 ? "NCHWBufferToImage5D" : "NCHWBufferToImage";
      break;
    case kLstmFilter:
      kernel_name = "LstmFilterBufferToImage";
      break;
    case kLstmBias:
      kernel_name = "LstmBiasBufferToImage";
      break;
    default:
      return TypeNotSupported();
  }
  // The 5-D kernel lives in a program of its own, so the program has to follow the kernel name.
  const char* program =
      kernel_name == "NCHWBufferToImage5D" ? "buffer_to_image_5d" : "buffer_to_image";
  Status status = PrepareUnit(image_unit_, image_kernel_name_, program, kernel_name);
  if (status != kOk)
    return status;

  OpenCLExecuteUnit& unit = image_unit_;
  unit.global_work_size = {static_cast<uint32_t>(image[0]), static_cast<uint32_t>(image[1])};
  // Arguments are set by position: 0 to 2 are common to all the kernels, next numbers those that
  // depend on the type, and the output takes the position after them. Adding or reordering one
  // here needs the same change in the kernel's parameter list.
  SetKernelArg(unit, 0, image[0]);
  SetKernelArg(unit, 1, image[1]);
  SetKernelArg(unit, 2, input->mem());
  int next = 3;
  switch (type) {
    case kConv2DFilter:
      // Dims {16, 8, 3, 3} pass 16, the pair (3, 3), then 8 * 3 * 3 = 72 and 3 * 3 = 9, which puts
      // the output at position 7.
      SetKernelArg(unit, next++, D(dims, 0));
      SetKernelArg(unit, next++, cl_int2{{D(dims, 2), D(dims, 3)}});
      SetKernelArg(unit, next++, D(dims, 1) * D(dims, 2) * D(dims, 3));
      SetKernelArg(unit, next++, D(dims, 2) * D(dims, 3));
      break;
    case kNHWCBuffer:
    case kNCHWBuffer:
      // The table of the kernel chosen above: only the 5-D NCHW kernel takes
      // dims 1 to 4; "NHWCBufferToImage" takes height, width and channels
      // whatever the dims count.
      if (kernel_name == "NCHWBufferToImage5D") {
        for (int i = 1; i <= 4; ++i)
          SetKernelArg(unit, next++, D(dims, i));
      } else {
        // Height, width and channels come from positions 2, 3 and 1 for both types, so dims are
        // given in N, C, H, W order even for an NHWC buffer.
        SetKernelArg(unit, next++, D(dims, 2));
        SetKernelArg(unit, next++, D(dims, 3));
        SetKernelArg(unit, next++, D(dims, 1));
      }
      break;
    case kArg:
      SetKernelArg(unit, next++, D(dims, 0));
      break;
    case kDWFilter:
      SetKernelArg(unit, next++, cl_int4{{D(dims, 0), D(dims, 1), D(dims, 2), D(dims, 3)}});
      SetKernelArg(unit, next++, D(dims, 2) * D(dims, 3));
      break;
    case kLstmFilter: {
      // Dimension 1 is taken as four times the hidden size: 24 gives hidden 6, which fills
      // Ceil4(6) = 2 pixels. The division drops a remainder, so the dimension should be a multiple
      // of 4.
      const int hidden = D(dims, 1) / 4;
      SetKernelArg(unit, next++, D(dims, 0));
      SetKernelArg(unit, next++, hidden);
      SetKernelArg(unit, next++, D(dims, 2));
      SetKernelArg(unit, next++, Ceil4(hidden));
      SetKernelArg(unit, next++, D(dims, 1));
      break;
    }
    case kLstmBias: {
      // The bias has eight parts per hidden unit where the filter has four, so 48 gives hidden 6
      // and again 2 pixels.
      const int hidden = D(dims, 1) / 8;
      SetKernelArg(unit, next++, D(dims, 0));
      SetKernelArg(unit, next++, hidden);
      SetKernelArg(unit, next++, Ceil4(hidden));
      SetKernelArg(unit, next++, D(dims, 1));
      break;
    }
  }
  SetKernelArg(unit, next, output->mem());
  return Launch(unit, "ConvertBufferToImage", wait);
}

// Handles just three cases: both filter types, and kArg when it has a single dimension. Anything
// else returns an error before the unit is touched.
Status BufferImageConverter::ConvertBufferToBuffer(const OpenCLMemoryHolder* input,
                                                   int type,
                                                   const DimsVector& dims,
                                                   OpenCLMemoryHolder* output,
                                                   bool wait) {
  std::string kernel_name;
  if (type == kConv2DFilter)
    kernel_name = "Conv2DFilterBufferToBuffer";
  else if (type == kDWFilter)
    kernel_name = "DWFilterBufferToBuffer";
  else if (type == kArg && dims.size() == 1)
    kernel_name = "ArgBufferToBuffer";
  else
    return TypeNotSupported();
  Status status = PrepareUnit(buffer_unit_, buffer_kernel_name_, "buffer_to_buffer", kernel_name);
  if (status != kOk)
    return status;

  OpenCLExecuteUnit& unit = buffer_unit_;
  if (type == kConv2DFilter) {
    // Both channel counts are rounded up to a multiple of four, giving one work item per element
    // of the padded filter. Dims {6, 3, 3, 3} give 8 by 4 * 3 * 3 = 36.
    unit.global_work_size = {
        static_cast<uint32_t>(4 * Ceil4(D(dims, 0))),
        static_cast<uint32_t>(4 * Ceil4(D(dims, 1)) * D(dims, 2) * D(dims, 3))};
  } else if (type == kDWFilter) {
    // One item per filter position and group of four channels: dims {1, 10, 3, 3} give 9 by 3.
    unit.global_work_size = {static_cast<uint32_t>(D(dims, 2) * D(dims, 3)),
                             static_cast<uint32_t>(Ceil4(D(dims, 1)))};
  } else {
    // Ten values make 3 groups of four. The second size of 1 keeps the range two-dimensional, as
    // Launch asks for a 2D local size.
    unit.global_work_size = {static_cast<uint32_t>(Ceil4(D(dims, 0))), 1u};
  }
  // The kernel also receives the work size as its first two arguments, in the places where the
  // image kernels get the image's width and height.
  SetKernelArg(unit, 0, static_cast<int>(unit.global_work_size[0]));
  SetKernelArg(unit, 1, static_cast<int>(unit.global_work_size[1]));
  SetKernelArg(unit, 2, input->mem());
  int next = 3;
  if (type == kConv2DFilter) {
    SetKernelArg(unit, next++, D(dims, 0));
    SetKernelArg(unit, next++, D(dims, 1));
    SetKernelArg(unit, next++, cl_int2{{D(dims, 2), D(dims, 3)}});
    SetKernelArg(unit, next++, D(dims, 2) * D(dims, 3));
  } else if (type == kDWFilter) {
    SetKernelArg(unit, next++, cl_int4{{D(dims, 0), D(dims, 1), D(dims, 2), D(dims, 3)}});
    SetKernelArg(unit, next++, D(dims, 2) * D(dims, 3));
  } else {
    SetKernelArg(unit, next++, D(dims, 0));
  }
  SetKernelArg(unit, next, output->mem());
  return Launch(unit, "ConvertBufferToBuffer", wait);
}

}  // namespace dvx
}  // namespace mirava
