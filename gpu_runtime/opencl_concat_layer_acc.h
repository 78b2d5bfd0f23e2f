// The Concat accelerator: joins its inputs, in order, along one axis into
// its output, all NHC4W4 images. Four channels share one pixel, so the way
// depends on the axis and the channel counts:
// - two inputs on the channel axis, the first not a multiple of 4 channels
//   (or, on Adreno, a multiple): one "concat" kernel merges both;
// - no input split across pixels (any other axis, or every input but the
//   last a multiple of 4 channels): one image region copy per input;
// - otherwise, and for outputs of five or more dims: each input is unpacked
//   into an NHWC buffer, copied into a buffer of the whole output at its
//   offset, and that buffer packed into the output image. Outputs of five or
//   more dims go through 4-D views made by internal Reshape accelerators.
//
//   std::shared_ptr<OpenCLConcatLayerAcc> acc = CreateOpenCLConcatLayerAcc();
//   acc->Init(context, &concat_param, nullptr, {&a, &b}, {&out});
//   acc->Reshape({&a, &b}, {&out});
//   acc->Forward({&a, &b}, {&out});
//
// Departures from the described behaviour:
// - Reshape indexed input 0, output 0 and the units Init made unchecked; it
//   returns 0x1000 without them (an index past an empty list).
// - An axis outside 0 to (number of output dims - 1) is refused at Init with
//   0x1000 (logged) instead of indexing past the dims.
// - A failed buffer creation on the buffer route gives 0xA007 "OpenCL malloc
//   memory failed" (logged "E/dvx: OpenCL ERROR CODE : %d "), as the image
//   creations do; no null buffer reaches a kernel.
//
// Threads, ownership and errors: as OpenCLLayerAcc. The buffers, images,
// views and internal accelerators are owned (shared) by the accelerator.
#ifndef GPU_RUNTIME_OPENCL_CONCAT_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_CONCAT_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_layer_acc.h"
#include "gpu_runtime/opencl_reshape_layer_acc.h"

namespace mirava {
namespace dvx {

enum ConcatType : int32_t {
  CONCAT_BUFFER = 0,
  CONCAT_IMAGE = 1,
  CONCAT_CHANNEL_4X = 2,
  CONCAT_CHANNEL = 3,
};

class OpenCLConcatLayerAcc : public OpenCLLayerAcc {
 public:
  ~OpenCLConcatLayerAcc() override;

  // Reads `axis` of a ConcatLayerParam; chooses the way and builds its units.
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Sets every work size and argument for the bound blobs (the buffer route
  // makes new buffers; five or more dims rebuild the internal reshapes).
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  Status Forward(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

  // The way Init chose.
  ConcatType GetConcatType() const { return concat_type; }

 protected:
  Status InitReshapeLayer(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs);
  Status ReshapeImageConcat(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs);
  Status ReshapeChannelConcat(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs);
  Status ReshapeBufferConcat(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs);
  // The 4-D view of an N-D blob in which the concat runs on dim 0 (param
  // axis 0) or dim 2.
  std::vector<int> CalculateReshapeDims(const DimsVector& dims) const;

  std::shared_ptr<cl_mem> concat_buffer;
  std::vector<std::shared_ptr<cl_mem>> input_buffers;
  int axis = 1;
  bool channel_aligned = true;
  ConcatType concat_type = CONCAT_BUFFER;
  bool use_reshape = false;
  std::shared_ptr<OpenCLReshapeLayerAcc> output_reshape_acc;
  std::vector<std::shared_ptr<OpenCLReshapeLayerAcc>> input_reshape_accs;
  std::vector<Blob*> reshaped_inputs;
  std::vector<Blob*> reshaped_outputs;
  std::vector<std::shared_ptr<Blob>> reshaped_input_blobs;
  std::vector<std::shared_ptr<cl_mem>> reshaped_input_memories;
  std::vector<std::shared_ptr<ReshapeLayerParam>> reshape_params;
  std::vector<std::vector<Blob*>> reshape_acc_inputs;
  std::vector<std::vector<Blob*>> reshape_acc_outputs;
  std::shared_ptr<Blob> reshaped_output_blob;
  std::shared_ptr<cl_mem> reshaped_output_memory;
};

std::shared_ptr<OpenCLConcatLayerAcc> CreateOpenCLConcatLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_CONCAT_LAYER_ACC_H_
