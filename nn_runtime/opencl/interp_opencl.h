// Interp_opencl: the Interp layer of the OpenCL registry. CPU blobs go
// through Interp's own forward; on the device the Upsample accelerator
// resizes the bottom's image (resize_type 1 nearest, 2 bilinear, 3 bicubic,
// align_corner as on the CPU). The layer describes itself in an
// UpsampleLayerParam: scales {height_scale, width_scale, 1} and dims
// {output_height, output_width, 0}, rebuilt on every call.
//
//   Layer* layer = new_opencl_layer("Interp");
//
// Output shape (shape_infer_interp): the explicit size when both entries are
// at least 1, else each extent times its scale, the single-precision product
// truncated as the CPU computes it; N and C are kept. Device blobs are
// {n, c, h, w} images whatever their dims, so every bottom is resized in both
// directions (the CPU resizes a 2-D blob along its width only and
// broadcasts a 1-D one into channels).
//
// Threads and ownership: as Sigmoid_opencl (opencl_layers.h).
// Errors (-1 from the net's OpenCL steps, logged): resize_type 0; a second
// bottom (dynamic_target_size), which the device path cannot follow; a
// target extent below 1 or beyond the int range.
//
// Departure from the documented behaviour: the target size is described as
// truncate(scale × extent) with the product in double precision, unchecked.
// Here it is the CPU's single-precision product, and a product past the int
// range is refused (-1, logged). Why: the device top must have the CPU
// top's shape (10 × 0.7 gives 6 in double, 7 on the CPU), and a wrapped
// extent would size the image wrongly.
#ifndef NN_RUNTIME_OPENCL_INTERP_OPENCL_H_
#define NN_RUNTIME_OPENCL_INTERP_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/interp.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class Interp_opencl : public OpenCLLayerBase<Interp> {
 public:
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // The filled record; null (logged) for resize_type 0 or a second bottom.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  int shape_infer(const DimsList& input_dims,
                  DimsList* output_dims,
                  dvx::LayerParam* param) override;

  dvx::UpsampleLayerParam upsample_param;
};

// The output rule over dvx dims {n, c, h, w}; 0 or -1 (logged).
int shape_infer_interp(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_INTERP_OPENCL_H_
