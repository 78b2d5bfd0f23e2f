/*
 * Works out the output dims of the OpenCL layers from their input dims and parameters, one rule
 * per layer kind. A rule checks its inputs, computes the sizes, writes output_dims and returns 0,
 * or returns -1 when something does not fit. The rules are not pure: convolution and pooling write
 * the pads they derive back into the param, concat stores its axis as non-negative, and reshape
 * fills in its axis count. Dims are indexed as {n, c, h, w}, while the param lists put width
 * before height, so the two orders cross wherever a rule reads both.
 */
#include "nn_runtime/opencl/opencl_shape_inference.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// The convolution rule tests pad_type as a range from kPadExplicit to kPadFull, so these values
// must stay contiguous. kPadFull has a name but no size rule: convolution and windowed pooling
// both refuse it.
enum PadType : int { kPadExplicit = -1, kPadSame = 0, kPadValid = 1, kPadFull = 2 };

// The common opening of the rules that index {n, c, h, w}: inputs present
// and input 0 of four entries or more, an empty output list given one entry.
bool CheckIndexedInput(const DimsList& input_dims, DimsList* output_dims, const char* message) {
  // Only the rank of input 0 is tested here. Whether its height and width are usable is left to
  // the calling rule.
  if (input_dims.empty() || input_dims[0].size() < 4) {
    vexa_log(kLogError, "%s", message);
    return false;
  }
  // A list that already has entries keeps its length; the rules that call this write entry 0.
  if (output_dims->empty())
    output_dims->resize(1);
  return true;
}

// The variant for rules that accept any rank: an input with no dims passes, so callers must not
// index its entries before checking the size themselves.
bool CheckAnyInput(const DimsList& input_dims, DimsList* output_dims, const char* message) {
  if (input_dims.empty()) {
    vexa_log(kLogError, "%s", message);
    return false;
  }
  if (output_dims->empty())
    output_dims->resize(1);
  return true;
}

// A size computed in 64 bits or in float; 0 (an invalid size) when it does
// not fit an int, so that extreme parameters fail the output check instead
// of overflowing.
int ToSize(int64_t value) {
  return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()
             ? static_cast<int>(value)
             : 0;
}

// The upper bound is strict because 2147483648 is the nearest float to the largest int and no
// longer fits one. NaN fails both comparisons and gives 0 as well.
int ToSize(float value) {
  return value >= -2147483648.f && value < 2147483648.f ? static_cast<int>(value) : 0;
}

// ceil(numerator / denominator) in single precision, truncated to int, as
// the VALID rules size their outputs.
int CeilDivFloat(int64_t numerator, int denominator) {
  return ToSize(std::ceil(static_cast<float>(numerator) / static_cast<float>(denominator)));
}

// Stores pads in the order the explicit-padding branches read them: left, right, top, bottom. The
// list must already hold four entries, as it is not grown here.
bool set_dvx_pads_from_same_padding(std::vector<int>* pads,
                                    int w_before,
                                    int w_after,
                                    int h_before,
                                    int h_after) {
  if (pads->size() < 4) {
    vexa_log(kLogError, "set_dvx_pads_from_same_padding: pads size=%zu < 4", pads->size());
    return false;
  }
  (*pads)[0] = w_before;
  (*pads)[1] = w_after;
  (*pads)[2] = h_before;
  (*pads)[3] = h_after;
  return true;
}

// One explicit pooling extent: sum / stride + 1 in single precision, rounded
// up in ceil mode 1 and down otherwise.
int PoolingExtent(int64_t sum, int stride, int ceil_mode) {
  // The sum is input plus both pads minus kernel. With input 6, kernel 3, stride 2 and no pads it
  // is 3, and 3 / 2 + 1 = 2.5 gives 3 in ceil mode 1 and 2 in any other mode.
  const float size = static_cast<float>(sum) / static_cast<float>(stride) + 1.f;
  return ToSize(ceil_mode == 1 ? std::ceil(size) : std::floor(size));
}

}  // namespace

// SAME padding for one axis: the output is input / stride rounded up, and the padding is whatever
// the last window needs beyond the input. Input 224, kernel 3, stride 2, dilation 1 gives output
// 112 and total 2 + 222 - 224 + 1 = 1, placed after the input, or before it when lower is set. On
// false the three results are left unwritten.
bool compute_same_padding(int input,
                          int kernel,
                          int stride,
                          int dilation,
                          bool lower,
                          int* output,
                          int* pad_before,
                          int* pad_after) {
  if (input <= 0 || kernel <= 0 || stride <= 0 || dilation <= 0)
    return false;
  // Widening before the addition keeps an input near the int limit from overflowing when the
  // stride is added.
  const int64_t out = (static_cast<int64_t>(input) + stride - 1) / stride;
  int64_t total = static_cast<int64_t>(dilation) * (kernel - 1) + stride * (out - 1) - input + 1;
  // The total is negative when the last window ends before the input does: input 4, kernel 1,
  // stride 2 gives output 2 and 0 + 2 - 4 + 1 = -1. No padding is needed then.
  if (total < 0)
    total = 0;
  // A large dilation times a large kernel can pass the int range even though each factor fits, and
  // the pads are stored as ints.
  if (total > std::numeric_limits<int>::max())
    return false;
  const int half = static_cast<int>(total / 2);
  // An odd total leaves its extra element in rest, so half and rest add up to the total exactly.
  const int rest = static_cast<int>(total) - half;
  *output = static_cast<int>(out);
  *pad_before = lower ? rest : half;
  *pad_after = lower ? half : rest;
  return true;
}

// Splits one total per axis into pads, with the odd element going right or bottom: a total of 3
// becomes 1 and 2. The order in the list is the same left, right, top, bottom.
bool set_dvx_pads_from_total_padding(std::vector<int>* pads, int total_w, int total_h) {
  if (pads->size() < 4) {
    vexa_log(kLogError, "set_dvx_pads_from_total_padding: pads size=%zu < 4", pads->size());
    return false;
  }
  // The VALID rules pass negative totals when trailing input elements are left uncovered; these
  // become zero padding.
  total_w = total_w < 0 ? 0 : total_w;
  total_h = total_h < 0 ? 0 : total_h;
  (*pads)[0] = total_w / 2;
  (*pads)[1] = total_w - (*pads)[0];
  (*pads)[2] = total_h / 2;
  (*pads)[3] = total_h - (*pads)[2];
  return true;
}

int shape_infer_identity(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam*) {
  if (!CheckAnyInput(input_dims, output_dims, "shape_infer_identity: input_dims is empty"))
    return -1;
  (*output_dims)[0] = input_dims[0];
  return 0;
}

int shape_infer_broadcast(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam*) {
  if (!CheckAnyInput(input_dims, output_dims, "shape_infer_broadcast: input_dims is empty"))
    return -1;
  dvx::DimsVector result = input_dims[0];
  // Folds the inputs pairwise from the first, so a single input passes through unchanged.
  for (size_t i = 1; i < input_dims.size(); ++i)
    result = dvx::DimsUtils::Max(result, input_dims[i]);
  (*output_dims)[0] = result;
  return 0;
}

// Sizes a convolution output. The batch size comes from input 0 and the channel count from the
// param's output_channel; the input's own channel count is not consulted. Height and width depend
// on pad_type, and the SAME and VALID cases also replace the param's pads.
int shape_infer_conv(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param) {
  if (!CheckIndexedInput(input_dims, output_dims, "shape_infer_conv: invalid input dims"))
    return -1;
  // A null param and a param of another layer kind both come out as nullptr here, so the rule
  // fails before it reads a field.
  auto* conv = dynamic_cast<dvx::ConvLayerParam*>(param);
  if (conv == nullptr)
    return -1;
  if (conv->group == 0) {
    vexa_log(kLogError, "shape_infer_conv: invalid group=0");
    return -1;
  }
  // The lengths are checked before the lists are indexed below; pads needs four entries even when
  // the pad type will overwrite them.
  if (conv->kernels.size() < 2 || conv->strides.size() < 2 || conv->dilations.size() < 2 ||
      conv->pads.size() < 4) {
    vexa_log(kLogError, "shape_infer_conv: invalid conv param vector size");
    return -1;
  }
  const int kernel_w = conv->kernels[0], kernel_h = conv->kernels[1];
  const int stride_w = conv->strides[0], stride_h = conv->strides[1];
  const int dilation_w = conv->dilations[0], dilation_h = conv->dilations[1];
  // Strides of at least 1 also keep the divisions below from dividing by zero.
  if (kernel_w < 1 || kernel_h < 1 || stride_w < 1 || stride_h < 1 || dilation_w < 1 ||
      dilation_h < 1) {
    vexa_log(kLogError,
             "shape_infer_conv: invalid kernel/stride/dilation, kernel=%dx%d stride=%dx%d "
             "dilation=%dx%d",
             kernel_w, kernel_h, stride_w, stride_h, dilation_w, dilation_h);
    return -1;
  }
  const int pad_type = conv->pad_type;
  if (pad_type < kPadExplicit || pad_type > kPadFull) {
    vexa_log(kLogError, "shape_infer_conv: unknown pad_type=%d", pad_type);
    return -1;
  }
  const int n = input_dims[0][0];
  const int in_h = input_dims[0][2];
  const int in_w = input_dims[0][3];
  // The dilated kernel's extent less one: kernel 3 with dilation 2 spans 5 elements and gives 4.
  // The formulas below add or subtract the remaining 1 themselves.
  const int64_t ext_w = static_cast<int64_t>(dilation_w) * (kernel_w - 1);
  const int64_t ext_h = static_cast<int64_t>(dilation_h) * (kernel_h - 1);
  int out_h = 0;
  int out_w = 0;
  switch (pad_type) {
    case kPadSame: {
      int h_before = 0, h_after = 0, w_before = 0, w_after = 0;
      // Passing false for lower puts an odd padding element at the bottom and right.
      if (!compute_same_padding(in_h, kernel_h, stride_h, dilation_h, false, &out_h, &h_before,
                                &h_after) ||
          !compute_same_padding(in_w, kernel_w, stride_w, dilation_w, false, &out_w, &w_before,
                                &w_after)) {
        vexa_log(kLogError,
                 "shape_infer_conv: SAME padding failed, input=%dx%d kernel=%dx%d stride=%dx%d "
                 "dilation=%dx%d",
                 in_w, in_h, kernel_w, kernel_h, stride_w, stride_h, dilation_w, dilation_h);
        return -1;
      }
      if (!set_dvx_pads_from_same_padding(&conv->pads, w_before, w_after, h_before, h_after))
        return -1;
      break;
    }
    case kPadValid:
      // Input 8, kernel 3, stride 2, dilation 1 gives (8 - 2) / 2 = 3. The padding total is then 2
      // + 4 - 8 + 1 = -1, which the helper clamps, so the pads become 0.
      out_h = CeilDivFloat(in_h - ext_h, stride_h);
      out_w = CeilDivFloat(in_w - ext_w, stride_w);
      if (!set_dvx_pads_from_total_padding(
              &conv->pads, ToSize(ext_w + static_cast<int64_t>(out_w - 1) * stride_w - in_w + 1),
              ToSize(ext_h + static_cast<int64_t>(out_h - 1) * stride_h - in_h + 1)))
        return -1;
      break;
    case kPadFull:
      vexa_log(kLogError, "shape_infer_conv: pad_type=FULL(2) not supported");
      return -1;
    default:
      // The range check above leaves kPadExplicit as the one value that gets here. The pads are
      // used as given and not rewritten: input 224, pads 1 and 1, kernel 3, stride 2 gives (226 -
      // 2 - 1) / 2 + 1 = 112, with the division dropping the remainder.
      out_w = ToSize(
          (static_cast<int64_t>(in_w) + conv->pads[0] + conv->pads[1] - ext_w - 1) / stride_w + 1);
      out_h = ToSize(
          (static_cast<int64_t>(in_h) + conv->pads[2] + conv->pads[3] - ext_h - 1) / stride_h + 1);
      break;
  }
  // All pad types meet at this check. A size that did not fit an int was turned into 0 by ToSize,
  // so it is refused here together with sizes that are zero or negative.
  if (out_h > 0 && out_w > 0) {
    (*output_dims)[0] = {n, conv->output_channel, out_h, out_w};
    return 0;
  }
  vexa_log(kLogError,
           "shape_infer_conv: invalid output shape h=%d w=%d (in h=%d w=%d, kernel=%dx%d, "
           "stride=%dx%d)",
           out_h, out_w, in_h, in_w, kernel_h, kernel_w, stride_h, stride_w);
  return -1;
}

// Sizes a pooling output in one of three ways: adaptive takes the size from the param, global
// gives 1x1, and otherwise a window is slid over the input according to pad_type. Batch and
// channels pass through. The adaptive and global cases return early and leave kernels, strides and
// pads unread.
int shape_infer_pooling(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param) {
  if (!CheckIndexedInput(input_dims, output_dims, "shape_infer_pooling: invalid input dims"))
    return -1;
  auto* pool = dynamic_cast<dvx::PoolingLayerParam*>(param);
  if (pool == nullptr)
    return -1;
  const int n = input_dims[0][0];
  const int c = input_dims[0][1];
  const int in_h = input_dims[0][2];
  const int in_w = input_dims[0][3];
  if (pool->is_adaptive_pool != 0 && pool->is_global_pool != 0) {
    vexa_log(kLogError,
             "shape_infer_pooling failed, is_global_pool && is_adaptive_pool both true.");
    return -1;
  }
  if (pool->is_adaptive_pool != 0) {
    if (pool->output_shape.size() < 2) {
      vexa_log(kLogError, "shape_infer_pooling: adaptive output_shape size < 2");
      return -1;
    }
    // Both entries must already be real sizes; a placeholder below 1 is not resolved here.
    if (pool->output_shape[0] < 1 || pool->output_shape[1] < 1) {
      vexa_log(kLogError,
               "shape_infer_pooling: invalid adaptive output_shape=%dx%d (vexa sentinel must be "
               "resolved in build_layer_param)",
               pool->output_shape[0], pool->output_shape[1]);
      return -1;
    }
    (*output_dims)[0] = {n, c, pool->output_shape[1], pool->output_shape[0]};
    return 0;
  }
  if (pool->is_global_pool != 0) {
    if (in_h < 1 || in_w < 1) {
      vexa_log(kLogError, "shape_infer_pooling: global pool requires positive HxW, got %dx%d", in_h,
               in_w);
      return -1;
    }
    (*output_dims)[0] = {n, c, 1, 1};
    return 0;
  }
  if (pool->strides.size() < 2 || pool->pads.size() < 4) {
    vexa_log(kLogError, "shape_infer_pooling: invalid pooling param vector size");
    return -1;
  }
  if (pool->kernels.size() < 2 || pool->kernels_params.size() < 2) {
    vexa_log(kLogError, "shape_infer_pooling: kernels/kernels_params not initialized");
    return -1;
  }
  // Index 0 is the width and index 1 the height, the reverse of the order in the dims.
  const int k_w = pool->kernels[0], k_h = pool->kernels[1];
  const int s_w = pool->strides[0], s_h = pool->strides[1];
  if (k_w < 1 || k_h < 1) {
    vexa_log(kLogError, "shape_infer_pooling: invalid kernel=%dx%d", k_w, k_h);
    return -1;
  }
  if (s_w < 1 || s_h < 1) {
    vexa_log(kLogError, "shape_infer_pooling: invalid stride=%dx%d", s_w, s_h);
    return -1;
  }
  std::vector<int>& pads = pool->pads;
  int out_h = 0;
  int out_w = 0;
  switch (pool->pad_type) {
    case kPadValid:
      // Without dilation, kernel minus 1 takes the place of the dilated extent: input 8, kernel 3,
      // stride 2 gives 6 / 2 = 3.
      out_h = CeilDivFloat(static_cast<int64_t>(in_h) - k_h + 1, s_h);
      out_w = CeilDivFloat(static_cast<int64_t>(in_w) - k_w + 1, s_w);
      if (!set_dvx_pads_from_total_padding(
              &pads,
              ToSize(static_cast<int64_t>(k_w) - in_w + static_cast<int64_t>(out_w - 1) * s_w),
              ToSize(static_cast<int64_t>(k_h) - in_h + static_cast<int64_t>(out_h - 1) * s_h)))
        return -1;
      break;
    case kPadSame: {
      int h_before = 0, h_after = 0, w_before = 0, w_after = 0;
      // The dilation is fixed at 1 for pooling.
      if (!compute_same_padding(in_h, k_h, s_h, 1, false, &out_h, &h_before, &h_after) ||
          !compute_same_padding(in_w, k_w, s_w, 1, false, &out_w, &w_before, &w_after)) {
        vexa_log(kLogError,
                 "shape_infer_pooling: SAME padding failed, input=%dx%d kernel=%dx%d stride=%dx%d",
                 in_w, in_h, k_w, k_h, s_w, s_h);
        return -1;
      }
      if (!set_dvx_pads_from_same_padding(&pads, w_before, w_after, h_before, h_after))
        return -1;
      break;
    }
    // The output size comes from the pads as given; the bottom and right pads are then recomputed
    // so that the last window ends exactly at the padded edge. Input 6, kernel 3, stride 2, no
    // pads and ceil mode 1 gives output 3 and a trailing pad of 3 - 6 + 4 = 1.
    case kPadExplicit: {
      const int ceil_mode = pool->ceil_mode;
      const int64_t top = pads[2];
      const int64_t left = pads[0];
      out_h = PoolingExtent(in_h + top + pads[3] - k_h, s_h, ceil_mode);
      out_w = PoolingExtent(in_w + left + pads[1] - k_w, s_w, ceil_mode);
      int bottom = ToSize(k_h - (top + in_h) + static_cast<int64_t>(out_h - 1) * s_h);
      int right = ToSize(k_w - (left + in_w) + static_cast<int64_t>(out_w - 1) * s_w);
      // A negative value means the last window stops short of the input's end. In the same example
      // rounded down, the output is 2 and the pad is 3 - 6 + 2 = -1, raised to 0.
      if (bottom < 0 || right < 0) {
        bottom = bottom < 0 ? 0 : bottom;
        right = right < 0 ? 0 : right;
        // Raising a pad to 0 must not change the output, so both sizes are computed again. In the
        // example (6 - 3) / 2 + 1 = 2.5 still rounds down to 2, and the pad is accepted.
        const int rect_h = PoolingExtent(in_h + top + bottom - k_h, s_h, ceil_mode);
        const int rect_w = PoolingExtent(in_w + left + right - k_w, s_w, ceil_mode);
        if (rect_h != out_h || rect_w != out_w) {
          vexa_log(kLogError,
                   "shape_infer_pooling: rectify mismatch, maybe global pooling case (h_out=%d "
                   "rect=%d, w_out=%d rect=%d)",
                   out_h, rect_h, out_w, rect_w);
          return -1;
        }
      }
      // Only the trailing pads are replaced; left and top keep the values the size was computed
      // from.
      pads[1] = right;
      pads[3] = bottom;
      break;
    }
    default:
      vexa_log(kLogError, "shape_infer_pooling: unknown pad_type=%d, maybe global pooling case",
               pool->pad_type);
      return -1;
  }
  if (out_h > 0 && out_w > 0) {
    (*output_dims)[0] = {n, c, out_h, out_w};
    return 0;
  }
  vexa_log(kLogError,
           "shape_infer_pooling: invalid output shape h=%d w=%d (in h=%d w=%d, kernel=%dx%d, "
           "stride=%dx%d)",
           out_h, out_w, in_h, in_w, k_h, k_w, s_h, s_w);
  return -1;
}

// Adds up the sizes along one axis and requires the other axes to match input 0. {1, 3, 8, 8} and
// {1, 5, 8, 8} on axis 1 give {1, 8, 8, 8}.
int shape_infer_concat(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param) {
  if (!CheckAnyInput(input_dims, output_dims, "shape_infer_concat: input_dims is empty"))
    return -1;
  auto* concat = dynamic_cast<dvx::ConcatLayerParam*>(param);
  if (concat == nullptr)
    return -1;
  const dvx::DimsVector& first = input_dims[0];
  const int ndim = static_cast<int>(first.size());
  // A negative axis counts from the end, so -1 with four dims becomes 3. The result is stored in
  // the param, and a second call finds it already non-negative.
  if (concat->axis < 0)
    concat->axis += ndim;
  const int axis = concat->axis;
  if (axis < 0 || axis >= ndim) {
    vexa_log(kLogError, "shape_infer_concat: axis=%d out of range, ndim=%d", axis, ndim);
    return -1;
  }
  int64_t axis_sum = 0;
  for (size_t i = 0; i < input_dims.size(); ++i) {
    const dvx::DimsVector& dims = input_dims[i];
    // Equal rank has to be settled before the loop below, which indexes input 0 with this input's
    // positions.
    if (static_cast<int>(dims.size()) != ndim) {
      vexa_log(kLogError, "shape_infer_concat: input[%zu] ndim=%d != input[0] ndim=%d", i,
               static_cast<int>(dims.size()), ndim);
      return -1;
    }
    for (size_t j = 0; j < dims.size(); ++j) {
      // Zero sizes are accepted, so an empty input adds nothing to the sum.
      if (dims[j] < 0 || first[j] < 0) {
        vexa_log(kLogError, "shape_infer_concat: input[%zu] dim[%zu]=%d negative", i, j, dims[j]);
        return -1;
      }
      if (static_cast<int>(j) != axis && dims[j] != first[j]) {
        vexa_log(kLogError,
                 "shape_infer_concat: input[%zu] dim[%zu]=%d != input[0] dim[%zu]=%d (axis=%d)", i,
                 j, dims[j], j, first[j], axis);
        return -1;
      }
    }
    axis_sum += dims[axis];
  }
  dvx::DimsVector result = first;
  result[axis] = static_cast<int>(axis_sum);
  (*output_dims)[0] = result;
  return 0;
}

// Multiplies the dims in 64 bits. An empty list counts as 1 and a zero size gives 0, but an
// overflow reached before the zero still fails. On failure count is not written.
bool checked_element_count(const std::vector<int>& dims, int64_t* count) {
  int64_t product = 1;
  for (int v : dims) {
    // The builtin returns true when the product does not fit, so the loop stops before a wrapped
    // value can be used.
    if (__builtin_mul_overflow(product, static_cast<int64_t>(v), &product))
      return false;
  }
  *count = product;
  return true;
}

// Leaves the interpretation of the shape, axis and axis count to DimsFunctionUtils::Reshape, then
// accepts its result only if the element count is unchanged: {1, 8, 4, 4} holds 128 elements and
// may become {2, 64} but not {2, 32}.
int shape_infer_reshape(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param) {
  if (!CheckAnyInput(input_dims, output_dims, "shape_infer_reshape: input_dims is empty"))
    return -1;
  auto* reshape = dynamic_cast<dvx::ReshapeLayerParam*>(param);
  if (reshape == nullptr)
    return -1;
  if (reshape->shape.empty()) {
    vexa_log(kLogError, "shape_infer_reshape: empty shape param");
    return -1;
  }
  // An axis count of -1 is replaced in the param by the length of the shape list before the call
  // below uses it.
  if (reshape->num_axes == -1)
    reshape->num_axes = static_cast<int>(reshape->shape.size());
  dvx::Status status;
  dvx::DimsVector result = dvx::DimsFunctionUtils::Reshape(
      input_dims[0], reshape->shape, reshape->axis, reshape->num_axes, &status);
  if (!status.IsOk()) {
    vexa_log(kLogError, "shape_infer_reshape: DimsFunctionUtils::Reshape failed");
    return -1;
  }
  // The Reshape accelerator copies the output's element count out of the
  // input: both counts must agree.
  int64_t in_count = 0;
  int64_t out_count = 0;
  if (!checked_element_count(input_dims[0], &in_count) ||
      !checked_element_count(result, &out_count)) {
    vexa_log(kLogError, "shape_infer_reshape: element count does not fit 64 bits");
    return -1;
  }
  if (in_count != out_count) {
    vexa_log(kLogError,
             "shape_infer_reshape: output element count %lld differs from input element count "
             "%lld",
             static_cast<long long>(out_count), static_cast<long long>(in_count));
    return -1;
  }
  (*output_dims)[0] = result;
  return 0;
}

// Gives every output the full dims of input 0; nothing is divided among them. The number of
// outputs is not known here, so the caller must size output_dims first, unlike in the other rules,
// which grow an empty list.
int shape_infer_split(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam*) {
  if (input_dims.empty()) {
    vexa_log(kLogError, "shape_infer_split: input_dims is empty");
    return -1;
  }
  if (output_dims->empty()) {
    vexa_log(kLogError,
             "shape_infer_split: output_dims is empty (caller must resize to num_outputs)");
    return -1;
  }
  for (size_t i = 0; i < input_dims[0].size(); ++i) {
    if (input_dims[0][i] < 0) {
      vexa_log(kLogError, "shape_infer_split: input_dims[0][%zu]=%d is negative", i,
               input_dims[0][i]);
      return -1;
    }
  }
  for (dvx::DimsVector& out : *output_dims)
    out = input_dims[0];
  return 0;
}

// Trades channels against area in blocks of stride by stride. With stride 2, {1, 16, 8, 8} becomes
// {1, 4, 16, 16} when forward is set and {1, 64, 4, 4} otherwise.
int shape_infer_reorg(const DimsList& input_dims, DimsList* output_dims, dvx::LayerParam* param) {
  if (!CheckIndexedInput(input_dims, output_dims, "shape_infer_reorg: invalid input dims"))
    return -1;
  auto* reorg = dynamic_cast<dvx::ReorgLayerParam*>(param);
  if (reorg == nullptr)
    return -1;
  const int stride = reorg->stride;
  if (stride < 1) {
    vexa_log(kLogError, "shape_infer_reorg: invalid stride=%d", stride);
    return -1;
  }
  const int n = input_dims[0][0], c = input_dims[0][1];
  const int h = input_dims[0][2], w = input_dims[0][3];
  // Squaring in 64 bits keeps a large stride from overflowing before the divisibility test uses
  // it.
  const int64_t block = static_cast<int64_t>(stride) * stride;
  if (reorg->forward) {
    if (c % block != 0) {
      vexa_log(kLogError, "shape_infer_reorg(forward): C=%d not divisible by stride^2=%d", c,
               static_cast<int>(block));
      return -1;
    }
    (*output_dims)[0] = {n, static_cast<int>(c / block), h * stride, w * stride};
    return 0;
  }
  // In this direction height and width shrink, so they must divide evenly, or the output would
  // hold fewer elements than the input.
  if (h % stride != 0 || w % stride != 0) {
    vexa_log(kLogError, "shape_infer_reorg(backward): H=%d or W=%d not divisible by stride=%d", h,
             w, stride);
    return -1;
  }
  (*output_dims)[0] = {n, static_cast<int>(c * block), h / stride, w / stride};
  return 0;
}

// The same arithmetic as the forward reorg, with upscale_factor as the block side: factor 3 turns
// {1, 27, 10, 10} into {1, 3, 30, 30}.
int shape_infer_pixel_shuffle(const DimsList& input_dims,
                              DimsList* output_dims,
                              dvx::LayerParam* param) {
  if (!CheckIndexedInput(input_dims, output_dims, "shape_infer_pixel_shuffle: invalid input dims"))
    return -1;
  auto* shuffle = dynamic_cast<dvx::PixelShuffleLayerParam*>(param);
  if (shuffle == nullptr)
    return -1;
  const int factor = shuffle->upscale_factor;
  if (factor < 1) {
    vexa_log(kLogError, "shape_infer_pixel_shuffle: invalid upscale_factor=%d", factor);
    return -1;
  }
  const int n = input_dims[0][0], c = input_dims[0][1];
  const int h = input_dims[0][2], w = input_dims[0][3];
  const int64_t block = static_cast<int64_t>(factor) * factor;
  // A remainder would be lost in the division below and the element counts would no longer match.
  if (c % block != 0) {
    vexa_log(kLogError, "shape_infer_pixel_shuffle: C=%d not divisible by factor^2=%d", c,
             static_cast<int>(block));
    return -1;
  }
  (*output_dims)[0] = {n, static_cast<int>(c / block), h * factor, w * factor};
  return 0;
}

}  // namespace vexa
}  // namespace mirava
