// The direct single-precision kernels of Convolution_avx512 and the weight
// layouts they read (x86/convolution_packed_avx512.cc). Cout output channels,
// Cin input channels, K = kernel_w × kernel_h positions (k = y × kernel_w +
// x); W(o, i, k) is `weight_data` float (o × Cin + i) × K + k.
//
// Per-packing layout (transform_weights_per_packing, for the dedicated
// kernels): a (K, Cin / Pi, Cout / Po) Mat of packing Pi × Po; float
// i × Po + o of element (k, r) in channel q is W(q × Po + o, r × Pi + i, k).
//
// Blocked layout (conv_pack_weights_fp32_avx512, for conv_direct_blocked_avx512):
// channel counts are cut from 0 upward into blocks of 16 while 16 remain,
// then at most one block each of 8, 4, 2 and 1. One Mat channel per output
// block (OB channels from o0), holding gap-free, per input block (IB
// channels from i0) and kernel position k, a group of IB × OB floats:
//   OB 16, 8, 4   input lane outer, output lane inner
//   OB 2, IB ≥ 4  the IB weights of o0, then those of o0 + 1
//   OB 2, IB 2    W(o0,i0) W(o0+1,i0) W(o0,i0+1) W(o0+1,i0+1)
//   OB 2, IB 1    W(o0,i0) W(o0+1,i0)
//   OB 1          the IB weights
// The Mat is (K × Bin × Bout, input blocks, output blocks), elemsize 4,
// Bin / Bout the largest block size not above Cin / Cout.
//
// Kernels: `bottom` is the padded input (packing Pi of 1, 4, 8 or 16), `top`
// the output already created (packing Po; its shape gives the loops); bias
// is null or Cout floats. The caller guarantees the input covers every
// output's window; the kernels check no bounds. conv_direct_blocked_avx512
// applies the fused activation; the dedicated kernels do not.
//
// Levels: transform_weights_per_packing and conv_pack_weights_fp32_avx512 are
// baseline code (x86/convolution_avx512_layouts.cc) and run on any
// processor; the rest needs AVX-512.
//
// Threads: every routine runs on the calling thread and keeps no state.
// Ownership: the transforms (re)create their output Mat on the default heap
// and leave it empty when it cannot be allocated.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_AVX512_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_AVX512_H_

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace avx512 {

void transform_weights_per_packing(const Mat& weight_data,
                                   Mat& weight_data_packed,
                                   int Cin,
                                   int Cout,
                                   int kernel_w,
                                   int kernel_h,
                                   int Pi,
                                   int Po);
void conv_pack_weights_fp32_avx512(const Mat& weight_data,
                                   Mat& weight_data_packed,
                                   int Cin,
                                   int Cout,
                                   int kernel_w,
                                   int kernel_h);

void conv_direct_blocked_avx512(const Mat& bottom,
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
                                const Mat& activation_params);

// The dedicated kernels, dilation 1: input packing to output packing,
// kernel and stride as named. Each fills the top with its bias, then adds
// the input groups in ascending order into it. Blocking: at input packing 1
// two output groups per pass (the last alone when their count is odd), their
// 9 weight vectors held for the plane, each broadcast input feeding both,
// rows in pixel blocks of 4, 2, 1 (stride 2: 8, 4, 2, 1; a 1-to-4 pair 4, 2,
// 1); 8 to 8 pairs of pixels from the same weight loads, then one; output
// packing 1 one pixel at a time with the 9 weight vectors held. The block
// never changes a pixel's sum: one chain through the kernel positions (and
// input lanes), for 3x3 8 to 8 even lanes on the stored output and odd lanes
// apart, added at the end; at output packing 1 per kernel column the three
// rows' lane products, reduced across lanes.
void conv_direct_3x3_s1_in16_out1_avx512(const Mat& bottom,
                                         Mat& top,
                                         const Mat& weights,
                                         const float* bias);
void conv_direct_3x3_s1_in8_out8_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias);
void conv_direct_2x2_s1_in8_out8_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias);
void conv_direct_3x3_s1_in1_out8_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias);
void conv_direct_3x3_s2_in1_out8_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias);
void conv_direct_3x3_s1_in8_out1_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias);
void conv_direct_3x3_s1_in1_out4_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias);
void conv_direct_3x3_s2_in1_out4_avx512(const Mat& bottom,
                                        Mat& top,
                                        const Mat& weights,
                                        const float* bias);

// Whether (Pi, Po, kernel, stride, dilation 1) is one of the dedicated rows.
bool conv_has_dedicated_kernel_avx512(int Pi,
                                      int Po,
                                      int kernel_w,
                                      int kernel_h,
                                      int stride_w,
                                      int stride_h,
                                      int dilation_w,
                                      int dilation_h);

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_AVX512_H_
