// The x86 classes of DeconvolutionDepthWise, one per instruction-set
// registry (`sse2::DeconvolutionDepthWise_sse2`, `avx::…_avx`, `fma::…_fma`,
// `avx512::…_avx512`): the generic loading (layer/deconvolution_depthwise.h)
// plus a create_pipeline that prepares one of two paths, and forwards on
// packed blobs.
//
//   depthwise  (group_count = C_in = output_channels) each kernel turned by
//              180 degrees and packed per channel block; every output
//              element gathers the input pixels that reach it, bias and
//              the packed activation (`apply_activation_packed`) fused
//              (x86/internal/deconvolution_kernels.h): the layer steps of
//              internal/vector_math.h on SSE2 and AVX (mish's tanh as
//              (2r − 1) + (2 − d·2r)·r), the depthwise steps of
//              internal/vector_activation.h on FMA (tanh as 2r' − 1, the
//              order of the Newton step being ours to choose) and on
//              AVX-512 with tanh as (2r)·(2 − d·r) − 1 in fused steps.
//   grouped    (otherwise) one inner Deconvolution per group holding the
//              group's weights; the forward hands each group its channel
//              range of the input and of the output as views, repacking a
//              group whose channel count the blob's packing does not divide.
//
// Packing: with `packing_layout` on, the widest of 16 (AVX-512 only), 8 (not
// SSE2) and 4 that divides the channel count, else 1. create_pipeline records
// the path and packings; every forward runs that path, repacking an input of
// another packing.
//
// Threads: forwards only read the layer; any number may run at once.
// Ownership: the layer owns its group layers (made by create_pipeline,
// deleted by destroy_pipeline or the destructor) and the packed kernels;
// create_pipeline releases `weights`, so it runs once per loaded model.
// Errors: as DeconvolutionDepthWise. create_pipeline passes on a group
// layer's load and create_pipeline codes (-100 when one cannot be made);
// forward returns -1 (logged) when no path was prepared and passes on the
// codes of the group layers and of the one-shot layer of weights as inputs.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - A second create_pipeline: documented, it prepares the released weights
//   again (no kernels, no group weights) and returns 0. Here it finds the
//   weights gone, keeps the path prepared before and returns 0. Why: the
//   forward would read the empty kernels or group slices.
// - A forward without a prepared path (create_pipeline not run, or no
//   weights loaded): documented, it reads the packed kernels or group
//   layers as they are. Here it returns -1 (logged). Why: both are empty,
//   and the group list shorter than group_count.
// - The inner layers' codes: documented as not examined (left open):
//   create_pipeline and forward return 0 whatever a group layer or the
//   one-shot layer of weights as inputs returns. Here a failed group layer's load, load_model or
//   create_pipeline fails create_pipeline with its code, and a failed
//   forward of a group layer or of the one-shot layer fails the forward
//   with its code. Why: a group that failed leaves its part of the
//   uncropped output unwritten, and a failed one-shot layer the whole top,
//   handed on as success.
// - Packing at forward. Documented: the packing rules make the input's,
//   the kernels' and the output's packing equal (same options at
//   create_pipeline and forward). Here an input of another packing or dims
//   is repacked (a 1-D or 2-D input reshaped) to the prepared packing, and
//   the output takes the recorded one. Why: the packed kernels would be
//   read with the wrong lanes.
// - Group layers of another level. Documented: each group layer writes in
//   place into its view of the output. Here a group result made elsewhere
//   (its level's packing differs from this class's) is repacked and copied
//   into the group's channels, -1 on a shape mismatch. Why: new_cpu_layer
//   gives the widest level's Deconvolution, which may not write in place,
//   leaving the group's channels unwritten.
// - Layer lifetimes. Documented: create_group_layers deletes the layers in
//   the list without destroy_pipeline, and the destructor frees only the
//   list. Here destroy_pipeline runs before each deletion, and the
//   destructor deletes the layers left behind. Why: every layer's pipeline
//   is destroyed before the layer, and the layers leaked otherwise.
// - create_pipeline results. Documented: always 0. Here -100 when the
//   packed kernels, a weight slice or a group layer cannot be made. Why:
//   the forward would read an empty buffer or a null layer.
// - Repacks of the grouped path. Documented: their results are not
//   examined. Here an empty repacked group input, or an empty uncropped
//   output repacked up from the group outputs, gives -100. Why: the group
//   layers would read the empty input's storage, and a failed crop leaves a
//   top the caller passed in as it was, reported as success.
// - A dilation of 0 in the grouped case. Documented: the group layers
//   compute it (every kernel position on the window's origin). Here the
//   group layers refuse it at load_param, so create_pipeline returns -1
//   and the forward has no path (-1). Why: they are Deconvolution's
//   classes, which refuse a dilation below 1; the depthwise gather takes
//   it.
// - A stride of 0. Documented: create_pipeline prepares the path and the
//   depthwise gather takes the input pixel at (i + ky·dilation − ext) /
//   stride once that is a multiple of the stride. Here create_pipeline
//   refuses a stride below 1 (-1, logged), with weights as inputs too, so
//   the forward has no path (-1) and the one-shot layer fails the same
//   way. Why: the gather would divide by zero; the generic class, whose
//   scatter only multiplies by the stride, computes it.
#ifndef NN_RUNTIME_LAYER_X86_DECONVOLUTION_DEPTHWISE_X86_H_
#define NN_RUNTIME_LAYER_X86_DECONVOLUTION_DEPTHWISE_X86_H_

#include <vector>

#include "nn_runtime/layer/deconvolution_depthwise.h"
#include "nn_runtime/layer/x86/deconvolution_x86.h"

namespace mirava {
namespace vexa {

// What one level's build supplies to the frame.
struct DeconvolutionDepthWiseKernels {
  // The widest packing of the level's registers.
  int max_packing;
  // The whole uncropped output of the depthwise path from the packed
  // kernels (in_pack = out_pack, in_groups = out_groups).
  void (*depthwise)(const DeconvolutionGeometry& g);
};

class DeconvolutionDepthWise_simd : public DeconvolutionDepthWise {
 public:
  DeconvolutionDepthWise_simd();
  ~DeconvolutionDepthWise_simd() override;

  int destroy_pipeline(const NetOptions& opt) override;
  // Weights as inputs: a one-shot DeconvolutionDepthWise of this
  // processor's class.
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  using DeconvolutionDepthWise::forward;

  // Whether create_pipeline prepared the depthwise path (else the grouped
  // one); meaningful once it ran.
  bool prepared_depthwise() const;

  std::vector<Layer*> group_layers;
  // Depthwise path: block b of P channels, element t the turned kernel
  // position t of each lane's channel (at packing 1 a 1-D run of
  // weight_count floats, channel after channel).
  Mat packed_weights;

 protected:
  int create_pipeline_at(int max_packing, const NetOptions& opt);
  int forward_at(const DeconvolutionDepthWiseKernels& kernels,
                 const Mat& bottom_blob,
                 Mat& top_blob,
                 const NetOptions& opt) const;

 private:
  int create_group_layers(const NetOptions& opt);
  int forward_grouped(const Mat& input, Mat& uncropped_top, const NetOptions& opt) const;

  bool prepared_;
  bool prepared_depthwise_;
  int prepared_in_pack_;
  int prepared_out_pack_;
  int prepared_group_in_pack_;
  int prepared_group_out_pack_;
};

#define MIRAVA_VEXA_DECONVOLUTION_DEPTHWISE_CLASS(Name)                                       \
  class Name : public DeconvolutionDepthWise_simd {                                           \
   public:                                                                                    \
    Name();                                                                                   \
    ~Name() override;                                                                         \
    int create_pipeline(const NetOptions& opt) override;                                      \
    using DeconvolutionDepthWise_simd::forward;                                               \
    int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override; \
  };

namespace sse2 {
MIRAVA_VEXA_DECONVOLUTION_DEPTHWISE_CLASS(DeconvolutionDepthWise_sse2)
}  // namespace sse2

namespace avx {
MIRAVA_VEXA_DECONVOLUTION_DEPTHWISE_CLASS(DeconvolutionDepthWise_avx)
}  // namespace avx

namespace fma {
MIRAVA_VEXA_DECONVOLUTION_DEPTHWISE_CLASS(DeconvolutionDepthWise_fma)
}  // namespace fma

namespace avx512 {
MIRAVA_VEXA_DECONVOLUTION_DEPTHWISE_CLASS(DeconvolutionDepthWise_avx512)
}  // namespace avx512

#undef MIRAVA_VEXA_DECONVOLUTION_DEPTHWISE_CLASS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_DECONVOLUTION_DEPTHWISE_X86_H_
