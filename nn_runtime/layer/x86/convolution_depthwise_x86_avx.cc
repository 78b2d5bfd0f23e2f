// ConvolutionDepthWise, AVX: 8 and 4 lanes, a product then a sum.
#include <vector>

#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"
#include "nn_runtime/layer/x86/internal/convolution_depthwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

namespace {

// The dedicated kernels of this level under their names: the written-once
// templates (internal/convolution_depthwise_kernels.h) at this level's widths.
constexpr auto depthwise_any_p4 = depthwise_kernels::depthwise_any<V4, true>;
// Instantiated with false where the 4-lane version has true: forward_depthwise passes this one
// activation type 0 and applies the activation afterwards, while the 4-lane one receives the
// layer's own activation.
constexpr auto depthwise_any_p8 = depthwise_kernels::depthwise_any<V8, false>;
constexpr auto depthwise_k3s1_p1 = depthwise_kernels::depthwise_k3_p1<V8, 1>;
// The one packing-4 kernel here built on both vector types; the others at packing 4 use V4 alone.
constexpr auto depthwise_k3s1_p4 = depthwise_kernels::depthwise_window_pairs<V4, V8, 3>;
constexpr auto depthwise_k3s1_p8 = depthwise_kernels::depthwise_window<V8, 3, 1, 1, 8>;
constexpr auto depthwise_k3s2_p1 = depthwise_kernels::depthwise_k3_p1<V8, 2>;
constexpr auto depthwise_k3s2_p4 = depthwise_kernels::depthwise_window<V4, 3, 2, 2, 4>;
constexpr auto depthwise_k3s2_p8 = depthwise_kernels::depthwise_window<V8, 3, 2, 2, 4>;
constexpr auto depthwise_k5s1_p4 = depthwise_kernels::depthwise_window<V4, 5, 1, 2, 4>;
constexpr auto depthwise_k5s1_p8 = depthwise_kernels::depthwise_window<V8, 5, 1, 2, 4>;
constexpr auto depthwise_k5s2_p4 = depthwise_kernels::depthwise_window<V4, 5, 2, 2, 4>;
constexpr auto depthwise_k5s2_p8 = depthwise_kernels::depthwise_window<V8, 5, 2, 2, 4>;

}  // namespace

ConvolutionDepthWise_avx::ConvolutionDepthWise_avx() : ConvolutionDepthWise_x86(kMaxPacking) {}

ConvolutionDepthWise_avx::~ConvolutionDepthWise_avx() = default;

// Chooses by prepared_packing first and window shape second, so padded must arrive in the packing
// the weights were prepared for. Returns -100 when the offset table comes back empty, otherwise 0
// or the code of run_activation.
int ConvolutionDepthWise_avx::forward_depthwise(const Mat& padded,
                                                Mat& top_blob,
                                                const NetOptions& opt) const {
  const float* bias = bias_pointer();
  const Window shape = window();
  // Any shape other than kK3S1 runs the stride-2 kernel here, so packing 1 may be prepared only
  // for 3x3 windows of stride 1 or 2.
  if (prepared_packing == 1) {
    if (shape == Window::kK3S1)
      depthwise_k3s1_p1(padded, top_blob, static_cast<const float*>(packed_weights.data), bias);
    else
      depthwise_k3s2_p1(padded, top_blob, static_cast<const float*>(packed_weights.data), bias);
    return run_activation(top_blob, opt);
  }
  if (shape == Window::kOther) {
    // The offsets depend on the padded width, so they are built in each forward and not kept from
    // the pipeline.
    const Mat offsets = window_offsets(padded.w);
    if (offsets.empty())
      return -100;
    const bool p4 = prepared_packing == 4;
    const float* any_bias = has_bias ? bias : nullptr;
    if (p4)
      depthwise_any_p4(padded, top_blob, packed_weights, any_bias,
                       static_cast<const int*>(offsets.data), kernel_w * kernel_h, stride_w,
                       stride_h, activation_type, activation_arg(0), activation_arg(1));
    else
      depthwise_any_p8(padded, top_blob, packed_weights, any_bias,
                       static_cast<const int*>(offsets.data), kernel_w * kernel_h, stride_w,
                       stride_h, 0, 0.f, 0.f);
    // The 4-lane kernel was given the activation, so running it again would apply it twice: a
    // leaky ReLU of slope 0.1 would turn -10 into -1 and then -0.1.
    return p4 ? 0 : run_activation(top_blob, opt);
  }
  if (prepared_packing == 8) {
    switch (shape) {
      case Window::kK3S1:
        depthwise_k3s1_p8(padded, top_blob, packed_weights, bias);
        break;
      case Window::kK3S2:
        depthwise_k3s2_p8(padded, top_blob, packed_weights, bias);
        break;
      case Window::kK5S1:
        depthwise_k5s1_p8(padded, top_blob, packed_weights, bias);
        break;
      default:
        depthwise_k5s2_p8(padded, top_blob, packed_weights, bias);
        break;
    }
  } else {
    // Every packing other than 1 and 8 ends up here and is treated as 4. kOther has already
    // returned, so the default case stands for 5x5 stride 2.
    switch (shape) {
      case Window::kK3S1:
        depthwise_k3s1_p4(padded, top_blob, packed_weights, bias);
        break;
      case Window::kK3S2:
        depthwise_k3s2_p4(padded, top_blob, packed_weights, bias);
        break;
      case Window::kK5S1:
        depthwise_k5s1_p4(padded, top_blob, packed_weights, bias);
        break;
      default:
        depthwise_k5s2_p4(padded, top_blob, packed_weights, bias);
        break;
    }
  }
  return run_activation(top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
