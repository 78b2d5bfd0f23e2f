// GroupNorm, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/group_norm_x86.h"

#include "nn_runtime/layer/x86/internal/group_norm_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

// Normalises a plain blob in place, group by group: check_blob decides whether there is work, then
// the shared kernel runs on this level's vectors.
GroupNorm_avx::GroupNorm_avx() {
  supports_packing = false;
}

GroupNorm_avx::~GroupNorm_avx() = default;

int GroupNorm_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const int state = check_blob(bottom_top_blob);
  // Zero ends the call as success with the blob unchanged; a negative state goes back as the error
  // code.
  if (state <= 0)
    return state;
  // Without affine both pointers are null, so gamma and beta are not read here.
  group_norm_kernel::normalise<Blocks, V4>(bottom_top_blob, group_count,
                                           channel_count / group_count, eps,
                                           affine ? static_cast<const float*>(gamma.data) : nullptr,
                                           affine ? static_cast<const float*>(beta.data) : nullptr);
  return 0;
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
