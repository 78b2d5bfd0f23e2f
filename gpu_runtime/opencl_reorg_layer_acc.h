// The Reorg accelerator: space to depth (and back) with blocks of
// stride × stride pixels. The index arithmetic works on linear NCHW
// buffers, so three units run in turn: input image to a source buffer
// ("ImageToNCHWBufferFLOAT"), source to result buffer ("Reorg" of program
// "reorg"), result buffer to output image ("NCHWBufferToImageFLOAT").
// stride, forward and mode come from the ReorgLayerParam at Init: forward 0
// makes the output the channel-rich side; mode 0 puts the block offset in
// the major part of the output channel, any other mode in the minor part.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLReorgLayerAcc();
//
// Departures from the described behaviour:
// - Reshape indexed input 0, output 0 and the units Init made unchecked; it
//   returns 0x1000 without them (an index past an empty list).
// - Buffer creation errors were not examined (Reshape succeeded with no
//   buffers); they give 0xA007.
// - Input and output dims were trusted to hold the same number of values
//   and a channel count on the channel-rich side that is a positive
//   multiple of stride² (a remainder rounds the other side's channels down);
//   otherwise the kernels ran past the buffers or divided by zero. Reshape
//   refuses them.
// - The buffers were sized 2 bytes per value whenever the runtime is in
//   half precision, also when "-DFORCE_FP32" makes the kernels' values
//   floats; they take 4 bytes then.
//
// Threads, ownership: as OpenCLLayerAcc; the two buffers are owned (shared
// handles, released with their last owner).
// Errors: a missing parameter record fails Init with 0x4000
// "ReorgLayerParam is null" (logged); a unit that does not build gives
// CreateExecuteUnit's status; Reshape gives 0x1000 when the input and
// output do not hold the same number of values, the stride is below 1 or
// the channel-rich side's channel count is not a positive multiple of
// stride², and 0xA007 "OpenCL malloc memory failed" (with the OpenCL error
// code logged) when a buffer cannot be made.
#ifndef GPU_RUNTIME_OPENCL_REORG_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_REORG_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLReorgLayerAcc : public OpenCLLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // New buffers for the input's element count and every unit's arguments.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

 private:
  std::shared_ptr<cl_mem> source_buffer_;
  std::shared_ptr<cl_mem> result_buffer_;
  int stride_ = 0;
  int forward_ = 0;
  int mode_ = 0;
};

std::shared_ptr<LayerAcc> CreateOpenCLReorgLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_REORG_LAYER_ACC_H_
