// The x86 classes of DeformableConv2D, one per instruction-set registry, on
// packed blobs (packings 1 and 4; 8 from AVX; 16 on AVX-512). Two paths,
// chosen by the options' gemm_conv at create_pipeline and again at forward:
//
// - Gemm path (gemm_conv on, the default): the weights become the constant
//   A of a Gemm sub-layer (out_channels × C·maxk, its columns in the order
//   input group, kernel element, lane), the bias its per-row C. The forward
//   samples the input into `sampled_columns` (C_p·maxk rows of outw·outh
//   elements at the input's packing: row cp·maxk + t, element oy·outw + ox
//   holds the masked samples of group cp at kernel element t) and lets the
//   sub-layer write the product straight into the output, then runs the
//   activation sub-layer on it in place.
// - Direct path (gemm_conv off): the weights are re-laid into
//   `packed_weight_data`, channel q = output group, row t = kernel element,
//   column cp = input group, each element in_pack × out_pack floats (input
//   lane major); at packings 1 → 1 it shares weight_data as loaded. The
//   forward samples every input channel of a position once and accumulates
//   each output group from them, bias and activation inline. Below AVX-512
//   an output of packing 1 from an unpacked input adds, from the bias,
//   kernel element by kernel element (those that do not count passed over)
//   each element's channels in order, one multiply-add each (fused on FMA,
//   a multiply then an add on SSE2 and AVX). On AVX-512 an
//   output of packing 1 adds, per kernel element, its input groups 16 at a
//   time (packed input: each lane index of 16 groups gathered into one
//   16-lane sum, the groups left over one vector each) or its channels 8 at
//   a time (unpacked input: the weights gathered, the channels left over one
//   by one), each vector sum folded by halves into the running sum.
//
// in_pack and out_pack are the widest packings of the class dividing the
// input channels C = weight_count / maxk / out_channels and out_channels
// (1 with packing_layout off). Offsets and mask are read in their own
// packing. Results equal the generic class's up to rounding.
//
// Levels: deformable_conv2d_x86.cc (the shared body and SSE2),
// deformable_conv2d_x86_avx.cc, _fma.cc (fused), _avx512.cc.
//
// Threads: as DeformableConv2D; the Gemm sub-layer keeps the thread count of
// create_pipeline. Ownership: create_pipeline moves the weights into the
// Gemm sub-layer or packed_weight_data (weight_data is released); the layer
// owns both sub-layers until destroy_pipeline or the destructor.
// Errors: as DeformableConv2D; create_pipeline passes on the sub-layers'
// codes (-100 when one cannot be created or the packed weights cannot be
// allocated), -1 (logged) without loaded weights, and keeps the layout of
// an earlier call (its weights are already moved); forward -1 (logged) when create_pipeline did not
// prepare the path the options ask for, and passes on the Gemm's and the activation's codes; -100
// when the scratch columns cannot be allocated.
#ifndef NN_RUNTIME_LAYER_X86_DEFORMABLE_CONV2D_X86_H_
#define NN_RUNTIME_LAYER_X86_DEFORMABLE_CONV2D_X86_H_

#include <vector>

#include "nn_runtime/layer/deformable_conv2d.h"

namespace mirava {
namespace vexa {

class DeformableConv2D_x86;

// The level's kernels. `bottoms` have passed check_bottoms and bottoms[0]
// is at layer.in_pack.
struct DeformableConv2DKernels {
  // sampled_columns (made by the caller, see above) from the bottoms.
  void (*fill_columns)(const DeformableConv2D_x86& layer,
                       const std::vector<Mat>& bottoms,
                       int outw,
                       int outh,
                       Mat& columns);
  // The whole output of the direct path; `samples` is scratch of
  // maxk × (C + 1) floats: the samples of a position, then a flag per
  // kernel element.
  void (*direct)(const DeformableConv2D_x86& layer,
                 const std::vector<Mat>& bottoms,
                 float* samples,
                 Mat& top);
};

class DeformableConv2D_x86 : public DeformableConv2D {
 public:
  // `max_packing`: the widest packing of the class (4, 8 or 16).
  DeformableConv2D_x86(int max_packing, const DeformableConv2DKernels& kernels);
  ~DeformableConv2D_x86() override;

  int create_pipeline(const NetOptions& opt) override;
  int destroy_pipeline(const NetOptions& opt) override;
  using DeformableConv2D::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  // The widest packing of this class that divides `channels`.
  int packing_for(int channels) const;

  // The fused activation; null for types outside 1 to 6.
  Layer* activation_layer;
  // The direct path's weights; empty on the Gemm path.
  Mat packed_weight_data;
  // The Gemm sub-layer; null on the direct path.
  Layer* gemm_layer;
  // Set by create_pipeline: input channels, and the packings the weights
  // were laid out for.
  int input_channels;
  int in_pack;
  int out_pack;

 private:
  int max_packing_;
  const DeformableConv2DKernels& kernels_;
};

#define MIRAVA_VEXA_DEFORMABLE_CONV2D_CLASS(Name) \
  class Name : public DeformableConv2D_x86 {      \
   public:                                        \
    Name();                                       \
    ~Name() override;                             \
  };

namespace sse2 {
MIRAVA_VEXA_DEFORMABLE_CONV2D_CLASS(DeformableConv2D_sse2)
}  // namespace sse2
namespace avx {
MIRAVA_VEXA_DEFORMABLE_CONV2D_CLASS(DeformableConv2D_avx)
}  // namespace avx
namespace fma {
MIRAVA_VEXA_DEFORMABLE_CONV2D_CLASS(DeformableConv2D_fma)
}  // namespace fma
namespace avx512 {
MIRAVA_VEXA_DEFORMABLE_CONV2D_CLASS(DeformableConv2D_avx512)
}  // namespace avx512

#undef MIRAVA_VEXA_DEFORMABLE_CONV2D_CLASS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_DEFORMABLE_CONV2D_X86_H_
