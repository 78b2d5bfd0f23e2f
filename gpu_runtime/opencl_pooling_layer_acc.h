// The pooling accelerator: 2-D max or average pooling of NHC4W4 images with
// one execute unit of program "pooling". Small outputs under a large window
// (at most 255 output texels, a window of at least 128 cells) run
// "PoolingLocal", one work-group per output texel that splits the window
// among its items and reduces in local memory; everything else runs
// "Pooling", one work item per output texel. Global pooling arrives as an
// ordinary window of the input's extent, stride 1 and no pads.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLPoolingLayerAcc();
//   acc->Init(context, &pooling_param, nullptr, {&in}, {&out});
//   acc->Reshape({&in}, {&out});
//   acc->Forward({&in}, {&out});
//
// Departures from the described behaviour:
// - Reshape indexed input 0, output 0 and the units Init made unchecked; it
//   returns 0x1000 without them (an index past an empty list).
// - Init picks the kernel from the output shape it sees. A later Reshape
//   whose output shape calls for the other kernel rebuilds the execute unit
//   with that kernel, so the arguments and work sizes of one kernel never
//   reach the other.
// - The local-memory element of "PoolingLocal" is 16 bytes whenever the
//   kernel computes in float, i.e. also with "-DFORCE_FP32" at half
//   precision (8 bytes would undersize the reduction array there).
// - With SAME padding (pad_type 0) the kernel's left and top pads come from
//   the input and output dims (the smaller half of the total before), not
//   from the record, whose pads only the shape rule fills in.
// - A record without two kernel extents, two strides and four pads is
//   refused (0x1000) instead of being read past its end.
//
// Threads, ownership: as OpenCLLayerAcc. Errors (dvx::Status): a base
// failure (logged "E/dvx: %s"); no parameter 0x4000 "Error: layer param is
// null"; a failed kernel build its status ("E/dvx: create execute unit
// failed!").
#ifndef GPU_RUNTIME_OPENCL_POOLING_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_POOLING_LAYER_ACC_H_

#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLPoolingLayerAcc : public OpenCLLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Work sizes and arguments from input 0 and output 0; the plain kernel's
  // local size is tuned when the context tunes.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

  // The kernel the output dims call for under `param`'s window.
  static const char* KernelFor(const DimsVector& output_dims, const PoolingLayerParam& param);
  // The key under which the plain kernel's local size is tuned.
  static std::string TuneKey(const OpenCLExecuteUnit& unit, const PoolingLayerParam& param);
};

std::shared_ptr<LayerAcc> CreateOpenCLPoolingLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_POOLING_LAYER_ACC_H_
