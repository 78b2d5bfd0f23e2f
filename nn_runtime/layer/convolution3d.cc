/*
 * Computes a three-dimensional convolution of a plain single-precision blob with scalar loops,
 * optionally split into channel groups. Loading comes first: the parameters fix the sizes by which
 * the weight and bias tables are then read, so load_param must run before load_model. A forward
 * goes through convolve, which checks the input and the tables, has pad_bottom_blob border the
 * input, sizes the output from the bordered extents, and sums one kernel window per output value
 * before the activation. The forward path only reads the layer's members, and its scratch data is
 * local to the call.
 */
#include "nn_runtime/layer/convolution3d.h"

#include <algorithm>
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

Convolution3D::Convolution3D()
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
      pad_value(0.f),
      has_bias(0),
      weight_count(0),
      activation_type(0) {
  single_blob_io = true;
  supports_in_place = false;
}

Convolution3D::~Convolution3D() = default;

// The layer name is passed in because it only serves the log lines, which lets a caller with
// parameters of its own reuse this reading and these checks.
int Convolution3D::load_common_param(const ParamDict& pd, const char* layer) {
  out_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  // Several defaults are members read just above, so the order of these reads matters. With id 1 =
  // 3 alone the kernel is 3 x 3 x 3; with ids 4 = 1 and 14 = 2, left, right, front and behind are
  // 1 while top and bottom are 2.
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
  pad_value = pd.get_float(18, 0.f);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Mat());
  // A kernel or dilation of 0 reads inside the window (no cell at all, or
  // its first cell); a negative one does not. The output size divides by
  // the stride.
  if (std::min({kernel_w, kernel_h, kernel_d, dilation_w, dilation_h, dilation_d}) < 0 ||
      stride_w == 0 || stride_h == 0 || stride_d == 0) {
    vexa_log(kLogError,
             "%s %s: kernel %d x %d x %d and dilation %d x %d x %d must be >= 0, stride "
             "%d x %d x %d nonzero",
             layer, name.c_str(), kernel_w, kernel_h, kernel_d, dilation_w, dilation_h, dilation_d,
             stride_w, stride_h, stride_d);
    return -1;
  }
  // Once this passes, a positive pad means that none is negative, which the explicit branch of
  // pad_bottom_blob relies on.
  if (conv_family::mixed_pads({pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind})) {
    vexa_log(kLogError, "%s %s: explicit pads mixed with negative ones", layer, name.c_str());
    return -1;
  }
  if (!conv_family::activation_params_ok(layer, activation_type, activation_params))
    return -1;
  return 0;
}

int Convolution3D::load_param(const ParamDict& pd) {
  return load_common_param(pd, "Convolution3D");
}

int Convolution3D::load_model(ModelBin& mb) {
  return conv_family::load_weights(mb, *this, weight_count, has_bias, out_channels, weight_data,
                                   bias_data);
}

// Starts with `padded` sharing the input, so each early return of 0 means that nothing was added.
// The result may therefore be the caller's own blob and must only be read.
int Convolution3D::pad_bottom_blob(const Mat& bottom_blob,
                                   Mat& padded,
                                   const NetOptions& opt) const {
  padded = bottom_blob;
  // Amounts per axis (w, h, d), before and after.
  long long before[3] = {0, 0, 0};
  long long after[3] = {0, 0, 0};
  const int pads[6] = {pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind};
  // One positive pad is enough to select explicit amounts; the pairs lie in the w, h, d order of
  // `before` and `after`.
  if (*std::max_element(pads, pads + 6) > 0) {
    for (int a = 0; a < 3; a++) {
      before[a] = pads[2 * a];
      after[a] = pads[2 * a + 1];
    }
  } else {
    // The automatic modes need all six pads to carry the same marker. All zeros, or -233 mixed
    // with -234, match neither and leave the input unpadded.
    const bool upper = std::all_of(pads, pads + 6, [](int p) { return p == -233; });
    const bool lower = std::all_of(pads, pads + 6, [](int p) { return p == -234; });
    if (!upper && !lower)
      return 0;
    // A stride above the kernel's extent gives a negative total: that axis
    // gets nothing rather than a negative pad.
    auto total = [](int size, int kernel, int dilation, int stride) {
      // For size 10, kernel 3, dilation 1 and stride 2 this is 2 - 9 % 2 = 1; the padded 11 cells
      // then give (11 - 3) / 2 + 1 = 5 outputs. The 1LL keeps the product in 64 bits.
      return std::max(0LL, 1LL * dilation * (kernel - 1) - (size - 1) % stride);
    };
    const long long totals[3] = {total(bottom_blob.w, kernel_w, dilation_w, stride_w),
                                 total(bottom_blob.h, kernel_h, dilation_h, stride_h),
                                 total(bottom_blob.d, kernel_d, dilation_d, stride_d)};
    if (totals[0] == 0 && totals[1] == 0 && totals[2] == 0)
      return 0;
    for (int a = 0; a < 3; a++) {
      // The depth axis puts its odd slice behind in both modes.
      before[a] = upper || a == 2 ? totals[a] / 2 : totals[a] - totals[a] / 2;
      // Taking the remainder keeps the sum equal to the total. A total of 3 under -234 splits into
      // 2 before and 1 after on w and h, but 1 before and 2 after on depth.
      after[a] = totals[a] - before[a];
    }
  }
  const int sizes[3] = {bottom_blob.w, bottom_blob.h, bottom_blob.d};
  for (int a = 0; a < 3; a++) {
    if (checked_extent({sizes[a], before[a], after[a]}) < 0) {
      vexa_log(kLogError,
               "%s %s: a %d x %d x %d input with pads %lld %lld, %lld %lld, %lld %lld "
               "passes an int",
               type.c_str(), name.c_str(), sizes[0], sizes[1], sizes[2], before[0], after[0],
               before[1], after[1], before[2], after[2]);
      // `padded` still shares the input here, so it is cleared to keep a failed call from handing
      // back an unpadded blob.
      padded = Mat();
      return -1;
    }
  }
  // The border is scratch for one forward, hence temp_alloc; packing is switched off because
  // convolve indexes single floats.
  NetOptions scratch = opt;
  scratch.packing_layout = false;
  scratch.blob_alloc = opt.temp_alloc;
  // Each amount fits an int: it is at most its padded extent.
  Mat bordered;
  // The border call takes the h amounts first, then w, then depth, unlike the w, h, d order of the
  // arrays.
  const int code = copy_pad_border_3d(bottom_blob, bordered, static_cast<int>(before[1]),
                                      static_cast<int>(after[1]), static_cast<int>(before[0]),
                                      static_cast<int>(after[0]), static_cast<int>(before[2]),
                                      static_cast<int>(after[2]), 0, pad_value, scratch);
  padded = bordered;
  return code != 0 ? code : padded.empty() ? -100 : 0;
}

// Output channels of group g read only the input channels of group g. With 8 inputs, 4 outputs and
// 2 groups, outputs 0 and 1 read inputs 0 to 3, and outputs 2 and 3 read inputs 4 to 7. `group`
// must not be 0, since the channel counts are divided by it.
int Convolution3D::convolve(const Mat& bottom_blob,
                            Mat& top_blob,
                            int group,
                            const NetOptions& opt) const {
  if (bottom_blob.dims != 4 || bottom_blob.packing != 1 || bottom_blob.elemsize != 4u) {
    vexa_log(kLogError, "%s %s: the input must be a plain 4-D fp32 blob", type.c_str(),
             name.c_str());
    return -1;
  }
  const int inch = bottom_blob.c;
  if (inch % group != 0) {
    vexa_log(kLogError, "%s %s: %d input channels in %d groups", type.c_str(), name.c_str(), inch,
             group);
    return -1;
  }
  const int inch_g = inch / group;
  const int outch_g = out_channels / group;
  const long long maxk = checked_count({kernel_w, kernel_h, kernel_d});
  // Without kernel cells or outputs no weight is read: every output (if
  // any) is the activated bias.
  const bool reads_weights = maxk > 0 && out_channels > 0 && inch_g > 0;
  // The declared count must match the shape, and the loaded table must hold that many scalars, or
  // the loops would read past its end. For 16 outputs, 8 inputs per group and a 3 x 3 x 3 kernel
  // the count is 16 x 8 x 27 = 3456.
  if ((reads_weights &&
       (weight_data.empty() || checked_count({out_channels, inch_g, maxk}) != weight_count ||
        conv_family::scalar_count(weight_data) < weight_count)) ||
      (has_bias && out_channels > 0 && conv_family::scalar_count(bias_data) < out_channels)) {
    vexa_log(kLogError, "%s %s: %d weights do not fit %d x %d x %lld", type.c_str(), name.c_str(),
             weight_count, out_channels, inch_g, maxk);
    return -1;
  }
  Mat padded;
  if (int code = pad_bottom_blob(bottom_blob, padded, opt))
    return code;
  const int W = padded.w;
  const int H = padded.h;
  const int D = padded.d;
  const int outw = conv_family::conv_output_width(W, kernel_w, dilation_w, stride_w);
  const int outh = conv_family::conv_output_width(H, kernel_h, dilation_h, stride_h);
  const int outd = conv_family::conv_output_width(D, kernel_d, dilation_d, stride_d);
  // An axis where the dilated kernel does not fit gives 0: kernel 3 at dilation 2 spans 5 cells,
  // so a padded side of 4 has no output.
  if (outw < 1 || outh < 1 || outd < 1)
    return -100;
  top_blob.create(outw, outh, outd, out_channels, 4u, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  // Distance of each kernel cell from the window's first cell, in the order the weights are
  // stored, with x fastest. It depends on the bordered W and H, so it can only be built after
  // padding. With W = 10, H = 8 and dilation 1, cell z = 1, y = 2, x = 1 lies at (8 + 2) x 10 + 1
  // = 101.
  std::vector<int> offsets(static_cast<size_t>(maxk));
  for (int kz = 0, k = 0; kz < kernel_d; kz++)
    for (int ky = 0; ky < kernel_h; ky++)
      for (int kx = 0; kx < kernel_w; kx++)
        offsets[k++] = (kz * dilation_d * H + ky * dilation_h) * W + kx * dilation_w;
  const float* weights = static_cast<const float*>(weight_data.data);
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  for (int g = 0; g < group; g++) {
    for (int p = 0; p < outch_g; p++) {
      const int o = g * outch_g + p;
      // Channels start cstep apart, so each output channel computes its own start; within a
      // channel the values are written consecutively in z, i, j order.
      float* out = static_cast<float*>(top_blob.data) + top_blob.cstep * o;
      // Weights run by output channel, then input channel within the group, then kernel cell: with
      // 4 inputs per group and 27 cells, output 3 starts at 3 x 4 x 27 = 324. The cast keeps the
      // product from being computed in int.
      const float* kernel_o = weights + static_cast<size_t>(o) * inch_g * maxk;
      for (int z = 0; z < outd; z++) {
        for (int i = 0; i < outh; i++) {
          for (int j = 0; j < outw; j++) {
            const size_t base =
                (static_cast<size_t>(z) * stride_d * H + i * stride_h) * W + j * stride_w;
            float sum = bias ? bias[o] : 0.f;
            // When `reads_weights` is false the weight table was not checked and may be empty, so
            // the loop must not touch it; the sum stays at the bias.
            for (int m = 0; reads_weights && m < inch_g; m++) {
              const float* in =
                  static_cast<const float*>(padded.data) + padded.cstep * (g * inch_g + m) + base;
              const float* k_weights = kernel_o + m * maxk;
              for (long long k = 0; k < maxk; k++)
                sum += k_weights[k] * in[offsets[k]];
            }
            *out++ = apply_activation_scalar(sum, activation_type, activation_params);
          }
        }
      }
    }
  }
  return 0;
}

int Convolution3D::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  // One group makes every output channel read all input channels.
  return convolve(bottom_blob, top_blob, 1, opt);
}

}  // namespace vexa
}  // namespace mirava
