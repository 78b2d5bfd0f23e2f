/*
 * Computes 2-D convolutions on float or int8 blobs, one scalar at a time. load_param checks the
 * parameters; load_model then loads weights, bias and scales and quantises float weights in int8
 * mode, and the forwards rely on both having passed. The convolving paths check the input, bring
 * it to packing 1, pad it and sum over a table of kernel offsets. The single-blob forward chooses
 * between int8, inner product and float; the list forward takes its weights and bias from blobs
 * and works in floats.
 */
#include "nn_runtime/layer/convolution.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// The offsets inside one input channel (of width `w`) of the kernel
// positions, row by row.
std::vector<int> convolution_kernel_offsets(int kernel_w,
                                            int kernel_h,
                                            int dilation_w,
                                            int dilation_h,
                                            int w) {
  // With w 10, a 3x3 kernel and dilation 2, the position in row 1, column 2 is at 1·2·10 + 2·2 =
  // 24. `w` has to be the width of the padded input, as that is the distance between two rows.
  std::vector<int> offsets(static_cast<size_t>(kernel_w) * kernel_h);
  int k = 0;
  for (int u = 0; u < kernel_h; u++)
    for (int v = 0; v < kernel_w; v++)
      offsets[k++] = u * dilation_h * w + v * dilation_w;
  return offsets;
}

// The output size of a padded input, 0 when the kernel does not fit.
int convolution_output_extent(int padded, int dilated_kernel, int stride) {
  // Tested first because the division truncates toward zero: padded 2, kernel 3 and stride 2 would
  // give −1 / 2 + 1 = 1 output.
  if (padded < dilated_kernel)
    return 0;
  // A last step that does not fit is dropped: 8 wide, kernel 3, stride 2 gives 5 / 2 + 1 = 3.
  return (padded - dilated_kernel) / stride + 1;
}

// An int8 sum carries the product of both scales, and this factor takes it out: with scales 50 and
// 20 a sum of 2000 gives 2. For a weight scale of 0 the factor is 0, so the channel's values come
// from the bias alone before the activation.
float convolution_dequant_factor(float weight_scale, float input_scale) {
  if (weight_scale == 0.f || std::isnan(weight_scale))
    return 0.f;
  return 1.f / (weight_scale * input_scale);
}

int8_t convolution_requantize(float value) {
  const float r = std::round(value);
  // Clamping comes before the cast, since converting a float outside int8_t's range is undefined.
  // The negated test also catches NaN, which becomes −127; −128 is not produced, so the range is
  // symmetric.
  if (!(r > -127.f))
    return -127;
  if (r >= 127.f)
    return 127;
  return static_cast<int8_t>(r);
}

}  // namespace

// The least number of floats activation_args must hold for a type; load_param refuses fewer. A
// type without a case gives 0, and load_param then does not look at the arguments.
int convolution_activation_arg_count(int activation_type) {
  switch (activation_type) {
    case kActivationLeakyReLU:
      return 1;
    case kActivationClip:
    case kActivationHardSwish:
      return 2;
    default:
      return 0;
  }
}

Convolution::Convolution()
    : output_channels(0),
      kernel_w(0),
      kernel_h(0),
      dilation_w(0),
      dilation_h(0),
      stride_w(0),
      stride_h(0),
      pad_left(0),
      pad_right(0),
      pad_top(0),
      pad_bottom(0),
      pad_value(0.f),
      has_bias(0),
      weight_count(0),
      int8_scale_mode(0),
      activation_type(0),
      dynamic_weight(0) {
  single_blob_io = true;
  supports_in_place = false;
}

Convolution::~Convolution() = default;

int Convolution::kernel_area() const {
  return kernel_w * kernel_h;
}

int Convolution::input_channels() const {
  // The weights hold outputs × inputs × kernel positions: 864 of them for 32 outputs and 3x3 mean
  // 3 inputs. Both divisors are at least 1 only once load_param has accepted them.
  return weight_count / kernel_area() / output_channels;
}

int Convolution::load_param(const ParamDict& pd) {
  output_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  // Several defaults are values read just before, so the order of these lines matters: kernel_h
  // follows kernel_w, pad_right and pad_top follow pad_left, and pad_bottom follows pad_top. A
  // pad_left of 1 alone pads all four sides by 1.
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
  int8_scale_mode = pd.get_int(8, 0);
  activation_type = pd.get_int(9, 0);
  activation_args = pd.get_array(10, Mat());
  dynamic_weight = pd.get_int(19, 0);
  // Weights and bias then arrive as further bottoms, which needs the forward that takes lists.
  if (dynamic_weight)
    single_blob_io = false;
  supports_int8_storage = int8_scale_mode != 0;

  if (output_channels < 1 || kernel_w < 1 || kernel_h < 1 || stride_w < 1 || stride_h < 1 ||
      dilation_w < 1 || dilation_h < 1) {
    vexa_log(kLogError,
             "Convolution %s: output_channels %d, kernel %dx%d, stride %dx%d and dilation "
             "%dx%d must be at least 1",
             name.c_str(), output_channels, kernel_w, kernel_h, stride_w, stride_h, dilation_w,
             dilation_h);
    return -1;
  }
  // The dilated extents and the offset tables are ints.
  if (1LL * dilation_w * (kernel_w - 1) >= INT32_MAX / 2 ||
      1LL * dilation_h * (kernel_h - 1) >= INT32_MAX / 2) {
    vexa_log(kLogError, "Convolution %s: the dilated kernel is too large", name.c_str());
    return -1;
  }
  // There is just an upper limit here: negative values must pass, as −233 and −234 tell
  // pad_bottom_blob to work out the amounts from the input size.
  for (int pad : {pad_left, pad_right, pad_top, pad_bottom}) {
    // Padded extents are ints: a pad beyond 2^29 could only overflow them.
    if (pad > kMaxPad) {
      vexa_log(kLogError, "Convolution %s: a pad of %d is beyond %d", name.c_str(), pad, kMaxPad);
      return -1;
    }
  }
  if (dynamic_weight && int8_scale_mode != 0) {
    // Weights given as blobs come without their int8 scales: the one-shot
    // layer would run them as floats under an int8 contract.
    vexa_log(kLogError, "Convolution %s: weights given as blobs have no int8 scales", name.c_str());
    return -1;
  }
  if (!dynamic_weight) {
    // input_channels divides by this product and would silently round down. For 32 outputs of 3x3
    // it is 288, so 864 weights pass as 3 inputs and 900 are refused.
    const long long row = checked_count({output_channels, kernel_w, kernel_h});
    if (row < 1 || weight_count < row || weight_count % row != 0) {
      vexa_log(kLogError,
               "Convolution %s: weight_count %d is not a positive multiple of %d outputs x %dx%d",
               name.c_str(), weight_count, output_channels, kernel_w, kernel_h);
      return -1;
    }
  }
  const int needed = convolution_activation_arg_count(activation_type);
  if (needed > 0 && (activation_args.empty() || activation_args.elemsize != 4u ||
                     static_cast<long long>(activation_args.total()) < needed)) {
    vexa_log(kLogError, "Convolution %s: activation %d needs %d arguments", name.c_str(),
             activation_type, needed);
    return -1;
  }
  return 0;
}

// Loads in the order weights, bias, weight scales, input scale, output scale, asking for the bias
// only with has_bias and for scales only in int8 mode. forward_inner_product keeps the same order
// in its weight array.
int Convolution::load_model(ModelBin& mb) {
  if (dynamic_weight)
    return 0;
  weight_data = mb.load(weight_count, 0);
  if (weight_data.empty())
    return -100;
  if (weight_data.elemsize == 1u && int8_scale_mode == 0) {
    // Without the scales the weights would be read as single precision.
    vexa_log(kLogError, "Convolution %s: int8 weights without int8_scale_mode", name.c_str());
    return -1;
  }
  if (has_bias) {
    bias_data = mb.load(output_channels, 1);
    if (bias_data.empty())
      return -100;
  }
  if (int8_scale_mode == 0)
    return 0;

  weight_scales = mb.load(output_channels, 1);
  input_scales = mb.load(1, 1);
  bool scales_ok = !weight_scales.empty() && !input_scales.empty() &&
                   static_cast<int>(weight_scales.total()) == output_channels &&
                   input_scales.total() == 1u;
  // From 101 up the output is int8 as well, which takes a scale of its own; forward_int8 makes the
  // same test.
  if (int8_scale_mode >= 101) {
    output_scales = mb.load(1, 1);
    scales_ok = scales_ok && !output_scales.empty() && output_scales.total() == 1u;
  }
  if (!scales_ok) {
    vexa_log(kLogError, "Convolution %s: int8 scales missing (%d weight scales, 1 input scale%s)",
             name.c_str(), output_channels, int8_scale_mode >= 101 ? ", 1 output scale" : "");
    return -1;
  }
  const float input_scale = static_cast<const float*>(input_scales.data)[0];
  // A channel's sums are scaled by 1 / (weight scale × input scale): a
  // product of 0 beside a nonzero weight scale (an input scale of 0, or one
  // that underflows with it) is a division by zero.
  const float* channel_scales = static_cast<const float*>(weight_scales.data);
  for (int o = 0; o < output_channels; o++) {
    // A weight scale of 0 itself is accepted, because convolution_dequant_factor answers it with a
    // factor of 0 and does not divide.
    if (channel_scales[o] != 0.f && channel_scales[o] * input_scale == 0.f) {
      vexa_log(kLogError, "Convolution %s: int8 scales %g x %g of output %d divide by zero",
               name.c_str(), channel_scales[o], input_scale, o);
      return -1;
    }
  }
  // forward_int8 sums this many products in an int32. A product of two int8 values can reach
  // 128·128 = 16384, and 131072 of those make 2^31, one more than an int32 holds.
  if (1LL * input_channels() * kernel_area() >= kMaxInt8Terms) {
    vexa_log(kLogError, "Convolution %s: %d inputs per output are too many for exact int8 sums",
             name.c_str(), input_channels() * kernel_area());
    return -1;
  }
  // Weights that came as floats are quantised here once, so that forward_int8 finds one-byte
  // weights; those stored as int8 skip this step.
  if (weight_data.elemsize == 4u) {
    NetOptions opt;
    opt.num_threads = 1;
    opt.blob_alloc = weight_data.allocator;
    opt.packing_layout = false;
    // One channel per output matches the one scale per output: 864 weights become 9 × 3 × 32.
    // Afterwards they are made flat again, because the loops reach a weight by a plain index
    // without gaps.
    Mat weights3d = weight_data.reshape(
        kernel_area(), weight_count / output_channels / kernel_area(), output_channels);
    Mat quantized;
    quantize_mat(weights3d, quantized, weight_scales, opt);
    if (quantized.empty())
      return -100;
    weight_data = quantized.reshape(weight_count);
    if (weight_data.empty())
      return -100;
  }
  return 0;
}

// Gives the scalar loops an input of packing 1, which is the input itself if it has that already.
// A copy comes from the temporary allocator, as it is needed for this one forward. The packing of
// the result is tested too, since the loops would step through packed elements in the wrong order.
int Convolution::unpack_input(const Mat& bottom_blob, Mat& input, const NetOptions& opt) const {
  input = bottom_blob;
  if (bottom_blob.packing == 1)
    return 0;
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  repack_mat(bottom_blob, input, 1, temp_opt);
  return input.empty() || input.packing != 1 ? -100 : 0;
}

// Called from create_pipeline and again from the single-blob forward, so options that changed in
// between are caught too.
int Convolution::check_int8_options(const NetOptions& opt) const {
  if (weight_data.elemsize == 1u && !opt.int8_inference) {
    // The weights were quantised at load; they are not turned back.
    vexa_log(kLogError, "Convolution %s: int8 weights need int8_inference", name.c_str());
    return -1;
  }
  return 0;
}

int Convolution::create_pipeline(const NetOptions& opt) {
  return check_int8_options(opt);
}

int Convolution::check_input(const Mat& blob, int channels, bool int8_ok) const {
  if (blob.empty() || blob.dims > 3) {
    vexa_log(kLogError, "Convolution %s: the input is empty or has %d dimensions", name.c_str(),
             blob.dims);
    return -1;
  }
  // Channels are counted in scalars: c 8 at packing 4 is 32. A blob of fewer than 3 dims counts as
  // one channel times its packing.
  const int have = (blob.dims == 3 ? blob.c : 1) * blob.packing;
  if (have != channels) {
    vexa_log(kLogError, "Convolution %s: an input of %d channels, %d expected", name.c_str(), have,
             channels);
    return -1;
  }
  const size_t scalar = blob.elemsize / static_cast<size_t>(blob.packing);
  // A scalar of one byte passes only for forward_int8, which sets `int8_ok`; the float loops would
  // read four bytes for each.
  if (scalar != 4u && !(int8_ok && scalar == 1u)) {
    vexa_log(kLogError, "Convolution %s: the input is not single precision", name.c_str());
    return -1;
  }
  return 0;
}

// The kernel size is an argument because with weights given as blobs it comes from the weight
// blob, not from the members. When there is nothing to add, `padded` is the input itself, without
// a copy.
int Convolution::pad_bottom_blob(const Mat& bottom_blob,
                                 Mat& padded,
                                 int kw,
                                 int kh,
                                 const NetOptions& opt) const {
  padded = bottom_blob;
  NetOptions pad_opt = opt;
  pad_opt.blob_alloc = opt.temp_alloc;
  int top = 0, bottom = 0, left = 0, right = 0;
  if (pad_left > 0 || pad_right > 0 || pad_top > 0 || pad_bottom > 0) {
    // The amounts go to the border as they are: a negative one beside
    // positive ones (a damaged model) is refused there, and the forward
    // gives -100.
    top = pad_top;
    bottom = pad_bottom;
    left = pad_left;
    right = pad_right;
  } else {
    // A code counts only when all four sides carry it. As the other sides default to pad_left,
    // setting that one is enough. Other amounts without a positive one among them pad nothing.
    const bool same_end =
        pad_left == -233 && pad_right == -233 && pad_top == -233 && pad_bottom == -233;
    const bool same_start =
        pad_left == -234 && pad_right == -234 && pad_top == -234 && pad_bottom == -234;
    if (!same_end && !same_start)
      return 0;
    const int w = bottom_blob.w;
    const int h = bottom_blob.h;
    // This is what makes the output w / stride, rounded up. For w 7, kernel 3, stride 2 it is 2 −
    // 6 % 2 = 2, so 9 columns give (9 − 3) / 2 + 1 = 4 outputs; for w 8 it is 2 − 7 % 2 = 1, again
    // 9 columns and 4 outputs.
    const int wpad = dilation_w * (kw - 1) - (w - 1) % stride_w;
    const int hpad = dilation_h * (kh - 1) - (h - 1) % stride_h;
    if (wpad <= 0 && hpad <= 0)
      return 0;
    // An axis whose kernel extent is below the stride needs nothing: no
    // output reads the rows or columns a negative amount would cut.
    const int wp = wpad > 0 ? wpad : 0;
    const int hp = hpad > 0 ? hpad : 0;
    // The two codes differ when the amount is odd: of 3 rows, −233 puts 1 above and 2 below, and
    // −234 puts 2 above and 1 below.
    if (same_end) {
      top = hp / 2;
      bottom = hp - hp / 2;
      left = wp / 2;
      right = wp - wp / 2;
    } else {
      top = hp - hp / 2;
      bottom = hp / 2;
      left = wp - wp / 2;
      right = wp / 2;
    }
  }
  // load_param limits each pad by itself, but the input's extent is not known until here, so the
  // sum has to be checked now.
  if (checked_extent({bottom_blob.w, left, right}) < 0 ||
      checked_extent({bottom_blob.h, top, bottom}) < 0) {
    vexa_log(kLogError, "Convolution %s: the padded input would be larger than an int holds",
             name.c_str());
    padded = Mat();
    return -1;
  }
  Mat bordered;
  const int code =
      copy_pad_border(bottom_blob, bordered, top, bottom, left, right, 0, pad_value, pad_opt);
  // `padded` has held the input since the start, so it is emptied on failure; otherwise the
  // unpadded input would pass for the result.
  padded = code != 0 ? Mat() : bordered;
  return padded.empty() ? -100 : 0;
}

// For weights loaded with the model, whose kernel size is in the members.
int Convolution::pad_bottom_blob_own_kernel(const Mat& bottom_blob,
                                            Mat& padded,
                                            const NetOptions& opt) const {
  return pad_bottom_blob(bottom_blob, padded, kernel_w, kernel_h, opt);
}

// The loops take their limits from `top_blob`, so the caller must have created it with extents
// that fit the padded input; the reads are not checked. Blobs are floats of packing 1, and the
// weights are one flat run ordered by output, input and kernel position. An empty bias counts as
// 0.
void convolution_naive(const Mat& bottom_blob,
                       Mat& top_blob,
                       const Mat& weights,
                       const Mat& bias,
                       int kernel_w,
                       int kernel_h,
                       int stride_w,
                       int stride_h,
                       int dilation_w,
                       int dilation_h,
                       int activation_type,
                       const Mat& activation_args) {
  const int w = bottom_blob.w;
  const int in_c = bottom_blob.dims == 3 ? bottom_blob.c : 1;
  const int area = kernel_w * kernel_h;
  const std::vector<int> offsets =
      convolution_kernel_offsets(kernel_w, kernel_h, dilation_w, dilation_h, w);
  const float* W = static_cast<const float*>(weights.data);
  const float* b = bias.empty() ? nullptr : static_cast<const float*>(bias.data);
  for (int p = 0; p < top_blob.c; p++) {
    float* out = static_cast<float*>(top_blob.data) + top_blob.cstep * p;
    for (int i = 0; i < top_blob.h; i++) {
      for (int j = 0; j < top_blob.w; j++) {
        float sum = b ? b[p] : 0.f;
        for (int q = 0; q < in_c; q++) {
          // The first input value under the kernel for output (i, j): with stride 2 and w 10,
          // output (1, 3) starts at 1·2·10 + 3·2 = 26. The offsets are added to this.
          const float* x = static_cast<const float*>(bottom_blob.data) + bottom_blob.cstep * q +
                           static_cast<size_t>(i) * stride_h * w +
                           static_cast<size_t>(j) * stride_w;
          // The kernel for output p and input q: with 9 positions and 3 inputs, p 2 and q 1 start
          // at 9 · (3·2 + 1) = 63.
          const float* k = W + static_cast<size_t>(area) * (static_cast<size_t>(in_c) * p + q);
          for (int t = 0; t < area; t++)
            sum += x[offsets[t]] * k[t];
        }
        out[static_cast<size_t>(i) * top_blob.w + j] =
            apply_activation_scalar(sum, activation_type, activation_args);
      }
    }
  }
}

// A 1x1 kernel on a 1-D blob is a fully connected layer, so the work goes to InnerProduct, with
// parameters built for this one call. The indices are that layer's and not this one's: the weight
// count is 2 there and 6 in load_param. Unused scales go in as empty blobs.
int Convolution::forward_inner_product(const Mat& bottom_blob,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  ParamDict pd;
  pd.set_int(0, output_channels);
  pd.set_int(1, has_bias);
  pd.set_int(2, weight_count);
  pd.set_int(8, int8_scale_mode);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_args);
  const Mat weights[4] = {weight_data, bias_data, int8_scale_mode ? weight_scales : Mat(),
                          int8_scale_mode ? input_scales : Mat()};
  return run_layer_once(LayerType::InnerProduct, pd, weights, bottom_blob, top_blob, opt);
}

int Convolution::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (check_int8_options(opt) != 0)
    return -1;
  // Has to come before the float paths, which would read the one-byte weights as floats.
  if (opt.int8_inference && weight_data.elemsize == 1u)
    return forward_int8(bottom_blob, top_blob, opt);

  // Here the values along w are the channels, where check_input would see a single channel of that
  // width. 320 weights for 32 outputs match a w of 10 at packing 1.
  if (bottom_blob.dims == 1 && kernel_w == 1 && kernel_h == 1 &&
      weight_count / output_channels == bottom_blob.w * bottom_blob.packing)
    return forward_inner_product(bottom_blob, top_blob, opt);

  if (check_input(bottom_blob, input_channels(), false) != 0)
    return -1;
  Mat input;
  if (unpack_input(bottom_blob, input, opt) != 0)
    return -100;
  Mat padded;
  if (int code = pad_bottom_blob_own_kernel(input, padded, opt))
    return code;
  const int outw = convolution_output_extent(padded.w, dilated_kernel_w(), stride_w);
  const int outh = convolution_output_extent(padded.h, dilated_kernel_h(), stride_h);
  top_blob.create(outw, outh, output_channels, padded.elemsize, opt.blob_alloc);
  // A kernel larger than the padded input ends here as well, because its output extent is 0.
  if (top_blob.empty())
    return -100;
  convolution_naive(padded, top_blob, weight_data, bias_data, kernel_w, kernel_h, stride_w,
                    stride_h, dilation_w, dilation_h, activation_type, activation_args);
  return 0;
}

// Quantises a float input, unpacks and pads it, sums in int32 and scales each sum back. The top
// holds floats, or int8 values when int8_scale_mode is 101 or more.
int Convolution::forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (check_input(bottom_blob, input_channels(), true) != 0)
    return -1;
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  Mat x8 = bottom_blob;
  // Element size equals packing just when a scalar is one byte. Such an input is used as it comes
  // and is taken to be on this layer's input scale, which enters the factor below either way.
  if (bottom_blob.elemsize != static_cast<size_t>(bottom_blob.packing)) {
    Mat quantized;
    temp_opt.packing_layout = false;
    quantize_mat(bottom_blob, quantized, input_scales, temp_opt);
    if (quantized.empty())
      return -100;
    x8 = quantized;
  }
  if (x8.packing != 1) {
    Mat plain;
    repack_mat(x8, plain, 1, temp_opt);
    if (plain.empty() || plain.packing != 1)
      return -100;
    x8 = plain;
  }
  Mat padded;
  if (int code = pad_bottom_blob_own_kernel(x8, padded, opt))
    return code;
  const int outw = convolution_output_extent(padded.w, dilated_kernel_w(), stride_w);
  const int outh = convolution_output_extent(padded.h, dilated_kernel_h(), stride_h);
  const bool requantize = int8_scale_mode >= 101;
  top_blob.create(outw, outh, output_channels, requantize ? 1u : 4u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;

  const int in_c = padded.dims == 3 ? padded.c : 1;
  const int area = kernel_area();
  const std::vector<int> offsets =
      convolution_kernel_offsets(kernel_w, kernel_h, dilation_w, dilation_h, padded.w);
  const int8_t* W = static_cast<const int8_t*>(weight_data.data);
  const float* ws = static_cast<const float*>(weight_scales.data);
  const float is = static_cast<const float*>(input_scales.data)[0];
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  const float os = requantize ? static_cast<const float*>(output_scales.data)[0] : 0.f;
  for (int p = 0; p < output_channels; p++) {
    // Worked out once per output channel, as each has its own weight scale.
    const float factor = convolution_dequant_factor(ws[p], is);
    for (int i = 0; i < outh; i++) {
      for (int j = 0; j < outw; j++) {
        // The sum stays exact: load_model has limited the number of products that go into it.
        int32_t sum = 0;
        for (int q = 0; q < in_c; q++) {
          const int8_t* x = static_cast<const int8_t*>(padded.data) + padded.cstep * q +
                            static_cast<size_t>(i) * stride_h * padded.w +
                            static_cast<size_t>(j) * stride_w;
          const int8_t* k = W + static_cast<size_t>(area) * (static_cast<size_t>(in_c) * p + q);
          for (int t = 0; t < area; t++)
            sum += static_cast<int32_t>(x[offsets[t]]) * k[t];
        }
        // Bias and activation work on real values, so the sum is scaled back before them and the
        // output scale comes last. A sum of 2000 with factor 0.001 and bias 0.5 gives 2.5, and
        // without an activation an output scale of 40 stores 100.
        float value = static_cast<float>(sum) * factor;
        if (bias)
          value += bias[p];
        value = apply_activation_scalar(value, activation_type, activation_args);
        // Channels start cstep apart, which may be more than outw · outh, so a running index would
        // not do.
        const size_t at = top_blob.cstep * p + static_cast<size_t>(i) * outw + j;
        if (requantize)
          static_cast<int8_t*>(top_blob.data)[at] = convolution_requantize(value * os);
        else
          static_cast<float*>(top_blob.data)[at] = value;
      }
    }
  }
  return 0;
}

// Turns bottom 1 (weights) and, with has_bias, bottom 2 (bias) into the flat blobs of packing 1
// that convolution_naive reads, and takes kernel size and output count from the shape of the
// weight blob. The results are to be used only after a return of 0.
int Convolution::flatten_dynamic_weights(const std::vector<Mat>& bottom_blobs,
                                         Mat& weights,
                                         Mat& bias,
                                         int& out_channels,
                                         int& kw,
                                         int& kh,
                                         const NetOptions& opt) const {
  const size_t needed = has_bias ? 3u : 2u;
  if (bottom_blobs.size() < needed) {
    vexa_log(kLogError, "Convolution %s: dynamic weights need %zu bottoms, %zu given", name.c_str(),
             needed, bottom_blobs.size());
    return -1;
  }
  const Mat& weight_blob = bottom_blobs[1];
  // An empty blob flattens to nothing (-100 below).
  if (!weight_blob.empty() && weight_blob.elemsize != 4u * weight_blob.packing) {
    vexa_log(kLogError, "Convolution %s: the weight blob is not single precision", name.c_str());
    return -1;
  }
  // Width and height are the kernel, and c times packing the outputs. The input count is taken
  // from bottom 0, and the total below has to agree with it.
  kw = weight_blob.w;
  kh = weight_blob.h;
  out_channels = (weight_blob.dims >= 3 ? weight_blob.c : 1) * weight_blob.packing;
  const int in_c = (bottom_blobs[0].dims == 3 ? bottom_blobs[0].c : 1) * bottom_blobs[0].packing;
  NetOptions temp_opt = opt;
  temp_opt.blob_alloc = opt.temp_alloc;
  temp_opt.packing_layout = false;
  Mat flat;
  flatten_mat(weight_blob, flat, temp_opt);
  if (flat.empty())
    return -100;
  const long long count = 1LL * flat.w * flat.packing;
  // For 32 outputs, 3 inputs and 3x3 the blob must hold exactly 864 values. The dilation limits
  // repeat those of load_param, because this kernel size was not known there.
  if (kw < 1 || kh < 1 || count != checked_count({out_channels, in_c, kw, kh}) ||
      1LL * dilation_w * (kw - 1) >= INT32_MAX / 2 ||
      1LL * dilation_h * (kh - 1) >= INT32_MAX / 2) {
    vexa_log(kLogError,
             "Convolution %s: a weight blob of %lld values does not fit %d outputs x %d inputs x "
             "%dx%d",
             name.c_str(), count, out_channels, in_c, kw, kh);
    return -1;
  }
  // The flat blob may still be packed. Its scalars lie in one run, so rewriting the header is
  // enough: w 216 at packing 4 becomes w 864 at packing 1, and no value moves.
  weights = flat;
  weights.w = static_cast<int>(count);
  weights.cstep = static_cast<size_t>(count);
  weights.elemsize = 4u;
  weights.packing = 1;
  bias = Mat();
  if (has_bias) {
    Mat flat_bias;
    flatten_mat(bottom_blobs[2], flat_bias, temp_opt);
    if (flat_bias.empty())
      return -100;
    const long long bias_count = 1LL * flat_bias.w * flat_bias.packing;
    // A longer bias is accepted; convolution_naive reads the first `out_channels` values of it.
    if (flat_bias.elemsize != 4u * flat_bias.packing || bias_count < out_channels) {
      vexa_log(kLogError, "Convolution %s: a bias blob of %lld values for %d outputs", name.c_str(),
               bias_count, out_channels);
      return -1;
    }
    bias = flat_bias;
    bias.w = static_cast<int>(bias_count);
    bias.cstep = static_cast<size_t>(bias_count);
    bias.elemsize = 4u;
    bias.packing = 1;
  }
  return 0;
}

int Convolution::forward(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         const NetOptions& opt) const {
  if (top_blobs.empty() || bottom_blobs.empty())
    return -1;
  Mat weights, bias;
  int out_channels = 0, kw = 0, kh = 0;
  // Comes first because padding and output size depend on the kernel size found here; the members
  // kernel_w and kernel_h play no part in this forward.
  int code = flatten_dynamic_weights(bottom_blobs, weights, bias, out_channels, kw, kh, opt);
  if (code != 0)
    return code;
  const Mat& bottom_blob = bottom_blobs[0];
  const int in_c = (bottom_blob.dims == 3 ? bottom_blob.c : 1) * bottom_blob.packing;
  // `in_c` is counted from this same blob, so the channel test holds by itself; the call is there
  // for the emptiness, dims and element size tests. flatten_dynamic_weights has already matched
  // the channels with the weights.
  if (check_input(bottom_blob, in_c, false) != 0)
    return -1;
  Mat input;
  if (unpack_input(bottom_blob, input, opt) != 0)
    return -100;
  Mat padded;
  code = pad_bottom_blob(input, padded, kw, kh, opt);
  if (code != 0)
    return code;
  // The span of the dilated kernel: 3 positions at dilation 2 cover 2·2 + 1 = 5 columns.
  const int outw = convolution_output_extent(padded.w, dilation_w * (kw - 1) + 1, stride_w);
  const int outh = convolution_output_extent(padded.h, dilation_h * (kh - 1) + 1, stride_h);
  Mat& top_blob = top_blobs[0];
  top_blob.create(outw, outh, out_channels, padded.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  convolution_naive(padded, top_blob, weights, bias, kw, kh, stride_w, stride_h, dilation_w,
                    dilation_h, activation_type, activation_args);
  return 0;
}

}  // namespace vexa
}  // namespace mirava
