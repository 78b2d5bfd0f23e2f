// ShuffleChannel, SSE2 (the baseline): packing 4 shuffled in place.
#include "nn_runtime/layer/x86/shuffle_channel_x86.h"

#include "nn_runtime/layer/x86/internal/shuffle_channel_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

// The trailing 0 is not a packing width; it closes the list, as in the AVX and AVX-512 lists.
constexpr int kShufflePackings[] = {4, 0};

}  // namespace

ShuffleChannel_sse2::ShuffleChannel_sse2() {
  supports_packing = true;
}

ShuffleChannel_sse2::~ShuffleChannel_sse2() = default;

int ShuffleChannel_sse2::forward(const Mat& bottom_blob,
                                 Mat& top_blob,
                                 const NetOptions& opt) const {
  // No gather type is named here, so the template's default applies. The class as template
  // argument gives this level its own instantiation, distinct from those of the other levels.
  return shuffle_channel_x86::forward<ShuffleChannel_sse2>(*this, bottom_blob, top_blob, opt,
                                                           kShufflePackings);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
