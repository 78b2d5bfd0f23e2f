/*
 * Runs a 3-D transposed convolution by scatter: each input value, multiplied by the kernel, is
 * added into a full-size result that is then activated and trimmed into the top blob. load_param
 * and load_model must both have succeeded before forward, which hands over to deconvolve. That
 * method checks input and weights against each other, fills the full-size result one output
 * channel at a time and passes it to cut_top_blob_padding. The two share the rule for when a cut
 * applies, because it decides which allocator holds the full-size result. The group count is an
 * argument, so a grouped form can use the same loops.
 */
#include "nn_runtime/layer/deconvolution3d.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Deconvolution3D::Deconvolution3D()
    : out_channels(0),
      kernel_w(0),
      kernel_h(0),
      kernel_d(0),
      dilation_w(1),
      dilation_h(1),
      dilation_d(1),
      stride_w(1),
      stride_h(1),
      stride_d(1),
      pad_left(0),
      pad_right(0),
      pad_top(0),
      pad_bottom(0),
      pad_front(0),
      pad_behind(0),
      output_pad_right(0),
      output_pad_bottom(0),
      output_pad_behind(0),
      output_w(0),
      output_h(0),
      output_d(0),
      has_bias(0),
      weight_count(0),
      activation_type(0) {
  single_blob_io = true;
  // The result has its own extents, and one input value feeds many output cells, so the input must
  // stay intact while the output is written.
  supports_in_place = false;
}

Deconvolution3D::~Deconvolution3D() = default;

// The order of the reads matters, as many defaults are fields set just before. Parameter 4 = 1
// alone gives six pads of 1: pad_right, pad_top and pad_front copy pad_left, then pad_bottom
// copies pad_top and pad_behind copies pad_front. A -233 or -234 there spreads the same way.
int Deconvolution3D::load_common_param(const ParamDict& pd, const char* layer) {
  out_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  kernel_d = pd.get_int(21, kernel_w);
  dilation_w = pd.get_int(2, 1);
  dilation_h = pd.get_int(12, dilation_w);
  dilation_d = pd.get_int(22, dilation_w);
  stride_w = pd.get_int(3, 1);
  stride_h = pd.get_int(13, stride_w);
  stride_d = pd.get_int(23, stride_w);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  pad_top = pd.get_int(14, pad_left);
  pad_bottom = pd.get_int(16, pad_top);
  pad_front = pd.get_int(24, pad_left);
  pad_behind = pd.get_int(17, pad_front);
  output_pad_right = pd.get_int(18, 0);
  output_pad_bottom = pd.get_int(19, output_pad_right);
  output_pad_behind = pd.get_int(20, output_pad_right);
  output_w = pd.get_int(25, 0);
  output_h = pd.get_int(26, output_w);
  output_d = pd.get_int(27, output_w);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Mat());
  // A negative step or extension would scatter outside the full-size
  // result; a step of 0 stacks the scatter on fewer cells inside it.
  if (std::min({kernel_w, kernel_h, kernel_d, dilation_w, dilation_h, dilation_d, stride_w,
                stride_h, stride_d, output_pad_right, output_pad_bottom, output_pad_behind}) < 0) {
    vexa_log(kLogError, "%s %s: kernel, dilation, stride and output pads must be >= 0", layer,
             name.c_str());
    return -1;
  }
  if (!conv_family::activation_params_ok(layer, activation_type, activation_params))
    return -1;
  return 0;
}

int Deconvolution3D::load_param(const ParamDict& pd) {
  return load_common_param(pd, "Deconvolution3D");
}

// The input channel count is not known yet, so whether weight_count fits the channels and the
// kernel is tested in deconvolve.
int Deconvolution3D::load_model(ModelBin& mb) {
  return conv_family::load_weights(mb, *this, weight_count, has_bias, out_channels, weight_data,
                                   bias_data);
}

int Deconvolution3D::cut_top_blob_padding(const Mat& full,
                                          Mat& top_blob,
                                          const NetOptions& opt) const {
  const int pads[6] = {pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind};
  int left, right, top, bottom, front, behind;
  // One positive pad is enough to take all six literally, ahead of any requested size. A -233
  // beside it is then a plain negative margin and ends in -1.
  if (*std::max_element(pads, pads + 6) > 0) {
    left = pad_left;
    right = pad_right;
    top = pad_top;
    bottom = pad_bottom;
    front = pad_front;
    behind = pad_behind;
  } else if (output_w > 0 && output_h > 0 && output_d > 0) {
    const int wcut = full.w - output_w;
    const int hcut = full.h - output_h;
    const int dcut = full.d - output_d;
    // One marker on any side sets the rule for all three axes, and -233 wins if both occur. With
    // full.w = 8 and output_w = 5, wcut is 3: -233 gives left 1 and right 2, -234 gives left 2 and
    // right 1.
    if (std::count(pads, pads + 6, -233) > 0) {
      left = wcut / 2;
      top = hcut / 2;
      front = dcut / 2;
    } else if (std::count(pads, pads + 6, -234) > 0) {
      left = wcut - wcut / 2;
      top = hcut - hcut / 2;
      front = dcut - dcut / 2;
    } else {
      // No rule places the cut: nothing is written.
      return -100;
    }
    right = wcut - left;
    bottom = hcut - top;
    behind = dcut - front;
  } else {
    // Here the full-size result itself becomes the top, which is why deconvolve takes it from
    // blob_alloc when no cut applies.
    top_blob = full;
    return top_blob.empty() ? -100 : 0;
  }
  // Negative margins would make the cut read past the full-size result.
  if (std::min({left, right, top, bottom, front, behind}) < 0) {
    vexa_log(kLogError, "%s %s: a negative cut from a %d x %d x %d result", type.c_str(),
             name.c_str(), full.w, full.h, full.d);
    return -1;
  }
  // Margins past an extent fail with copy_cut_border_3d's log line, margins
  // that take a whole extent leave nothing to copy: no output either way.
  const int code = copy_cut_border_3d(full, top_blob, top, bottom, left, right, front, behind, opt);
  return code != 0 || top_blob.empty() ? -100 : 0;
}

int Deconvolution3D::deconvolve(const Mat& bottom_blob,
                                Mat& top_blob,
                                int group,
                                const NetOptions& opt) const {
  if (bottom_blob.dims != 4 || bottom_blob.packing != 1 || bottom_blob.elemsize != 4u) {
    vexa_log(kLogError, "%s %s: the input must be a plain 4-D fp32 blob", type.c_str(),
             name.c_str());
    return -1;
  }
  const int w = bottom_blob.w, h = bottom_blob.h, d = bottom_blob.d;
  const int inch = bottom_blob.c;
  if (inch % group != 0) {
    vexa_log(kLogError, "%s %s: %d input channels in %d groups", type.c_str(), name.c_str(), inch,
             group);
    return -1;
  }
  const int inch_g = inch / group;
  const int outch_g = out_channels / group;
  const long long maxk = checked_count({kernel_w, kernel_h, kernel_d});
  // Without kernel cells or outputs nothing is scattered and no weight is
  // read: the full result (if any) is the activated bias.
  const bool reads_weights = maxk > 0 && out_channels > 0 && inch_g > 0;
  if ((reads_weights &&
       (weight_data.empty() || checked_count({out_channels, inch_g, maxk}) != weight_count ||
        conv_family::scalar_count(weight_data) < weight_count)) ||
      (has_bias && out_channels > 0 && conv_family::scalar_count(bias_data) < out_channels)) {
    vexa_log(kLogError, "%s %s: %d weights do not fit %d x %d x %lld", type.c_str(), name.c_str(),
             weight_count, out_channels, inch_g, maxk);
    return -1;
  }
  // The input's span, the dilated kernel and the output pad, per axis, in
  // 64 bits (each term is an int or a product of two). Below 1 (a kernel
  // of 0 cells) the full result is empty.
  auto full_size = [](int size, int stride, int dilation, int kernel, int extra) {
    return 1LL * (size - 1) * stride + 1LL * dilation * (kernel - 1) + 1 + extra;
  };
  const long long W = full_size(w, stride_w, dilation_w, kernel_w, output_pad_right);
  const long long H = full_size(h, stride_h, dilation_h, kernel_h, output_pad_bottom);
  const long long D = full_size(d, stride_d, dilation_d, kernel_d, output_pad_behind);
  if (W > INT_MAX || H > INT_MAX || D > INT_MAX) {
    vexa_log(kLogError, "%s %s: a %d x %d x %d input gives a full size beyond an int", type.c_str(),
             name.c_str(), w, h, d);
    return -1;
  }
  if (W < 1 || H < 1 || D < 1 || out_channels < 1)
    return -100;
  if (checked_count({W, H, D}) > 0x7fffffff)
    return -100;
  // Tested before the allocation, so wcut, hcut and dcut cannot be negative once the result
  // reaches cut_top_blob_padding.
  const bool requested = output_w > 0 && output_h > 0 && output_d > 0;
  if (requested && (output_w > W || output_h > H || output_d > D)) {
    vexa_log(kLogError, "%s %s: requested %d x %d x %d above the full %lld x %lld x %lld",
             type.c_str(), name.c_str(), output_w, output_h, output_d, W, H, D);
    return -1;
  }
  // Must stay in step with the branches of cut_top_blob_padding: if this were true where that
  // method cuts nothing, a temp_alloc blob would leave as the top.
  const bool cut =
      std::max({pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind}) > 0 || requested;
  Mat full;
  full.create(static_cast<int>(W), static_cast<int>(H), static_cast<int>(D), out_channels, 4u,
              cut ? opt.temp_alloc : opt.blob_alloc);
  if (full.empty())
    return -100;
  // Flat distance of each kernel cell from the first cell an input value reaches, in the order the
  // weights are stored. With W = 10 and dilations of 2, cell kz 0, ky 1, kx 2 lies at 2·10 + 4 =
  // 24.
  std::vector<size_t> offsets(static_cast<size_t>(maxk));
  for (int kz = 0, k = 0; kz < kernel_d; kz++)
    for (int ky = 0; ky < kernel_h; ky++)
      for (int kx = 0; kx < kernel_w; kx++)
        offsets[k++] =
            (static_cast<size_t>(kz) * dilation_d * H + ky * dilation_h) * W + kx * dilation_w;
  const float* weights = static_cast<const float*>(weight_data.data);
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  // Cells of one channel without the gap cstep may leave before the next, so fill and activation
  // touch values only.
  const size_t plane = static_cast<size_t>(W) * H * D;
  for (int g = 0; g < group; g++) {
    for (int p = 0; p < outch_g; p++) {
      const int o = g * outch_g + p;
      float* out = static_cast<float*>(full.data) + full.cstep * o;
      std::fill(out, out + plane, bias ? bias[o] : 0.f);
      // Weights run by output channel, then input channel of the group, then kernel cell. With
      // inch_g = 2 and maxk = 27, channel 3 starts at 162.
      const float* kernel_o = weights + static_cast<size_t>(o) * inch_g * maxk;
      for (int z = 0; z < d; z++) {
        for (int y = 0; y < h; y++) {
          for (int x = 0; x < w; x++) {
            // Base plus the largest offset stays inside the plane by the size formula: w = 4,
            // stride 2, kernel 3, dilation 1 give W = 9, and x = 3 reaches columns 6 to 8. Output
            // pad cells lie beyond this reach and keep the bias.
            const size_t base =
                (static_cast<size_t>(z) * stride_d * H + y * stride_h) * W + x * stride_w;
            const size_t at = (static_cast<size_t>(z) * h + y) * w + x;
            for (int m = 0; reads_weights && m < inch_g; m++) {
              const float v = static_cast<const float*>(
                  bottom_blob.data)[bottom_blob.cstep * (g * inch_g + m) + at];
              const float* k_weights = kernel_o + m * maxk;
              // Neighbouring inputs overlap when the stride is smaller than the dilated kernel,
              // hence the addition. The loop order fixes the order of the float sums, so
              // reordering can change the last bits.
              for (long long k = 0; k < maxk; k++)
                out[base + offsets[k]] += k_weights[k] * v;
            }
          }
        }
      }
      // The activation has to wait until the whole input is scattered, since a cell may receive
      // values up to the last input position.
      for (size_t i = 0; i < plane; i++)
        out[i] = apply_activation_scalar(out[i], activation_type, activation_params);
    }
  }
  return cut_top_blob_padding(full, top_blob, opt);
}

// With one group each output channel reads all input channels.
int Deconvolution3D::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return deconvolve(bottom_blob, top_blob, 1, opt);
}

}  // namespace vexa
}  // namespace mirava
