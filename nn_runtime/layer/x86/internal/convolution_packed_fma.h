// The direct single-precision kernels of Convolution_fma and Convolution_avx,
// their weight layouts and their dilation-phase forward
// (x86/convolution_packed_fma.cc, x86/convolution_packed_avx.cc); the layouts
// are described in internal/convolution_direct_shared.h, the kernels are
// written once in internal/convolution_direct_kernels.h.
//
// The weight routines and the phase forward hold no vector code and serve
// the AVX class as they are: the same source is compiled into the AVX object
// as avx::conv_direct_pack_weights_fma and so on, which that class calls; its
// kernels are the FMA ones with a multiply and an add for each fused
// multiply-add (avx::conv_k3s1_in8_out8 and so on), so that it never
// runs an FMA instruction.
//
// Kernels: `bottom` is the padded input, `top` the output already created
// (its shape and packing give the loops), `weights` the layout the kernel
// reads, bias null or C_out floats. The caller guarantees that every kernel
// position of every output lies inside the input; the kernels check no
// bounds, allocate nothing but the general kernel's offset table and list
// of input groups, and apply no activation, except
// conv_general_packed_fma, which applies the fused one itself.
//
//   kernel                     input  output  kernel stride  weights
//   conv3x3_s1_in8_out8_fma       8      8     3x3     1     per packing
//   conv2x2_s1_in8_out8_fma       8      8     2x2     1     per packing
//   conv3x3_s1_in1_out8_fma       1      8     3x3     1     per packing
//   conv3x3_s2_in1_out8_fma       1      8     3x3     2     per packing
//   conv3x3_s1_in8_out1_fma       8      1     3x3     1     per packing
//   conv3x3_s1_in1_out4_fma       1      4     3x3     1     per packing
//   conv3x3_s2_in1_out4_fma       1      4     3x3     2     per packing
//   conv_general_packed_fma     8,4,1  8,4,1   any    any    grouped
//
// Threads: every routine runs on the calling thread and keeps no state.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_FMA_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_FMA_H_

#include "nn_runtime/layer/x86/internal/convolution_direct_shared.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {

namespace fma {

void conv_direct_pack_weights_fma(const Mat& weight_data,
                                  Mat& weight_packed,
                                  int n_in,
                                  int n_out,
                                  int kernel_w,
                                  int kernel_h,
                                  int p_in,
                                  int p_out);
void conv_general_pack_weights_fma(const Mat& weight_data,
                                   Mat& weight_packed,
                                   int n_in,
                                   int n_out,
                                   int kernel_w,
                                   int kernel_h);
int conv_dilation_phases_forward_fma(const conv_shared::DilationPhases& layer,
                                     const Mat& padded,
                                     Mat& top,
                                     const NetOptions& opt);

void conv3x3_s1_in8_out8_fma(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv2x2_s1_in8_out8_fma(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv3x3_s1_in1_out8_fma(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv3x3_s2_in1_out8_fma(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv3x3_s1_in8_out1_fma(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv3x3_s1_in1_out4_fma(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv3x3_s2_in1_out4_fma(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);

void conv_general_packed_fma(const Mat& bottom,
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

}  // namespace fma

namespace avx {

// The routines above, compiled for AVX without FMA.
void conv_direct_pack_weights_fma(const Mat& weight_data,
                                  Mat& weight_packed,
                                  int n_in,
                                  int n_out,
                                  int kernel_w,
                                  int kernel_h,
                                  int p_in,
                                  int p_out);
void conv_general_pack_weights_fma(const Mat& weight_data,
                                   Mat& weight_packed,
                                   int n_in,
                                   int n_out,
                                   int kernel_w,
                                   int kernel_h);
int conv_dilation_phases_forward_fma(const conv_shared::DilationPhases& layer,
                                     const Mat& padded,
                                     Mat& top,
                                     const NetOptions& opt);

void conv_k3s1_in8_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv_k2s1_in8_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv_k3s1_in1_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv_k3s2_in1_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv_k3s1_in8_out1(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv_k3s1_in1_out4(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
void conv_k3s2_in1_out4(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);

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
                        const Mat& activation_args);

}  // namespace avx

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_PACKED_FMA_H_
