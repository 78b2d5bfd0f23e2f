/*
 * Computes a two-dimensional transposed convolution by scattering: each input value is multiplied
 * by a whole kernel and added into a full-size plane, which is then activated and cropped.
 * Parameters must be loaded before weights, because the weight count and output channels read
 * there size the tables. Both forwards check their input, then pass the crop, the kernel size and
 * a lambda around deconvolution_naive to deconvolution_reference_forward. They differ in where the
 * kernels come from: the layer's own tables, or further input blobs that are re-laid into the same
 * order first. The crop works on a plain struct of amounts, so it does not depend on the
 * Deconvolution class.
 */
#include "nn_runtime/layer/deconvolution.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer/internal/deconvolution_frame.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// The values follow the declaration order of DeconvolutionCrop. All six are ints, so a changed
// order on either side would still compile and crop the wrong edges.
DeconvolutionCrop deconvolution_crop_of(const Deconvolution& layer) {
  return DeconvolutionCrop{layer.pad_left,   layer.pad_right, layer.pad_top,
                           layer.pad_bottom, layer.output_w,  layer.output_h};
}

}  // namespace

// Until load_param runs, the zero kernel and output channels make input_channels() a division by
// zero.
Deconvolution::Deconvolution()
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
      output_pad_right(0),
      output_pad_bottom(0),
      output_w(0),
      output_h(0),
      has_bias(0),
      weight_count(0),
      activation_type(0),
      dynamic_weight(0) {
  single_blob_io = true;
  // An output value sums products from several inputs and the result usually has another size, so
  // the input's memory cannot take the result.
  supports_in_place = false;
}

Deconvolution::~Deconvolution() = default;

int Deconvolution::load_param(const ParamDict& pd) {
  output_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  // Vertical values fall back to the horizontal ones, so each horizontal value has to be read
  // first. Key 1 = 3 alone gives a 3x3 kernel.
  kernel_h = pd.get_int(11, kernel_w);
  dilation_w = pd.get_int(2, 1);
  dilation_h = pd.get_int(12, dilation_w);
  stride_w = pd.get_int(3, 1);
  stride_h = pd.get_int(13, stride_w);
  pad_left = pd.get_int(4, 0);
  // The pad defaults chain: left gives right and top, and top gives bottom. Key 4 = 1 alone sets
  // all four to 1; adding key 14 = 2 makes top and bottom 2 and leaves right at 1.
  pad_right = pd.get_int(15, pad_left);
  pad_top = pd.get_int(14, pad_left);
  pad_bottom = pd.get_int(16, pad_top);
  output_pad_right = pd.get_int(18, 0);
  output_pad_bottom = pd.get_int(19, output_pad_right);
  output_w = pd.get_int(20, 0);
  output_h = pd.get_int(21, output_w);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_args = pd.get_array(10, Mat());
  dynamic_weight = pd.get_int(28, 0);
  if (dynamic_weight)
    single_blob_io = false;

  // The scatter and the direct kernels step by the stride and dilation and
  // divide by the stride; a kernel or output_pad below these bounds would
  // put kernel positions outside the full-size result.
  if (stride_w < 1 || stride_h < 1 || dilation_w < 1 || dilation_h < 1 || output_pad_right < 0 ||
      output_pad_bottom < 0 ||
      (!dynamic_weight && (output_channels < 1 || kernel_w < 1 || kernel_h < 1))) {
    // With dynamic weights, output channels and kernel size are exempt from this test, since
    // reorder_dynamic_weights reads them off the weight blob and tests them there.
    vexa_log(kLogError,
             "Deconvolution %s: output_channels %d, kernel %dx%d, stride %dx%d and dilation "
             "%dx%d must be at least 1, output_pad %dx%d at least 0",
             name.c_str(), output_channels, kernel_w, kernel_h, stride_w, stride_h, dilation_w,
             dilation_h, output_pad_right, output_pad_bottom);
    return -1;
  }
  // The dilated extents are ints.
  if (1LL * dilation_w * (kernel_w - 1) >= INT32_MAX / 2 ||
      1LL * dilation_h * (kernel_h - 1) >= INT32_MAX / 2) {
    // The products are taken in 64 bits so the test itself cannot wrap. The bound of half an int
    // leaves room for the + 1 in dilated_kernel_w() and dilated_kernel_h().
    vexa_log(kLogError, "Deconvolution %s: the dilated kernel is too large", name.c_str());
    return -1;
  }
  if (!dynamic_weight) {
    // The weights that one input channel needs. With 8 outputs and a 3x3 kernel this is 72, so a
    // weight_count of 1152 means 16 input channels, while 1000 leaves a remainder of 64 and is
    // refused. Testing row < 1 first keeps the remainder from dividing by zero, and weight_count <
    // row catches a count of 0, which has no remainder.
    const long long row = checked_count({output_channels, kernel_w, kernel_h});
    if (row < 1 || weight_count < row || weight_count % row != 0) {
      vexa_log(kLogError,
               "Deconvolution %s: weight_count %d is not a positive multiple of %d outputs x "
               "%dx%d",
               name.c_str(), weight_count, output_channels, kernel_w, kernel_h);
      return -1;
    }
  }
  // Tested once at load, because deconvolution_naive applies the activation to each value without
  // looking at how many arguments there are.
  if (!conv_family::activation_params_ok("Deconvolution", activation_type, activation_args))
    return -1;
  return 0;
}

int Deconvolution::load_model(ModelBin& mb) {
  // Dynamic weights arrive with each forward, so nothing is read from the model and weight_data
  // stays empty.
  if (dynamic_weight)
    return 0;
  return conv_family::load_weights(mb, *this, weight_count, has_bias != 0, output_channels,
                                   weight_data, bias_data);
}

bool DeconvolutionCrop::crops() const {
  // Negative pads do not count by themselves: -233 or -234 has an effect only when both output
  // sizes are positive.
  return pad_left > 0 || pad_right > 0 || pad_top > 0 || pad_bottom > 0 ||
         (output_w > 0 && output_h > 0);
}

bool Deconvolution::crops_output() const {
  return deconvolution_crop_of(*this).crops();
}

// The kernel size is an argument because dynamic kernels bring their own. For w = 4, stride 2,
// kernel 3, dilation 1 and output pad 1 the width is 6 + 3 + 1 = 10. Both outputs are written even
// when the result is false, so a caller must test it before using them.
bool Deconvolution::full_output_size(int w, int h, int kw, int kh, int& outw, int& outh) const {
  // The input's span, the dilated kernel and the output pad: -1 when the
  // sum passes an int.
  outw =
      checked_extent({1LL * (w - 1) * stride_w, 1LL * dilation_w * (kw - 1) + 1, output_pad_right});
  outh = checked_extent(
      {1LL * (h - 1) * stride_h, 1LL * dilation_h * (kh - 1) + 1, output_pad_bottom});
  if (outw < 1 || outh < 1) {
    vexa_log(kLogError, "Deconvolution %s: a %dx%d input gives no output that an int holds",
             name.c_str(), w, h);
    return false;
  }
  return true;
}

int Deconvolution::check_input(const Mat& blob, int channels) const {
  if (blob.empty() || blob.dims > 3) {
    vexa_log(kLogError, "Deconvolution %s: the input is empty or has %d dimensions", name.c_str(),
             blob.dims);
    return -1;
  }
  // Channels are counted in scalars: c = 4 at packing 8 is 32 channels, and a blob of one or two
  // dimensions counts as a single channel times its packing.
  const int have = (blob.dims == 3 ? blob.c : 1) * blob.packing;
  if (have != channels) {
    vexa_log(kLogError, "Deconvolution %s: an input of %d channels, %d expected", name.c_str(),
             have, channels);
    return -1;
  }
  // elemsize covers a whole pack, so 32 bytes are expected at packing 8.
  if (blob.elemsize != 4u * static_cast<size_t>(blob.packing)) {
    vexa_log(kLogError, "Deconvolution %s: the input is not single precision", name.c_str());
    return -1;
  }
  return 0;
}

int Deconvolution::cut_top_blob_padding(const Mat& uncropped_top,
                                        Mat& top_blob,
                                        const NetOptions& opt) const {
  // The namespace qualifier is required: inside the class the member of the same name hides the
  // free function.
  return vexa::cut_top_blob_padding(uncropped_top, top_blob, deconvolution_crop_of(*this),
                                    "Deconvolution", *this, opt);
}

int cut_top_blob_padding(const Mat& uncropped_top,
                         Mat& top_blob,
                         const DeconvolutionCrop& crop,
                         const char* layer_kind,
                         const Layer& layer,
                         const NetOptions& opt) {
  const int pad_left = crop.pad_left;
  const int pad_right = crop.pad_right;
  const int pad_top = crop.pad_top;
  const int pad_bottom = crop.pad_bottom;
  const int output_w = crop.output_w;
  const int output_h = crop.output_h;
  int top = 0, bottom = 0, left = 0, right = 0;
  // One positive pad is enough to choose the pads and ignore the requested output size.
  if (pad_left > 0 || pad_right > 0 || pad_top > 0 || pad_bottom > 0) {
    top = pad_top;
    bottom = pad_bottom;
    left = pad_left;
    right = pad_right;
  } else if (output_w > 0 && output_h > 0) {
    const int wcut = uncropped_top.w - output_w;
    const int hcut = uncropped_top.h - output_h;
    auto any_pad_is = [&](int mode) {
      return pad_left == mode || pad_right == mode || pad_top == mode || pad_bottom == mode;
    };
    // A mark in any one pad governs both axes, and -233 wins if both marks are present. Cutting a
    // width of 10 to 7 removes 3 columns: left 1 and right 2 here, left 2 and right 1 for -234. If
    // the request exceeds the result by one, the halves are 0 and -1, so the sign test below still
    // refuses it.
    if (any_pad_is(-233)) {
      top = hcut / 2;
      bottom = hcut - hcut / 2;
      left = wcut / 2;
      right = wcut - wcut / 2;
    } else if (any_pad_is(-234)) {
      top = hcut - hcut / 2;
      bottom = hcut / 2;
      left = wcut - wcut / 2;
      right = wcut / 2;
    } else {
      return top_blob.empty() ? -100 : 0;
    }
  } else {
    // Without a crop the full result is the output. The assignment is skipped when both blobs
    // already share their data.
    if (top_blob.data != uncropped_top.data)
      top_blob = uncropped_top;
    return top_blob.empty() ? -100 : 0;
  }
  // A negative amount (a negative pad beside a positive one, or an output
  // size beyond the full result) would make the crop read outside it.
  if (top < 0 || bottom < 0 || left < 0 || right < 0) {
    vexa_log(kLogError, "%s %s: crop top %d, bottom %d, left %d, right %d of a %dx%d result",
             layer_kind, layer.name.c_str(), top, bottom, left, right, uncropped_top.w,
             uncropped_top.h);
    return -1;
  }
  copy_cut_border(uncropped_top, top_blob, top, bottom, left, right, opt);
  return top_blob.empty() ? -100 : 0;
}

void deconvolution_naive(const Mat& bottom_blob,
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
  const int h = bottom_blob.h;
  const int in_c = bottom_blob.dims == 3 ? bottom_blob.c : 1;
  const int outw = top_blob.w;
  const int area = kernel_w * kernel_h;
  // Distance of each kernel position from the point where the kernel is placed. It is the same for
  // every placement, so one table serves all. With outw 10 and dilation 2, row 1, column 2 of the
  // kernel lies at 1·2·10 + 2·2 = 24.
  std::vector<size_t> output_offsets(static_cast<size_t>(area));
  for (int ky = 0; ky < kernel_h; ky++)
    for (int kx = 0; kx < kernel_w; kx++)
      output_offsets[ky * kernel_w + kx] =
          static_cast<size_t>(ky) * dilation_h * outw + static_cast<size_t>(kx) * dilation_w;
  const float* W = static_cast<const float*>(weights.data);
  const float* b = bias.empty() ? nullptr : static_cast<const float*>(bias.data);
  const size_t out_size = static_cast<size_t>(outw) * top_blob.h;
  for (int p = 0; p < top_blob.c; p++) {
    float* out = static_cast<float*>(top_blob.data) + top_blob.cstep * p;
    // The plane must be set before the scatter, which only adds to it. Positions that no kernel
    // reaches, such as those of the output pad, keep this bias.
    std::fill(out, out + top_blob.cstep, b ? b[p] : 0.f);
    for (int i = 0; i < h; i++) {
      for (int j = 0; j < w; j++) {
        // The last placement plus the last offset still falls inside the plane if top_blob was
        // sized by full_output_size. With h = 4, stride 2 and kernel 3 the last row written is 6 +
        // 2 = 8.
        float* origin =
            out + static_cast<size_t>(i) * stride_h * outw + static_cast<size_t>(j) * stride_w;
        for (int q = 0; q < in_c; q++) {
          const float x = static_cast<const float*>(
              bottom_blob.data)[bottom_blob.cstep * q + static_cast<size_t>(i) * w + j];
          const float* k = W + static_cast<size_t>(area) * (static_cast<size_t>(in_c) * p + q);
          // Kernels of neighbouring inputs overlap when the stride is smaller than the dilated
          // kernel, so the products accumulate.
          for (int t = 0; t < area; t++)
            origin[output_offsets[t]] += k[t] * x;
        }
      }
    }
    // The activation has to wait until all inputs and channels are summed, since applying it to
    // partial sums would give another result.
    for (size_t n = 0; n < out_size; n++)
      out[n] = apply_activation_scalar(out[n], activation_type, activation_args);
  }
}

int Deconvolution::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // This test comes before input_channels(), whose divisors may be zero in a layer with dynamic
  // weights.
  if (dynamic_weight || weight_data.empty()) {
    vexa_log(kLogError, "Deconvolution %s: no weights loaded", name.c_str());
    return -1;
  }
  if (check_input(bottom_blob, input_channels()) != 0)
    return -1;
  return deconvolution_reference_forward(
      *this, "Deconvolution", deconvolution_crop_of(*this), bottom_blob, top_blob, output_channels,
      kernel_w, kernel_h, opt, [&](const Mat& input, Mat& full) {
        deconvolution_naive(input, full, weight_data, bias_data, kernel_w, kernel_h, stride_w,
                            stride_h, dilation_w, dilation_h, activation_type, activation_args);
      });
}

int Deconvolution::reorder_dynamic_weights(const std::vector<Mat>& bottom_blobs,
                                           Mat& weights,
                                           Mat& bias,
                                           int& out_channels,
                                           int& kw,
                                           int& kh,
                                           const NetOptions& opt) const {
  const size_t needed = has_bias ? 3u : 2u;
  if (bottom_blobs.size() < needed) {
    vexa_log(kLogError, "Deconvolution %s: dynamic weights need %zu bottoms, %zu given",
             name.c_str(), needed, bottom_blobs.size());
    return -1;
  }
  const Mat& data = bottom_blobs[0];
  const Mat& weight_blob = bottom_blobs[1];
  if (weight_blob.empty() ||
      weight_blob.elemsize != 4u * static_cast<size_t>(weight_blob.packing)) {
    vexa_log(kLogError, "Deconvolution %s: the weight blob is empty or not single precision",
             name.c_str());
    return -1;
  }
  kw = weight_blob.w;
  kh = weight_blob.h;
  // Without a fourth dimension the blob describes a single output channel.
  out_channels = weight_blob.dims == 4 ? weight_blob.d : 1;
  const int in_c = (data.dims == 3 ? data.c : 1) * data.packing;
  NetOptions temp_opt = opt;
  // The flattened copies are needed for this forward alone, so they come from the scratch
  // allocator.
  temp_opt.blob_alloc = opt.temp_alloc;
  temp_opt.packing_layout = false;
  const Mat flat = conv_family::flatten_scalars(weight_blob, temp_opt);
  if (flat.empty())
    return -100;
  // An exact match of the count keeps the copy below within the flattened blob, and it is also
  // what ties the weights to the input's channel count.
  const long long count = conv_family::scalar_count(flat);
  if (kw < 1 || kh < 1 || out_channels < 1 ||
      count != checked_count({out_channels, in_c, kw, kh}) ||
      1LL * dilation_w * (kw - 1) >= INT32_MAX / 2 ||
      1LL * dilation_h * (kh - 1) >= INT32_MAX / 2) {
    vexa_log(kLogError,
             "Deconvolution %s: a weight blob of %lld values does not fit %d outputs x %d inputs "
             "x %dx%d",
             name.c_str(), count, out_channels, in_c, kw, kh);
    return -1;
  }
  weights.create(static_cast<int>(count), 4u, opt.temp_alloc);
  if (weights.empty())
    return -100;
  // The blob is input-channel major; the kernels read output-channel major.
  const size_t area = static_cast<size_t>(kw) * kh;
  const float* src = static_cast<const float*>(flat.data);
  float* dst = static_cast<float*>(weights.data);
  // Whole kernels move and their values keep their order. With 2 inputs and 3 outputs, the kernel
  // for output 1 and input 1 is block 1·3 + 1 = 4 in the source and block 1·2 + 1 = 3 in the
  // destination.
  for (int p = 0; p < out_channels; p++)
    for (int q = 0; q < in_c; q++)
      std::copy(src + (static_cast<size_t>(q) * out_channels + p) * area,
                src + (static_cast<size_t>(q) * out_channels + p + 1) * area,
                dst + (static_cast<size_t>(p) * in_c + q) * area);
  return deconvolution_bias_from_input(bottom_blobs, has_bias, out_channels, "Deconvolution", *this,
                                       temp_opt, bias);
}

int Deconvolution::forward(const std::vector<Mat>& bottom_blobs,
                           std::vector<Mat>& top_blobs,
                           const NetOptions& opt) const {
  if (top_blobs.empty() || bottom_blobs.empty()) {
    vexa_log(kLogError, "Deconvolution %s: no input or output blob", name.c_str());
    return -1;
  }
  const Mat& bottom_blob = bottom_blobs[0];
  // The expected count is taken from the blob itself, so this tests just emptiness, dimensions and
  // precision. The channels are matched against the weight blob in reorder_dynamic_weights.
  if (check_input(bottom_blob, (bottom_blob.dims == 3 ? bottom_blob.c : 1) * bottom_blob.packing) !=
      0)
    return -1;
  Mat weights, bias;
  int out_channels = 0, kw = 0, kh = 0;
  const int code = reorder_dynamic_weights(bottom_blobs, weights, bias, out_channels, kw, kh, opt);
  if (code != 0)
    return code;
  // The lambda refers to the local weights and bias, so it is valid only for the duration of this
  // call and must not be kept.
  return deconvolution_reference_forward(
      *this, "Deconvolution", deconvolution_crop_of(*this), bottom_blob, top_blobs[0], out_channels,
      kw, kh, opt, [&](const Mat& input, Mat& full) {
        deconvolution_naive(input, full, weights, bias, kw, kh, stride_w, stride_h, dilation_w,
                            dilation_h, activation_type, activation_args);
      });
}

}  // namespace vexa
}  // namespace mirava
