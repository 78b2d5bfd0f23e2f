// ShuffleChannel, FMA: ShuffleChannel_avx's routine (packings 8 and 4).
#include "nn_runtime/layer/x86/shuffle_channel_x86.h"

namespace mirava {
namespace vexa {
namespace fma {

ShuffleChannel_fma::ShuffleChannel_fma() {
  supports_packing = true;
}

ShuffleChannel_fma::~ShuffleChannel_fma() = default;

int ShuffleChannel_fma::forward(const Mat& bottom_blob,
                                Mat& top_blob,
                                const NetOptions& opt) const {
  return avx::ShuffleChannel_avx::forward_with(*this, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
