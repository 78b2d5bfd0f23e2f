#include "nn_runtime/layer/deformable_conv2d.h"

#include <climits>

#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer/internal/deformable_sampling.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

DeformableConv2D::DeformableConv2D()
    : out_channels(0),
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
      has_bias(0),
      weight_count(0),
      activation_type(0) {
  single_blob_io = false;
  supports_in_place = false;
}

DeformableConv2D::~DeformableConv2D() = default;

int DeformableConv2D::load_param(const ParamDict& pd) {
  out_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  kernel_h = pd.get_int(11, kernel_w);
  dilation_w = pd.get_int(2, 1);
  dilation_h = pd.get_int(12, dilation_w);
  stride_w = pd.get_int(3, 1);
  stride_h = pd.get_int(13, stride_w);
  pad_left = pd.get_int(4, 0);
  pad_right = pd.get_int(15, pad_left);
  pad_top = pd.get_int(14, pad_left);
  pad_bottom = pd.get_int(16, pad_top);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Mat());
  // The output size divides by the strides. Kernels, dilations and
  // out_channels below 1 stay: a kernel without elements makes every output
  // its bias, an output without channels fails the forward (-100).
  if (stride_w < 1 || stride_h < 1) {
    vexa_log(kLogError, "DeformableConv2D %s: stride %dx%d must be >= 1", name.c_str(), stride_w,
             stride_h);
    return -1;
  }
  // The offsets count 2·maxk channels and the x86 classes out_channels·maxk
  // weights per input channel, both in an int.
  const long long per_input = checked_count({kernel_w, kernel_h, out_channels, 2});
  if (kernel_elements() > 0 && out_channels > 0 && (per_input < 0 || per_input > INT_MAX)) {
    vexa_log(kLogError, "DeformableConv2D %s: kernel %dx%d by %d outputs is too large",
             name.c_str(), kernel_w, kernel_h, out_channels);
    return -1;
  }
  if (!conv_family::activation_params_ok("DeformableConv2D", activation_type, activation_params))
    return -1;
  return 0;
}

int DeformableConv2D::load_model(ModelBin& mb) {
  return conv_family::load_weights(mb, *this, weight_count, has_bias, out_channels, weight_data,
                                   bias_data);
}

int DeformableConv2D::kernel_elements() const {
  return kernel_w > 0 && kernel_h > 0 ? kernel_w * kernel_h : 0;
}

int DeformableConv2D::output_size(int w, int h, int& outw, int& outh) const {
  // The sampling reads the border where it falls: no padded copy, the
  // padded extents alone. A negative one is a plain amount; one past an
  // int has no 32-bit value.
  const long long padded_w = 1LL * w + pad_left + pad_right;
  const long long padded_h = 1LL * h + pad_top + pad_bottom;
  if (padded_w < INT_MIN || padded_w > INT_MAX || padded_h < INT_MIN || padded_h > INT_MAX) {
    vexa_log(kLogError, "DeformableConv2D %s: a %dx%d input with pads %d %d %d %d passes an int",
             name.c_str(), w, h, pad_top, pad_bottom, pad_left, pad_right);
    return -1;
  }
  // The division truncates toward zero: a padded input up to stride − 1
  // short of the kernel's extent still has one output position, whose
  // samples outside the input add nothing.
  const long long span_w = padded_w - (1LL * dilation_w * (kernel_w - 1) + 1);
  const long long span_h = padded_h - (1LL * dilation_h * (kernel_h - 1) + 1);
  const long long ow = span_w / stride_w + 1;
  const long long oh = span_h / stride_h + 1;
  // An output without positions or channels is an empty top.
  if (ow < 1 || oh < 1 || out_channels < 1)
    return -100;
  // The x86 classes count the positions (ow · oh) in an int.
  if (ow > INT_MAX || oh > INT_MAX || ow * oh > INT_MAX)
    return -100;
  outw = static_cast<int>(ow);
  outh = static_cast<int>(oh);
  return 0;
}

namespace {

// True when `blob` is a 3-D fp32 blob of `channels` scalar channels whose
// rows (its own width long) reach output position (outh − 1, outw − 1).
bool deformable_side_blob_fits(const Mat& blob, long long channels, int outw, int outh) {
  if (blob.data == nullptr || blob.dims != 3 || blob.packing < 1 ||
      blob.elemsize != 4u * blob.packing || 1LL * blob.c * blob.packing != channels)
    return false;
  const long long last = 1LL * (outh - 1) * blob.w + outw - 1;
  return last < 1LL * blob.w * blob.h;
}

}  // namespace

int DeformableConv2D::check_bottoms(const std::vector<Mat>& bottom_blobs,
                                    int input_channels,
                                    int outw,
                                    int outh) const {
  const int maxk = kernel_elements();
  if (bottom_blobs.size() < 2) {
    vexa_log(kLogError, "DeformableConv2D %s needs the input and the offsets", name.c_str());
    return -1;
  }
  // A kernel without elements reads no weight, offset or mask.
  if (maxk == 0)
    return 0;
  if (checked_count({out_channels, input_channels, maxk}) != weight_count) {
    vexa_log(kLogError, "DeformableConv2D %s: weight_count %d does not fit %d input channels",
             name.c_str(), weight_count, input_channels);
    return -1;
  }
  if (!deformable_side_blob_fits(bottom_blobs[1], 2LL * maxk, outw, outh)) {
    vexa_log(kLogError, "DeformableConv2D %s: the offsets need %d channels of %dx%d", name.c_str(),
             2 * maxk, outw, outh);
    return -1;
  }
  if (bottom_blobs.size() == 3 && !deformable_side_blob_fits(bottom_blobs[2], maxk, outw, outh)) {
    vexa_log(kLogError, "DeformableConv2D %s: the mask needs %d channels of %dx%d", name.c_str(),
             maxk, outw, outh);
    return -1;
  }
  return 0;
}

int DeformableConv2D::forward(const std::vector<Mat>& bottom_blobs,
                              std::vector<Mat>& top_blobs,
                              const NetOptions& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty()) {
    vexa_log(kLogError, "DeformableConv2D %s: needs an input and a top", name.c_str());
    return -1;
  }
  const Mat& bottom = bottom_blobs[0];
  if (bottom.dims != 3 || bottom.packing != 1 || bottom.elemsize != 4u) {
    vexa_log(kLogError, "DeformableConv2D %s takes a 3-D fp32 input", name.c_str());
    return -1;
  }
  const int w = bottom.w;
  const int h = bottom.h;
  const int channels = bottom.c;
  int outw = 0;
  int outh = 0;
  if (int code = output_size(w, h, outw, outh))
    return code;
  if (int code = check_bottoms(bottom_blobs, channels, outw, outh))
    return code;

  Mat& top = top_blobs[0];
  top.create(outw, outh, out_channels, bottom.elemsize, opt.blob_alloc);
  if (top.empty())
    return -100;

  const Mat& offsets = bottom_blobs[1];
  const bool masked = bottom_blobs.size() == 3;
  const float* weights = static_cast<const float*>(weight_data.data);
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  const int maxk = kernel_elements();
  for (int oy = 0; oy < outh; oy++) {
    for (int ox = 0; ox < outw; ox++) {
      for (int o = 0; o < out_channels; o++) {
        float sum = bias ? bias[o] : 0.f;
        for (int ky = 0; ky < kernel_h; ky++) {
          for (int kx = 0; kx < kernel_w; kx++) {
            const int t = ky * kernel_w + kx;
            const float m = masked ? deformable_lane(bottom_blobs[2], t, oy, ox) : 1.f;
            const float y =
                static_cast<float>(1LL * oy * stride_h - pad_top + 1LL * ky * dilation_h) +
                deformable_lane(offsets, 2 * t, oy, ox);
            const float x =
                static_cast<float>(1LL * ox * stride_w - pad_left + 1LL * kx * dilation_w) +
                deformable_lane(offsets, 2 * t + 1, oy, ox);
            const DeformableSample s = deformable_sample(y, x, w, h);
            if (!s.valid)
              continue;
            for (int c = 0; c < channels; c++) {
              const float* in = static_cast<const float*>(bottom.data) + c * bottom.cstep;
              const float val = deformable_bilinear(in, s);
              sum += (val * m) * weights[static_cast<size_t>(o * channels + c) * maxk + t];
            }
          }
        }
        static_cast<float*>(top.data)[o * top.cstep + static_cast<size_t>(oy) * outw + ox] =
            apply_activation_scalar(sum, activation_type, activation_params);
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
