// ShuffleChannel, FMA: packings 8 and 4 shuffled in place.
#include "nn_runtime/layer/x86/shuffle_channel_x86.h"

#include "nn_runtime/layer/x86/internal/shuffle_channel_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

constexpr int kShufflePackings[] = {8, 4, 0};

}  // namespace

ShuffleChannel_fma::ShuffleChannel_fma() {
  supports_packing = true;
}

ShuffleChannel_fma::~ShuffleChannel_fma() = default;

int ShuffleChannel_fma::forward(const Mat& bottom_blob,
                                Mat& top_blob,
                                const NetOptions& opt) const {
  return shuffle_channel_x86::forward(*this, bottom_blob, top_blob, opt, kShufflePackings);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
