/*
 * Computes grouped 2-D convolution in single precision or int8, with weights loaded from the model
 * or handed in as blobs at run time. load_param must come first, because load_model sizes its
 * reads and divides by the parameters vetted there. Forward then chooses by the element size of
 * the weights: run checks, borders and convolves floats through group_conv_float, while
 * forward_int8 takes a quantised, bordered input from int8_padded_input and sums in int32. Both
 * paths borrow a temporary Convolution for the border. The layer's own fields change only while it
 * is being loaded.
 */
#include "nn_runtime/layer/convolution_depthwise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nn_runtime/layer/convolution.h"
#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// A 1-D Mat of `count` copies of the single value of `one`; empty when
// `one` holds no float.
Mat depthwise_spread_scale(const Mat& one, int count) {
  Mat spread;
  // Tested before the first element is read; the empty Mat returned here is what load_model's
  // scale checks look for.
  if (one.empty() || one.elemsize != 4u || one.total() < 1u)
    return spread;
  spread.create(count, 4u);
  if (spread.empty())
    return spread;
  const float v = static_cast<const float*>(one.data)[0];
  float* out = static_cast<float*>(spread.data);
  for (int i = 0; i < count; i++)
    out[i] = v;
  return spread;
}

}  // namespace

ConvolutionDepthWise::ConvolutionDepthWise()
    : output_channels(0),
      kernel_w(0),
      kernel_h(0),
      dilation_w(1),
      dilation_h(1),
      stride_w(1),
      stride_h(1),
      pad_left(0),
      pad_right(0),
      pad_top(0),
      pad_bottom(0),
      pad_value(0.f),
      has_bias(0),
      weight_count(0),
      group(1),
      int8_scale_mode(0),
      activation_type(0),
      weights_from_input(0) {
  // True until load_param finds that the weights arrive as extra bottoms. In-place work stays off
  // because neighbouring windows overlap: an output written over the input would spoil cells that
  // later windows still read.
  single_blob_io = true;
  supports_in_place = false;
}

ConvolutionDepthWise::~ConvolutionDepthWise() = default;

int ConvolutionDepthWise::load_param(const ParamDict& pd) {
  output_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  // Several defaults come from fields read just before, so the order of these reads matters. A
  // pad_left of 1 with a pad_top of 2 and nothing else gives pad_right 1 and pad_bottom 2;
  // pad_left alone sets all four sides.
  kernel_h = pd.get_int(11, kernel_w);
  dilation_w = pd.get_int(2, 1);
  dilation_h = pd.get_int(12, dilation_w);
  stride_w = pd.get_int(3, 1);
  stride_h = pd.get_int(13, stride_w);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  pad_top = pd.get_int(14, pad_left);
  pad_bottom = pd.get_int(16, pad_top);
  pad_value = pd.get_float(18, 0.f);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  group = pd.get_int(7, 1);
  int8_scale_mode = pd.get_int(8, 0);
  activation_type = pd.get_int(9, 0);
  activation_args = pd.get_array(10, Mat());
  weights_from_input = pd.get_int(19, 0);
  if (weights_from_input)
    single_blob_io = false;

  // group divides the channel counts; the window and strides index the
  // input; a model that breaks these could only read past its arrays.
  if (group < 1 || stride_w < 1 || stride_h < 1 || dilation_w < 1 || dilation_h < 1 ||
      (!weights_from_input && (kernel_w < 1 || kernel_h < 1 || output_channels < 1))) {
    vexa_log(kLogError,
             "ConvolutionDepthWise %s: group %d, output_channels %d, kernel %dx%d, stride "
             "%dx%d and dilation %dx%d must be at least 1",
             name.c_str(), group, output_channels, kernel_w, kernel_h, stride_w, stride_h,
             dilation_w, dilation_h);
    return -1;
  }
  // Placed after the range check so that the group cannot be 0 here. With weights from input an
  // absent output_channels is 0 and passes; the count is then taken from the weight blob.
  if (output_channels % group != 0)
    return -100;
  // The product is taken in 64 bits because a dilation of 65536 with 32768 steps already wraps an
  // int. Staying below half the int range lets forward_int8 compute the same extent in plain int.
  // The kernel may still be 0 when the weights come as a blob, hence the conditional.
  if (1LL * dilation_w * (kernel_w > 0 ? kernel_w - 1 : 0) >= INT32_MAX / 2 ||
      1LL * dilation_h * (kernel_h > 0 ? kernel_h - 1 : 0) >= INT32_MAX / 2) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the dilated window is too large", name.c_str());
    return -1;
  }
  // Only the upper side is limited: negative values must get through, since -233 and -234 select
  // automatic padding.
  for (int pad : {pad_left, pad_right, pad_top, pad_bottom}) {
    if (pad > Convolution::kMaxPad) {
      vexa_log(kLogError, "ConvolutionDepthWise %s: a pad of %d is beyond %d", name.c_str(), pad,
               Convolution::kMaxPad);
      return -1;
    }
  }
  if (!weights_from_input) {
    // Each output channel holds C_g (≥ 1) windows of weights.
    const long long row = checked_count({output_channels, kernel_w, kernel_h});
    // The first test also shields the modulo from a zero divisor. For 8 outputs and a 3x3 kernel a
    // row is 72 values: 72 means one input per group, 144 means two, and 100 is refused.
    if (row < 1 || weight_count < row || weight_count % row != 0) {
      vexa_log(kLogError,
               "ConvolutionDepthWise %s: weight_count %d is not a positive multiple of %d "
               "outputs x %dx%d",
               name.c_str(), weight_count, output_channels, kernel_w, kernel_h);
      return -1;
    }
  }
  if (int8_scale_mode != 0 && int8_scale_mode != 1 && int8_scale_mode != 2 &&
      int8_scale_mode != 101 && int8_scale_mode != 102) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: int8_scale_mode %d is unknown", name.c_str(),
             int8_scale_mode);
    return -1;
  }
  // load_model returns before reading any scale when the weights come as blobs, so an int8 mode
  // would have nothing to work with.
  if (int8_scale_mode != 0 && weights_from_input) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: int8 scales with weights from input",
             name.c_str());
    return -1;
  }
  if (!conv_family::activation_params_ok("ConvolutionDepthWise", activation_type, activation_args))
    return -1;
  if (int8_scale_mode != 0)
    supports_int8_storage = true;
  return 0;
}

int ConvolutionDepthWise::load_model(ModelBin& mb) {
  if (weights_from_input)
    return 0;
  // The order of the loads is part of the model format: weights, bias, weight scales, input scale,
  // output scale. Some of these calls are identical, so only their position tells one record from
  // the next.
  weight_data = mb.load(weight_count, 0);
  if (weight_data.empty())
    return -100;
  // Forward picks the int8 path from the element size alone, and that path would index scale
  // arrays which mode 0 does not load.
  if (weight_data.elemsize == 1u && int8_scale_mode == 0) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: int8 weights without int8_scale_mode",
             name.c_str());
    return -1;
  }
  if (has_bias) {
    bias_data = mb.load(output_channels, 1);
    if (bias_data.empty())
      return -100;
  }
  if (int8_scale_mode == 0)
    return 0;

  bool scales_ok = true;
  if (int8_scale_mode == 1 || int8_scale_mode == 101) {
    weight_int8_scales = mb.load(group, 1);
    // forward_int8 and the quantisation below index this array by group, so the record must hold
    // exactly one value per group.
    scales_ok = static_cast<long long>(weight_int8_scales.total()) == group;
    input_int8_scales = depthwise_spread_scale(mb.load(1, 1), group);
  } else {
    // Spreading single values lets the int8 loops index every scale by group, without asking which
    // mode is in use.
    weight_int8_scales = depthwise_spread_scale(mb.load(1, 1), group);
    input_int8_scales = depthwise_spread_scale(mb.load(1, 1), group);
  }
  scales_ok = scales_ok && !weight_int8_scales.empty() && !input_int8_scales.empty();
  if (int8_scale_mode >= 101) {
    output_int8_scales = depthwise_spread_scale(mb.load(1, 1), group);
    scales_ok = scales_ok && !output_int8_scales.empty();
  }
  if (!scales_ok) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: int8 scale records missing for mode %d",
             name.c_str(), int8_scale_mode);
    return -1;
  }
  // Terms of one output's int32 sum: C_g windows.
  if (1LL * weight_count / output_channels >= Convolution::kMaxInt8Terms) {
    vexa_log(kLogError,
             "ConvolutionDepthWise %s: %d terms per output are too many for exact int8 sums",
             name.c_str(), weight_count / output_channels);
    return -1;
  }

  // Weights that are already int8 skip this block. The others are quantised one group at a time
  // because each group has its own scale: 72 values in 8 groups give slices of 9, and group 3
  // starts at value 27.
  if (weight_data.elemsize == 4u) {
    Mat quantized;
    quantized.create(weight_count, 1u);
    if (quantized.empty())
      return -100;
    NetOptions opt;
    opt.num_threads = 1;
    opt.blob_alloc = nullptr;
    // Packing is off because the copy below expects n consecutive single bytes; a packed result
    // would have a larger element size and fail the check.
    opt.packing_layout = false;
    const int n = weight_count / group;
    for (int g = 0; g < group; g++) {
      const Mat part(n, static_cast<float*>(weight_data.data) + static_cast<size_t>(g) * n, 4u);
      const Mat scale(1, static_cast<float*>(weight_int8_scales.data) + g, 4u);
      Mat part8;
      quantize_mat(part, part8, scale, opt);
      if (part8.empty() || part8.elemsize != 1u)
        return -100;
      std::copy(static_cast<const int8_t*>(part8.data), static_cast<const int8_t*>(part8.data) + n,
                static_cast<int8_t*>(quantized.data) + static_cast<size_t>(g) * n);
    }
    // This assignment is what moves the layer to the int8 path, since forward looks at the element
    // size of weight_data.
    weight_data = quantized;
  }
  return 0;
}

// Callers fill a Convolution local to the call, so concurrent forwards share no scratch object.
// int8_padded_input replaces pad_value afterwards, so this must run before that replacement.
void ConvolutionDepthWise::set_border_geometry(Convolution& border) const {
  border.name = name;
  border.kernel_w = kernel_w;
  border.kernel_h = kernel_h;
  border.dilation_w = dilation_w;
  border.dilation_h = dilation_h;
  border.stride_w = stride_w;
  border.stride_h = stride_h;
  border.pad_left = pad_left;
  border.pad_right = pad_right;
  border.pad_top = pad_top;
  border.pad_bottom = pad_bottom;
  border.pad_value = pad_value;
}

int ConvolutionDepthWise::check_int8_weights(const NetOptions& opt) const {
  if (weight_data.elemsize == 1u && !opt.int8_inference) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: int8 weights need int8_inference", name.c_str());
    return -1;
  }
  return 0;
}

int ConvolutionDepthWise::create_pipeline(const NetOptions& opt) {
  // Forward repeats this test because it receives its own options, which may differ from the ones
  // given here.
  return check_int8_weights(opt);
}

int ConvolutionDepthWise::weight_input_channels() const {
  const int maxk = kernel_w * kernel_h;
  // Inverts weight_count = outputs · inputs per group · maxk. With 288 weights, 4 groups, 8
  // outputs and a 3x3 kernel: 288 / 4 = 72, / 9 = 8, / 2 outputs per group = 4 inputs per group,
  // so 16 channels. It needs the kernel and output_channels from load_param to be nonzero, as they
  // are for weights held by the layer.
  return group * (weight_count / group / maxk / (output_channels / group));
}

int ConvolutionDepthWise::check_int8_input(const Mat& blob) const {
  if (blob.empty() || blob.dims != 3 || blob.packing < 1) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the input must be a 3-D blob", name.c_str());
    return -1;
  }
  // Element size covers a whole pack, so it is divided back to one scalar: 32 bytes at packing 8
  // is float, 8 bytes is int8. Channels are likewise counted in scalars, c 2 at packing 8 being
  // 16. The packing test above keeps the divisor positive.
  const size_t scalar = blob.elemsize / static_cast<size_t>(blob.packing);
  const int channels = blob.c * blob.packing;
  if (blob.elemsize % static_cast<size_t>(blob.packing) != 0 || (scalar != 4u && scalar != 1u) ||
      channels != weight_input_channels()) {
    vexa_log(kLogError,
             "ConvolutionDepthWise %s: an input of %d channels of %zu bytes, %d single-precision "
             "or int8 ones expected",
             name.c_str(), channels, scalar, weight_input_channels());
    return -1;
  }
  return 0;
}

int ConvolutionDepthWise::int8_padded_input(const Mat& bottom_blob,
                                            int packing,
                                            const NetOptions& opt,
                                            Mat& padded) const {
  // Cleared first so that an early return leaves no stale blob. The steps are quantise, repack,
  // border; the border comes last so that it is added once, in the final scale and packing.
  padded = Mat();
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  Mat x8 = bottom_blob;
  // One byte per scalar makes the element size equal the packing, which marks an input that is
  // int8 already and needs no scaling.
  if (bottom_blob.elemsize != static_cast<size_t>(bottom_blob.packing)) {
    // One input scale per channel: group g's scale on its C / group channels.
    const int channels = bottom_blob.c * bottom_blob.packing;
    Mat scales;
    scales.create(channels, 4u, opt.temp_alloc);
    if (scales.empty())
      return -100;
    const float* in_scales = static_cast<const float*>(input_int8_scales.data);
    // With 16 channels in 4 groups, channel 6 belongs to group 6 / 4 = 1 and takes that group's
    // scale.
    const int per_group = channels / group;
    for (int q = 0; q < channels; q++)
      static_cast<float*>(scales.data)[q] = in_scales[q / per_group];
    // A packed result is allowed only when the caller permits packing and wants a packed blob; the
    // repack step settles any difference that remains.
    temp_opt.packing_layout = opt.packing_layout && packing > 1;
    Mat quantized;
    quantize_mat(bottom_blob, quantized, scales, temp_opt);
    if (quantized.empty() || quantized.elemsize != static_cast<size_t>(quantized.packing))
      return -100;
    x8 = quantized;
  }
  if (x8.packing != packing) {
    Mat repacked;
    repack_mat(x8, repacked, packing, temp_opt);
    if (repacked.empty() || repacked.packing != packing)
      return -100;
    x8 = repacked;
  }
  Convolution border;
  set_border_geometry(border);
  // The border holds pad_value in the input's int8 scale, as the
  // quantised input would hold it.
  border.pad_value =
      depthwise_int8_requantize(pad_value * static_cast<const float*>(input_int8_scales.data)[0]);
  if (int code = border.pad_bottom_blob(x8, padded, kernel_w, kernel_h, opt))
    return code;
  // The size formula in forward_int8 relies on this test. A kernel of 3 with dilation 2 spans 5
  // cells; a row of 4 at stride 2 would still give (4 - 4 - 1) / 2 + 1 = 1 window, because the
  // division truncates toward zero.
  if (padded.packing != packing || padded.w < 1LL * dilation_w * (kernel_w - 1) + 1 ||
      padded.h < 1LL * dilation_h * (kernel_h - 1) + 1) {
    padded = Mat();
    return -100;
  }
  return 0;
}

float depthwise_int8_factor(float weight_scale, float input_scale) {
  // A zero scale would otherwise make the factor infinite; with 0 the output is just the activated
  // bias. For scales 64 and 50 the factor is 1 / 3200, so a sum of 6400 becomes 2.
  if (weight_scale == 0.f)
    return 0.f;
  return 1.f / (weight_scale * input_scale);
}

int8_t depthwise_int8_requantize(float value) {
  const float r = std::round(value);
  // Written as a negated comparison so that NaN, which fails every ordering test, lands here too.
  // Both limits are applied before the cast, as converting an out-of-range float to int8 is
  // undefined. 2.5 gives 3, -2.5 gives -3 and 300 gives 127; -128 is not produced.
  if (!(r > -127.f))
    return -127;
  if (r >= 127.f)
    return 127;
  return static_cast<int8_t>(r);
}

int ConvolutionDepthWise::forward_int8(const Mat& bottom_blob,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  // Comes before the general input check so that a channel count the group does not divide returns
  // -100 rather than the -1 of that check.
  if (bottom_blob.dims == 3 && (bottom_blob.c * bottom_blob.packing % group != 0))
    return -100;
  if (check_int8_input(bottom_blob) != 0)
    return -1;
  Mat padded;
  if (int code = int8_padded_input(bottom_blob, 1, opt, padded))
    return code;
  // A padded width of 10 with kernel 3, dilation 1 and stride 2 gives (10 - 2 - 1) / 2 + 1 = 4
  // windows, starting at 0, 2, 4 and 6.
  const int outw = (padded.w - dilation_w * (kernel_w - 1) - 1) / stride_w + 1;
  const int outh = (padded.h - dilation_h * (kernel_h - 1) - 1) / stride_h + 1;
  const bool requantize = int8_scale_mode > 100;
  top_blob.create(outw, outh, output_channels, requantize ? 1u : 4u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;

  const int w = padded.w;
  const int maxk = kernel_w * kernel_h;
  // Distance of each kernel cell from the window's first cell, in weight order. At padded width 10
  // and dilation 2, cell (1, 1) of a 3x3 kernel is k = 4 and lies 2 · 10 + 2 = 22 elements on. The
  // table holds only for this padded width.
  std::vector<int> window_offsets(static_cast<size_t>(maxk));
  for (int i = 0; i < kernel_h; i++)
    for (int j = 0; j < kernel_w; j++)
      window_offsets[static_cast<size_t>(i) * kernel_w + j] = i * dilation_h * w + j * dilation_w;
  // The input was requested at packing 1, so c counts single channels.
  const int channels_g = padded.c / group;
  const int outputs_g = output_channels / group;
  const int8_t* W = static_cast<const int8_t*>(weight_data.data);
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  const float* ws = static_cast<const float*>(weight_int8_scales.data);
  const float* is = static_cast<const float*>(input_int8_scales.data);
  const float* os = requantize ? static_cast<const float*>(output_int8_scales.data) : nullptr;
  // The depthwise case is the grouped one with one input per group.
  for (int o = 0; o < output_channels; o++) {
    const int g = o / outputs_g;
    const float factor = depthwise_int8_factor(ws[g], is[g]);
    // Weights are laid out by output, not by group; the group only decides which inputs are read.
    // With 9 cells and 4 inputs per group, output 5 starts at 180.
    const int8_t* wo = W + static_cast<size_t>(maxk) * channels_g * o;
    for (int y = 0; y < outh; y++) {
      for (int x = 0; x < outw; x++) {
        // Two int8 values multiply to at most 16384 in magnitude, so a 3x3 window over 4 channels
        // stays within 36 · 16384 = 589824. load_model bounds the number of terms to keep this sum
        // exact.
        int32_t sum = 0;
        for (int q = 0; q < channels_g; q++) {
          // Channels are cstep apart, which can exceed the plane's area, while rows follow each
          // other at the padded width. For group 2 with 4 inputs each, q = 1 reads channel 9. The
          // casts keep the offsets from being formed in int.
          const int8_t* s = static_cast<const int8_t*>(padded.data) +
                            padded.cstep * (static_cast<size_t>(g) * channels_g + q) +
                            static_cast<size_t>(y) * stride_h * w +
                            static_cast<size_t>(x) * stride_w;
          const int8_t* wq = wo + static_cast<size_t>(maxk) * q;
          for (int k = 0; k < maxk; k++)
            sum += static_cast<int32_t>(wq[k]) * s[window_offsets[k]];
        }
        // The bias and the activation limits are in real units, so the sum is scaled back before
        // either is applied, and the output scale comes after both.
        float v = static_cast<float>(sum) * factor;
        if (bias)
          v += bias[o];
        v = apply_activation_scalar(v, activation_type, activation_args);
        const size_t at = top_blob.cstep * o + static_cast<size_t>(y) * outw + x;
        if (requantize)
          static_cast<int8_t*>(top_blob.data)[at] = depthwise_int8_requantize(v * os[g]);
        else
          static_cast<float*>(top_blob.data)[at] = v;
      }
    }
  }
  return 0;
}

void group_conv_float(const Mat& padded,
                      Mat& top,
                      const Mat& weights,
                      const Mat& bias,
                      int kernel_w,
                      int kernel_h,
                      int stride_w,
                      int stride_h,
                      int dilation_w,
                      int dilation_h,
                      int group,
                      int activation_type,
                      const Mat& activation_args) {
  // Nothing is checked here. The caller must have matched the weight count, bordered the input and
  // sized top so that every window fits inside padded.
  const int w = padded.w;
  const int channels = padded.dims == 3 ? padded.c : 1;
  const int num_output = top.c;
  const int maxk = kernel_w * kernel_h;
  std::vector<int> window_offsets(static_cast<size_t>(maxk));
  for (int i = 0; i < kernel_h; i++)
    for (int j = 0; j < kernel_w; j++)
      window_offsets[static_cast<size_t>(i) * kernel_w + j] = i * dilation_h * w + j * dilation_w;
  const float* W = static_cast<const float*>(weights.data);
  const float* b = bias.empty() ? nullptr : static_cast<const float*>(bias.data);
  const int channels_g = channels / group;
  // Must not be 0, as the loop divides by it; run ensures this by refusing fewer outputs than
  // groups.
  const int outputs_g = num_output / group;
  // The depthwise case is the grouped one with one input per group: channel
  // g's window starts at g·maxk either way.
  for (int o = 0; o < num_output; o++) {
    const int g = o / outputs_g;
    const float* wo = W + static_cast<size_t>(maxk) * channels_g * o;
    float* out = static_cast<float*>(top.data) + top.cstep * o;
    for (int y = 0; y < top.h; y++) {
      for (int x = 0; x < top.w; x++) {
        // The float sum can start from the bias, as both are in the same units; the int8 loop has
        // to wait until its sum is scaled.
        float sum = b ? b[o] : 0.f;
        for (int q = 0; q < channels_g; q++) {
          const float* s = static_cast<const float*>(padded.data) +
                           padded.cstep * (static_cast<size_t>(g) * channels_g + q) +
                           static_cast<size_t>(y) * stride_h * w +
                           static_cast<size_t>(x) * stride_w;
          const float* wq = wo + static_cast<size_t>(maxk) * q;
          for (int k = 0; k < maxk; k++)
            sum += wq[k] * s[window_offsets[k]];
        }
        out[static_cast<size_t>(y) * top.w + x] =
            apply_activation_scalar(sum, activation_type, activation_args);
      }
    }
  }
}

int ConvolutionDepthWise::run(const Mat& bottom_blob,
                              Mat& top_blob,
                              const Mat& weights,
                              const Mat& bias,
                              int kw,
                              int kh,
                              int num_output,
                              const NetOptions& opt) const {
  // The element loops step through plain floats, so packed or int8 data has to be turned away
  // before any size is worked out.
  if (bottom_blob.empty() || bottom_blob.dims != 3 || bottom_blob.packing != 1 ||
      bottom_blob.elemsize != 4u) {
    vexa_log(kLogError,
             "ConvolutionDepthWise %s: the input must be an unpacked 3-D single-precision blob",
             name.c_str());
    return -1;
  }
  const int channels = bottom_blob.c * bottom_blob.packing;
  const long long area = 1LL * kw * kh;
  // The window and output count are arguments because a weight blob brings its own. 16 inputs and
  // 8 outputs in 4 groups with a 3x3 window need 8 · 4 · 9 = 288 weights. The test against the
  // group also catches 0 outputs, which the modulo would accept. An empty bias means none, and a
  // longer one is accepted.
  if (kw < 1 || kh < 1 || num_output < group || num_output % group != 0 || channels % group != 0 ||
      conv_family::scalar_count(weights) != 1LL * num_output * (channels / group) * area ||
      (!bias.empty() && conv_family::scalar_count(bias) < num_output)) {
    vexa_log(kLogError,
             "ConvolutionDepthWise %s: %d inputs, %d outputs in %d groups do not fit the %lld "
             "weights of a %dx%d window",
             name.c_str(), channels, num_output, group, conv_family::scalar_count(weights), kw, kh);
    return -1;
  }
  const Mat& input = bottom_blob;
  Convolution border;
  set_border_geometry(border);
  Mat padded;
  if (int code = border.pad_bottom_blob(input, padded, kw, kh, opt))
    return code;
  // 64-bit, because a window taken from a weight blob did not pass through load_param's limit on
  // the dilated extent.
  const long long dkw = 1LL * dilation_w * (kw - 1) + 1;
  const long long dkh = 1LL * dilation_h * (kh - 1) + 1;
  if (padded.w < dkw || padded.h < dkh)
    return -100;
  // The test above leaves a non-negative numerator, so truncation rounds down and the last window
  // ends inside the padded blob.
  const int outw = static_cast<int>((padded.w - dkw) / stride_w + 1);
  const int outh = static_cast<int>((padded.h - dkh) / stride_h + 1);
  top_blob.create(outw, outh, num_output, padded.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  group_conv_float(padded, top_blob, weights, bias, kw, kh, stride_w, stride_h, dilation_w,
                   dilation_h, group, activation_type, activation_args);
  return 0;
}

int ConvolutionDepthWise::forward(const Mat& bottom_blob,
                                  Mat& top_blob,
                                  const NetOptions& opt) const {
  if (check_int8_weights(opt) != 0)
    return -1;
  // A layer whose weights come as blobs has none of its own, so this single-input call refuses it;
  // the overload taking several bottoms serves it.
  if (weight_data.empty())
    return -1;
  if (weight_data.elemsize == 1u)
    return forward_int8(bottom_blob, top_blob, opt);
  return run(bottom_blob, top_blob, weight_data, bias_data, kernel_w, kernel_h, output_channels,
             opt);
}

int ConvolutionDepthWise::forward(const std::vector<Mat>& bottom_blobs,
                                  std::vector<Mat>& top_blobs,
                                  const NetOptions& opt) const {
  // The bias blob is demanded only with has_bias, since bottom 2 is read only then.
  if (bottom_blobs.size() < (has_bias ? 3u : 2u) || top_blobs.empty()) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the weight or bias blob is missing",
             name.c_str());
    return -1;
  }
  const Mat& weight_blob = bottom_blobs[1];
  if (weight_blob.empty() ||
      weight_blob.elemsize != 4u * static_cast<size_t>(weight_blob.packing)) {
    vexa_log(kLogError, "ConvolutionDepthWise %s: the weight blob is not single precision",
             name.c_str());
    return -1;
  }
  // Dimensions the blob lacks count as 1. The depth of a 4-D blob is not read: run derives the
  // inputs per group from the input's channels and compares the total number of weights.
  const int kw = weight_blob.w;
  const int kh = weight_blob.dims >= 2 ? weight_blob.h : 1;
  const int num_output = weight_blob.dims >= 3 ? weight_blob.c * weight_blob.packing : 1;
  // group_conv_float walks the weights as one unbroken run of floats, whereas a blob may be packed
  // or have gaps between its channels.
  Mat weights = conv_family::flatten_scalars(weight_blob, opt);
  if (weights.empty())
    return -100;
  Mat bias;
  if (has_bias) {
    bias = conv_family::flatten_scalars(bottom_blobs[2], opt);
    // Must be caught here: run takes an empty bias to mean no bias and would compute a result
    // without it.
    if (bias.empty())
      return -100;
  }
  return run(bottom_blobs[0], top_blobs[0], weights, bias, kw, kh, num_output, opt);
}

}  // namespace vexa
}  // namespace mirava
