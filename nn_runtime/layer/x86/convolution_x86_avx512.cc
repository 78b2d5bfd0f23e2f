// Convolution, AVX-512: the path choice at the level's packings and the
// dispatch to its direct kernels.
#include "nn_runtime/layer/x86/convolution_x86_avx512.h"

#include <limits>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_packed_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_avx512.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace avx512 {

Convolution_avx512::Convolution_avx512() = default;

Convolution_avx512::~Convolution_avx512() = default;

// The tests run from the widest packing down because a multiple of 16 is also a multiple of 8 and
// 4: 48 gives 16, 24 gives 8, 20 gives 4 and 18 gives 1. Reordering them would hide the wider
// packings.
int Convolution_avx512::packing_of(int channels) {
  if (channels % 16 == 0)
    return 16;
  if (channels % 8 == 0)
    return 8;
  return channels % 4 == 0 ? 4 : 1;
}

int Convolution_avx512::prepared_input_packing() const {
  return prepared_in_pack_;
}

int Convolution_avx512::prepared_output_packing() const {
  return prepared_out_pack_;
}

// Tries the paths in a fixed order and returns from the first that applies; a failure on the
// chosen path is returned and no later path is tried. The original weights are released only once
// the chosen path's own form of them exists, and prepared_path_ is set last, so an error return on
// the float paths leaves it at kNone.
int Convolution_avx512::create_pipeline(const NetOptions& opt) {
  if (dynamic_weight)
    return 0;
  const int C_in = input_channels();
  const int C_out = output_channels;
  // Needs packing off, a square kernel, stride 1 and one dilation other than 1 shared by both
  // axes. A 3x3 kernel with dilation 2 and packing on fails this test and goes on to the gemm or
  // direct paths.
  const bool dilation_path = !opt.packing_layout && kernel_w == kernel_h && dilation_w != 1 &&
                             dilation_h == dilation_w && stride_w == 1 && stride_h == 1;
  // One wide side is enough: 8 inputs with 9 outputs qualify, 8 with 8 do not. At least one of the
  // three variants must also be enabled, since create_winograd can choose only among those.
  const bool winograd_path =
      kernel_w == 3 && kernel_h == 3 && dilation_w == 1 && dilation_h == 1 && stride_w == 1 &&
      stride_h == 1 && opt.winograd_conv &&
      (opt.winograd_variant_1 || opt.winograd_variant_2 || opt.winograd_variant_3) &&
      (C_in >= 9 || C_out >= 9);
  // int8 weights and the dilation phases are prepared and run as the
  // baseline does, at its packings.
  if (weight_data.elemsize == 1u || dilation_path)
    return Convolution_sse2::create_pipeline(opt);

  destroy_pipeline(opt);
  weight_data_packed.release();
  winograd_f23_weights.release();
  winograd_f43_weights.release();
  winograd_f63_weights.release();
  // Stays kNone until a path's weights are complete, so that none of the early returns below
  // leaves the path of an earlier call standing over weights just released.
  prepared_path_ = Path::kNone;
  // The range test relies on the activation constants from kActivationReLU to kActivationHardSwish
  // being consecutive; a type outside it gets no sub-layer here.
  if (activation_type >= kActivationReLU && activation_type <= kActivationHardSwish) {
    activation_layer = new_activation_layer(activation_type, activation_args, opt);
    if (!activation_layer) {
      vexa_log(kLogError, "Convolution %s: no layer for activation %d", name.c_str(),
               activation_type);
      return -1;
    }
  }
  // Recorded before the Winograd branch because forward_winograd later hands this count to its
  // drivers, and it has to match the opt.num_threads under which the kernels are transformed.
  load_thread_count = opt.num_threads;
  prepared_in_pack_ = opt.packing_layout ? packing_of(C_in) : 1;
  prepared_out_pack_ = opt.packing_layout ? packing_of(C_out) : 1;

  if (winograd_path) {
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
  // A 1x1 kernel comes here even with gemm_conv off. Otherwise a 3x3 kernel at stride and dilation
  // 1 with 16 inputs and 16 outputs has volume 8 * 16 * 9 * 16 = 18432 and takes gemm only if that
  // exceeds the L2 size, while 17 channels on either side are enough alone.
  if ((kernel_w == 1 && kernel_h == 1) ||
      (opt.gemm_conv && (volume > cpu_l2_cache_size() || C_in > 16 || C_out > 16))) {
    const int code = create_gemm_layer(opt);
    if (code != 0)
      return code;
    weight_data.release();
    prepared_path_ = Path::kGemm;
    return 0;
  }

  // The shapes accepted here must be the ones forward_packed can dispatch: it picks the kernel
  // from the packings, kernel_w and stride_w alone and has no fallback for another combination.
  if (conv_has_dedicated_kernel_avx512(prepared_in_pack_, prepared_out_pack_, kernel_w, kernel_h,
                                       stride_w, stride_h, dilation_w, dilation_h)) {
    transform_weights_per_packing(weight_data, weight_data_packed, C_in, C_out, kernel_w, kernel_h,
                                  prepared_in_pack_, prepared_out_pack_);
    prepared_path_ = Path::kPacked3x3;
  } else {
    // This layout takes no packings, unlike the per-packing one above; it is cut from the channel
    // counts and the kernel size alone.
    conv_pack_weights_fp32_avx512(weight_data, weight_data_packed, C_in, C_out, kernel_w, kernel_h);
    prepared_path_ = Path::kPackedGeneral;
  }
  // Neither packing call reports a status, so an empty result is the sign of failure. It is
  // checked before weight_data is released.
  if (weight_data_packed.empty()) {
    prepared_path_ = Path::kNone;
    return -100;
  }
  weight_data.release();
  return 0;
}

bool winograd63_shape_rule_avx512(int input_channels, int output_channels, int w, int h) {
  return sse2::conv3x3s1_winograd63_rule_sse2(input_channels, output_channels, w, h);
}

sse2::WinogradRule Convolution_avx512::winograd63_rule() const {
  return winograd63_shape_rule_avx512;
}

// Chooses one kind from the padded size hinted at load and fills only that kind's Mat; the forward
// has to find its kernels there. Returns -1 when no kind fits and -100 when the transform left its
// Mat empty.
int Convolution_avx512::create_winograd(const NetOptions& opt) {
  int w = 0, h = 0;
  winograd_padded_hint(w, h);
  const int C_in = input_channels();
  Mat* weights = nullptr;
  switch (sse2::conv3x3s1_winograd_kind(winograd63_rule(), C_in, output_channels, w, h,
                                        opt.winograd_variant_1, opt.winograd_variant_2,
                                        opt.winograd_variant_3)) {
    case sse2::WinogradKind::kF23:
      winograd23_kernel_transform(weight_data, winograd_f23_weights, C_in, output_channels, opt);
      weights = &winograd_f23_weights;
      break;
    case sse2::WinogradKind::kF43:
      winograd43_kernel_transform(weight_data, winograd_f43_weights, C_in, output_channels, opt);
      weights = &winograd_f43_weights;
      break;
    case sse2::WinogradKind::kF63:
      winograd63_kernel_transform(weight_data, winograd_f63_weights, C_in, output_channels, opt);
      weights = &winograd_f63_weights;
      break;
    case sse2::WinogradKind::kNone:
      return -1;
  }
  return weights->empty() ? -100 : 0;
}

int Convolution_avx512::forward_winograd(const Mat& padded,
                                         Mat& top_blob,
                                         const NetOptions& opt) const {
  // The transformed weights were tiled for the load-time count; a count of
  // 0 there means the default count, which the forward's tiles must use
  // too (the current count would tile differently from the weights).
  const int threads = load_thread_count;
  // A count of 0 on either side means the default and is not reported as a change. Loaded with 4
  // and run with 8, the call logs and still plans with 4.
  if (threads != 0 && opt.num_threads != 0 && opt.num_threads != threads) {
    vexa_log(kLogError,
             "opt.num_threads %d changed, convolution winograd will use load-time value %d",
             opt.num_threads, threads);
  }
  // Stays -1 when no kind is available, so the call fails before the activation is applied to the
  // output.
  int code = -1;
  // The rule counts real channels, not packed ones: 4 packed channels of 16 lanes are passed as
  // 64.
  switch (forward_winograd_kind(padded.c * padded.packing, padded.w, padded.h)) {
    case sse2::WinogradKind::kF23:
      code = winograd23_forward_avx512(padded, top_blob, winograd_f23_weights, bias_data, threads,
                                       opt);
      break;
    case sse2::WinogradKind::kF43:
      code = winograd43_forward_avx512(padded, top_blob, winograd_f43_weights, bias_data, threads,
                                       opt);
      break;
    case sse2::WinogradKind::kF63:
      code = winograd63_forward_avx512(padded, top_blob, winograd_f63_weights, bias_data, threads,
                                       opt);
      break;
    case sse2::WinogradKind::kNone:
      break;
  }
  if (code != 0)
    return code;
  return apply_activation(top_blob, opt);
}

int Convolution_avx512::forward_packed(const Mat& padded,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  // Returns without apply_activation because this kernel already receives the activation; applying
  // it again would activate the output twice.
  if (prepared_path_ == Path::kPackedGeneral) {
    conv_direct_blocked_avx512(padded, top_blob, weight_data_packed, bias, kernel_w, kernel_h,
                               dilation_w, dilation_h, stride_w, stride_h, activation_type,
                               activation_args);
    return 0;
  }
  const int Pi = padded.packing;
  const int Po = top_blob.packing;
  // The order narrows the choice: the 2x2 kernel exists for one pair of packings, the stride 2
  // kernels differ only in output packing, and input packing 16 has a single kernel. Po is
  // therefore tested only where two kernels remain; input 1, output 4 at stride 2 reaches
  // conv_direct_3x3_s2_in1_out4_avx512.
  if (kernel_w == 2) {
    conv_direct_2x2_s1_in8_out8_avx512(padded, top_blob, weight_data_packed, bias);
  } else if (stride_w == 2) {
    if (Po == 8)
      conv_direct_3x3_s2_in1_out8_avx512(padded, top_blob, weight_data_packed, bias);
    else
      conv_direct_3x3_s2_in1_out4_avx512(padded, top_blob, weight_data_packed, bias);
  } else if (Pi == 16) {
    conv_direct_3x3_s1_in16_out1_avx512(padded, top_blob, weight_data_packed, bias);
  } else if (Pi == 8) {
    if (Po == 8)
      conv_direct_3x3_s1_in8_out8_avx512(padded, top_blob, weight_data_packed, bias);
    else
      conv_direct_3x3_s1_in8_out1_avx512(padded, top_blob, weight_data_packed, bias);
  } else if (Po == 8) {
    conv_direct_3x3_s1_in1_out8_avx512(padded, top_blob, weight_data_packed, bias);
  } else {
    conv_direct_3x3_s1_in1_out4_avx512(padded, top_blob, weight_data_packed, bias);
  }
  return apply_activation(top_blob, opt);
}

// The thread count and algorithm are stored before any layout is made, because the tiled layouts
// are cut for that count and run_int8_algorithm later switches on that algorithm. Only the kPacked
// layout takes no thread count.
int Convolution_avx512::create_int8_weights(const NetOptions& opt) {
  const int C_in = input_channels();
  const int M = output_channels;
  const int maxk = kernel_area();
  // Tiles are planned for this count at load and at every forward.
  prepared_int8_threads_ = set_int8_packings(opt);
  // The baseline's choice; this level's F(2,3) driver takes any channel
  // count (the weights' bound alone keeps its sums exact).
  prepared_int8_algorithm_ = exact_int8_algorithm(opt, std::numeric_limits<int>::max());
  Mat* prepared = nullptr;
  switch (prepared_int8_algorithm_) {
    case Int8Algorithm::kWinograd43:
      conv_int8_winograd43_pack_weights_avx512(weight_data, winograd_f43_weights, M, C_in,
                                               prepared_int8_threads_);
      prepared = &winograd_f43_weights;
      break;
    case Int8Algorithm::kWinograd23:
      conv_int8_winograd23_pack_weights_avx512(weight_data, winograd_f23_weights, M, C_in,
                                               prepared_int8_threads_);
      prepared = &winograd_f23_weights;
      break;
    case Int8Algorithm::kGemm:
      conv_int8_pack_weights_gemm_avx512(weight_data, weight_gemm_int8, M, C_in, maxk,
                                         prepared_int8_in_pack_ == 8, prepared_int8_threads_);
      prepared = &weight_gemm_int8;
      break;
    case Int8Algorithm::kPacked:
      conv_int8_pack_weights_packed_avx512(weight_data, weight_data_packed, M, C_in, maxk);
      prepared = &weight_data_packed;
      break;
    case Int8Algorithm::kNone:
      return -1;
  }
  return prepared->empty() ? -100 : 0;
}

// Each case must read the Mat that create_int8_weights filled for the same algorithm, and threads
// must be the count its tiles were planned for. The packed kernel reports no status, so that case
// returns 0 itself.
int Convolution_avx512::run_int8_algorithm(const Mat& padded,
                                           Mat& int32_sums,
                                           int threads,
                                           const NetOptions& opt) const {
  switch (prepared_int8_algorithm_) {
    case Int8Algorithm::kWinograd43:
      return conv_int8_winograd43_avx512(padded, int32_sums, winograd_f43_weights, threads, opt);
    case Int8Algorithm::kWinograd23:
      return conv_int8_winograd23_avx512(padded, int32_sums, winograd_f23_weights, threads, opt);
    case Int8Algorithm::kGemm:
      return conv_int8_im2col_gemm_avx512(padded, int32_sums, weight_gemm_int8, kernel_w, kernel_h,
                                          dilation_w, dilation_h, stride_w, stride_h, threads, opt);
    case Int8Algorithm::kPacked:
      conv_int8_packed_avx512(padded, int32_sums, weight_data_packed, kernel_w, kernel_h,
                              dilation_w, dilation_h, stride_w, stride_h);
      return 0;
    default:
      break;
  }
  return -1;
}

int Convolution_avx512::prepare_int8_weights(const NetOptions& opt) {
  return conv_int8_create_pipeline_avx512(*this, opt);
}

// A friend of the class, so that it can call the protected steps. finish_int8_weights runs only
// after the layout succeeded; otherwise the layout's code is returned unchanged.
int conv_int8_create_pipeline_avx512(Convolution_avx512& layer, const NetOptions& opt) {
  sse2::conv_int8_probe("conv_int8_create_pipeline_avx512");
  // The baseline's steps, with this class's create_int8_weights; only a
  // weight scale of 0 gives a factor of 0 here (a NaN one gives NaN).
  const int code = layer.create_int8_weights(opt);
  return code != 0 ? code : layer.finish_int8_weights(false);
}

int Convolution_avx512::forward_int8(const Mat& bottom_blob,
                                     Mat& top_blob,
                                     const NetOptions& opt) const {
  return conv_int8_forward_avx512(*this, bottom_blob, top_blob, opt);
}

// The sequence of steps is the inherited run_int8_forward; what this level supplies is the
// run_int8_algorithm override that computes the int32 sums.
int conv_int8_forward_avx512(const Convolution_avx512& layer,
                             const Mat& bottom_blob,
                             Mat& top_blob,
                             const NetOptions& opt) {
  sse2::conv_int8_probe("conv_int8_forward_avx512");
  return layer.run_int8_forward(bottom_blob, top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
