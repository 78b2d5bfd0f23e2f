// Convolution1D, AVX-512 (16 lanes, fused).
#include "nn_runtime/layer/x86/convolution1d_x86.h"

#include "nn_runtime/layer/x86/internal/convolution1d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// Runs Convolution1D at the 16-channel tile size by joining the shared packing and preparation
// steps to one kernel template, which takes its tile limit, register budget and vector types from
// this struct. create_pipeline has to come first: it fills weight_packed and
// packed_input_channels, which the single-blob forward hands to the preparation step before the
// kernel reads the packed weights. The blob-list forward uses neither and goes through the shared
// temporary-layer path.
struct Conv1dLevel {
  static constexpr int kMaxTile = 16;
  static constexpr bool kFused = true;
  // 32 vector registers: four tiles at six positions.
  static constexpr int kGroupTiles = 4;
  static constexpr int kRegisters = 32;
  using Wide = avx512::V16;
  using V4 = avx512::V4;
  using V8 = avx512::V8;
  using V16 = avx512::V16;
};

}  // namespace

Convolution1D_avx512::Convolution1D_avx512() : packed_input_channels(0) {
  supports_packing = true;
}

Convolution1D_avx512::~Convolution1D_avx512() = default;

int Convolution1D_avx512::create_pipeline(const NetOptions&) {
  // Weights that arrive as input blobs are not known yet, so weight_packed stays empty in this
  // mode.
  if (weights_from_input)
    return 0;
  // The 16 has to match kMaxTile and the 16 given to the prepare step, since packer and kernel
  // must cut channels alike: 23 output channels become tiles of 16, 4, 2 and 1.
  return convolution1d_pack_weights(*this, 16, weight_packed, packed_input_channels);
}

int Convolution1D_avx512::forward(const Mat& bottom_blob,
                                  Mat& top_blob,
                                  const NetOptions& opt) const {
  Mat padded;
  int padding_left = 0;
  const int code = convolution1d_x86_prepare(*this, weight_packed, packed_input_channels, 16,
                                             bottom_blob, padded, padding_left, top_blob, opt);
  // On a nonzero code padded and top_blob are not ready, so the kernel must not run.
  if (code != 0)
    return code;
  return conv1d_kernels::packed_conv1d_kernel<Conv1dLevel>(
      padded, padding_left, pad_value, top_blob, weight_packed,
      bias_data.empty() ? nullptr : static_cast<const float*>(bias_data.data), kernel_w, dilation_w,
      stride_w, activation_type, activation_params, opt.temp_alloc);
}

int Convolution1D_avx512::forward(const std::vector<Mat>& bottom_blobs,
                                  std::vector<Mat>& top_blobs,
                                  const NetOptions& opt) const {
  return convolution1d_x86_forward_weights_from_input(*this, bottom_blobs, top_blobs, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
