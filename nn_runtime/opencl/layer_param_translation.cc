/*
 * Holds the shared steps that turn layer parameters and Mats into dvx records, dims and raw
 * buffers. The convolution helpers derive the input channels from the weight count, check input
 * and bias against them, and resolve padding into the record, whose kernels, strides and dilations
 * must be filled before SAME pads are computed. The remaining helpers map activations and shapes,
 * and pack weights without the gaps a Mat may have between channel planes. Failure is reported by
 * 0, false or an empty result, and only some helpers log it.
 */
#include "nn_runtime/opencl/layer_param_translation.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "nn_runtime/opencl/opencl_shape_inference.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// A depth of 0 or 1 counts as a single slice, so Mats without a depth axis give w times h.
int64_t PlaneElements(const Mat& m) {
  return static_cast<int64_t>(m.w) * m.h * (m.d > 1 ? m.d : 1);
}

// Whether the channel planes carry padding that the dvx layout does not.
bool HasPaddedPlanes(const Mat& m) {
  // With a single channel no plane follows the first, so its cstep cannot leave a gap inside the
  // data.
  return m.c >= 2 && static_cast<int64_t>(m.cstep) != PlaneElements(m);
}

}  // namespace

// Works back from the weight count: 9216 weights for 64 outputs are 144 per output, a 3x3 kernel
// leaves 16 inputs per group, and 4 groups make 64 input channels. A result of 0 means the sizes
// do not fit together.
int infer_conv_input_channels(int weight_data_size,
                              int num_output,
                              int kernel_w,
                              int kernel_h,
                              int group) {
  if (weight_data_size <= 0 || num_output <= 0 || kernel_w <= 0 || kernel_h <= 0 || group <= 0)
    return 0;
  if (num_output % group != 0 || weight_data_size % num_output != 0)
    return 0;
  const int64_t per_output = weight_data_size / num_output;
  const int64_t area = static_cast<int64_t>(kernel_w) * kernel_h;
  // A remainder means the weights do not form whole kernels: 10 values per output leave one over
  // for a 3x3 kernel.
  if (per_output < area || per_output % area != 0)
    return 0;
  const int64_t result = static_cast<int64_t>(group) * (per_output / area);
  // The factor group can push the product past the int range even though each input fits an int.
  if (result < 1 || result > std::numeric_limits<int>::max())
    return 0;
  return static_cast<int>(result);
}

bool mat_total_equals(const Mat& m, int n) {
  // A Mat without storage or elements never matches, not even for n = 0.
  if (m.data == nullptr)
    return false;
  const size_t total = m.total();
  return total != 0 && n >= 0 && total == static_cast<size_t>(n);
}

// Needs two entries each in kernels, strides and dilations, width first. On false the record's
// pads are unchanged, because they are written only after both axes have succeeded, and nothing is
// logged here.
bool same_upper_pads(const std::vector<Mat>& input_shapes, dvx::ConvLayerParam* param) {
  if (input_shapes.empty() || input_shapes[0].dims < 2)
    return false;
  int out = 0, w_before = 0, w_after = 0, h_before = 0, h_after = 0;
  if (!compute_same_padding(input_shapes[0].w, param->kernels[0], param->strides[0],
                            param->dilations[0], false, &out, &w_before, &w_after) ||
      !compute_same_padding(input_shapes[0].h, param->kernels[1], param->strides[1],
                            param->dilations[1], false, &out, &h_before, &h_after))
    return false;
  param->pads = {w_before, w_after, h_before, h_after};
  return true;
}

bool conv_input_and_bias_fit(const char* who,
                             const std::vector<Mat>& input_shapes,
                             int weight_c,
                             int has_bias,
                             const Mat& bias_data,
                             int num_output) {
  // The channel test applies only from three dims up; a missing shape or a flatter input passes
  // without it.
  if (!input_shapes.empty() && input_shapes[0].dims >= 3 && input_shapes[0].c != weight_c) {
    vexa_log(kLogError, "%s: channel mismatch shape_c=%d weight_c=%d", who, input_shapes[0].c,
             weight_c);
    return false;
  }
  if (has_bias == 1 && !mat_total_equals(bias_data, num_output)) {
    vexa_log(kLogError, "%s: bias mismatch bias=%zu num=%d", who,
             static_cast<size_t>(bias_data.c) * bias_data.cstep, num_output);
    return false;
  }
  return true;
}

bool translate_conv_pads(int pad_left,
                         int pad_right,
                         int pad_top,
                         int pad_bottom,
                         const std::vector<Mat>& input_shapes,
                         dvx::ConvLayerParam* param) {
  // The pads stay zero at this point because this branch does not look at the input shape;
  // same_upper_pads computes the real ones when a shape is known.
  if (pad_left == kPadSameUpper) {
    param->pad_type = 0;
    param->pads = {0, 0, 0, 0};
    return true;
  }
  // Only pad_left is examined for a SAME marker. Otherwise all four values are taken as explicit
  // pads, in the order left, right, top, bottom.
  if (pad_left != kPadSameLower) {
    param->pad_type = -1;
    param->pads = {pad_left, pad_right, pad_top, pad_bottom};
    return true;
  }
  if (input_shapes.empty() || input_shapes[0].dims < 2) {
    vexa_log(kLogError, "SAME_LOWER padding requires input shape");
    return false;
  }
  // Entries 0 and 1 of each list are read below, so shorter lists must be turned away first.
  if (param->kernels.size() < 2 || param->strides.size() < 2 || param->dilations.size() < 2) {
    vexa_log(kLogError, "SAME_LOWER padding requires kernel/stride/dilation params");
    return false;
  }
  const int w = input_shapes[0].w;
  const int h = input_shapes[0].h;
  int out = 0, w_before = 0, w_after = 0, h_before = 0, h_after = 0;
  // The argument true is what sets this call apart from the one in same_upper_pads, which passes
  // false.
  if (!compute_same_padding(w, param->kernels[0], param->strides[0], param->dilations[0], true,
                            &out, &w_before, &w_after) ||
      !compute_same_padding(h, param->kernels[1], param->strides[1], param->dilations[1], true,
                            &out, &h_before, &h_after)) {
    vexa_log(kLogError,
             "SAME_LOWER padding failed, input=%dx%d kernel=%dx%d stride=%dx%d dilation=%dx%d", w,
             h, param->kernels[0], param->kernels[1], param->strides[0], param->strides[1],
             param->dilations[0], param->dilations[1]);
    return false;
  }
  // The computed pads are stored with the same pad type as explicit ones, so the record carries
  // final numbers and no SAME rule.
  param->pad_type = -1;
  param->pads = {w_before, w_after, h_before, h_after};
  return true;
}

bool activation_to_dvx(int activation_type,
                       const Mat& activation_params,
                       int* dvx_activation_type,
                       float* alpha) {
  *alpha = 0.f;
  // Parameters without storage count as none.
  const int param_count = activation_params.data != nullptr ? activation_params.w : 0;
  // This may be null; the cases that read it first check param_count, which is 0 without storage.
  const auto* params = static_cast<const float*>(activation_params.data);
  switch (activation_type) {
    case 0:
      *dvx_activation_type = ActivationType_None;
      return true;
    case 1:
      *dvx_activation_type = ActivationType_ReLU;
      return true;
    case 2:
      if (param_count < 1) {
        vexa_log(kLogError, "leakyrelu activation without slope param");
        return false;
      }
      *dvx_activation_type = ActivationType_LeakyReLU;
      *alpha = params[0];
      return true;
    case 3: {
      if (param_count < 2) {
        vexa_log(kLogError, "clip activation without params");
        return false;
      }
      const float min = params[0];
      const float max = params[1];
      // The clip bounds must be exactly 0 and 6; a clip from 0 to 1 is refused because no other
      // range is mapped here.
      if (min != 0.f || max != 6.f) {
        vexa_log(kLogError, "unsupported clip min=%.2f max=%.2f (only ReLU6 supported)",
                 static_cast<double>(min), static_cast<double>(max));
        return false;
      }
      *dvx_activation_type = ActivationType_ReLU6;
      return true;
    }
    case 4:
      *dvx_activation_type = ActivationType_Sigmoid;
      return true;
    default:
      vexa_log(kLogError, "unknown activation_type=%d", activation_type);
      return false;
  }
}

// Missing leading axes become 1, so a 2-D Mat 7 wide and 5 high gives {1, 1, 5, 7}. Any other dim
// count, 4 included, gives all zeros.
std::vector<int> mat_shape_to_dvx_dims(const Mat& m) {
  switch (m.dims) {
    case 3:
      return {1, m.c, m.h, m.w};
    case 2:
      return {1, 1, m.h, m.w};
    case 1:
      return {1, 1, 1, m.w};
    default:
      return {0, 0, 0, 0};
  }
}

// The result has the fewest dims that hold the shape, so a round trip need not restore the
// original rank: {1, 1, 5, 7} comes back 2-D. A fourth, leading dim is dropped whatever its value,
// and an empty or longer list gives an empty Mat.
Mat dvx_dims_to_mat(const std::vector<int>& dims) {
  Mat m;
  if (dims.empty() || dims.size() > 4)
    return m;
  int c = 1, h = 1, w = 1;
  switch (dims.size()) {
    case 1:
      w = dims[0];
      break;
    case 2:
      h = dims[0];
      w = dims[1];
      break;
    default: {
      const size_t at = dims.size() - 3;  // {c, h, w} or {n, c, h, w}
      c = dims[at];
      h = dims[at + 1];
      w = dims[at + 2];
      break;
    }
  }
  if (c == 1 && h == 1)
    m.create(w, 4u, 1, nullptr);
  else if (c == 1)
    m.create(w, h, 4u, 1, nullptr);
  else
    m.create(w, h, c, 4u, 1, nullptr);
  return m;
}

dvx::RawBuffer weight_to_raw_buffer(const Mat& weights, const std::vector<int>& dims) {
  if (weights.data == nullptr || weights.total() == 0 || weights.elemsize != 4)
    return dvx::RawBuffer();
  int64_t count = 1;
  // Checking after each factor keeps the 64-bit product from overflowing, since count is at most
  // 536870911 before the next int multiplies it. The same limit lets the byte count fit an int.
  for (int v : dims) {
    count *= v;
    if (count < 0 || count > std::numeric_limits<int>::max() / 4)
      return dvx::RawBuffer();
  }
  const bool padded = HasPaddedPlanes(weights);
  const int64_t plane = PlaneElements(weights);
  // With padded planes only the real elements count as available, not the gaps between them.
  const int64_t available = padded ? plane * weights.c : static_cast<int64_t>(weights.total());
  if (count <= 0 || count > available)
    return dvx::RawBuffer();
  const int bytes = static_cast<int>(count * 4);
  // Without gaps the values already lie in dvx order and can be passed as one block.
  if (!padded) {
    dvx::RawBuffer buffer(bytes, weights.data, dims);
    buffer.SetDataType(dvx::kFloat);
    return buffer;
  }
  dvx::RawBuffer buffer(bytes, dims);
  buffer.SetDataType(dvx::kFloat);
  auto* out = reinterpret_cast<float*>(buffer.data());
  const auto* in = static_cast<const float*>(weights.data);
  // Copies plane by plane, skipping the gaps. With planes of 9, a cstep of 12 and a count of 20,
  // it takes 9, 9 and 2 floats from offsets 0, 12 and 24 and writes them at 0, 9 and 18.
  for (int64_t i = 0; i < weights.c && i * plane < count; ++i) {
    const int64_t n = count - i * plane < plane ? count - i * plane : plane;
    std::memcpy(out + i * plane, in + i * static_cast<int64_t>(weights.cstep),
                static_cast<size_t>(n) * 4);
  }
  return buffer;
}

// Takes the first n floats of the Mat. The limit is compared in bytes, so 4 packed elements of 16
// bytes each can supply 16 floats. An n that is not positive or asks for more than is stored gives
// an empty buffer.
dvx::RawBuffer mat_to_raw_buffer(const Mat& m, int n) {
  if (n <= 0 || m.data == nullptr || m.total() == 0)
    return dvx::RawBuffer();
  // n floats must lie within the Mat's storage.
  if (n > std::numeric_limits<int>::max() / 4 ||
      static_cast<size_t>(n) * 4 > m.total() * m.elemsize)
    return dvx::RawBuffer();
  dvx::RawBuffer buffer(n * 4, m.data, {n});
  buffer.SetDataType(dvx::kFloat);
  return buffer;
}

}  // namespace vexa
}  // namespace mirava
