/*
 * Computes a one-dimensional convolution over blobs whose rows are channels and whose width is the
 * position axis. Parameters are read first, then the stored weights, unless the layer takes its
 * weights from a second bottom. Both forward paths then follow the same steps: check the weight
 * count against the input, border the input, derive the output width, create the top and run
 * conv1d_direct. That kernel tests no bounds, so it relies on the checks made before it. The
 * conv_family helpers take their settings as arguments and keep no state.
 */
#include "nn_runtime/layer/convolution1d.h"

#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace conv_family {

// Types not listed need no parameters, so an unknown type passes activation_params_ok.
int activation_param_count(int activation_type) {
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

bool activation_params_ok(const char* layer, int activation_type, const Mat& params) {
  const int needed = activation_param_count(activation_type);
  if (needed == 0)
    return true;
  // The element size is tested as well as the count, because the parameters are expected as 4-byte
  // scalars and a narrower array could hold enough elements but too few bytes.
  if (params.empty() || params.elemsize != 4u || scalar_count(params) < needed) {
    vexa_log(kLogError, "%s: activation %d needs %d parameters", layer, activation_type, needed);
    return false;
  }
  return true;
}

// Counts logical scalars, leaving out any gap between channels. The 1LL factor makes the whole
// product 64-bit, so large blobs do not wrap before the comparison with an expected count.
long long scalar_count(const Mat& m) {
  if (m.data == nullptr)
    return 0;
  const long long per_channel = 1LL * m.w * m.h * m.d * m.packing;
  return m.dims >= 3 ? per_channel * m.c : per_channel;
}

Mat flatten_scalars(const Mat& blob, const NetOptions& opt) {
  Mat flat;
  flatten_mat(blob, flat, opt);
  if (flat.empty())
    return Mat();
  // Only the header changes here, the bytes stay in place: 8 elements of packing 4 and 16 bytes
  // become 32 elements of packing 1 and 4 bytes. The element size must be divided before packing
  // is reset to 1.
  if (flat.packing > 1) {
    flat.w *= flat.packing;
    flat.cstep = flat.w;
    flat.elemsize /= flat.packing;
    flat.packing = 1;
  }
  return flat;
}

int pad_1d(const Layer& layer,
           const Mat& bottom_blob,
           Mat& padded,
           int kernel,
           int dilation,
           int stride,
           int pad_left,
           int pad_right,
           float value,
           const NetOptions& opt) {
  // Starting from the input lets the early returns of 0 below hand it back without a border.
  padded = bottom_blob;
  long long left = 0, right = 0;
  // One positive pad is enough to take both amounts as given, which is why load_param refuses a
  // pair of mixed sign. The SAME modes need the same code on both sides; other pairs without a
  // positive pad add nothing.
  if (pad_left > 0 || pad_right > 0) {
    left = pad_left;
    right = pad_right;
  } else {
    const bool same_upper = pad_left == -233 && pad_right == -233;
    const bool same_lower = pad_left == -234 && pad_right == -234;
    if (!same_upper && !same_lower)
      return 0;
    // The total gives ceil(w / stride) outputs. With width 10, kernel 3, dilation 1 and stride 2
    // it is 2 - 9 % 2 = 1, so the padded width is 11 and there are 5 outputs. A stride longer than
    // the kernel can make it negative, and then no border is needed.
    const long long total = 1LL * dilation * (kernel - 1) - (bottom_blob.w - 1) % stride;
    if (total <= 0)
      return 0;
    // An odd total puts the extra position at the end for -233 and at the start for -234: a total
    // of 3 splits into 1 and 2, or 2 and 1.
    left = same_upper ? total / 2 : total - total / 2;
    right = total - left;
  }
  if (checked_extent({bottom_blob.w, left, right}) < 0) {
    vexa_log(kLogError, "%s %s: %d positions with pads %lld and %lld pass an int",
             layer.type.c_str(), layer.name.c_str(), bottom_blob.w, left, right);
    padded = Mat();
    return -1;
  }
  // The bordered copy is needed only during the forward, so it is allocated from temp_alloc
  // instead of the allocator for output blobs.
  NetOptions scratch = opt;
  scratch.blob_alloc = opt.temp_alloc;
  // Each amount fits an int: it is at most the padded width.
  Mat bordered;
  const int code = copy_pad_border(bottom_blob, bordered, 0, 0, static_cast<int>(left),
                                   static_cast<int>(right), 0, value, scratch);
  padded = bordered;
  // A failing code from the border routine takes precedence; a success that left no data becomes
  // -100.
  return code != 0 ? code : padded.empty() ? -100 : 0;
}

int load_weights(ModelBin& mb,
                 const Layer& layer,
                 int weight_count,
                 bool has_bias,
                 int out_channels,
                 Mat& weight_data,
                 Mat& bias_data) {
  // The weights are read before the bias, and that order has to match the model data.
  weight_data = mb.load(weight_count, 0);
  if (weight_data.empty())
    return -100;
  // conv1d_direct reads the weights through a float pointer, so any other element size is refused
  // at load.
  if (weight_data.elemsize != 4u) {
    vexa_log(kLogError, "%s %s: weights must be single precision", layer.type.c_str(),
             layer.name.c_str());
    return -1;
  }
  if (has_bias) {
    bias_data = mb.load(out_channels, 1);
    if (bias_data.empty())
      return -100;
  }
  return 0;
}

// Zero counts as neither sign, so {0, 3} and {-233, -233} pass while {-233, 2} does not.
bool mixed_pads(std::initializer_list<int> pads) {
  bool positive = false;
  bool negative = false;
  for (int pad : pads) {
    positive = positive || pad > 0;
    negative = negative || pad < 0;
  }
  return positive && negative;
}

int conv_output_width(int padded_w, int kernel, int dilation, int stride) {
  const long long extent = 1LL * dilation * (kernel - 1) + 1;
  // Without this test, division truncating toward zero would invent an output: width 2, extent 3
  // and stride 2 give -1 / 2 + 1 = 1, whose window runs past the row. Width 11 with the same
  // kernel gives 8 / 2 + 1 = 5.
  if (padded_w < extent)
    return 0;
  return static_cast<int>((padded_w - extent) / stride + 1);
}

}  // namespace conv_family

Convolution1D::Convolution1D()
    : out_channels(0),
      kernel_w(0),
      dilation_w(1),
      stride_w(1),
      pad_left(0),
      pad_right(0),
      pad_value(0.f),
      has_bias(0),
      weight_count(0),
      activation_type(0),
      weights_from_input(0) {
  single_blob_io = true;
  supports_in_place = false;
}

Convolution1D::~Convolution1D() = default;

int Convolution1D::load_param(const ParamDict& pd) {
  out_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  dilation_w = pd.get_int(2, 1);
  stride_w = pd.get_int(3, 1);
  pad_left = pd.get_int(4, 0);
  // The right pad defaults to the left one, so a single -233 or -234 selects SAME for both sides.
  pad_right = pd.get_int(15, pad_left);
  pad_value = pd.get_float(18, 0.f);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Mat());
  weights_from_input = pd.get_int(19, 0);
  // Weights and bias then arrive as further bottoms, which the single-blob forward cannot receive.
  // The kernel and output count come from the weight blob, so the checks below skip them.
  if (weights_from_input)
    single_blob_io = false;
  // The output width divides by stride_w, and a kernel of no positions (or
  // a negative dilation) would read before the row.
  if ((!weights_from_input && kernel_w < 1) || dilation_w < 1 || stride_w < 1) {
    vexa_log(kLogError, "Convolution1D %s: kernel_w %d, dilation_w %d, stride_w %d must be >= 1",
             name.c_str(), kernel_w, dilation_w, stride_w);
    return -1;
  }
  if (!weights_from_input && out_channels < 1) {
    vexa_log(kLogError, "Convolution1D %s: out_channels %d must be >= 1", name.c_str(),
             out_channels);
    return -1;
  }
  if (conv_family::mixed_pads({pad_left, pad_right})) {
    vexa_log(kLogError, "Convolution1D %s: pads %d and %d mix positive and negative", name.c_str(),
             pad_left, pad_right);
    return -1;
  }
  if (!conv_family::activation_params_ok("Convolution1D", activation_type, activation_params))
    return -1;
  return 0;
}

int Convolution1D::load_model(ModelBin& mb) {
  if (weights_from_input)
    return 0;
  return conv_family::load_weights(mb, *this, weight_count, has_bias, out_channels, weight_data,
                                   bias_data);
}

int Convolution1D::pad_bottom_blob(const Mat& bottom_blob,
                                   Mat& padded,
                                   int kernel,
                                   const NetOptions& opt) const {
  return conv_family::pad_1d(*this, bottom_blob, padded, kernel, dilation_w, stride_w, pad_left,
                             pad_right, pad_value, opt);
}

int Convolution1D::pad_bottom_blob_own_kernel(const Mat& bottom_blob,
                                              Mat& padded,
                                              const NetOptions& opt) const {
  return pad_bottom_blob(bottom_blob, padded, kernel_w, opt);
}

int Convolution1D::output_width(int padded_w, int kernel) const {
  return conv_family::conv_output_width(padded_w, kernel, dilation_w, stride_w);
}

// Weights are ordered by output row, input row, then kernel position: with 2 input rows and kernel
// 3, output row 1 and input row 1 start at (1 × 2 + 1) × 3 = 9. Rows of both blobs must be
// contiguous. The width of top must come from output_width, so that the last window, starting at
// (outw - 1) × stride, ends inside the padded row.
void Convolution1D::conv1d_direct(const Mat& padded,
                                  Mat& top,
                                  const float* weights,
                                  const Mat& bias,
                                  int kernel,
                                  int stride,
                                  int dilation,
                                  int activation_type,
                                  const Mat& activation_params) {
  const int outh = top.h;
  const int outw = top.w;
  const int inh = padded.h;
  const int inw = padded.w;
  const float* bias_values = bias.empty() ? nullptr : static_cast<const float*>(bias.data);
  const float* in = static_cast<const float*>(padded.data);
  float* out = static_cast<float*>(top.data);
  for (int p = 0; p < outh; p++) {
    const float* kernel_row = weights + static_cast<size_t>(p) * inh * kernel;
    for (int j = 0; j < outw; j++) {
      float sum = bias_values ? bias_values[p] : 0.f;
      for (int q = 0; q < inh; q++) {
        const float* row = in + static_cast<size_t>(q) * inw + j * stride;
        const float* k_weights = kernel_row + q * kernel;
        for (int k = 0; k < kernel; k++)
          sum += k_weights[k] * row[k * dilation];
      }
      out[static_cast<size_t>(p) * outw + j] =
          apply_activation_scalar(sum, activation_type, activation_params);
    }
  }
}

int Convolution1D::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.dims > 2 || bottom_blob.packing != 1) {
    vexa_log(kLogError, "Convolution1D %s: the input must be a plain 2-D blob", name.c_str());
    return -1;
  }
  // The input height is known only now, so the stored count is matched with outputs × input rows ×
  // kernel here. A different height would shift every kernel row or read past the weights.
  if (weight_data.empty() || 1LL * out_channels * bottom_blob.h * kernel_w != weight_count ||
      static_cast<long long>(weight_data.w) < weight_count ||
      (has_bias && bias_data.w < out_channels)) {
    vexa_log(kLogError, "Convolution1D %s: %d weights do not fit %d x %d x %d", name.c_str(),
             weight_count, out_channels, bottom_blob.h, kernel_w);
    return -1;
  }
  Mat padded;
  if (int code = pad_bottom_blob(bottom_blob, padded, kernel_w, opt))
    return code;
  const int outw = output_width(padded.w, kernel_w);
  // An input shorter than the dilated kernel has no complete window, which is reported as -100
  // before the top is created.
  if (outw < 1)
    return -100;
  top_blob.create(outw, out_channels, padded.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  conv1d_direct(padded, top_blob, static_cast<const float*>(weight_data.data), bias_data, kernel_w,
                stride_w, dilation_w, activation_type, activation_params);
  return 0;
}

int Convolution1D::forward(const std::vector<Mat>& bottom_blobs,
                           std::vector<Mat>& top_blobs,
                           const NetOptions& opt) const {
  return forward_weights_from_input(bottom_blobs, top_blobs, opt);
}

int Convolution1D::forward_weights_from_input(const std::vector<Mat>& bottom_blobs,
                                              std::vector<Mat>& top_blobs,
                                              const NetOptions& opt) const {
  if (bottom_blobs.size() < (has_bias ? 3u : 2u) || top_blobs.empty()) {
    vexa_log(kLogError, "Convolution1D %s: the weight or bias blob is missing", name.c_str());
    return -1;
  }
  const Mat& bottom_blob = bottom_blobs[0];
  const Mat& weight_blob = bottom_blobs[1];
  if (bottom_blob.dims > 2 || bottom_blob.packing != 1) {
    vexa_log(kLogError, "Convolution1D %s: the input must be a plain 2-D blob", name.c_str());
    return -1;
  }
  const int kernel = weight_blob.w;
  // Packing groups output channels, so 2 packed channels of packing 4 stand for 8 output rows.
  const int outh = weight_blob.c * weight_blob.packing;
  Mat weights = conv_family::flatten_scalars(weight_blob, opt);
  if (weights.empty())
    return -100;
  Mat bias;
  if (has_bias) {
    bias = conv_family::flatten_scalars(bottom_blobs[2], opt);
    if (bias.empty())
      return -100;
  }
  // The shape comes from the blob, not from out_channels, kernel_w or weight_count. For 8 outputs,
  // 4 input rows and kernel 3 the flattened blob must hold exactly 96 scalars, and the bias at
  // least 8.
  if (kernel < 1 || conv_family::scalar_count(weights) != 1LL * outh * bottom_blob.h * kernel ||
      (has_bias && bias.w < outh)) {
    vexa_log(kLogError, "Convolution1D %s: the weight blob does not fit %d input channels",
             name.c_str(), bottom_blob.h);
    return -1;
  }
  Mat padded;
  if (int code = pad_bottom_blob(bottom_blob, padded, kernel, opt))
    return code;
  const int outw = output_width(padded.w, kernel);
  if (outw < 1)
    return -100;
  Mat& top_blob = top_blobs[0];
  top_blob.create(outw, outh, padded.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  conv1d_direct(padded, top_blob, static_cast<const float*>(weights.data), bias, kernel, stride_w,
                dilation_w, activation_type, activation_params);
  return 0;
}

}  // namespace vexa
}  // namespace mirava
