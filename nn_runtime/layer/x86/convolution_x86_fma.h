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
// likewise, and the general kernel's groups of 8 and 4 outputs take 12
// neighbouring outputs of a row at once (not one per step), running each
// output's four chains (input lane i into chain i mod 4) one after another
// over the whole reduction, and the rest of a row in runs of 3, 2 or 1 with
// the four chains side by side; the groups of 2 and 1 outputs take 8
// neighbouring pixels of a row at once, one per vector lane, each running
// sum (an input lane of the groups of 8 and 4) over the whole reduction
// before the next. Why: one weight load then serves 12 outputs (8 pixels)
// with few sums live; every output's order of operations is the described
// one, so the values are the same bits.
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
  // sse2::conv_int8_forward_fma.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_FMA_H_
