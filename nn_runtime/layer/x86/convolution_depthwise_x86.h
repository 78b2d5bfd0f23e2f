// The x86 classes of ConvolutionDepthWise, one per instruction-set registry
// (`sse2::ConvolutionDepthWise_sse2`, `avx::`, `fma::`, `avx512::`): the
// generic loading (layer/convolution_depthwise.h) plus a create_pipeline
// that prepares the weights once for one path, and forwards on packed blobs.
//
//   Layer* layer = new_cpu_layer(LayerType::ConvolutionDepthWise);
//   layer->load_param(pd); layer->load_model(mb); layer->create_pipeline(opt);
//   layer->forward(bottom, top, opt);
//
// Paths, recorded by create_pipeline (`prepared_path`, `prepared_packing`):
//   depthwise  group = C_in = C_out with a packing above 1, or at packing 1 a
//              3x3 window with dilation 1 and stride 1 or 2: the weights
//              in `packed_weights` (w maxk, h group / P, packing P, lane l of
//              row r channel r·P + l), run on the input bordered by
//              Convolution::pad_bottom_blob_own_kernel by the dedicated 3x3 /
//              5x5 stride 1 / 2 kernels, else by the general loop of that
//              packing
//   group ops  every other shape: one Convolution sub-layer per group in
//              `group_ops`, fed views of the input and writing into views of
//              the output
//   int8       int8 weights with `int8_inference`: create_pipeline_int8 and
//              forward_int8 (convolution_depthwise_x86_int8.cc)
// Packing P: with `packing_layout`, the largest of the class (16, 8, 4 on
// AVX-512; 8, 4 on AVX and FMA; 4 on SSE2) dividing the channel count in
// question; otherwise, or when none divides it, 1. The forward repacks an
// input of another packing to the prepared one and always runs the
// prepared path, whatever options it is given.
//
// Loop structure of the dedicated kernels: every path borders the input
// first (Convolution::pad_bottom_blob_own_kernel, its storage from
// `temp_alloc`) and each kernel takes the bordered copy. Documented, a
// number of output rows per step and column blocks for each shape (one row
// at stride 2 and for most 5x5 windows, scalar outputs at packing 1). Here
// the stride-2 and 5x5 kernels at packings 4 to 16 step
// two output rows (twice the outputs per weight vector), the 3x3 stride-1
// ones one row (two at packing 16), in column blocks of up to 4 (up to 8
// for 3x3 stride 1 and at packing 16; a last five to seven columns in one
// block); the FMA and AVX-512 classes step the 5x5 windows at packing 4
// and 8 one row in blocks of up to 8 instead at stride 2 and on rows of
// fewer than 8 outputs at stride 1 (one row of such blocks keeps its
// weights and chains in the 16 vector registers of those lane widths);
// planes one or two outputs wide go four rows at a time; packing 1 runs V lanes of neighbouring
// outputs per vector at both strides, in column strips down the plane (at stride 2 each input row
// split into even and odd columns in registers); and the 3x3
// stride-1 kernel at packing 4 of the AVX, FMA and AVX-512 classes runs two
// neighbouring outputs per 8-lane vector, two rows per step, in blocks of
// up to four such pairs (an odd last column alone). Each output keeps its one chain
// from the bias in row-major window order, so the values are those of one
// plain loop over the outputs, bit for bit.
//
// Activation: after a dedicated kernel and after the general loops at
// packings 8 and 16, the fused activation's layer runs in place over the
// whole top; the general loop at packing 4 activates its lanes itself and
// no pass follows it; on the grouped path the sub-layers activate.
//
// Departures from the documented behaviour:
// - The record. Documented: the forward decides the int8 path by the
//   options' `use_int8_compute` and the packing by its own options. Here
//   the path and packings create_pipeline prepared run, an input of another
//   packing repacked to them. Why: other options read packed weights for a
//   packing they were not laid out for.
// - Results. Documented: create_pipeline always 0, and failures of repacks,
//   kernels, sub-layers and the activation layer not reported. Here
//   create_pipeline gives -1 without weights (a second call included), for
//   int8 weights with `int8_inference` off, without the activation's layer
//   and with a failing sub-layer's code, -100 when a repack fails; the
//   forward gives -1 before create_pipeline or after destroy_pipeline, for
//   an input that is not 3-D fp32 of the weights' channels and for a
//   bordered side past an int, and passes on the sub-layers' and the
//   activation's failing codes. Why: an unwritten output or a read past the
//   weights would pass as a success.
// - Group ops. Documented: each sub-layer writes into its view of the
//   output. Here a sub-layer output that came back at another packing (or
//   in other storage) is scattered into place, sub-layers without packed
//   support are fed packing-1 views, and a border that changed the packing
//   is repacked back. Why: the output's groups would stay unwritten.
// - Storage. Documented: the pipeline's repacks run under its options, and
//   the destructor frees only `group_ops`' storage. Here create_pipeline
//   takes its storage from the heap, and the destructor runs
//   destroy_pipeline. Why: the prepared weights outlive the options'
//   pools, and a layer deleted without destroy_pipeline leaked its
//   sub-layers.
// - Weights from blobs. Documented: results not examined. Here short
//   bottoms and non-float weight or bias blobs are refused (-1) and the
//   one-shot layer's code is returned, as in ConvolutionDepthWise.
// - int8 path. Documented: create_pipeline_int8 always returns 0, the
//   forward does not repack the input (the grouped case only down to the
//   group packing), and the sub-layers' and the activation pass's results
//   are ignored. Here create_pipeline_int8 gives -100 for a failed weight
//   repack and a failing group layer's code; forward_int8 refuses (-1,
//   logged) an unprepared path, `int8_inference` off and an input of other
//   channels or type, brings the quantised input to the prepared packing
//   (the grouped case to the group packing, up or down), places a group
//   output made elsewhere into the top, refuses a group list of another
//   length, and passes on the sub-layers' and the activation's failing
//   codes. Why: packing-8 weights would be read against a packing-1 plane
//   (and group ranges taken from an unpacked blob), an unprepared layer
//   would run, and an unwritten top would pass as 0.
//
// Levels: convolution_depthwise_x86.cc (the pipeline, the grouped path and
// the SSE2 kernels), convolution_depthwise_x86_avx.cc, _fma.cc, _avx512.cc
// (the FMA and AVX-512 classes share one 5x5 kernel at packing 4 and 8,
// internal/convolution_depthwise_kernels.h). Each level's file names its
// kernels by window, stride and packing (depthwise_k3s1_p1 and
// depthwise_k3s2_p1; depthwise_k3s1_p4 to depthwise_k5s2_p16;
// depthwise_any_p4, _p8, _p16 for the other windows), each the written-once
// template at that level's widths, called as kernel(bordered input, top,
// weights, bias pointer): the weights are `packed_weights` itself at
// packings 4 to 16 and its float data at packing 1.
//
// Threads: create_pipeline and destroy_pipeline on one thread while no
// forward runs; forwards only read the layer and may run at once.
// Ownership: the layer owns `activation_layer` and the sub-layers in
// `group_ops` (deleted by destroy_pipeline, or by the destructor); what
// create_pipeline makes comes from the heap, not the options' allocators,
// since it outlives them. create_pipeline releases `weight_data` (float
// path), so it is not repeated without a new load_model.
// Errors: as ConvolutionDepthWise. create_pipeline -1 (with a log line) for
// a fused activation whose layer cannot be made, int8 weights with
// `int8_inference` off, a sub-layer that fails to load or prepare (its
// code), or no weights left (a second pipeline); -100 when prepared
// weights cannot be allocated. forward -1 before create_pipeline or after
// destroy_pipeline, for an input whose channel count is not the weights' or
// that is not single precision; -100 when the padded input, the output or
// a repacked blob cannot be made; the code of a failing sub-layer or
// activation layer.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_DEPTHWISE_X86_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_DEPTHWISE_X86_H_

#include <vector>

#include "nn_runtime/layer/convolution_depthwise.h"

namespace mirava {
namespace vexa {

// What the four level classes share (baseline code): the pipeline, the
// grouped path and the vector forward. A level class adds its kernels.
class ConvolutionDepthWise_x86 : public ConvolutionDepthWise {
 public:
  ~ConvolutionDepthWise_x86() override;

  int create_pipeline(const NetOptions& opt) override;
  int destroy_pipeline(const NetOptions& opt) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // Builds one Convolution sub-layer per group from `weight_data` (float or
  // int8), `bias_data` and the scales. 0, -1 when a sub-layer cannot be
  // made, loaded or prepared, -100 when a weight copy cannot be allocated.
  int create_group_ops(const NetOptions& opt);

  // The int8 path of the level (convolution_depthwise_x86_int8.cc).
  virtual int create_pipeline_int8(const NetOptions& opt) = 0;
  virtual int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const = 0;

  enum class Path { kNone, kDepthwise, kGroupOps, kInt8 };

  // Packings the class handles, widest first, ending in 1.
  int max_packing() const { return max_packing_; }
  // The packing rule: the widest packing of the class dividing `channels`
  // with `packing_layout`, else 1.
  int packing_for(int channels, const NetOptions& opt) const;

  // The fused activation; null for type 0 and types outside 1 to 6.
  Layer* activation_layer;
  // One Convolution per group on the grouped path; empty otherwise.
  std::vector<Layer*> group_ops;
  // The weights of the depthwise path at `prepared_packing`.
  Mat packed_weights;
  // What create_pipeline prepared: the path, the packing of the input the
  // forward works on (the depthwise weights' packing) and of the output.
  Path prepared_path;
  int prepared_packing;
  int prepared_out_packing;

 protected:
  explicit ConvolutionDepthWise_x86(int max_packing);

  // The level's float kernels into `top_blob` (already shaped), with the
  // fused activation: 0, or the activation layer's code. `padded` is the
  // input bordered by Convolution::pad_bottom_blob_own_kernel, at
  // `prepared_packing`.
  virtual int forward_depthwise(const Mat& padded, Mat& top_blob, const NetOptions& opt) const = 0;

  // The dedicated kernel shapes: a square 3x3 or 5x5 window, dilation 1,
  // the same stride 1 or 2 both ways; kOther for every other window.
  enum class Window { kK3S1, kK3S2, kK5S1, kK5S2, kOther };
  Window window() const;
  // The window offsets of the general loops, in elements of a padded row
  // of width `w`: kernel_w × kernel_h ints, an empty Mat when they cannot
  // be allocated. A Mat rather than a std::vector, so that the level
  // classes' objects compile none of the vector's inline members.
  Mat window_offsets(int w) const;
  // Float i (0 or 1) of `activation_args`, 0 where absent.
  float activation_arg(int i) const;
  // The float data of `bias_data`, null when it is empty.
  const float* bias_pointer() const;

  // Runs `activation_layer` in place on `top_blob` when there is one.
  int run_activation(Mat& top_blob, const NetOptions& opt) const;

 private:
  int forward_group_ops(const Mat& padded, Mat& top_blob, const NetOptions& opt) const;

  int max_packing_;
};

#define MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_CLASS(Name)                                              \
  class Name : public ConvolutionDepthWise_x86 {                                                   \
   public:                                                                                         \
    Name();                                                                                        \
    ~Name() override;                                                                              \
    int create_pipeline_int8(const NetOptions& opt) override;                                      \
    int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override; \
                                                                                                   \
   protected:                                                                                      \
    int forward_depthwise(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override; \
  };

namespace sse2 {
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_CLASS(ConvolutionDepthWise_sse2)
}  // namespace sse2
namespace avx {
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_CLASS(ConvolutionDepthWise_avx)
}  // namespace avx
namespace fma {
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_CLASS(ConvolutionDepthWise_fma)
}  // namespace fma
namespace avx512 {
MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_CLASS(ConvolutionDepthWise_avx512)
}  // namespace avx512

#undef MIRAVA_VEXA_CONVOLUTION_DEPTHWISE_CLASS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_DEPTHWISE_X86_H_
