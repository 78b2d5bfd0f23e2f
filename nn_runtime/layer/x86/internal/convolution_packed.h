// The direct single-precision kernels of Convolution_sse2 and the weight
// layouts they read (x86/convolution_packed_sse2.cc). M output channels, K
// input channels; w(o, i, k) is the weight of output o, input i and kernel
// position k (row-major) in the layer's order.
//
// conv3x3_pack1to4_pack_weights (e inputs and oe outputs per element; the
// layer passes 1 and 4): a (kernel_area, K / e, M / oe) Mat of packing
// e × oe whose element (row r, column k) of channel P holds float l × oe + j
// = w(P × oe + j, r × e + l, k).
//
// conv_packed_pack_weights: one channel per output group (4 while 4 remain,
// then 2, then 1; the group starting at L in channel L/4 + (L%4)/2 + L%2),
// holding per input group (the same grouping) and kernel position a block of
// (output group × input group) floats, output lanes together for each input
// lane, except the 2-output × 4-input block, which holds each output's 4
// input lanes together.
//
// Kernels: `bottom` is the padded input, `top` the output already created
// (its shape gives the loops); bias is null or C_out floats. The 3×3
// pack1-to-4 kernels read packing 1 and write packing 4 and apply no
// activation; conv_packed_sse2 reads packing 1 or 4, writes packing 1 or 4
// and applies the fused activation. Its sums, each product rounded and then
// added: a block of 4 outputs keeps four accumulators by input lane (A0 from
// the bias; single input channels into A0) and gives ((A2 + A3) + A1) + A0;
// a block of 2 or 1 keeps a 4-lane sum per output over the input groups of
// 4, reduced with the bias as (h1 + h3) + ((h0 + h2) + bias) (one output:
// ((h0 + h2) + bias) + (h1 + h3)), then adds the groups of 2 and 1 product
// by product.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_H_

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace sse2 {

void conv3x3_pack1to4_pack_weights(const Mat& weight_data,
                                   Mat& weight_data_packed,
                                   int K,
                                   int M,
                                   int kernel_w,
                                   int kernel_h,
                                   int e,
                                   int oe);
void conv_packed_pack_weights(const Mat& weight_data,
                              Mat& weight_data_packed,
                              int K,
                              int M,
                              int kernel_w,
                              int kernel_h);

void conv3x3s1_pack1to4_sse2(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv3x3s2_pack1to4_sse2(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv_packed_sse2(const Mat& bottom,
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
                      const Mat& activation_args);

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_H_
