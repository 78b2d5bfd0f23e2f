// The direct single-precision Convolution kernels of the AVX level and its
// instances of the routines shared with the FMA level
// (internal/convolution_packed_fma.h), compiled for AVX without FMA.
#include <immintrin.h>

#include "nn_runtime/layer/x86/internal/convolution_direct_kernels.h"
#include "nn_runtime/layer/x86/internal/convolution_direct_shared.h"
#include "nn_runtime/layer/x86/internal/convolution_packed_fma.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

// Despite the _fma ending, nothing here may rely on fused instructions: the enclosing namespace
// and this file's build flags make it the AVX instance. The two packings are passed on to the
// shared routine.
void conv_direct_pack_weights_fma(const Mat& weight_data,
                                  Mat& weight_packed,
                                  int n_in,
                                  int n_out,
                                  int kernel_w,
                                  int kernel_h,
                                  int p_in,
                                  int p_out) {
  conv_shared::pack_weights_per_packing<Tag>(weight_data, weight_packed, n_in, n_out, kernel_w,
                                             kernel_h, p_in, p_out);
}

// Unlike the packer above, this one is handed no packings, only channel counts and the kernel
// size.
void conv_general_pack_weights_fma(const Mat& weight_data,
                                   Mat& weight_packed,
                                   int n_in,
                                   int n_out,
                                   int kernel_w,
                                   int kernel_h) {
  conv_shared::pack_weights_grouped<Tag>(weight_data, weight_packed, n_in, n_out, kernel_w,
                                         kernel_h);
}

int conv_dilation_phases_forward_fma(const conv_shared::DilationPhases& layer,
                                     const Mat& padded,
                                     Mat& top,
                                     const NetOptions& opt) {
  // The shared routine's int result goes back unchanged, so callers must handle it as they would
  // that routine's own.
  return conv_shared::dilation_phases_forward<Tag>(layer, padded, top, opt);
}

namespace {

// The kernels' multiply-adds as a multiply and an add, each rounded.
struct ConvLevelAvx {
  using V8 = avx::V8;
  using V4 = avx::V4;
  // The widest block of outputs of the kernels from packing 8 to 8.
  static constexpr int kWideBlock = 8;
  // The general kernel's vector activation.
  using ActivationSteps = vector_math::DepthwiseSteps;
  // The product is rounded before the sum, so results can differ from a fused multiply-add. With a
  // = b = 1 + 2^-12 and c = -(1 + 2^-11), the product rounds to 1 + 2^-11 and this returns 0,
  // where a fused form returns 2^-24. Building with FMA enabled could let the compiler fuse the
  // expression and change results.
  static float MulAdd(float a, float b, float c) { return a * b + c; }
};

}  // namespace

// This and the other fixed-shape kernels below receive no kernel size, stride, dilation or
// activation, so the caller must choose the one that fits the layer and apply any activation
// separately.
void conv_k3s1_in8_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv_direct::in8_out8<ConvLevelAvx, 3>(bottom, top, weights, bias);
}

void conv_k2s1_in8_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv_direct::in8_out8<ConvLevelAvx, 2>(bottom, top, weights, bias);
}

void conv_k3s1_in1_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv_direct::in1<V8, 1>(bottom, top, weights, bias);
}

// The second template argument is the stride: output column 3 covers input columns 6 to 8 here,
// against 3 to 5 at stride 1.
void conv_k3s2_in1_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv_direct::in1<V8, 2>(bottom, top, weights, bias);
}

void conv_k3s1_in8_out1(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv_direct::in8_out1<ConvLevelAvx>(bottom, top, weights, bias);
}

// The vector type sets the output packing, so V4 gives four channels from the template that gives
// eight with V8.
void conv_k3s1_in1_out4(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv_direct::in1<V4, 1>(bottom, top, weights, bias);
}

void conv_k3s2_in1_out4(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv_direct::in1<V4, 2>(bottom, top, weights, bias);
}

// Shape and activation arrive at run time here. No padding is passed, so any border must already
// be part of bottom.
void conv_direct_packed(const Mat& bottom,
                        Mat& top,
                        const Mat& weights,
                        const float* bias,
                        int kernel_w,
                        int kernel_h,
                        int dilation_w,
                        int dilation_h,
                        int stride_w,
                        int stride_h,
                        int activation_type,
                        const Mat& activation_args) {
  // The size arguments are all plain ints, width before height in each pair, so a swapped pair
  // would still compile.
  conv_direct::general_packed<ConvLevelAvx>(bottom, top, weights, bias, kernel_w, kernel_h,
                                            dilation_w, dilation_h, stride_w, stride_h,
                                            activation_type, activation_args);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
