// The output-shape rules of the OpenCL layers. Before device memory is
// planned the net forwards blob shapes layer by layer; an OpenCL layer's
// shape hook is a thin call of one of these rules. Each rule reads the
// input dims (dvx dims vectors, {n, c, h, w} where indexed), writes the
// output dims and reads the layer's dvx parameter record, into which some
// rules write back what the accelerator then uses (computed pads, a
// normalised concat axis, a resolved reshape num_axes).
//
//   std::vector<dvx::DimsVector> out;
//   if (shape_infer_conv({{1, 8, 32, 32}}, &out, &conv_param) != 0) ...
//
// Threads: pure functions over the caller's data.
// Errors: 0 on success, -1 on failure with a message logged at error level
// (a null or foreign parameter record fails without one). An empty output
// list is resized to one entry before the parameter is examined, and fields
// written before a failing check keep their new values.
//
// Departures from the described rules:
// - shape_infer_reshape: an output whose element count differs from the
//   input's (a shape list read from a param file, or an inferred entry whose
//   quotient has a remainder) fails with -1; the Reshape accelerator would
//   otherwise read past its input. A count that does not fit 64 bits (a
//   param file's extents near 2^31) fails the same way.
// - A parameter record of another class than the rule's is treated like a
//   null one instead of being read as the wrong record.
// - Sizes and pads are computed without int overflow: a convolution or
//   pooling size that does not fit an int counts as 0 and fails the output
//   check (the parameters come from param files).
#ifndef NN_RUNTIME_OPENCL_OPENCL_SHAPE_INFERENCE_H_
#define NN_RUNTIME_OPENCL_OPENCL_SHAPE_INFERENCE_H_

#include <cstdint>
#include <vector>

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace vexa {

using DimsList = std::vector<dvx::DimsVector>;

// The signature of every rule and of the layers' shape hook.
using ShapeInferRule = int (*)(const DimsList& input_dims,
                               DimsList* output_dims,
                               dvx::LayerParam* param);

// Output 0 = input 0. Does not read the parameter.
int shape_infer_identity(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param);
// Entry-wise maximum of all inputs, aligned at entry 0, the longest length.
int shape_infer_broadcast(const DimsList& input_dims,
                          DimsList* output_dims,
                          dvx::LayerParam* param);
// dvx::ConvLayerParam; writes the pads for SAME and VALID.
int shape_infer_conv(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param);
// dvx::PoolingLayerParam; writes the pads for SAME and VALID and the right
// and bottom pads for explicit padding.
int shape_infer_pooling(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param);
// dvx::ConcatLayerParam; writes back the normalised axis.
int shape_infer_concat(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param);
// dvx::ReshapeLayerParam; replaces a num_axes of -1 by the shape's size.
int shape_infer_reshape(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param);
// Every (pre-sized) output = input 0. Does not read the parameter.
int shape_infer_split(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param);
// dvx::ReorgLayerParam.
int shape_infer_reorg(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param);
// dvx::PixelShuffleLayerParam.
int shape_infer_pixel_shuffle(const DimsList& input_dims,
                              DimsList* output_dims,
                              dvx::LayerParam* param);

// The product of the entries into *count; false (count untouched) when it
// does not fit an int64_t.
bool checked_element_count(const std::vector<int>& dims, int64_t* count);

// Splits each total (clamped at 0) with the smaller half first into pads
// {left, right, top, bottom}; false when pads has fewer than four entries.
bool set_dvx_pads_from_total_padding(std::vector<int>* pads, int total_w, int total_h);

// One axis of SAME padding: out = ceil(input / stride); total = max(0,
// dilation * (kernel - 1) + stride * (out - 1) - input + 1). The upper split
// puts the odd pixel after, `lower` before. False when a size is not
// positive or the total does not fit an int.
bool compute_same_padding(int input,
                          int kernel,
                          int stride,
                          int dilation,
                          bool lower,
                          int* output,
                          int* pad_before,
                          int* pad_after);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_OPENCL_SHAPE_INFERENCE_H_
