// Convolution with blobs packed up to 8 lanes: the path choice at those
// packings, the phase path of dilated kernels and the dispatch to the level's
// direct kernels.
#include "nn_runtime/layer/x86/convolution_x86_packed8.h"

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/internal/convolution_direct_shared.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// Picks one float convolution path for blobs of up to 8 lanes, prepares the weights for it and
// sends forwards to the matching kernels. create_pipeline checks the shape, chooses the path,
// converts the weights, releases the originals and records the path last; the forward side relies
// on that record. The kernels come from the routine table given by the derived class, so the
// decisions here do not depend on the instruction level. Layers with int8 weights go to the
// Convolution_sse2 base instead.
ConvolutionPacked8::ConvolutionPacked8(const ConvolutionPacked8Routines& routines)
    : routines_(routines) {}

ConvolutionPacked8::~ConvolutionPacked8() = default;

// The qualified call is essential: an unqualified one would reach
// ConvolutionPacked8::prepare_int8_weights, which calls this function again without end.
int conv_int8_prepare_weights_fma(ConvolutionPacked8& layer, const NetOptions& opt) {
  // The baseline's steps and algorithm choice (exact_int8_algorithm with
  // the families' F(2,3) channel limit), on this class's family
  // (int8_family(): AVX2's, XOP's or its own).
  return layer.Convolution_sse2::prepare_int8_weights(opt);
}

int ConvolutionPacked8::prepare_int8_weights(const NetOptions& opt) {
  return conv_int8_prepare_weights_fma(*this, opt);
}

bool conv3x3s1_winograd_rule_fma(int input_channels, int output_channels, int w, int h) {
  // One table for the F(6,3) preference at these levels and the baseline's.
  return conv3x3s1_winograd63_rule_sse2(input_channels, output_channels, w, h);
}

WinogradRule ConvolutionPacked8::winograd63_rule() const {
  return conv3x3s1_winograd_rule_fma;
}

// Takes the widest packing that divides the count: 16 channels give 8, 12 give 4 and 6 give 1.
int ConvolutionPacked8::packing_of(int channels) {
  if (channels % 8 == 0)
    return 8;
  return channels % 4 == 0 ? 4 : 1;
}

// The combinations accepted here must stay in step with the selection in forward_packed, whose
// last branch assumes 8 lanes in and 1 out. Anything else, such as 16 inputs with 12 outputs
// (packings 8 and 4), takes the general kernel.
bool ConvolutionPacked8::has_dedicated_kernel(int p_in,
                                              int p_out,
                                              int kernel_w,
                                              int kernel_h,
                                              int stride_w,
                                              int stride_h,
                                              int dilation_w,
                                              int dilation_h) {
  if (dilation_w != 1 || dilation_h != 1 || kernel_w != kernel_h || stride_w != stride_h)
    return false;
  const int k = kernel_w;
  const int s = stride_w;
  if (p_in == 8 && p_out == 8)
    return s == 1 && (k == 3 || k == 2);
  if (p_in == 1 && (p_out == 8 || p_out == 4))
    return k == 3 && (s == 1 || s == 2);
  if (p_in == 8 && p_out == 1)
    return k == 3 && s == 1;
  return false;
}

// The tests for values below 1 come first, so the remainder is never taken by zero. For 16 outputs
// and a 3x3 kernel the weight count must be a multiple of 144: 1152 passes as 8 inputs, 1000 is
// refused.
int ConvolutionPacked8::check_shape() const {
  const long long area = static_cast<long long>(kernel_w) * kernel_h;
  if (output_channels < 1 || kernel_w < 1 || kernel_h < 1 || stride_w < 1 || stride_h < 1 ||
      dilation_w < 1 || dilation_h < 1 || weight_count < 1 ||
      weight_count % (area * output_channels) != 0) {
    vexa_log(kLogError,
             "Convolution %s: no layer of %d outputs, kernel %dx%d, stride %dx%d, dilation %dx%d "
             "and %d weights",
             name.c_str(), output_channels, kernel_w, kernel_h, stride_w, stride_h, dilation_w,
             dilation_h, weight_count);
    return -1;
  }
  return 0;
}

// The order of the tests is the priority: a layer that qualifies for Winograd does not reach the
// gemm test, and the direct kernels get only what both leave over.
ConvolutionPacked8::Path ConvolutionPacked8::choose_fp32_path(const NetOptions& opt,
                                                              long long l2_size) const {
  const int C_in = input_channels();
  const int C_out = output_channels;
  // Needs a square kernel with equal dilations, because the phase path is later given only
  // kernel_w and dilation_w.
  if (!opt.packing_layout && kernel_w == kernel_h && dilation_w != 1 && dilation_h == dilation_w &&
      stride_w == 1 && stride_h == 1)
    return Path::kDilation;
  const int in_pack = opt.packing_layout ? packing_of(C_in) : 1;
  const int out_pack = opt.packing_layout ? packing_of(C_out) : 1;
  if (kernel_w == 3 && kernel_h == 3 && dilation_w == 1 && dilation_h == 1 && stride_w == 1 &&
      stride_h == 1 && opt.winograd_conv &&
      (opt.winograd_variant_1 || opt.winograd_variant_2 || opt.winograd_variant_3) &&
      (C_in >= 9 || C_out >= 9))
    return Path::kWinograd;
  // The weight volume the gemm condition weighs against the L2 size, in 64
  // bits (the factors of a large layer overflow 32).
  const long long volume = 8LL * C_out * dilation_w * dilation_h * stride_w * stride_h *
                           kernel_area() * static_cast<long long>(C_in);
  // A 1x1 kernel goes to gemm even with gemm_conv off. For 16 inputs, 16 outputs, 3x3 and stride 2
  // the volume is 8 * 16 * 16 * 4 * 9 = 73728; with an L2 size of 262144 no condition holds, so
  // the layer stays on the direct kernels, while a 17th output would send it to gemm.
  if ((kernel_w == 1 && kernel_h == 1) ||
      (opt.gemm_conv && (volume > l2_size || C_in > 16 || C_out > 16)))
    return Path::kGemm;
  if (has_dedicated_kernel(in_pack, out_pack, kernel_w, kernel_h, stride_w, stride_h, dilation_w,
                           dilation_h))
    return Path::kPacked3x3;
  return Path::kPackedGeneral;
}

// A layer with dynamic weights has nothing to prepare and succeeds at once. Otherwise the result
// is 0, -1 for a refused layer, -100 when packing runs out of memory, or the code of the step that
// failed.
int ConvolutionPacked8::create_pipeline(const NetOptions& opt) {
  if (dynamic_weight)
    return 0;
  if (check_shape() != 0)
    return -1;
  // int8 weights: refused without int8_inference, else the baseline's int8
  // algorithms at its packings.
  if (weight_data.elemsize == 1u)
    return Convolution_sse2::create_pipeline(opt);
  // A successful earlier call has released weight_data, so a repeated call lands here and keeps
  // the prepared form if it is still usable.
  if (weight_data.empty())
    return keep_prepared(opt);

  // Everything from an earlier preparation is dropped before new work starts. With the path at
  // kNone until the end, a failure on the way cannot leave a path that points at missing weights.
  destroy_pipeline(opt);
  weight_data_packed.release();
  winograd_f23_weights.release();
  winograd_f43_weights.release();
  winograd_f63_weights.release();
  weight_gemm_int8.release();
  dequant_scales.release();
  prepared_path_ = Path::kNone;
  prepared_int8_algorithm_ = Int8Algorithm::kNone;
  if (activation_type >= kActivationReLU && activation_type <= kActivationHardSwish) {
    activation_layer = new_activation_layer(activation_type, activation_args, opt);
    if (!activation_layer) {
      vexa_log(kLogError, "Convolution %s: no layer for activation %d", name.c_str(),
               activation_type);
      return -1;
    }
  }
  // The Winograd weights are blocked for this count and every forward
  // blocks its input for the same one: 0 (the default count) is resolved
  // here, once.
  load_thread_count = opt.num_threads > 0 ? opt.num_threads : cpu_default_thread_count();
  const int C_in = input_channels();
  const int C_out = output_channels;
  prepared_in_pack_ = opt.packing_layout ? packing_of(C_in) : 1;
  prepared_out_pack_ = opt.packing_layout ? packing_of(C_out) : 1;

  // The packings and thread count are set above because the steps below read them: create_winograd
  // passes load_thread_count on, and the per-packing layout takes both packings.
  const Path path = choose_fp32_path(opt, cpu_l2_cache_size());
  switch (path) {
    case Path::kDilation: {
      const int code = create_dilation_layer(opt);
      if (code != 0)
        return code;
      break;
    }
    case Path::kGemm: {
      const int code = create_gemm_layer(opt);
      if (code != 0)
        return code;
      break;
    }
    case Path::kWinograd: {
      const int code = create_winograd(opt);
      if (code != 0)
        return code;
      break;
    }
    // The dedicated kernels need weights laid out for one pair of packings; the general kernel has
    // its own grouped layout, which takes no packing. The two layouts must not be exchanged.
    case Path::kPacked3x3:
      routines_.pack_per_packing(weight_data, weight_data_packed, C_in, C_out, kernel_w, kernel_h,
                                 prepared_in_pack_, prepared_out_pack_);
      break;
    default:
      routines_.pack_grouped(weight_data, weight_data_packed, C_in, C_out, kernel_w, kernel_h);
      break;
  }
  // The two packing routines give no result code that is checked, so a failed allocation is
  // noticed by the empty Mat. The other paths have returned their codes already.
  if ((path == Path::kPacked3x3 || path == Path::kPackedGeneral) && weight_data_packed.empty()) {
    vexa_log(kLogError, "Convolution %s: no memory for the packed weights", name.c_str());
    return -100;
  }
  // The weights live on in the prepared form (or in the sub-layer).
  weight_data.release();
  // Recorded only after each step has succeeded.
  prepared_path_ = path;
  return 0;
}

// Handles a repeated create_pipeline once the original weights are gone. It succeeds only if the
// recorded path still has its own data: packed weights, a sub-layer or any of the Winograd sets.
// Otherwise the path is cleared and the call fails, as nothing is left to prepare from.
int ConvolutionPacked8::keep_prepared(const NetOptions& opt) {
  const bool ready =
      ((prepared_path_ == Path::kPacked3x3 || prepared_path_ == Path::kPackedGeneral) &&
       !weight_data_packed.empty()) ||
      (prepared_path_ == Path::kGemm && gemm_layer) ||
      (prepared_path_ == Path::kWinograd &&
       (!winograd_f23_weights.empty() || !winograd_f43_weights.empty() ||
        !winograd_f63_weights.empty())) ||
      (prepared_path_ == Path::kDilation && dilation_layer);
  if (!ready) {
    vexa_log(kLogError, "Convolution %s: no weights to prepare (released by an earlier pipeline)",
             name.c_str());
    prepared_path_ = Path::kNone;
    return -1;
  }
  // An existing activation layer is kept; a missing one is made again, so that the output does not
  // lose its activation.
  if (!activation_layer && activation_type >= kActivationReLU &&
      activation_type <= kActivationHardSwish) {
    activation_layer = new_activation_layer(activation_type, activation_args, opt);
    if (!activation_layer) {
      vexa_log(kLogError, "Convolution %s: no layer for activation %d", name.c_str(),
               activation_type);
      return -1;
    }
  }
  return 0;
}

// Chooses the variant from the size hint, with 0 by 0 as the starting value, and transforms the
// weights for that one variant only. No usable variant gives -1, which makes create_pipeline fail.
int ConvolutionPacked8::create_winograd(const NetOptions& opt) {
  int w = 0, h = 0;
  winograd_padded_hint(w, h);
  const int C_in = input_channels();
  switch (conv3x3s1_winograd_kind(winograd63_rule(), C_in, output_channels, w, h,
                                  opt.winograd_variant_1, opt.winograd_variant_2,
                                  opt.winograd_variant_3)) {
    case WinogradKind::kF23:
      return routines_.winograd23_weights(weight_data, winograd_f23_weights, C_in, output_channels,
                                          load_thread_count);
    case WinogradKind::kF43:
      return routines_.winograd43_weights(weight_data, winograd_f43_weights, C_in, output_channels,
                                          load_thread_count);
    case WinogradKind::kF63:
      return routines_.winograd63_weights(weight_data, winograd_f63_weights, C_in, output_channels,
                                          load_thread_count);
    case WinogradKind::kNone:
      break;
  }
  return -1;
}

int ConvolutionPacked8::forward_winograd(const Mat& padded,
                                         Mat& top_blob,
                                         const NetOptions& opt) const {
  // The weights were blocked for the load-time count (resolved there), and
  // so must the input be.
  const int threads = load_thread_count;
  if (threads != 0 && opt.num_threads != threads) {
    vexa_log(kLogError,
             "opt.num_threads %d changed, convolution winograd will use load-time value %d",
             opt.num_threads, threads);
  }
  // The output transform stores the sums and the bias; the activation's
  // layer then runs on the output.
  int code = -1;
  // The channel count passed is in single channels, not packed ones: c = 3 at packing 8 counts as
  // 24. If no variant is returned, code keeps its -1 and the forward fails.
  switch (forward_winograd_kind(padded.c * padded.packing, padded.w, padded.h)) {
    case WinogradKind::kF23:
      code = routines_.winograd23_forward(padded, top_blob, winograd_f23_weights, bias_data,
                                          threads, opt);
      break;
    case WinogradKind::kF43:
      code = routines_.winograd43_forward(padded, top_blob, winograd_f43_weights, bias_data,
                                          threads, opt);
      break;
    case WinogradKind::kF63:
      code = routines_.winograd63_forward(padded, top_blob, winograd_f63_weights, bias_data,
                                          threads, opt);
      break;
    case WinogradKind::kNone:
      break;
  }
  // The activation must not run over an output that the transform did not finish.
  if (code != 0)
    return code;
  return apply_activation(top_blob, opt);
}

int ConvolutionPacked8::forward_padded(const Mat& padded,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  // The int8 path is handed over before the float checks below, which concern sub-layers it does
  // not use.
  if (prepared_path_ == Path::kInt8)
    return Convolution_sse2::forward_padded(padded, top_blob, opt);
  if (padded.w < dilated_kernel_w() || padded.h < dilated_kernel_h()) {
    vexa_log(kLogError, "Convolution %s: input of %dx%d (padded) smaller than the kernel's %dx%d",
             name.c_str(), padded.w, padded.h, dilated_kernel_w(), dilated_kernel_h());
    return -1;
  }
  // The recorded path alone does not prove that its sub-layer still exists, so the pointer is
  // tested before use.
  if ((prepared_path_ == Path::kDilation && !dilation_layer) ||
      (prepared_path_ == Path::kGemm && !gemm_layer)) {
    vexa_log(kLogError, "Convolution %s: forward after destroy_pipeline", name.c_str());
    return -1;
  }
  if (prepared_path_ == Path::kDilation) {
    // The activation layer travels with the phases and this branch returns directly, so no
    // activation is applied here afterwards.
    const conv_shared::DilationPhases phases = {dilation_layer, activation_layer, kernel_w,
                                                dilation_w, output_channels};
    return routines_.dilation_phases(phases, padded, top_blob, opt);
  }
  return Convolution_sse2::forward_padded(padded, top_blob, opt);
}

int ConvolutionPacked8::forward_packed(const Mat& padded,
                                       Mat& top_blob,
                                       const NetOptions& opt) const {
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  // The general kernel receives the activation type and arguments itself; running activation_layer
  // as well would apply the activation twice.
  if (prepared_path_ == Path::kPackedGeneral) {
    routines_.general(padded, top_blob, weight_data_packed, bias, kernel_w, kernel_h, dilation_w,
                      dilation_h, stride_w, stride_h, activation_type, activation_args);
    return 0;
  }
  const int pi = padded.packing;
  const int po = top_blob.packing;
  // The dedicated kernels store the sums and the bias; the activation's
  // layer then runs over the output.
  ConvolutionPacked8Routines::Direct kernel;
  // The short tests suffice because has_dedicated_kernel has already limited the cases: size 2
  // occurs only from 8 to 8 lanes, and strides other than 1 only as 2 from 1 lane. For example, 1
  // lane in, 8 out and stride 2 selects k3s2_in1_out8.
  if (kernel_w == 2)
    kernel = routines_.k2s1_in8_out8;
  else if (pi == 1 && po == 8)
    kernel = stride_w == 1 ? routines_.k3s1_in1_out8 : routines_.k3s2_in1_out8;
  else if (pi == 1)
    kernel = stride_w == 1 ? routines_.k3s1_in1_out4 : routines_.k3s2_in1_out4;
  else if (po == 8)
    kernel = routines_.k3s1_in8_out8;
  else
    kernel = routines_.k3s1_in8_out1;
  kernel(padded, top_blob, weight_data_packed, bias);
  return apply_activation(top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
