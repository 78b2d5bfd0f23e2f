// The int8 kernels of the x86 ConvolutionDepthWise classes, one copy per
// instruction-set level (`sse2::`, `avx::`, `fma::`, `avx512::`), written
// once in internal/convolution_depthwise_int8_kernels.h.
//
//   avx512::depthwise_int8_k3s1_p1_requant(padded, top, weights, bias, scales);
//
// 3x3 kernels (packing 1, dilation 1, stride 1 or 2): `padded` is the
// bordered int8 input (packing 1), `top` the output the caller has shaped
// (float32 for _dequant, int8 for _requant; its c channels, h rows and w
// columns are what the kernel writes), `weights` nine bytes per channel in
// window order, `bias` one float per channel or null (bias 0), `scales` per
// channel the dequantisation factor (_dequant), or the factor and the output
// scale (_requant, 2 floats per channel). Each output is the exact int32 sum
// S of the nine products, finished as float(S) · factor + bias (one rounding
// in the FMA and AVX-512 builds, two in the SSE2 and AVX ones) and, for
// _requant, · output scale rounded half away from zero into [-127, 127]
// (the C library's roundf in the SSE2 build, t + 0.49999997 with t's sign
// truncated in the others: the same bytes). A _dequant kernel first fills
// each output channel, all its cstep floats, with the channel's bias (0
// without one) and adds float(S) · factor to it. The caller applies a
// fused ReLU afterwards.
//
// Departure from the documented behaviour:
// - A NaN requantized value. Documented: t rounded, then -127 below -126
//   and 127 from 127 on, so a NaN t is converted to a byte as it is. Here
//   it gives -127 in every build. Why: a NaN has no integer value; its
//   conversion is undefined and answered differently by each build's
//   instructions.
//
// depthwise_int8_any_p8: any window, stride and dilation on a packing-8
// int8 input and packing-8 weights (lane l of element k of row b: channel
// 8b + l at window position k), finishing each output with the reciprocal
// estimate of weight scale · input scale (0 for a zero weight scale), the
// bias, the fused activation in vector form and, from `int8_scale_mode`
// 101, requantisation (t + 0.5 with t's sign, truncated, in [-127, 127]).
//
// depthwise_int8_row_sums_p1: the exact int32 sums of `count` outputs
// side by side in one row at packing 1, the first one's window corner at
// `corner`, the next `stride_w` bytes on; `window_offsets` in bytes. The
// packing-1 loop finishes them one by one.
//
// Threads: pure functions of their arguments; they allocate nothing, take
// no lock and cannot fail.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_DEPTHWISE_INT8_X86_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_DEPTHWISE_INT8_X86_H_

#include <cstdint>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

// What depthwise_int8_any_p8 reads besides its blobs. Scale and bias
// pointers hold one float per channel; `bias` is null without a bias and
// `output_scales` null for a float output.
struct DepthwiseInt8Loop {
  const int* window_offsets;  // maxk entries, in 8-byte elements
  int maxk;
  int stride_w;
  int stride_h;
  const float* weight_scales;
  const float* input_scales;
  const float* output_scales;
  const float* bias;
  int activation_type;
  float activation_a0;
  float activation_a1;
};

#define MIRAVA_VEXA_DEPTHWISE_INT8_KERNELS                                                    \
  void depthwise_int8_k3s1_p1_dequant(const Mat& padded, Mat& top, const int8_t* weights,     \
                                      const float* bias, const float* scales);                \
  void depthwise_int8_k3s1_p1_requant(const Mat& padded, Mat& top, const int8_t* weights,     \
                                      const float* bias, const float* scales);                \
  void depthwise_int8_k3s2_p1_dequant(const Mat& padded, Mat& top, const int8_t* weights,     \
                                      const float* bias, const float* scales);                \
  void depthwise_int8_k3s2_p1_requant(const Mat& padded, Mat& top, const int8_t* weights,     \
                                      const float* bias, const float* scales);                \
  void depthwise_int8_any_p8(const Mat& padded, Mat& top, const Mat& packed_weights,          \
                             const DepthwiseInt8Loop& loop);                                  \
  void depthwise_int8_row_sums_p1(const int8_t* corner, int count, int stride_w,              \
                                  const int* window_offsets, int maxk, const int8_t* weights, \
                                  int32_t* sums);

namespace sse2 {
MIRAVA_VEXA_DEPTHWISE_INT8_KERNELS
}  // namespace sse2
namespace avx {
MIRAVA_VEXA_DEPTHWISE_INT8_KERNELS
}  // namespace avx
namespace fma {
MIRAVA_VEXA_DEPTHWISE_INT8_KERNELS
}  // namespace fma
namespace avx512 {
MIRAVA_VEXA_DEPTHWISE_INT8_KERNELS
}  // namespace avx512

#undef MIRAVA_VEXA_DEPTHWISE_INT8_KERNELS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_DEPTHWISE_INT8_X86_H_
