// OpenCLLayerAcc, the OpenCL base of every layer accelerator: it keeps the
// context, the execute units (compiled kernels with their work sizes), the
// GPU description and the extra build options, resolves the blobs' data
// formats and types, and enqueues the units on the context's command queue.
// A concrete accelerator overrides Init (and usually Reshape), calls the
// base first, then creates its kernels and sets their arguments.
//
//   Status status = OpenCLLayerAcc::Init(context, param, resource, in, out);
//   CreateExecuteUnit(execute_units[0], "unary", "Unary", options);
//
// Threads: the thread that runs the net. The context's flush counter is
// shared by every accelerator on it and is not locked.
// Ownership: context, parameter and resource are borrowed; the execute
// units (and their kernels) are owned.
// Errors: dvx::Status; Init without a context gives 0x1004 "OpenCL Context
// Convert failed", an unsupported format or type 0x9004, a failed enqueue
// the enqueue's status (logged "E/dvx: %s").
//
// Constant data (opencl_layer_acc_memory.cc): per-channel values (slopes,
// biases) become a one-row RGBA image, or a buffer with use_buffer; constant
// inputs become NHC4W4 image blobs. Values go to the device as floats
// through a host-mapped staging buffer and a conversion kernel (to half on
// the device when the runtime works in half); every upload waits for its
// conversion, and the staging buffer is released before the call returns.
// The per-channel holder is replaced on every upload; the accelerator owns
// the new image or buffer through it.
//
// Departure from the described behaviour (UploadChannelParams,
// CreateConstantBlob): the raw buffer was taken to hold at least `count`
// values (one when shared), or its dims' count, on the callers' word, and a
// shorter one (a downloaded bias shorter than the channel count) was read
// past its end. Both now check the length and fail with 0x1000 before
// anything is staged or copied: "raw buffer holds fewer values than
// channels" for the per-channel upload, "raw buffer holds fewer values than
// its dims" for a constant blob.
#ifndef GPU_RUNTIME_OPENCL_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_LAYER_ACC_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gpu_runtime/layer_acc.h"
#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_device_memory.h"
#include "gpu_runtime/opencl_execute_unit.h"
#include "gpu_runtime/opencl_mat.h"

namespace mirava {
namespace dvx {

// A holder of `memory_type` that owns `mem` through a new heap slot: the
// last owner releases it. A null `mem` gives a holder without a slot.
std::shared_ptr<OpenCLMemoryHolder> MakeOwnedMemoryHolder(int memory_type, cl_mem mem);

// A 2-D RGBA image in the runtime's context, made with clCreateImage on
// platforms of OpenCL 1.2 or later and clCreateImage2D before. Null (and
// the code in *error) on failure.
cl_mem CreateRgbaImage2D(OpenCLRuntime* runtime,
                         cl_mem_flags flags,
                         cl_channel_type channel_type,
                         size_t width,
                         size_t height,
                         cl_int* error);

class OpenCLLayerAcc : public LayerAcc {
 public:
  ~OpenCLLayerAcc() override = default;

  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Resolves every output's, then every input's, data format and type.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  // Enqueues every unit not skipped; every tenth Forward on a context
  // flushes its queue. Never waits.
  Status Forward(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  // {8} (the NHC4W4 image layout).
  std::vector<int> SupportedDataFormats(int data_type, int dims_size, int role) override;
  // Counts the Forward on the context; true every tenth.
  virtual bool NeedFlushQueue();
  // {0, 1}: float and half.
  virtual std::vector<int> SupportedDataTypes(int dims_size, int role);
  virtual Status ResolveBlobDataType(Blob* blob, int role);

  void SkipExecuteUnit(int index) { skipped_units.insert(index); }

  // Device blobs for the inputs named in const_resource (32-bit integer
  // constants stay on the host); each such input is bound to its new blob.
  // With only_flagged, only the names in const_resource_flags (when
  // attached). A failure leaves const_blob_map as it was.
  Status UploadConstantBlobs(const std::vector<Blob*>& inputs, bool only_flagged) override;

 protected:
  // UploadConstantBlobs' steps, with `prepare` telling for each constant
  // input `*raw` whether it goes to the device and in which form (it may
  // replace *raw).
  Status UploadConstantBlobsAs(const std::vector<Blob*>& inputs,
                               bool only_flagged,
                               const std::function<bool(std::shared_ptr<RawBuffer>*)>& prepare);
  // `count` per-channel values of `raw` (float, or half widened) into a new
  // holder in *destination: image UP_DIV(count, 4) x 1, or a buffer of
  // UP_DIV(count, 4) * 4 elements with use_buffer; positions from count on
  // hold 0. has_data false: all zeros, raw not read. shared: every channel
  // gets the first value.
  Status UploadChannelParams(const RawBuffer& raw,
                             std::shared_ptr<OpenCLMemoryHolder>& destination,
                             int count,
                             bool has_data,
                             bool shared);
  // The worker of UploadChannelParams; `values` may be null (all zeros).
  Status CreateChannelParamMemory(const float* values,
                                  std::shared_ptr<OpenCLMemoryHolder>& destination,
                                  int count,
                                  bool has_data,
                                  bool shared);
  // An NHC4W4 image blob holding `raw` (float or half, at most 5 dims, at
  // least one element); data_format must be 8. The new blob goes to
  // *destination.
  Status CreateConstantBlob(const RawBuffer* raw,
                            std::shared_ptr<Blob>& destination,
                            int data_format);
  // The image of `desc` (extents of the NHC4W4 rule) into *image, releasing
  // what *image held.
  static Status AllocateBlobImage(OpenCLRuntime* runtime,
                                  const BlobDescriptor& desc,
                                  cl_mem* image);
  // A blob of `desc` that owns *image (left null): releasing the last
  // reference deletes the blob, then releases the image.
  static std::shared_ptr<Blob> MakeImageBlob(const BlobDescriptor& desc, cl_mem* image);

  OpenCLContext* context = nullptr;
  std::vector<OpenCLExecuteUnit> execute_units;
  LayerParam* param = nullptr;
  LayerResource* resource = nullptr;
  std::string op_name;
  std::string layer_name;
  DimsVector input_dims;
  DimsVector output_dims;
  std::set<std::string> build_options;
  int gpu_type = 0;
  int gpu_model = 0;
  float opencl_version = 0.f;
  bool run_3d_ndrange = false;
  bool use_buffer = false;
  std::set<int> skipped_units;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_LAYER_ACC_H_
