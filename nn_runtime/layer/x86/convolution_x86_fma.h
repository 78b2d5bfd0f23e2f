// The FMA class of Convolution (`fma::Convolution_fma`), which the FMA
// registry hands out on processors with AVX and FMA3 but without AVX-512: the
// frame of x86/convolution_x86_packed8.h (paths, packings and departures are
// described there) with the FMA level's direct kernels and weight layouts
// (internal/convolution_packed_fma.h) and Winograd routines
// (internal/convolution_winograd_fma.h), whose multiply-adds are fused.
//
//   Layer* conv = new_cpu_layer(LayerType::Convolution);  // this class here
//   conv->load_param(pd); conv->load_model(mb); conv->create_pipeline(opt);
//   conv->forward(bottom, top, opt);
//
// Block widths. Departure from the documented kernels, on purpose: the
// dedicated 3x3 stride-1 kernels from packing 8 walk the columns in blocks
// of 6, 4, 2 and 1 (not 2 and 1) and keep each output's running value in
// registers across the input groups (not in the output blob), the 2x2 kernel
// likewise, and the general kernel takes 4 neighbouring outputs of a row at
// once with two chains each (input lanes even and odd, not four chains by
// lane mod 4). Why: one weight load then serves 4 outputs and 8 chains keep
// both FMA ports busy; each dedicated kernel's per-output order of
// operations is unchanged, the general kernel's sums differ in rounding only.
//
// Threads, ownership and errors: as Convolution_sse2.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_FMA_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_FMA_H_

#include "nn_runtime/layer/x86/convolution_x86_packed8.h"

namespace mirava {
namespace vexa {
namespace fma {

class Convolution_fma : public sse2::ConvolutionPacked8 {
 public:
  Convolution_fma();
  ~Convolution_fma() override;

 protected:
  // The AVX2 family where the processor has AVX2, else XOP's where it has
  // XOP, else this level's own 128-bit code.
  const sse2::ConvInt8Family& int8_family() const override;
};

}  // namespace fma
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_FMA_H_
