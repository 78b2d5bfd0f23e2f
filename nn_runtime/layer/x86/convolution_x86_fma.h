// The FMA class of Convolution (`fma::Convolution_fma`), which the FMA
// registry hands out on processors with AVX and FMA3 but without AVX-512: the
// baseline class's loading, path frame, gemm path, int8 path and
// weights-as-blobs forward (x86/convolution_x86.h), with blobs packed up to 8
// lanes and its own direct kernels (internal/convolution_packed_fma.h).
//
//   Layer* conv = new_cpu_layer(LayerType::Convolution);  // this class here
//   conv->load_param(pd); conv->load_model(mb); conv->create_pipeline(opt);
//   conv->forward(bottom, top, opt);
//
// Packing: 8 for a channel count that is a multiple of 8, else 4 for a
// multiple of 4, else 1; all 1 with `packing_layout` off. The input packing
// comes from C_in, the output packing from C_out; an input of another packing
// is repacked.
//
// Paths, in the order create_pipeline tries them (fp32 weights):
//   dilation  `packing_layout` off, square kernel, equal dilation above 1,
//             stride 1: a dilation-1 Convolution sub-layer on the d × d
//             phases of the padded input (conv_dilation_phases_forward_fma)
//   gemm      every 1×1 kernel, and with `gemm_conv` any layer whose weight
//             volume 8 × C_out × dilations × strides × kernel area × C_in
//             outgrows the L2 cache or with more than 16 input or output
//             channels: im2col of the input and a Gemm sub-layer
//   packed    the seven dedicated kernels (3x3 stride 1 from packing 8 to 8,
//             1 to 8, 8 to 1 and 1 to 4; 3x3 stride 2 from 1 to 8 and 1 to
//             4; 2x2 stride 1 from 8 to 8), weights in the per-packing
//             layout, the activation sub-layer after them; else the general
//             kernel on the grouped layout, which applies bias and
//             activation itself
// The path create_pipeline prepared is recorded, and every forward runs that
// path whatever options it is given.
//
// Departures from the documented behaviour of this class, on purpose:
// - Winograd. Described: 3x3 stride-1 layers with 9 or more channels on one
//   side take a Winograd kind. Here: they take the gemm or packed path by the
//   rules above until this class has Winograd kernels of its own. Why: the
//   kernels come separately; the results are the same within rounding.
// - int8 weights. Described: with `int8_inference` off they go down the fp32
//   paths. Here: create_pipeline refuses them (-1, logged). Why: the fp32
//   kernels would read the 1-byte weights as floats, four times past their
//   end. With `int8_inference` on, the baseline class's int8 algorithms and
//   layouts run on one kernel family (x86/convolution_int8.h), chosen at
//   create_pipeline and kept by every forward (-1, logged, should the
//   processor's answers change): AVX2's, else XOP's, else this level's own
//   128-bit code.
// - int8 algorithm choice. Described: F(4,3) for every Winograd shape, any
//   reduction length. Here: F(4,3) only while 128 × the largest Σ|w| of an
//   output channel stays below 2^25 (its division by 576 is exact up to
//   there), else F(2,3) below 2^29, else im2col-gemm or packed direct. The
//   thread count the weights were
//   blocked for (a count of 0 taken as the default count) is kept and every
//   forward blocks its input for it.
// - int8 blocks. Described: the AVX2 kernels read weights laid out in
//   groups of 8 output channels with tiles in multiples of 8. Here: every
//   family reads the groups of 4 of the 128-bit layouts; the AVX2 kernels
//   take 8 columns (pixels or Winograd tiles) per 256-bit vector instead.
//   Why: one weight layout for all families; the sums are the same.
// - Results. Described: create_pipeline always returns 0. Here: -1 (logged)
//   for a kernel, stride or dilation below 1, an `output_channels` below 1 or
//   a `weight_count` that is not `output_channels` × kernel area × a whole
//   channel count (as load_param refuses them), or when the activation's
//   layer cannot be made; -100 when a weight layout cannot be allocated; a
//   sub-layer's failing code is passed on. The path is then unprepared and
//   forward refuses with -1. A second create_pipeline keeps what the first
//   prepared (its weights are gone from `weight_data`) and leaks nothing;
//   after destroy_pipeline, a forward of the gemm or dilation path (whose
//   sub-layer is gone) refuses with -1, and so does a new create_pipeline,
//   which has no weights left to build the sub-layer from.
//   The gemm condition's weight volume is computed in 64
//   bits (a large layer's overflows 32).
// - Dilation. Described: the phase path needs an output of at least d × d and
//   the layer has nothing else for a smaller one. Here: the phase path serves
//   every output of at least 1 × 1 and skips the phases without an output
//   pixel (the same values as the direct convolution); a failing phase
//   forward is returned.
// - Refused inputs. An input whose channel count is not C_in (-1), and a
//   padded input smaller than the kernel extent (-1, logged, before the
//   output is created), on every path.
// - Block widths. The dedicated 3x3 stride-1 kernels from packing 8 walk
//   the columns in blocks of 6, 4, 2 and 1 (not 2 and 1) and keep each
//   output's running value in registers across the input groups (not in the
//   output blob), the 2x2 kernel likewise, and the general kernel takes 4 neighbouring outputs of a
//   row at once with two chains each (input lanes even and odd, not four chains by lane mod 4).
//   Why: one weight load then serves 4 outputs and 8 chains keep both FMA ports busy; each
//   dedicated kernel's per-output order of operations is unchanged, the general kernel's sums
//   differ in rounding only.
//
// Threads, ownership and errors: as Convolution_sse2.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_FMA_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_FMA_H_

#include "nn_runtime/layer/x86/convolution_x86.h"

namespace mirava {
namespace vexa {
namespace fma {

class Convolution_fma : public sse2::Convolution_sse2 {
 public:
  Convolution_fma();
  ~Convolution_fma() override;

  int create_pipeline(const NetOptions& opt) override;

  // The packing of `channels` channels at this level with packing on.
  static int packing_of(int channels);
  // The fp32 path create_pipeline takes for this layer's shape under `opt`
  // with an L2 cache of `l2_size` bytes (kDilation, kGemm, kPacked3x3 or
  // kPackedGeneral).
  Path choose_fp32_path(const NetOptions& opt, long long l2_size) const;
  // The input and output packings create_pipeline prepared.
  int prepared_input_packing() const { return prepared_in_pack_; }
  int prepared_output_packing() const { return prepared_out_pack_; }

 protected:
  // The AVX2 family where the processor has AVX2, else XOP's where it has
  // XOP, else this class's own 128-bit code; int8 sums bounded.
  const sse2::ConvInt8Family& int8_family() const override;
  bool int8_bounded_sums() const override { return true; }
  int forward_padded(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;
  int forward_packed(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;

 private:
  // -1 with a log line unless the parameters describe a layer (create_pipeline
  // may run on fields a caller set without load_param).
  int check_shape() const;
  // A create_pipeline after the weights went into an earlier one's prepared
  // form: 0 when that form (and its sub-layer) is still there, with the
  // activation's layer made anew if destroy_pipeline took it; else -1.
  int keep_prepared(const NetOptions& opt);
};

}  // namespace fma
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_FMA_H_
