// The x86 classes of Deconvolution, one per instruction-set registry
// (`sse2::Deconvolution_sse2`, `avx::Deconvolution_avx`,
// `fma::Deconvolution_fma`, `avx512::Deconvolution_avx512`): the generic
// loading and crop (layer/deconvolution.h) plus a create_pipeline that lays
// the weights out once for one of two paths, and forwards on packed blobs.
//
//   gemm    (`gemm_conv` on, the default) a Gemm sub-layer multiplies the
//           weights, kernel_area × C_out rows by C_in, into the input's w·h
//           columns; the forward scatters each column row into the output
//           image on top of the bias (col2im), then runs the fused
//           activation's layer over it.
//   direct  (`gemm_conv` off) the kernel is turned by 180 degrees and packed
//           per (input, output) packing; every output element gathers the
//           input pixels that reach it, bias and activation fused.
//
// Packing: with `packing_layout` on, C_in and C_out each take the widest of
// 16 (AVX-512 only), 8 (not SSE2) and 4 that divides them, else 1; without
// it 1. create_pipeline records the path and packings it prepared; every
// forward runs that path and repacks an input of another packing to the
// prepared one, whatever options it is given. The shared frame is
// Deconvolution_simd; each level supplies its kernels (DeconvolutionKernels,
// written once in x86/internal/deconvolution_kernels.h).
//
// Departure: the description's direct kernels compute one output element
// at a time in storage order, with no blocking over pixels or output
// groups. Ours compute up to four output groups (or output channels at
// packing 1) side by side, and at vector outputs two columns of one stride
// phase: one sum per output from its bias in input-group order has a chain
// of additions the processor would otherwise wait on at every step. Each
// element keeps its own sum in its order: the same bits.
//
// Departures from the documented results, on purpose:
// - create_pipeline was described as returning 0 in every case without
//   examining the Mats and sub-layers it makes. Here it returns -1 (logged)
//   when the weights are gone (a second create_pipeline) or the fused
//   activation's layer cannot be made, -100 when a prepared array or the
//   Gemm cannot be made, and the Gemm's failing load and create_pipeline
//   codes. Why: a second call packed the released weights (null reads), and
//   a forward read an unloaded Gemm or empty weights.
// - The activation layer's forward_in_place result was described as not
//   examined; here its failing code ends the forward. Why: an unactivated
//   top would be handed on as a success.
// - Weights from blobs: described, none of the one-shot layer's results is
//   examined once it exists. Here a missing top or bottom, an input that is
//   not the layer's and a weight blob that does not fit or is not fp32 are
//   refused (-1), and the one-shot layer's first failing code is returned.
//   Why: the blobs were read past their end, and a refused one-shot layer
//   left the top unwritten under a 0.
// - The destructor deletes the sub-layers that destroy_pipeline has not
//   (described: it does not touch them). After destroy_pipeline nothing
//   changes; without it nothing leaks.
//
// Threads: forwards only read the layer; any number may run at once.
// Ownership: the layer owns its sub-layers (made by create_pipeline, deleted
// by destroy_pipeline or the destructor) and the packed weights;
// create_pipeline releases `weight_data` once the path holds its copy, so it
// runs once per loaded model.
// Errors: as Deconvolution. create_pipeline returns -1 with a log line when
// the weights are gone (a second create_pipeline) or the fused activation's
// layer cannot be made, -100 when a prepared array or sub-layer cannot be
// made, and passes on the Gemm's load and create_pipeline codes. forward
// returns -1 before create_pipeline, passes on the codes of the Gemm, the
// activation layer and the one-shot layer of dynamic weights, and -1 for a
// Gemm product of an unexpected shape.
#ifndef NN_RUNTIME_LAYER_X86_DECONVOLUTION_X86_H_
#define NN_RUNTIME_LAYER_X86_DECONVOLUTION_X86_H_

#include <vector>

#include "nn_runtime/layer/deconvolution.h"

namespace mirava {
namespace vexa {

// One forward's blobs and shape (x86/internal/deconvolution_kernels.h).
struct DeconvolutionGeometry;

// What one level's build supplies to the frame.
struct DeconvolutionKernels {
  // The widest packing of the level's registers.
  int max_packing;
  // The whole uncropped output, from the packed weights.
  void (*direct)(const DeconvolutionGeometry& g);
  // Fills the uncropped output with the bias and adds the gemm product
  // into it.
  void (*scatter)(const DeconvolutionGeometry& g);
};

class Deconvolution_simd : public Deconvolution {
 public:
  Deconvolution_simd();
  ~Deconvolution_simd() override;

  int destroy_pipeline(const NetOptions& opt) override;
  // Dynamic weights: a one-shot Deconvolution of this processor's class.
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  using Deconvolution::forward;

  enum class Path { kNone, kGemm, kDirect };
  // What create_pipeline prepared.
  Path prepared_path() const;
  int prepared_in_pack() const;
  int prepared_out_pack() const;

  Layer* activation_layer;
  Layer* gemm_layer;
  // Direct path: channel g per output group, row r per input group, element
  // k per kernel position (the turned kernel), each in_pack runs of out_pack
  // floats.
  Mat weight_data_packed;

 protected:
  int create_pipeline_at(int max_packing, const NetOptions& opt);
  int forward_at(const DeconvolutionKernels& kernels,
                 const Mat& bottom_blob,
                 Mat& top_blob,
                 const NetOptions& opt) const;

 private:
  int create_gemm_layer(const NetOptions& opt);
  int pack_direct_weights();

  Path prepared_path_;
  int prepared_in_pack_;
  int prepared_out_pack_;
};

#define MIRAVA_VEXA_DECONVOLUTION_CLASS(Name)                                                 \
  class Name : public Deconvolution_simd {                                                    \
   public:                                                                                    \
    Name();                                                                                   \
    ~Name() override;                                                                         \
    int create_pipeline(const NetOptions& opt) override;                                      \
    using Deconvolution_simd::forward;                                                        \
    int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override; \
  };

namespace sse2 {
MIRAVA_VEXA_DECONVOLUTION_CLASS(Deconvolution_sse2)
}  // namespace sse2

namespace avx {
MIRAVA_VEXA_DECONVOLUTION_CLASS(Deconvolution_avx)
}  // namespace avx

namespace fma {
MIRAVA_VEXA_DECONVOLUTION_CLASS(Deconvolution_fma)
}  // namespace fma

namespace avx512 {
MIRAVA_VEXA_DECONVOLUTION_CLASS(Deconvolution_avx512)
}  // namespace avx512

#undef MIRAVA_VEXA_DECONVOLUTION_CLASS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_DECONVOLUTION_X86_H_
