// The AVX-512 class of Convolution (`avx512::Convolution_avx512`): the
// baseline class's loading, path choice frame, gemm, dilation, Winograd,
// int8 and weights-as-blobs paths (x86/convolution_x86.h), with the blobs
// packed up to 16 lanes and its own direct and Winograd kernels.
//
// Packing: a channel count gets 16, 8 or 4 when it is a multiple of it (the
// largest that applies), else 1; all 1 with `packing_layout` off. The input
// packing comes from C_in, the output packing from C_out, and the gemm and
// direct and Winograd paths run at those packings (an input of another
// packing is repacked). The Winograd path chooses its kind by the baseline's
// rules and runs internal/convolution_winograd_avx512.h.
//
// Row-vector path (kPackedRows), tried before Winograd and gemm: stride 1
// across, a kernel other than 1x1, and both channel counts at most 16 and of
// packing 1 (not a multiple of 4), or with `winograd_conv` at most 32 and
// not multiples of 8: conv_direct_rows_avx512 on blobs packed by 1 (a
// packed input is repacked), vectors along the output rows, bias and
// activation fused.
//
// Direct paths (neither dilation, Winograd nor gemm applies):
//   kPacked3x3      the eight dedicated kernels of
//                   internal/convolution_packed_avx512.h (3x3 and 2x2 at
//                   particular packings and strides), weights in the
//                   per-packing layout; the activation sub-layer runs after
//   kPackedGeneral  conv_direct_blocked_avx512 on the blocked layout, which
//                   applies bias and activation itself
//
// Threads, ownership and errors: as Convolution_sse2. create_pipeline
// returns -100 when a weight layout cannot be allocated (the path is then
// unprepared and forward refuses with -1).
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX512_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX512_H_

#include "nn_runtime/layer/x86/convolution_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {

class Convolution_avx512 : public sse2::Convolution_sse2 {
 public:
  Convolution_avx512();
  ~Convolution_avx512() override;

  int create_pipeline(const NetOptions& opt) override;

  // The packing of `channels` channels at this level with packing on.
  static int packing_of(int channels);
  // The input and output packings create_pipeline prepared.
  int prepared_input_packing() const;
  int prepared_output_packing() const;

 protected:
  // Channel counts up to which the row-vector kernel runs: always at
  // packing 1, and with `winograd_conv` at packings 1 and 4.
  static constexpr int kRowsMaxUnpackedChannels = 16;
  static constexpr int kRowsMaxChannels = 32;
  bool rows_path_applies(const NetOptions& opt) const;

  int forward_packed(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;
  int create_winograd(const NetOptions& opt) override;
  int forward_winograd(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX512_H_
