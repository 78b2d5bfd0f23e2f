// Crop, AVX: packings 4 and 8 cropped in layout (the walk is shared,
// crop_x86.cc: whole packed elements move by rows).
#include "nn_runtime/layer/x86/crop_x86.h"

namespace mirava {
namespace vexa {
namespace avx {

Crop_avx::Crop_avx() {
  supports_packing = true;
}

Crop_avx::~Crop_avx() = default;

int Crop_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return forward_packed(bottom_blob, top_blob, opt, 8);
}

int Crop_avx::forward(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& opt) const {
  return forward_packed(bottom_blobs, top_blobs, opt, 8);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
