// Crop, AVX-512: packings 4, 8 and 16 cropped in layout (the walk is shared,
// crop_x86.cc: whole packed elements move by rows).
#include "nn_runtime/layer/x86/crop_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {

Crop_avx512::Crop_avx512() {
  supports_packing = true;
}

Crop_avx512::~Crop_avx512() = default;

int Crop_avx512::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return forward_packed(bottom_blob, top_blob, opt, 16);
}

int Crop_avx512::forward(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         const NetOptions& opt) const {
  return forward_packed(bottom_blobs, top_blobs, opt, 16);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
