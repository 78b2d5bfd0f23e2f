// Dropout, AVX-512: 8 and 4 lanes, fused; packing 16 through packing 8.
#include "nn_runtime/layer/x86/dropout_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/mat_routines.h"

namespace mirava {
namespace vexa {
namespace avx512 {

Dropout_avx512::Dropout_avx512() {
  supports_packing = true;
}

Dropout_avx512::~Dropout_avx512() = default;

int Dropout_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  if (scale_factor == 1.f)
    return 0;
  if (bottom_top_blob.packing == 16) {
    // Scaled at packing 8 and packed again; the blob takes the result only
    // once both conversions have succeeded.
    Mat narrow;
    if (repack_mat(bottom_top_blob, narrow, 8, opt) != 0 || narrow.empty() || narrow.packing != 8)
      return -100;
    forward_in_place(narrow, opt);
    Mat wide;
    if (repack_mat(narrow, wide, 16, opt) != 0 || wide.empty() || wide.packing != 16)
      return -100;
    bottom_top_blob = wide;
    return 0;
  }
  return elementwise::dropout<Blocks>(bottom_top_blob, scale_factor);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
