// Convolution, SSE2 (the baseline): the choice of path and its preparation,
// the gemm and dilation paths, and the dispatch to the direct kernels.
#include "nn_runtime/layer/x86/convolution_x86.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <emmintrin.h>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/layer/x86/internal/convolution_packed.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace sse2 {

namespace {

// Number of kernel positions along one axis: 224 padded, kernel 3 and stride 2 give 221 / 2 + 1 =
// 111. The early return is needed because integer division rounds towards zero: 2 padded would
// otherwise give -1 / 2 + 1 = 1 instead of 0.
int conv_sse2_output_extent(int padded, int dilated_kernel, int stride) {
  if (padded < dilated_kernel)
    return 0;
  return (padded - dilated_kernel) / stride + 1;
}

// Takes the pointer by reference and clears it, so a repeated call finds nothing to do. The
// sublayer's pipeline has to be torn down before the delete.
void conv_sse2_delete_layer(Layer*& layer, const NetOptions& opt) {
  if (!layer)
    return;
  layer->destroy_pipeline(opt);
  delete layer;
  layer = nullptr;
}

// The band of a channel count: -1 below 8, then 0 for 8-15 up to 6 for 512
// and above.
int conv_winograd_band(int channels) {
  if (channels < 8)
    return -1;
  int band = 0;
  // Each doubling of the limit moves up one band: 64 channels pass 16, 32 and 64 and stop at 128,
  // which gives band 3. The cap at 6 keeps the result inside the 7 x 7 table.
  for (int limit = 16; band < 6 && channels >= limit; limit *= 2)
    band++;
  return band;
}

// Inclusive ranges of min(w, h), ended by {0, 0}; {1, 1 << 30} is every size.
struct ConvSizeRange {
  // Both bounds are inclusive. Entries left out of an initializer are zero, and that zero high
  // ends a list with fewer than eight ranges.
  int low, high;
};
using ConvRangeList = ConvSizeRange[8];

// Tells whether d lies in one of the ranges. An empty list {} stops at its first entry and so
// matches no size.
bool conv_winograd_in_ranges(const ConvRangeList& ranges, int d) {
  for (const ConvSizeRange& r : ranges) {
    if (r.high == 0)
      break;
    if (d >= r.low && d <= r.high)
      return true;
  }
  return false;
}

// F(2,3) preferred, by input band (rows) and output band (columns).
const ConvRangeList kConvWinograd23Ranges[7][7] = {
    {{{1, 1 << 30}},
     {{3, 6}, {9, 14}, {47, 212}},
     {{3, 6}, {15, 16}},
     {{3, 4}, {7, 14}, {47, 48}},
     {},
     {},
     {}},
    {{{3, 8}, {11, 12}},
     {{3, 10}},
     {{3, 4}, {9, 10}},
     {{3, 4}, {7, 8}, {11, 12}, {15, 18}},
     {{3, 6}, {9, 18}},
     {{3, 12}},
     {{11, 12}}},
    {{{3, 10}},
     {{7, 8}},
     {{7, 8}},
     {{3, 8}},
     {{3, 4}, {7, 16}},
     {{3, 6}, {11, 12}},
     {{3, 6}, {11, 12}}},
    {{{3, 12}},
     {{3, 12}},
     {{3, 12}},
     {{3, 12}},
     {{3, 8}, {19, 22}},
     {{7, 8}},
     {{3, 8}, {11, 12}, {15, 20}}},
    {{{3, 6}}, {{3, 6}}, {{3, 10}}, {{3, 8}}, {{3, 10}}, {{3, 8}, {11, 12}}, {{3, 14}}},
    {{{3, 6}}, {{3, 8}}, {{3, 8}}, {{3, 4}}, {{3, 12}}, {{3, 14}}, {{3, 14}}},
    {{{3, 6}}, {{3, 8}}, {{3, 8}}, {{3, 8}, {11, 12}}, {{3, 14}}, {{3, 14}}, {{3, 14}}},
};

// F(6,3) preferred, for bands 8-15 to 32-63 both ways.
const ConvRangeList kConvWinograd63Ranges[3][3] = {
    {{}, {{31, 32}, {39, 44}, {47, 212}}, {{7, 14}, {17, 20}, {23, 26}, {31, 38}, {43, 162}}},
    {{{19, 20}, {33, 38}, {43, 44}, {47, 128}, {155, 210}},
     {{11, 14}, {27, 38}, {43, 44}, {47, 74}, {81, 110}, {117, 170}, {177, 182}},
     {{11, 14}, {19, 20}, {23, 44}, {47, 92}, {95, 188}}},
    {{{11, 14}, {19, 20}, {31, 38}, {43, 44}, {55, 162}},
     {{13, 14}, {19, 20}, {23, 38}, {43, 44}, {47, 140}},
     {{11, 14}, {19, 20}, {23, 44}, {47, 56}, {63, 130}}},
};

// Copies `count` elements of `pack` floats each, taken every `stride`
// elements from `src`, to consecutive places in `dst`. Reads nothing past
// the last element taken.
template <int P>
void conv_sse2_copy_strided_packed(float* dst, const float* src, int count, int stride) {
  // P is a compile-time constant, which gives the memcpy a fixed size; the step is widened to
  // size_t before it is multiplied by j.
  const size_t step = static_cast<size_t>(stride) * P;
  for (int j = 0; j < count; j++, dst += P)
    std::memcpy(dst, src + j * step, P * sizeof(float));
}

void conv_sse2_copy_strided(float* dst, const float* src, int count, int stride, int pack) {
  switch (pack) {
    case 4:
      return conv_sse2_copy_strided_packed<4>(dst, src, count, stride);
    case 8:
      return conv_sse2_copy_strided_packed<8>(dst, src, count, stride);
    case 16:
      return conv_sse2_copy_strided_packed<16>(dst, src, count, stride);
    case 1:
      break;
    // Any other packing copies the same way, with the element size known at run time.
    default: {
      const size_t step = static_cast<size_t>(stride) * pack;
      for (int j = 0; j < count; j++, dst += pack)
        std::memcpy(dst, src + j * step, pack * sizeof(float));
      return;
    }
  }
  // The scalar case. With stride 2 and count 9, blocks run at j = 0 and j = 4, reading up to
  // src[15], and the loop at the end takes src[16]. With count 8 the second block is not run,
  // since it would read src[15] while the last element wanted is src[14].
  int j = 0;
  if (stride == 2) {
    // The even lanes of two loads: four outputs from src[2j .. 2j+7]; the
    // last block ends at or before the last element taken, 2(count-1).
    for (; j + 5 <= count; j += 4) {
      const __m128 a = _mm_loadu_ps(src + 2 * j);
      const __m128 b = _mm_loadu_ps(src + 2 * j + 4);
      _mm_storeu_ps(dst + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    }
  }
  for (; j < count; j++)
    dst[j] = src[static_cast<size_t>(j) * stride];
}

}  // namespace

// Says whether F(2,3) is preferred for this many channels and this padded size. The shorter side
// alone is looked up; fewer than 8 channels on either side means no.
bool conv3x3s1_winograd_rule_sse2(int input_channels, int output_channels, int w, int h) {
  const int in = conv_winograd_band(input_channels);
  const int out = conv_winograd_band(output_channels);
  if (in < 0 || out < 0)
    return false;
  return conv_winograd_in_ranges(kConvWinograd23Ranges[in][out], w < h ? w : h);
}

bool conv3x3s1_winograd63_rule_sse2(int input_channels, int output_channels, int w, int h) {
  const int in = conv_winograd_band(input_channels);
  const int out = conv_winograd_band(output_channels);
  // The F(6,3) table has bands 0 to 2 both ways, so 64 channels or more on either side must be
  // turned away before it is indexed.
  if (in < 0 || out < 0 || in > 2 || out > 2)
    return false;
  return conv_winograd_in_ranges(kConvWinograd63Ranges[in][out], w < h ? w : h);
}

WinogradKind conv3x3s1_winograd_kind_sse2(int input_channels,
                                          int output_channels,
                                          int w,
                                          int h,
                                          bool f23,
                                          bool f43,
                                          bool f63) {
  return conv3x3s1_winograd_kind(conv3x3s1_winograd63_rule_sse2, input_channels, output_channels, w,
                                 h, f23, f43, f63);
}

// Picks the kind whose weights are prepared at load. The caller supplies the F(6,3) rule, while
// the F(2,3) rule is the one of this file. For 16 channels in and out, a shorter side of 8 prefers
// F(2,3), 30 prefers F(6,3), and 40 is in neither table and goes to F(4,3), provided those kinds
// are enabled.
WinogradKind conv3x3s1_winograd_kind(WinogradRule rule63,
                                     int input_channels,
                                     int output_channels,
                                     int w,
                                     int h,
                                     bool f23,
                                     bool f43,
                                     bool f63) {
  if (!f23 && !f43 && !f63)
    return WinogradKind::kNone;
  // A size of 0 is how winograd_padded_hint says that the shape is not known, so the tables cannot
  // be asked and the channel counts decide.
  if (w <= 0 || h <= 0) {
    if (f63 && input_channels <= 32 && output_channels <= 32)
      return WinogradKind::kF63;
    return f43 ? WinogradKind::kF43 : WinogradKind::kF23;
  }
  const bool a = rule63(input_channels, output_channels, w, h);
  const bool b = conv3x3s1_winograd_rule_sse2(input_channels, output_channels, w, h);
  if (b && f23)
    return WinogradKind::kF23;
  // A size that both rules claim belongs to F(2,3). If that kind is disabled, F(4,3) is tried next
  // and F(6,3) after it.
  if (a && !b && f63)
    return WinogradKind::kF63;
  if (f43)
    return WinogradKind::kF43;
  if (f63)
    return WinogradKind::kF63;
  // At least one flag is set and the other two have been ruled out, so F(2,3) is enabled here.
  return WinogradKind::kF23;
}

// The layer starts with no prepared path, and forward refuses to run until create_pipeline has set
// one.
Convolution_sse2::Convolution_sse2()
    : activation_layer(nullptr),
      load_thread_count(0),
      dilation_layer(nullptr),
      gemm_layer(nullptr),
      prepared_path_(Path::kNone),
      prepared_int8_algorithm_(Int8Algorithm::kNone),
      prepared_int8_in_pack_(1),
      prepared_int8_sum_pack_(1),
      prepared_in_pack_(1),
      prepared_out_pack_(1),
      prepared_int8_family_(nullptr),
      prepared_int8_threads_(0) {
  supports_packing = true;
}

Convolution_sse2::~Convolution_sse2() {
  // The net calls destroy_pipeline first; this covers a layer deleted
  // without it.
  delete activation_layer;
  delete dilation_layer;
  delete gemm_layer;
}

// Removes the sublayers and nothing else. The packed weights and prepared_path_ stay as they are;
// create_pipeline resets those itself.
int Convolution_sse2::destroy_pipeline(const NetOptions& opt) {
  conv_sse2_delete_layer(activation_layer, opt);
  conv_sse2_delete_layer(dilation_layer, opt);
  conv_sse2_delete_layer(gemm_layer, opt);
  return 0;
}

// Chooses one path and lays the weights out for it. The tests run in order: int8, dilation,
// Winograd, gemm, then the packed kernels, so a layer that meets several conditions takes the
// first. On a float path that fails, prepared_path_ is still kNone and forward reports an error.
int Convolution_sse2::create_pipeline(const NetOptions& opt) {
  // With dynamic weights there is nothing to prepare: they arrive as blobs, and the forward over
  // several blobs hands them to a one-shot layer.
  if (dynamic_weight)
    return 0;
  // Clears the results of an earlier call. Stale Winograd weights would matter most, because
  // forward_winograd_kind goes by which sets are not empty. Most paths release weight_data once it
  // is converted, so a second call needs the weights loaded again.
  destroy_pipeline(opt);
  weight_data_packed.release();
  winograd_f23_weights.release();
  winograd_f43_weights.release();
  winograd_f63_weights.release();
  weight_gemm_int8.release();
  dequant_scales.release();
  prepared_path_ = Path::kNone;
  prepared_int8_algorithm_ = Int8Algorithm::kNone;
  prepared_int8_family_ = nullptr;
  if (check_int8_options(opt) != 0)
    return -1;
  // Types outside this range get no sublayer, and apply_activation then does nothing.
  if (activation_type >= kActivationReLU && activation_type <= kActivationHardSwish) {
    activation_layer = new_activation_layer(activation_type, activation_args, opt);
    if (!activation_layer) {
      vexa_log(kLogError, "Convolution %s: no layer for activation %d", name.c_str(),
               activation_type);
      return -1;
    }
  }
  // Kept because the Winograd weights are blocked for this thread count and forward has to use the
  // same one.
  load_thread_count = opt.num_threads;
  const int C_in = input_channels();
  const int C_out = output_channels;
  // Packing by 4 needs a channel count divisible by 4: 8 channels can be packed, 6 stay at packing
  // 1. Input and output are decided separately.
  prepared_in_pack_ = opt.packing_layout && C_in % 4 == 0 ? 4 : 1;
  prepared_out_pack_ = opt.packing_layout && C_out % 4 == 0 ? 4 : 1;

  if (weight_data.elemsize == 1u)
    return create_pipeline_int8(opt);

  // Needs unpacked layout, a square kernel, equal dilation both ways and stride 1.
  // forward_dilation depends on this: it uses kernel_w and dilation_w for both axes and indexes
  // the blobs as plain floats.
  if (!opt.packing_layout && kernel_w == kernel_h && dilation_w != 1 && dilation_h == dilation_w &&
      stride_w == 1 && stride_h == 1) {
    const int code = create_dilation_layer(opt);
    if (code != 0)
      return code;
    // weight_data stays: outputs narrower than the dilation run the
    // reference kernel.
    prepared_path_ = Path::kDilation;
    return 0;
  }

  // At least one side must have 9 channels or more, and at least one Winograd variant must be
  // enabled.
  if (kernel_w == 3 && kernel_h == 3 && dilation_w == 1 && dilation_h == 1 && stride_w == 1 &&
      stride_h == 1 && opt.winograd_conv &&
      (opt.winograd_variant_1 || opt.winograd_variant_2 || opt.winograd_variant_3) &&
      (C_in >= 9 || C_out >= 9)) {
    const int code = create_winograd(opt);
    if (code != 0)
      return code;
    weight_data.release();
    prepared_path_ = Path::kWinograd;
    return 0;
  }

  // The weight volume the gemm condition weighs against the L2 size, in 64
  // bits (the factors of a large layer overflow 32).
  const long long volume =
      8LL * C_out * dilation_w * dilation_h * stride_w * stride_h * kernel_area() * C_in;
  // A 1 x 1 kernel goes to the gemm even when gemm_conv is off. For other kernels either side
  // having 17 channels is enough; below that the volume decides. With 16 channels both ways, a 3 x
  // 3 kernel and no stride or dilation it is 8 * 16 * 16 * 9 = 18432.
  if ((kernel_w == 1 && kernel_h == 1) ||
      (opt.gemm_conv && (volume > cpu_l2_cache_size() || C_in >= 17 || C_out >= 17))) {
    const int code = create_gemm_layer(opt);
    if (code != 0)
      return code;
    weight_data.release();
    prepared_path_ = Path::kGemm;
    return 0;
  }

  // The dedicated 3 x 3 kernels take unpacked input, give output packed by 4, and exist for stride
  // 1 and stride 2. The remaining shapes use the general packed kernel, which gets stride,
  // dilation and kernel size as arguments.
  if (prepared_in_pack_ == 1 && prepared_out_pack_ == 4 && kernel_w == 3 && kernel_h == 3 &&
      dilation_w == 1 && dilation_h == 1 &&
      ((stride_w == 1 && stride_h == 1) || (stride_w == 2 && stride_h == 2))) {
    conv3x3_pack1to4_pack_weights(weight_data, weight_data_packed, C_in, C_out, kernel_w, kernel_h,
                                  1, 4);
    prepared_path_ = Path::kPacked3x3;
  } else {
    conv_packed_pack_weights(weight_data, weight_data_packed, C_in, C_out, kernel_w, kernel_h);
    prepared_path_ = Path::kPackedGeneral;
  }
  // An empty result means the packing failed. The path goes back to kNone so that forward does not
  // run on missing weights, and weight_data is kept.
  if (weight_data_packed.empty()) {
    prepared_path_ = Path::kNone;
    return -100;
  }
  weight_data.release();
  return 0;
}

// Estimates the padded input size from the shape hints, for choosing a Winograd kind before any
// input is seen. The output hint comes first because it needs no knowledge of the padding. 0 x 0
// means unknown.
void Convolution_sse2::winograd_padded_hint(int& w, int& h) const {
  w = h = 0;
  auto known = [](const std::vector<Mat>& hints) {
    return !hints.empty() && hints[0].w != 0 && hints[0].h != 0;
  };
  // The pads are added in 64 bits, so two large values cannot overflow an int before
  // checked_extent looks at the total.
  long long pads_w = 0, pads_h = 0;
  if (known(top_shapes)) {
    // The 3 x 3 stride-1 kernel reads two more rows and columns than it gives.
    w = checked_extent({top_shapes[0].w, 2});
    h = checked_extent({top_shapes[0].h, 2});
  } else if (known(bottom_shapes)) {
    if (pad_left > 0 || pad_right > 0 || pad_top > 0 || pad_bottom > 0) {
      pads_w = pad_left + 0LL + pad_right;
      pads_h = pad_top + 0LL + pad_bottom;
    } else if ((pad_left == -233 && pad_right == -233 && pad_top == -233 && pad_bottom == -233) ||
               (pad_left == -234 && pad_right == -234 && pad_top == -234 && pad_bottom == -234)) {
      // A total of 2 on each axis makes up for what the 3 x 3 kernel takes away: 56 becomes 58
      // padded and 56 again in the output. Any other combination of pads without a positive one
      // leaves the total at 0.
      pads_w = pads_h = 2;
    }
    w = checked_extent({bottom_shapes[0].w, pads_w});
    h = checked_extent({bottom_shapes[0].h, pads_h});
  }
  // A hint beyond an int tells nothing (the forward refuses such an input).
  if (w < 0 || h < 0)
    w = h = 0;
}

// Transforms the weights for a single kind. The other two sets stay empty, which is how
// forward_winograd_kind later learns what it can use.
int Convolution_sse2::create_winograd(const NetOptions& opt) {
  int w = 0, h = 0;
  winograd_padded_hint(w, h);
  const int C_in = input_channels();
  const WinogradKind kind =
      conv3x3s1_winograd_kind_sse2(C_in, output_channels, w, h, opt.winograd_variant_1,
                                   opt.winograd_variant_2, opt.winograd_variant_3);
  Mat* weights = nullptr;
  switch (kind) {
    case WinogradKind::kF23:
      conv3x3s1_winograd23_pack_weights(weight_data, winograd_f23_weights, C_in, output_channels,
                                        opt);
      weights = &winograd_f23_weights;
      break;
    case WinogradKind::kF43:
      conv3x3s1_winograd43_pack_weights(weight_data, winograd_f43_weights, C_in, output_channels,
                                        opt);
      weights = &winograd_f43_weights;
      break;
    case WinogradKind::kF63:
      conv3x3s1_winograd63_pack_weights(weight_data, winograd_f63_weights, C_in, output_channels,
                                        opt);
      weights = &winograd_f63_weights;
      break;
    case WinogradKind::kNone:
      return -1;
  }
  // The pointer is set here, since kNone has already returned. An empty set means the transform
  // produced no weights.
  return weights->empty() ? -100 : 0;
}

WinogradRule Convolution_sse2::winograd63_rule() const {
  return conv3x3s1_winograd63_rule_sse2;
}

// Applies the load-time order of preference to the real padded size, limited to the kinds that
// have weights. When one set is filled, as create_winograd leaves it, the answer is that kind for
// any size.
WinogradKind Convolution_sse2::forward_winograd_kind(int input_channels, int w, int h) const {
  const bool f23 = !winograd_f23_weights.empty();
  const bool f43 = !winograd_f43_weights.empty();
  const bool f63 = !winograd_f63_weights.empty();
  const bool a = winograd63_rule()(input_channels, output_channels, w, h);
  const bool b = conv3x3s1_winograd_rule_sse2(input_channels, output_channels, w, h);
  if (b && f23)
    return WinogradKind::kF23;
  if (a && !b && f63)
    return WinogradKind::kF63;
  if (f43)
    return WinogradKind::kF43;
  if (f63)
    return WinogradKind::kF63;
  return f23 ? WinogradKind::kF23 : WinogradKind::kNone;
}

int Convolution_sse2::forward_winograd(const Mat& padded,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  // A changed thread count is logged but is no error: the kernels below are given
  // load_thread_count. A stored count of 0 skips the message.
  if (load_thread_count != 0 && load_thread_count != opt.num_threads) {
    // The transformed weights were blocked for the load-time count.
    vexa_log(kLogError,
             "opt.num_threads %d changed, convolution winograd will use load-time value %d",
             opt.num_threads, load_thread_count);
  }
  // Stays -1 if no kind has weights, so that case is returned as an error.
  int code = -1;
  switch (forward_winograd_kind(input_channels(), padded.w, padded.h)) {
    case WinogradKind::kF23:
      code = conv3x3s1_winograd23_sse2(padded, top_blob, winograd_f23_weights, bias_data,
                                       load_thread_count, opt);
      break;
    case WinogradKind::kF43:
      code = conv3x3s1_winograd43_sse2(padded, top_blob, winograd_f43_weights, bias_data,
                                       load_thread_count, opt);
      break;
    case WinogradKind::kF63:
      code = conv3x3s1_winograd63_sse2(padded, top_blob, winograd_f63_weights, bias_data,
                                       load_thread_count, opt);
      break;
    case WinogradKind::kNone:
      break;
  }
  if (code != 0)
    return code;
  // The bias went into the kernels above, and the activation has to follow it.
  return apply_activation(top_blob, opt);
}

// Builds the inner convolution that forward_dilation runs on each phase: same weights and kernel,
// but dilation 1, stride 1 and no padding. With dilation 1 it cannot choose the dilation path
// again. No activation is set in it, because forward_dilation applies that once to the assembled
// output.
int Convolution_sse2::create_dilation_layer(const NetOptions& opt) {
  dilation_layer = new_cpu_layer(LayerType::Convolution);
  if (!dilation_layer)
    return -100;
  ParamDict pd;
  pd.set_int(0, output_channels);
  pd.set_int(1, kernel_w);
  pd.set_int(11, kernel_h);
  pd.set_int(2, 1);
  pd.set_int(12, 1);
  pd.set_int(3, 1);
  pd.set_int(13, 1);
  pd.set_int(4, 0);
  pd.set_int(14, 0);
  pd.set_int(5, has_bias);
  pd.set_int(6, weight_count);
  const Mat weights[2] = {weight_data, bias_data};
  MatArrayModelBin mb(weights);
  int code = dilation_layer->load_param(pd);
  if (code == 0)
    code = dilation_layer->load_model(mb);
  if (code == 0)
    code = dilation_layer->create_pipeline(opt);
  // The first failing step skips the later ones, and the half-built layer is removed so that the
  // pointer does not outlive the error.
  if (code != 0)
    conv_sse2_delete_layer(dilation_layer, opt);
  return code;
}

// Prepares the convolution as a matrix product: A has one row per output channel and K = area *
// C_in columns, and forward_gemm builds the matching matrix from the input on each call.
int Convolution_sse2::create_gemm_layer(const NetOptions& opt) {
  const int C_in = input_channels();
  const int area = kernel_area();
  const int K = area * C_in;
  const int in_pack = prepared_in_pack_;
  // A: row p holds, for each group of in_pack input channels, for each
  // kernel position, the group's in_pack weights: the order of the packed
  // im2col rows.
  Mat A;
  A.create(K, output_channels, 4u);
  if (A.empty())
    return -100;
  const float* w = static_cast<const float*>(weight_data.data);
  for (int p = 0; p < output_channels; p++) {
    float* row = static_cast<float*>(A.data) + static_cast<size_t>(p) * K;
    // For 8 input channels packed by 4 and a 3 x 3 kernel, K is 72: position 0 of channels 0 to 3,
    // then position 1 of the same four, and so on, with channels 4 to 7 from column 36. in_pack
    // divides C_in, so no channel is dropped. forward_gemm lays out B in this order, and the two
    // must change together.
    for (int q = 0; q + in_pack - 1 < C_in; q += in_pack)
      for (int k = 0; k < area; k++)
        for (int l = 0; l < in_pack; l++)
          *row++ = w[(static_cast<size_t>(p) * C_in + q + l) * area + k];
  }

  gemm_layer = new_cpu_layer(LayerType::Gemm);
  if (!gemm_layer)
    return -100;
  ParamDict pd;
  pd.set_int(2, 0);
  pd.set_int(3, 0);
  pd.set_int(4, 1);
  pd.set_int(5, 0);
  pd.set_int(6, 1);
  pd.set_int(7, output_channels);
  pd.set_int(8, 0);
  pd.set_int(9, K);
  pd.set_int(10, has_bias ? 1 : -1);
  pd.set_int(11, 1);
  // The output packing this layer creates its output with, whichever
  // level's Gemm runs.
  pd.set_int(12, prepared_out_pack_);
  const Mat weights[2] = {A, bias_data};
  MatArrayModelBin mb(weights);
  int code = gemm_layer->load_param(pd);
  if (code == 0)
    code = gemm_layer->load_model(mb);
  if (code == 0)
    code = gemm_layer->create_pipeline(opt);
  // As with the dilation layer, a failure at any step leaves gemm_layer null.
  if (code != 0)
    conv_sse2_delete_layer(gemm_layer, opt);
  return code;
}

int Convolution_sse2::apply_activation(Mat& top_blob, const NetOptions& opt) const {
  // No activation layer counts as success and leaves the blob as it is.
  if (!activation_layer)
    return 0;
  return activation_layer->forward_in_place(top_blob, opt);
}

int Convolution_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (prepared_path_ == Path::kNone) {
    vexa_log(kLogError, "Convolution %s: forward before create_pipeline", name.c_str());
    return -1;
  }
  // Int8 is split off before the vector handling and the repacking below, which serve the float
  // paths; forward_int8 receives the blob as it came.
  if (prepared_path_ == Path::kInt8) {
    if (!opt.int8_inference) {
      // The weights were laid out as int8 at load; they are not turned back.
      vexa_log(kLogError, "Convolution %s: int8 weights need int8_inference", name.c_str());
      return -1;
    }
    return forward_int8(bottom_blob, top_blob, opt);
  }

  if (bottom_blob.dims == 1 && kernel_w == 1 && kernel_h == 1 &&
      bottom_blob.w * bottom_blob.packing == input_channels()) {
    // A vector of channels: a 1×1 image of c channels.
    Mat image;
    // Packed elements of 16 bytes or a multiple can be viewed as channels one element apart by
    // changing the header. For example, 64 channels packed by 4 are 16 elements and become 16
    // channels of 1 x 1. Smaller elements go through reshape.
    if (bottom_blob.elemsize % 16 != 0) {
      image = bottom_blob.reshape(1, 1, bottom_blob.w, opt.temp_alloc);
    } else {
      image = bottom_blob;
      image.dims = 3;
      image.w = 1;
      image.h = 1;
      image.c = bottom_blob.w;
      image.cstep = 1;
    }
    if (image.empty())
      return -100;
    Mat out;
    // The image has three dimensions, so the nested call does not enter this branch again.
    const int code = forward(image, out, opt);
    if (code != 0)
      return code;
    // Turns the 1 x 1 result back into a vector with one element per channel, again by header
    // where the element size allows it.
    if (out.elemsize % 16 != 0) {
      top_blob = out.reshape(out.c, opt.blob_alloc);
    } else {
      top_blob = out;
      top_blob.dims = 1;
      top_blob.w = out.c;
      top_blob.h = 1;
      top_blob.c = 1;
      top_blob.cstep = static_cast<size_t>(out.c);
    }
    return top_blob.empty() ? -100 : 0;
  }

  if (check_input(bottom_blob, input_channels(), false) != 0)
    return -1;
  Mat input = bottom_blob;
  // The weights were ordered for prepared_in_pack_, so an input with another packing is converted
  // first. The copy is an intermediate and comes from the temporary allocator.
  if (input.packing != prepared_in_pack_) {
    NetOptions temp_opt = opt;
    temp_opt.blob_alloc = opt.temp_alloc;
    Mat repacked;
    repack_mat(bottom_blob, repacked, prepared_in_pack_, temp_opt);
    // The packing is checked as well as the storage, because the paths below index the data by the
    // prepared packing.
    if (repacked.empty() || repacked.packing != prepared_in_pack_)
      return -100;
    input = repacked;
  }
  Mat padded;
  if (int code = pad_bottom_blob_own_kernel(input, padded, opt))
    return code;
  if (padded.packing != input.packing) {
    // The padding of a wider level may hand a packed input back unpacked
    // (it leaves the choice of a wider packing to the net); the paths below
    // and the gemm's weight order expect the prepared packing.
    NetOptions temp_opt = opt;
    temp_opt.blob_alloc = opt.temp_alloc;
    Mat repacked;
    repack_mat(padded, repacked, prepared_in_pack_, temp_opt);
    if (repacked.empty() || repacked.packing != prepared_in_pack_)
      return -100;
    padded = repacked;
  }
  return forward_padded(padded, top_blob, opt);
}

int Convolution_sse2::forward_padded(const Mat& padded,
                                     Mat& top_blob,
                                     const NetOptions& opt) const {
  // Both extents are 0 when the padded input is smaller than the dilated kernel.
  const int outw = conv_sse2_output_extent(padded.w, dilated_kernel_w(), stride_w);
  const int outh = conv_sse2_output_extent(padded.h, dilated_kernel_h(), stride_h);

  if (prepared_path_ == Path::kDilation) {
    // Every phase needs at least one output on each axis. With dilation 4 and kernel 3, a width of
    // 12 gives outw = 4 and the last phase has 3 columns, enough for one output. At width 11 outw
    // is 3, that phase has 2 columns and none, so the reference kernel runs instead.
    if (outw >= dilation_w && outh >= dilation_h)
      return forward_dilation(padded, top_blob, opt);
    top_blob.create(outw, outh, output_channels, 4u, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    convolution_naive(padded, top_blob, weight_data, bias_data, kernel_w, kernel_h, stride_w,
                      stride_h, dilation_w, dilation_h, activation_type, activation_args);
    return 0;
  }

  const int out_pack = prepared_out_pack_;
  // The output is created once for the paths below, which write into it. 64 output channels packed
  // by 4 become 16 channels with 16-byte elements.
  top_blob.create(outw, outh, output_channels / out_pack, 4u * out_pack, out_pack, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  switch (prepared_path_) {
    case Path::kWinograd:
      return forward_winograd(padded, top_blob, opt);
    case Path::kGemm: {
      // The gemm's result has no activation yet. The other two paths see to it themselves, so it
      // must not be moved below the switch.
      const int code = forward_gemm(padded, top_blob, opt);
      if (code != 0)
        return code;
      return apply_activation(top_blob, opt);
    }
    case Path::kPacked3x3:
    case Path::kPackedGeneral:
      return forward_packed(padded, top_blob, opt);
    default:
      return -1;
  }
}

int Convolution_sse2::forward_packed(const Mat& padded,
                                     Mat& top_blob,
                                     const NetOptions& opt) const {
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  // The general kernel gets the activation type and arguments and needs no further step. The 3 x 3
  // kernels are not given them, hence the call at the end.
  if (prepared_path_ == Path::kPackedGeneral) {
    conv_packed_sse2(padded, top_blob, weight_data_packed, bias, kernel_w, kernel_h, dilation_w,
                     dilation_h, stride_w, stride_h, activation_type, activation_args);
    return 0;
  }
  // create_pipeline admits stride 1 or 2 here, equal on both axes, so stride_w alone decides.
  if (stride_w == 1)
    conv3x3s1_pack1to4_sse2(padded, top_blob, weight_data_packed, bias);
  else
    conv3x3s2_pack1to4_sse2(padded, top_blob, weight_data_packed, bias);
  return apply_activation(top_blob, opt);
}

// Runs the convolution as a product with the matrix A of create_gemm_layer. B has one column per
// output position and one row per input channel and kernel position, grouped by packing.
int Convolution_sse2::forward_gemm(const Mat& padded, Mat& top_blob, const NetOptions& opt) const {
  const int outw = top_blob.w;
  const int outh = top_blob.h;
  const int N = outw * outh;
  const int pack = padded.packing;
  const int groups = padded.c;
  const int area = kernel_area();
  Mat B;
  if (kernel_w == 1 && kernel_h == 1 && stride_w == 1 && stride_h == 1) {
    // The padded input already is the matrix: one row per channel (pack).
    B = padded;
    // The height is folded into the width without moving data; the channel step stays that of the
    // padded input.
    B.w = padded.w * padded.h;
    B.h = 1;
  } else {
    // For 8 channels packed by 4 and a 3 x 3 kernel this is 2 * 9 = 18 channels of 4 lanes, the 72
    // columns of A.
    B.create(N, 1, groups * area, padded.elemsize, pack, opt.temp_alloc);
    if (B.empty())
      return -100;
    const int w = padded.w;
    for (int q = 0; q < groups; q++) {
      const float* img = static_cast<const float*>(padded.data) + padded.cstep * q * pack;
      for (int u = 0; u < kernel_h; u++) {
        for (int v = 0; v < kernel_w; v++) {
          // The row index counts group, kernel row, then kernel column, the same order as the
          // columns of A.
          float* row = static_cast<float*>(B.data) +
                       B.cstep * (static_cast<size_t>(q) * area + u * kernel_w + v) * pack;
          for (int i = 0; i < outh; i++) {
            // First input element that kernel point (u, v) touches in output row i. With stride 2
            // and dilation 1, i = 3 and u = 1 read input row 7.
            const float* src =
                img +
                (static_cast<size_t>(i * stride_h + u * dilation_h) * w + v * dilation_w) * pack;
            // Dilation moves the start of a run and not its step, so with stride 1 the outputs of
            // a row come from neighbouring elements whatever the dilation.
            if (stride_w == 1) {
              // One run of the input row.
              std::memcpy(row, src, static_cast<size_t>(outw) * pack * sizeof(float));
            } else {
              conv_sse2_copy_strided(row, src, outw, stride_w, pack);
            }
            row += static_cast<size_t>(outw) * pack;
          }
        }
      }
    }
  }
  // The Gemm creates its output with the same shape, packing and allocator
  // and so writes into this view of top_blob.
  Mat view = top_blob;
  // The output is shown to the Gemm as one row of N positions per channel, the same shape as the
  // columns of B.
  view.w = N;
  view.h = 1;
  NetOptions gemm_opt = opt;
  gemm_opt.blob_alloc = top_blob.allocator;
  const int code = gemm_layer->forward(B, view, gemm_opt);
  if (code != 0)
    return code;
  if (view.data != top_blob.data) {
    // Another storage came back: copy it over.
    if (view.empty() || view.c != top_blob.c || view.packing != top_blob.packing || view.w != N)
      return -1;
    // Copies N elements per channel and steps each side by its own cstep, as the two may pad their
    // channels differently.
    const size_t bytes = static_cast<size_t>(N) * top_blob.elemsize;
    for (int q = 0; q < top_blob.c; q++)
      std::memcpy(
          static_cast<unsigned char*>(top_blob.data) + top_blob.cstep * q * top_blob.elemsize,
          static_cast<const unsigned char*>(view.data) + view.cstep * q * view.elemsize, bytes);
  }
  return 0;
}

// Splits the input into D x D phases, each taking every D-th row and column from its own offset.
// Within a phase the dilated kernel points are neighbours, so an undilated convolution gives the
// result, which is then written back at the same spacing.
int Convolution_sse2::forward_dilation(const Mat& bottom_blob,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  const int D = dilation_w;
  const int k = kernel_w;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int C_in = bottom_blob.c;
  // Span of the dilated kernel: D = 2 and k = 3 cover 5 input positions.
  const int extent = D * (k - 1) + 1;
  const int outw = w - extent + 1;
  const int outh = h - extent + 1;
  const size_t e = bottom_blob.elemsize;
  top_blob.create(outw, outh, output_channels, e, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  NetOptions inner_opt = opt;
  inner_opt.blob_alloc = opt.temp_alloc;
  Mat inner_in, inner_out;
  for (int m = 0; m < D; m++) {
    for (int n = 0; n < D; n++) {
      // Columns n, n + D, ... below w, that is (w - n) / D rounded up. For w = 10 and D = 3 the
      // phases have 4, 3 and 3 columns, 10 together.
      const int pw = (w - n + D - 1) / D;
      const int ph = (h - m + D - 1) / D;
      const int iw = pw - k + 1;
      const int ih = ph - k + 1;
      inner_in.create(pw, ph, C_in, e, opt.temp_alloc);
      if (inner_in.empty())
        return -100;
      for (int c = 0; c < C_in; c++) {
        const float* src = static_cast<const float*>(bottom_blob.data) + bottom_blob.cstep * c;
        float* dst = static_cast<float*>(inner_in.data) + inner_in.cstep * c;
        // Gathers the phase into a dense image; element (y, x) comes from input row m + y * D and
        // column n + x * D.
        for (int y = 0; y < ph; y++)
          for (int x = 0; x < pw; x++)
            dst[y * pw + x] = src[static_cast<size_t>(m + y * D) * w + n + x * D];
      }
      // A failing phase is passed on, and an output of another shape
      // refused: either would leave the top unwritten (see the header).
      const int code = dilation_layer->forward(inner_in, inner_out, inner_opt);
      if (code != 0)
        return code;
      // The copy below indexes by iw and ih and reads single floats, so shape and packing must
      // match exactly.
      if (inner_out.empty() || inner_out.w != iw || inner_out.h != ih ||
          inner_out.c != output_channels || inner_out.packing != 1)
        return -1;
      for (int c = 0; c < output_channels; c++) {
        const float* src = static_cast<const float*>(inner_out.data) + inner_out.cstep * c;
        float* dst = static_cast<float*>(top_blob.data) + top_blob.cstep * c;
        // Scatters the phase back. With D = 2, m = 1 and n = 0, its element (2, 3) goes to output
        // row 5, column 6. The phases do not share an output position, so plain assignment is
        // enough.
        for (int y = 0; y < ih; y++)
          for (int x = 0; x < iw; x++)
            dst[static_cast<size_t>(m + y * D) * outw + n + x * D] = src[y * iw + x];
      }
    }
  }
  return apply_activation(top_blob, opt);
}

// Runs with weights, and possibly a bias, supplied as blobs. They are flattened first, and then an
// ordinary convolution is built for this one call, so the weights are prepared anew each time. The
// image is the first bottom blob and the result goes to the first top blob.
int Convolution_sse2::forward(const std::vector<Mat>& bottom_blobs,
                              std::vector<Mat>& top_blobs,
                              const NetOptions& opt) const {
  if (top_blobs.empty() || bottom_blobs.empty())
    return -1;
  Mat weights, bias;
  int out_channels = 0, kw = 0, kh = 0;
  int code = flatten_dynamic_weights(bottom_blobs, weights, bias, out_channels, kw, kh, opt);
  if (code != 0)
    return code;
  // Kernel size and output channels come from the blobs; stride, dilation, padding and activation
  // are this layer's own.
  ParamDict pd;
  pd.set_int(0, out_channels);
  pd.set_int(1, kw);
  pd.set_int(11, kh);
  pd.set_int(2, dilation_w);
  pd.set_int(12, dilation_h);
  pd.set_int(3, stride_w);
  pd.set_int(13, stride_h);
  pd.set_int(4, pad_left);
  pd.set_int(15, pad_right);
  pd.set_int(14, pad_top);
  pd.set_int(16, pad_bottom);
  pd.set_float(18, pad_value);
  pd.set_int(5, has_bias);
  // The flattened weights are one row, so their width is the weight count.
  pd.set_int(6, weights.w);
  pd.set_int(8, int8_scale_mode);
  pd.set_int(9, activation_type);
  pd.set_array(10, activation_args);
  // Blobs carry no int8 scales (load_param refuses a scale mode beside
  // them); with a mode the one-shot layer finds its three scale records
  // empty and refuses, rather than reading past the array.
  const Mat arrays[5] = {weights, bias, Mat(), Mat(), Mat()};
  return run_layer_once(LayerType::Convolution, pd, arrays, bottom_blobs[0], top_blobs[0], opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
