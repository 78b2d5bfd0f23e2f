// The x86 classes of Convolution1D, one per instruction-set registry: the
// convolution computed directly on packed blobs, without a column buffer.
// create_pipeline re-lays the weights once into `weight_packed`: one Mat
// channel per output tile, and inside it, for every input tile and kernel
// position in order, one block of (output tile × input tile) weights, in
// the order the kernel streams them. Channel counts are cut into tiles from
// channel 0: the build's largest size as often as it fits, then at most one
// of each smaller size (16, 8, 4, 2, 1 on AVX-512; 8, 4, 2, 1 on AVX and FMA;
// 4, 2, 1 on SSE2). Inside a block the output channel varies fastest, except
// for output tiles of 2 against input tiles of 4 or more, where the input
// channel does (the kernel takes dot products there).
//
// The forward takes the input at any packing of its build, reads explicit
// padding in place (only the border columns go through a small copy), picks
// the output packing (the largest of the build dividing out_channels, 1 when
// packing_layout is off), and computes tiles of 4 or more channels in
// registers over blocks of neighbouring positions (on AVX-512 four full
// tiles at six positions or two at twelve, on FMA two at six; otherwise one
// tile at eight, the last positions one by one), each position with four
// partial sums fed by input channel mod 4 and added as (s0 + s1) + (s2 + s3),
// the result going through the fused activation's Convolution1D steps
// (internal/vector_activation.h); tiles of 2 and 1 channels
// finish in scalars through apply_activation_scalar. With weights_from_input the
// blob-list forward flattens the weight and bias blobs, builds a temporary
// Convolution1D of this machine's best class around them and passes on what
// that layer returns.
//
// Departure: the description keeps each position's sums in vector
// registers until its single store. A block of positions holds one of its
// four partial sums in the registers at a time (pass by pass over the input
// channels with the same residue mod 4) and keeps the finished ones in
// memory until the last pass: four partial sums for six to twelve positions
// of up to four tiles do not fit the registers, and fewer positions per
// weight load cost more than the passes. The sums are the same bits.
//
// Departures from the documented results, on purpose:
// - create_pipeline was described as always returning 0. Here loaded
//   weights of fewer scalars than weight_count are refused (-1, logged) and
//   the input channel count they were packed for is kept
//   (packed_input_channels), so that a forward with other channels is
//   refused. Why: the packer would read past the loaded weights.
// - With weights_from_input, the temporary layer's results were described
//   as not examined (0 returned). Here missing bottoms and a short bias are
//   refused (-1) and the temporary layer's first failing code is returned.
//   Why: a temporary layer that refused left the top unwritten under a 0.
//
// Levels: convolution1d_x86.cc (SSE2, and the shared packer and blob-list
// forward), convolution1d_x86_avx.cc, convolution1d_x86_fma.cc,
// convolution1d_x86_avx512.cc.
//
// Threads: as Convolution1D. Ownership: create_pipeline moves the weights
// into weight_packed (weight_data is released) until the destructor.
// Errors: as Convolution1D; create_pipeline -100 when weight_packed cannot be
// allocated; forward -1 before create_pipeline or when the input's channels
// do not match the packed weights.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION1D_X86_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION1D_X86_H_

#include <vector>

#include "nn_runtime/layer/convolution1d.h"

namespace mirava {
namespace vexa {

// Tiles of `channels` with the largest size `max_tile` (16, 8 or 4).
int convolution1d_tile_count(int channels, int max_tile);
// The tile that starts at `channel` of `channels`: the largest size up to
// `max_tile` that still fits.
int convolution1d_tile_at(int channel, int channels, int max_tile);

// weight_packed from layer.weight_data for tiles up to `max_tile`; records
// the input channel count. 0, or -100 when the buffer cannot be allocated.
int convolution1d_pack_weights(Convolution1D& layer,
                               int max_tile,
                               Mat& weight_packed,
                               int& packed_input_channels);

// The steps before the kernel: checks, the output blob at the packing
// chosen from `max_packing`. Explicit padding is left to the kernel, which
// reads the borders in place: `padded` is then the input itself and
// `pad_left` the layer's; the "same" modes make a padded copy and set
// `pad_left` to 0. 0 with `padded` and `top_blob` ready, else the forward's
// code.
int convolution1d_x86_prepare(const Convolution1D& layer,
                              const Mat& weight_packed,
                              int packed_input_channels,
                              int max_packing,
                              const Mat& bottom_blob,
                              Mat& padded,
                              int& pad_left,
                              Mat& top_blob,
                              const NetOptions& opt);

// The blob-list forward of every x86 class (a temporary layer).
int convolution1d_x86_forward_weights_from_input(const Convolution1D& layer,
                                                 const std::vector<Mat>& bottom_blobs,
                                                 std::vector<Mat>& top_blobs,
                                                 const NetOptions& opt);

#define MIRAVA_VEXA_CONVOLUTION1D_CLASS(Name)                                                 \
  class Name : public Convolution1D {                                                         \
   public:                                                                                    \
    Name();                                                                                   \
    ~Name() override;                                                                         \
    int create_pipeline(const NetOptions& opt) override;                                      \
    int forward(const std::vector<Mat>& bottom_blobs,                                         \
                std::vector<Mat>& top_blobs,                                                  \
                const NetOptions& opt) const override;                                        \
    int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override; \
    /* The weights in tile order; empty before create_pipeline. */                            \
    Mat weight_packed;                                                                        \
    /* Input channels the packed weights were laid out for. */                                \
    int packed_input_channels;                                                                \
  };

namespace sse2 {
MIRAVA_VEXA_CONVOLUTION1D_CLASS(Convolution1D_sse2)
}  // namespace sse2
namespace avx {
MIRAVA_VEXA_CONVOLUTION1D_CLASS(Convolution1D_avx)
}  // namespace avx
namespace fma {
MIRAVA_VEXA_CONVOLUTION1D_CLASS(Convolution1D_fma)
}  // namespace fma
namespace avx512 {
MIRAVA_VEXA_CONVOLUTION1D_CLASS(Convolution1D_avx512)
}  // namespace avx512

#undef MIRAVA_VEXA_CONVOLUTION1D_CLASS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION1D_X86_H_
