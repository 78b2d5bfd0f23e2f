/*
 * Computes a grouped transposed convolution by scattering: every input value, times a kernel, is
 * added into the output window it feeds. load_param reads and checks the parameters, load_model
 * fills the weights, and the forwards then read the layer without changing it. The single-blob
 * forward uses the loaded weights, while the vector forward takes them from the second bottom,
 * which reorder_input_weights first brings into the same layout. Both pass
 * deconvolution_reference_forward a callback around deconvolve_scatter, so the two paths share one
 * kernel routine.
 */
#include "nn_runtime/layer/deconvolution_depthwise.h"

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

DeconvolutionDepthWise::DeconvolutionDepthWise()
    : output_channels(0),
      kernel_width(0),
      kernel_height(0),
      dilation_x(1),
      dilation_y(1),
      stride_x(1),
      stride_y(1),
      border_left(0),
      border_right(0),
      border_top(0),
      border_bottom(0),
      extra_right(0),
      extra_bottom(0),
      target_width(0),
      target_height(0),
      has_bias(0),
      weight_count(0),
      group_count(1),
      activation(0),
      weights_as_inputs(0) {
  // load_param clears this when the weights arrive as bottoms, since the layer then has more than
  // one input.
  single_blob_io = true;
  supports_in_place = false;
}

DeconvolutionDepthWise::~DeconvolutionDepthWise() = default;

int DeconvolutionDepthWise::load_param(const ParamDict& pd) {
  output_channels = pd.get_int(0, 0);
  kernel_width = pd.get_int(1, 0);
  // Vertical values fall back to the horizontal ones read just before, so the order of these reads
  // matters: a kernel_width of 3 alone gives a 3x3 kernel.
  kernel_height = pd.get_int(11, kernel_width);
  dilation_x = pd.get_int(2, 1);
  dilation_y = pd.get_int(12, dilation_x);
  stride_x = pd.get_int(3, 1);
  stride_y = pd.get_int(13, stride_x);
  border_left = pd.get_int(4, 0);
  border_right = pd.get_int(15, border_left);
  // The fallbacks chain from border_left to border_top to border_bottom, so border_left = 1 alone
  // sets all four borders to 1.
  border_top = pd.get_int(14, border_left);
  border_bottom = pd.get_int(16, border_top);
  extra_right = pd.get_int(18, 0);
  extra_bottom = pd.get_int(19, extra_right);
  target_width = pd.get_int(20, 0);
  target_height = pd.get_int(21, target_width);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  group_count = pd.get_int(7, 1);
  activation = pd.get_int(9, 0);
  activation_args = pd.get_array(10, Mat());
  weights_as_inputs = pd.get_int(28, 0);
  if (weights_as_inputs)
    single_blob_io = false;

  // The group count divides the channel counts; a negative stride,
  // dilation or extra would put windows or kernel positions outside the
  // full-size result. A stride of 0 puts the window of every input row or
  // column on the same origin, a dilation of 0 every kernel position on
  // the window's origin (the x86 classes refuse a stride of 0 themselves).
  if (group_count < 1 || stride_x < 0 || stride_y < 0 || dilation_x < 0 || dilation_y < 0 ||
      extra_right < 0 || extra_bottom < 0 ||
      (!weights_as_inputs && (output_channels < 0 || output_channels % group_count != 0 ||
                              kernel_width < 0 || kernel_height < 0))) {
    vexa_log(kLogError,
             "DeconvolutionDepthWise %s: group_count %d, output_channels %d, kernel %dx%d, "
             "stride %dx%d, dilation %dx%d or extra %dx%d out of range",
             name.c_str(), group_count, output_channels, kernel_width, kernel_height, stride_x,
             stride_y, dilation_x, dilation_y, extra_right, extra_bottom);
    return -1;
  }
  // Multiplied in 64 bits, as the product of two ints may pass an int. A kernel of 3 with dilation
  // 2 reaches 4 columns past its origin. With weights as inputs the real kernel size comes from
  // the blob, so reorder_input_weights repeats this test there.
  if (1LL * dilation_x * (kernel_width - 1) >= INT32_MAX / 2 ||
      1LL * dilation_y * (kernel_height - 1) >= INT32_MAX / 2) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: the dilated kernel is too large", name.c_str());
    return -1;
  }
  if (!weights_as_inputs) {
    // weight_count = output_channels × cin_g × area for a whole cin_g ≥ 1;
    // no output channel or an empty kernel holds no weight (a count of 0,
    // whose empty load fails load_model with -100).
    const long long row = checked_count({output_channels, kernel_width, kernel_height});
    // row is the weight count for one input channel per group. For 8 outputs and a 3x3 kernel it
    // is 72, so a weight_count of 144 passes with cin_g = 2 and 100 is refused. Handling row == 0
    // and row < 1 first keeps the modulo from dividing by zero.
    if (row == 0 ? weight_count != 0 : (row < 1 || weight_count < row || weight_count % row != 0)) {
      vexa_log(kLogError,
               "DeconvolutionDepthWise %s: weight_count %d does not fit %d outputs x %dx%d",
               name.c_str(), weight_count, output_channels, kernel_width, kernel_height);
      return -1;
    }
  }
  if (!conv_family::activation_params_ok("DeconvolutionDepthWise", activation, activation_args))
    return -1;
  return 0;
}

int DeconvolutionDepthWise::load_model(ModelBin& mb) {
  // Nothing is read from the model here, so `weights` stays empty and the single-blob forward
  // refuses to run.
  if (weights_as_inputs)
    return 0;
  return conv_family::load_weights(mb, *this, weight_count, has_bias != 0, output_channels, weights,
                                   biases);
}

// Solves weight_count = output_channels × cin_g × area for cin_g. With 144 weights, 4 groups, 8
// outputs and a 3x3 kernel, cout_g is 2 and 144 / 4 / 9 / 2 gives cin_g = 2, hence 8 inputs. The
// divisions leave no remainder because load_param checked the count; outputs and kernel area must
// not be 0.
int DeconvolutionDepthWise::input_channels() const {
  const int cout_g = output_channels / group_count;
  return group_count * (weight_count / group_count / kernel_area() / cout_g);
}

DeconvolutionCrop DeconvolutionDepthWise::crop() const {
  return DeconvolutionCrop{border_left,   border_right, border_top,
                           border_bottom, target_width, target_height};
}

// Along each axis the last window starts at (size - 1) × stride and spans the dilated kernel. For
// w = 4, stride 2, a kernel of 3, dilation 1 and extra_right 1 the width is 6 + 3 + 1 = 10. outw
// and outh are written even when the result is false.
bool DeconvolutionDepthWise::full_output_size(int w, int h, int kw, int kh, int& outw, int& outh)
    const {
  // The input's span, the dilated kernel and the output pad: -1 when the
  // sum passes an int.
  outw = checked_extent({1LL * (w - 1) * stride_x, 1LL * dilation_x * (kw - 1) + 1, extra_right});
  outh = checked_extent({1LL * (h - 1) * stride_y, 1LL * dilation_y * (kh - 1) + 1, extra_bottom});
  if (outw < 1 || outh < 1) {
    vexa_log(kLogError,
             "DeconvolutionDepthWise %s: a %dx%d input gives no output that an int "
             "holds",
             name.c_str(), w, h);
    return false;
  }
  return true;
}

int DeconvolutionDepthWise::check_input(const Mat& blob, int channels) const {
  if (blob.empty() || blob.dims > 3) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: the input is empty or has %d dimensions",
             name.c_str(), blob.dims);
    return -1;
  }
  // Counts scalar channels: a blob with c = 2 and packing 4 holds 8. A blob of one or two
  // dimensions has a single channel before packing.
  const int have = (blob.dims == 3 ? blob.c : 1) * blob.packing;
  if (have != channels || have % group_count != 0) {
    vexa_log(kLogError,
             "DeconvolutionDepthWise %s: an input of %d channels, %d in %d groups expected",
             name.c_str(), have, channels, group_count);
    return -1;
  }
  // elemsize covers a whole packed element, so packing 4 needs 16 bytes.
  if (blob.elemsize != 4u * static_cast<size_t>(blob.packing)) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: the input is not single precision",
             name.c_str());
    return -1;
  }
  return 0;
}

// Works one output channel at a time: fill with the bias, add every input's window, then activate.
// There are no bounds checks, so top_blob must already have the full size for this input, kernel,
// stride and dilation. Channels are counted without packing, so the input must have packing 1 too.
void deconvolve_scatter(const Mat& bottom_blob,
                        Mat& top_blob,
                        const Mat& weights,
                        const Mat& bias,
                        int kernel_width,
                        int kernel_height,
                        int stride_x,
                        int stride_y,
                        int dilation_x,
                        int dilation_y,
                        int group_count,
                        int activation,
                        const Mat& activation_args) {
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.dims == 3 ? bottom_blob.c : 1;
  const int outw = top_blob.w;
  const int area = kernel_width * kernel_height;
  const int cin_g = c / group_count;
  const int cout_g = top_blob.c / group_count;
  // Distance of each kernel position from the window's origin, computed once because it is the
  // same for all windows and channels. With outw 10, a kernel 3 wide and dilation 2, row 1, column
  // 2 is entry 5 and holds 2 × 10 + 4 = 24.
  std::vector<size_t> offset(static_cast<size_t>(area));
  for (int ky = 0; ky < kernel_height; ky++)
    for (int kx = 0; kx < kernel_width; kx++)
      offset[ky * kernel_width + kx] =
          static_cast<size_t>(ky) * dilation_y * outw + static_cast<size_t>(kx) * dilation_x;
  const float* W = static_cast<const float*>(weights.data);
  const float* b = bias.empty() ? nullptr : static_cast<const float*>(bias.data);
  const size_t out_size = static_cast<size_t>(outw) * top_blob.h;
  // The depthwise case (cin_g = cout_g = 1) is the same walk with one input
  // channel per output channel.
  for (int oc = 0; oc < top_blob.c; oc++) {
    // Output channels lie group after group: with cout_g = 2, channels 4 and 5 belong to group 2.
    const int g = oc / cout_g;
    float* out = static_cast<float*>(top_blob.data) + top_blob.cstep * oc;
    // The window sums below add onto this, so the channel must start at its bias or at zero. The
    // fill covers cstep, including any gap after the last row.
    std::fill(out, out + top_blob.cstep, b ? b[oc] : 0.f);
    const float* kernels = W + static_cast<size_t>(oc) * cin_g * area;
    for (int i = 0; i < h; i++) {
      for (int j = 0; j < w; j++) {
        // With strides of 2 and outw 10, the input at row 1, column 3 starts its window at 20 + 6
        // = 26.
        float* origin =
            out + static_cast<size_t>(i) * stride_y * outw + static_cast<size_t>(j) * stride_x;
        for (int q = 0; q < cin_g; q++) {
          const float v = static_cast<const float*>(
              bottom_blob
                  .data)[bottom_blob.cstep * (g * cin_g + q) + static_cast<size_t>(i) * w + j];
          const float* k = kernels + static_cast<size_t>(q) * area;
          // Accumulates, because the group's input channels share this window and neighbouring
          // windows overlap when the stride is smaller than the kernel.
          for (int t = 0; t < area; t++)
            origin[offset[t]] += k[t] * v;
        }
      }
    }
    // Has to wait until all inputs are added, since a non-linear activation of partial sums would
    // give another result.
    for (size_t n = 0; n < out_size; n++)
      out[n] = apply_activation_scalar(out[n], activation, activation_args);
  }
}

int DeconvolutionDepthWise::forward(const Mat& bottom_blob,
                                    Mat& top_blob,
                                    const NetOptions& opt) const {
  // Comes before input_channels(), whose divisions rely on a model that holds weights.
  if (weights_as_inputs || weights.empty()) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: no weights loaded", name.c_str());
    return -1;
  }
  if (check_input(bottom_blob, input_channels()) != 0)
    return -1;
  return deconvolution_reference_forward(
      *this, "DeconvolutionDepthWise", crop(), bottom_blob, top_blob, output_channels, kernel_width,
      kernel_height, opt, [&](const Mat& input, Mat& full) {
        deconvolve_scatter(input, full, weights, biases, kernel_width, kernel_height, stride_x,
                           stride_y, dilation_x, dilation_y, group_count, activation,
                           activation_args);
      });
}

// Expects check_input to have passed on the first bottom, because c / group_count is taken here
// without testing for a remainder. kw and kh are set before the checks, so they mean nothing to
// the caller after a failure.
int DeconvolutionDepthWise::reorder_input_weights(const std::vector<Mat>& bottom_blobs,
                                                  Mat& reordered,
                                                  Mat& bias,
                                                  int& outc,
                                                  int& kw,
                                                  int& kh,
                                                  const NetOptions& opt) const {
  const size_t needed = has_bias ? 3u : 2u;
  if (bottom_blobs.size() < needed) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: weights as inputs need %zu bottoms, %zu given",
             name.c_str(), needed, bottom_blobs.size());
    return -1;
  }
  const Mat& data = bottom_blobs[0];
  const Mat& weight_blob = bottom_blobs[1];
  if (weight_blob.empty() ||
      weight_blob.elemsize != 4u * static_cast<size_t>(weight_blob.packing)) {
    vexa_log(kLogError,
             "DeconvolutionDepthWise %s: the weight blob is empty or not single precision",
             name.c_str());
    return -1;
  }
  kw = weight_blob.w;
  kh = weight_blob.h;
  // Below four dimensions the blob has no depth axis, which means one output channel per group.
  const int cout_g = weight_blob.dims == 4 ? weight_blob.d : 1;
  const int c = (data.dims == 3 ? data.c : 1) * data.packing;
  const long long outc_wide = 1LL * group_count * cout_g;
  const Mat flat = conv_family::flatten_scalars(weight_blob, opt);
  if (flat.empty())
    return -100;
  const long long count = conv_family::scalar_count(flat);
  // Ties the blob to the data: 8 inputs, 2 outputs per group and a 3x3 kernel need exactly 144
  // values. The range test on outc_wide must precede its narrowing to int.
  if (kw < 1 || kh < 1 || cout_g < 1 || outc_wide > INT32_MAX ||
      count != checked_count({c, cout_g, kw, kh}) || 1LL * dilation_x * (kw - 1) >= INT32_MAX / 2 ||
      1LL * dilation_y * (kh - 1) >= INT32_MAX / 2) {
    vexa_log(kLogError,
             "DeconvolutionDepthWise %s: a weight blob of %lld values does not fit %d inputs x "
             "%d outputs per group x %dx%d",
             name.c_str(), count, c, cout_g, kw, kh);
    return -1;
  }
  outc = static_cast<int>(outc_wide);
  reordered.create(static_cast<int>(count), 4u, opt.temp_alloc);
  if (reordered.empty())
    return -100;
  // The blob is input-channel major within each group; the scatter reads
  // output-channel major.
  const int cin_g = c / group_count;
  const size_t area = static_cast<size_t>(kw) * kh;
  const float* src = static_cast<const float*>(flat.data);
  float* dst = static_cast<float*>(reordered.data);
  for (int g = 0; g < group_count; g++)
    for (int p = 0; p < cout_g; p++)
      for (int q = 0; q < cin_g; q++) {
        // Moves whole kernels without flipping them. With cin_g = 2 and cout_g = 3, the kernel for
        // g = 1, p = 1, q = 0 goes from block (2 × 3) + 1 = 7 to block (4 × 2) + 0 = 8.
        const float* from = src + (static_cast<size_t>(g * cin_g + q) * cout_g + p) * area;
        std::copy(from, from + area,
                  dst + (static_cast<size_t>(g * cout_g + p) * cin_g + q) * area);
      }
  // Runs last because it needs outc, the number of bias values to expect.
  return deconvolution_bias_from_input(bottom_blobs, has_bias, outc, "DeconvolutionDepthWise",
                                       *this, opt, bias);
}

int DeconvolutionDepthWise::forward(const std::vector<Mat>& bottom_blobs,
                                    std::vector<Mat>& top_blobs,
                                    const NetOptions& opt) const {
  if (top_blobs.empty() || bottom_blobs.empty()) {
    vexa_log(kLogError, "DeconvolutionDepthWise %s: no input or output blob", name.c_str());
    return -1;
  }
  const Mat& bottom_blob = bottom_blobs[0];
  // The expected count is the blob's own, so this tests shape, precision and divisibility by
  // group_count; reorder_input_weights then matches the weights to that count.
  if (check_input(bottom_blob, (bottom_blob.dims == 3 ? bottom_blob.c : 1) * bottom_blob.packing) !=
      0)
    return -1;
  Mat reordered, bias;
  int outc = 0, kw = 0, kh = 0;
  const int code = reorder_input_weights(bottom_blobs, reordered, bias, outc, kw, kh, opt);
  if (code != 0)
    return code;
  // The callback holds the local Mats and kernel size by reference, so it must not outlive this
  // call.
  return deconvolution_reference_forward(
      *this, "DeconvolutionDepthWise", crop(), bottom_blob, top_blobs[0], outc, kw, kh, opt,
      [&](const Mat& input, Mat& full) {
        deconvolve_scatter(input, full, reordered, bias, kw, kh, stride_x, stride_y, dilation_x,
                           dilation_y, group_count, activation, activation_args);
      });
}

}  // namespace vexa
}  // namespace mirava
