// The AVX class of Convolution (`avx::Convolution_avx`), which the AVX
// registry hands out on processors with AVX but neither FMA3 nor AVX-512:
// the frame of x86/convolution_x86_packed8.h (paths, packings and departures
// are described there) with the AVX level's direct kernels, weight layouts
// and phase forward (internal/convolution_packed_fma.h) and its Winograd
// routines (internal/convolution_winograd_fma.h: winograd_f23_forward_avx,
// winograd_f43_forward_avx and winograd_f63_forward_avx with
// winograd_tile_gemm_avx, the weight transforms
// winograd_f23_prepare_weights_fma, winograd_f43_prepare_weights_fma and
// winograd_f63_prepare_weights_avx), all compiled without fused
// multiply-add: every product is rounded before it is added.
// The kernels are the FMA class's, written once
// (internal/convolution_direct_kernels.h), with the same block widths and
// order of additions except in the 3x3 and 2x2 kernels from packing 8 to 8,
// which at AVX take 8 outputs of a row at once with one chain each over
// (position, lane): a multiply and its add are two instructions there, and
// the narrower live state keeps the products next to their adds.
//
//   Layer* conv = new_cpu_layer(LayerType::Convolution);  // this class here
//   conv->load_param(pd); conv->load_model(mb); conv->create_pipeline(opt);
//   conv->forward(bottom, top, opt);
//
// Departure from the documented behaviour, on purpose: the routines the AVX
// class is described to share with the FMA class and call as they are (the
// tile rule conv_choose_tiles_fma, the packing conv_pack_tile_fma, the
// weight transforms winograd_f23_prepare_weights_fma and
// winograd_f43_prepare_weights_fma, the F(2,3) input transform
// winograd_f23_transform_input_fma) are here copies of the same source under
// the same names in namespace avx, built into this class's AVX object; they
// give the same values. Why: code compiled for FMA may hold fused
// instructions, which the processors that get this class lack.
//
// Threads, ownership and errors: as Convolution_sse2.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX_H_

#include "nn_runtime/layer/x86/convolution_x86_packed8.h"

namespace mirava {
namespace vexa {
namespace avx {

class Convolution_avx : public sse2::ConvolutionPacked8 {
 public:
  Convolution_avx();
  ~Convolution_avx() override;

 protected:
  // The AVX2 family where the processor has AVX2, else XOP's where it has
  // XOP, else this level's own 128-bit code.
  const sse2::ConvInt8Family& int8_family() const override;
  // sse2::conv_int8_forward_fma, as the FMA class.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX_H_
