// ShuffleChannel, AVX: packings 8 and 4 shuffled in place.
#include "nn_runtime/layer/x86/shuffle_channel_x86.h"

#include "nn_runtime/layer/x86/internal/shuffle_channel_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

constexpr int kShufflePackings[] = {8, 4, 0};

}  // namespace

ShuffleChannel_avx::ShuffleChannel_avx() {
  supports_packing = true;
}

ShuffleChannel_avx::~ShuffleChannel_avx() = default;

int ShuffleChannel_avx::forward(const Mat& bottom_blob,
                                Mat& top_blob,
                                const NetOptions& opt) const {
  return shuffle_channel_x86::forward(*this, bottom_blob, top_blob, opt, kShufflePackings);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
