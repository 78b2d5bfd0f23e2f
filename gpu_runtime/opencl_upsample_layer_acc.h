// The Upsample accelerator: resizes input 0 into output 0 in height and
// width by nearest, bilinear or cubic (a = -0.75) interpolation, one unit of
// program "upsample". The record is an UpsampleLayerParam, of which only
// mode (1 nearest, 2 bilinear, 3 cubic) and align_corners are read; the
// steps come from the blobs' own extents: (in - 1) / (out - 1) for aligned
// bilinear and cubic, in / out otherwise. Where the device runs 3-D work
// sizes (run_3d_ndrange from the base) the "GS3D" kernels are used.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLUpsampleLayerAcc();
//
// Threads and ownership: as OpenCLLayerAcc.
// Errors (logged "E/dvx: ..."): a base failure passes on; a mode other than
// 1 to 3 gives 0xA003 "invalid upsample mode"; a failed kernel build its
// status; Init or Reshape without an UpsampleLayerParam gives 0x4000, and
// Reshape without an input or output 0x1000.
//
// Departures from the described behaviour:
// - Reshape indexed input 0, output 0 and the units Init made unchecked; it
//   returns 0x1000 without them (an index past an empty list).
// - Aligned bilinear and cubic with an output extent of 1 divide by zero;
//   that axis takes step 0, so the single output reads the first sample.
// - In 3-D a kernel work-group limit below 16 leaves no room for a
//   {4, L, 4} group (L would be 0): the local size is left to the driver.
#ifndef GPU_RUNTIME_OPENCL_UPSAMPLE_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_UPSAMPLE_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLUpsampleLayerAcc : public OpenCLLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  // The 3-D local size's middle entry for a work-group limit, GPU type,
  // compute-unit count and channel-block count; 0 when no group fits.
  static uint32_t LocalBlocks3D(uint32_t max_group_size,
                                int gpu_type,
                                uint32_t compute_units,
                                uint32_t channel_blocks);
  // The step of one axis for the mode and flag; 0 for an aligned output
  // extent of 1.
  static float AxisScale(int mode, int align_corners, int in, int out);
};

std::shared_ptr<LayerAcc> CreateOpenCLUpsampleLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_UPSAMPLE_LAYER_ACC_H_
