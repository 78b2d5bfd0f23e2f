// The int8 depthwise kernels of the SSE2 level (the baseline): float(S) · factor
// + bias in two roundings, the requantized bytes rounded by roundf.
#include "nn_runtime/layer/x86/convolution_depthwise_int8_x86.h"

#include "nn_runtime/layer/x86/internal/convolution_depthwise_int8_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// Gives the shared depthwise int8 kernel templates plain function names at the SSE2 level, each
// instantiated with this level's V4. The 3×3 entries fix stride and output kind as template
// arguments, so the caller picks the function that fits the layer; the other two take their
// geometry at run time. No function here keeps state, and each passes its arguments straight
// through.
void depthwise_int8_k3s1_p1_dequant(const Mat& padded,
                                    Mat& top,
                                    const int8_t* weights,
                                    const float* bias,
                                    const float* scales) {
  depthwise_int8_kernels::k3_p1<V4, 1, false>(padded, top, weights, bias, scales);
}

void depthwise_int8_k3s1_p1_requant(const Mat& padded,
                                    Mat& top,
                                    const int8_t* weights,
                                    const float* bias,
                                    const float* scales) {
  // The third argument selects requantized output; the two flags after it are set only for
  // requantizing, while the dequantizing entries leave them at their defaults.
  depthwise_int8_kernels::k3_p1<V4, 1, true, false, true>(padded, top, weights, bias, scales);
}

void depthwise_int8_k3s2_p1_dequant(const Mat& padded,
                                    Mat& top,
                                    const int8_t* weights,
                                    const float* bias,
                                    const float* scales) {
  // The 2 is the stride. It is not passed at run time, so calling this for a stride-1 layer would
  // go unnoticed here.
  depthwise_int8_kernels::k3_p1<V4, 2, false>(padded, top, weights, bias, scales);
}

void depthwise_int8_k3s2_p1_requant(const Mat& padded,
                                    Mat& top,
                                    const int8_t* weights,
                                    const float* bias,
                                    const float* scales) {
  // Differs from the stride-1 requantizing entry only in the stride argument; keep the remaining
  // flags the same in both, so that rounding does not depend on stride.
  depthwise_int8_kernels::k3_p1<V4, 2, true, false, true>(padded, top, weights, bias, scales);
}

void depthwise_int8_any_p8(const Mat& padded,
                           Mat& top,
                           const Mat& packed_weights,
                           const DepthwiseInt8Loop& loop) {
  // There is no bias or scale parameter: whatever the kernel needs beyond the blobs and the packed
  // weights has to come in through loop.
  depthwise_int8_kernels::any_p8<V4>(padded, top, packed_weights, loop);
}

void depthwise_int8_row_sums_p1(const int8_t* corner,
                                int count,
                                int stride_w,
                                const int* window_offsets,
                                int maxk,
                                const int8_t* weights,
                                int32_t* sums) {
  // Neither bias nor scales are passed, so converting the int32 sums is left to the caller. The
  // raw pointers carry no sizes either: sums needs room for count values.
  depthwise_int8_kernels::row_sums_p1<V4>(corner, count, stride_w, window_offsets, maxk, weights,
                                          sums);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
