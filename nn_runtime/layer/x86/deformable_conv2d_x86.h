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
//   forward samples every input channel of a position once for all output
//   groups and accumulates each output element from its bias (or 0), the
//   kernel elements that do not count passed over, bias and activation
//   inline:
//   - a packed output (every level): one chain per output group, kernel
//     element by kernel element, input channels in order (group, then
//     lane): sum += sample × that channel's row of out_pack weights, one
//     multiply-add each;
//   - an output of packing 1 below AVX-512: from an unpacked input the same
//     chain per output channel; from a packed one, per kernel element, each
//     input group's dot product (its lanes in order, one multiply-add each
//     after the first product) added on its own;
//   - an output of packing 1 on AVX-512: per kernel element, its input
//     groups 16 at a time (packed input: each lane index of 16 groups
//     gathered into one 16-lane sum, the groups left over one vector each)
//     or its channels 8 at a time (unpacked input: the weights gathered, the
//     channels left over one by one), each vector sum folded by halves into
//     the running sum.
//
// Samples (x86/internal/deformable_conv2d_kernels.h): a column of an
// unpacked input in the two-step form, top = tl·hx + tr·lx, bottom =
// bl·hx + br·lx, sample = (bottom − top)·ly + top; every other sample in
// the four-step form tl·(hy·hx) + tr·(hy·lx) + bl·(ly·hx) + br·(ly·lx),
// added in that order; each multiply-add fused on FMA and AVX-512, a
// multiply then an add on SSE2 and AVX, then times the mask value. The
// two-step form makes a sample whose top corners hold an infinity NaN
// (bottom − top is infinite the other way), where the four-step form and
// the generic class give the infinity: the documented form, kept.
//
// in_pack and out_pack are the widest packings of the class dividing the
// input channels C = weight_count / maxk / out_channels and out_channels
// (1 with packing_layout off). Offsets and mask are read in their own
// packing. Results equal the generic class's up to rounding.
//
// Departures from the documented classes (docs/nn-runtime.md):
// - Documented: the Gemm path repacks the offsets and the mask to packing 1,
//   recomputes each position's geometry for every input group, and the
//   direct path recomputes it for every output group, one output element
//   at a time. Ours: offsets and mask read in place in their packing, each
//   position's geometry and samples made once for all groups, and the
//   direct path's packed outputs four groups and two neighbouring
//   positions at a time. Why: the repacks and the repeated sampling cost
//   more than the sums; each value keeps its operations and order, so the
//   results are bit-identical.
// - Documented: create_pipeline returns 0 and the forward ignores the
//   sub-layers' codes; the scratch and the prepared path are not checked.
//   Ours: both pass the sub-layers' codes on, the forward gives -100 for
//   scratch that cannot be made and -1 (logged) for a path create_pipeline
//   did not prepare. Why: each would hand on an output never written as
//   success.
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
// an earlier call (its weights are already moved); it lays nothing out for
// a kernel without elements or an output without channels. forward: -1
// (logged) when create_pipeline did not prepare the path the options ask
// for, the Gemm's and the activation's codes, -100 when the scratch cannot
// be allocated.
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
  // 2 × maxk × (C + 1) floats: for each of two positions its samples, then
  // a flag per kernel element.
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
