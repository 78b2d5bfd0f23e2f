// The SSE2 class of Crop: crops blobs of packing 4 without unpacking them when
// the cut along the packed axis (w of a 1-D blob, h of a 2-D blob, c of a 3-D
// or 4-D blob) falls on multiples of 4, and keeps the top at packing 4. Any
// other window, and a bottom of another packing, is unpacked into scratch
// storage and cropped by the generic rule (top at packing 1). The window is
// the generic class's in every mode; the top holds the same scalars.
//
// Threads, ownership and errors: as Crop (nn_runtime/layer/crop.h).
#ifndef NN_RUNTIME_LAYER_X86_CROP_X86_H_
#define NN_RUNTIME_LAYER_X86_CROP_X86_H_

#include <vector>

#include "nn_runtime/layer/crop.h"

namespace mirava {
namespace vexa {
namespace sse2 {

class Crop_sse2 : public Crop {
 public:
  Crop_sse2();
  ~Crop_sse2() override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

 private:
  // Crops a packing-4 bottom by a window inside it; 1 when the window does
  // not fall on whole packed elements (the caller then falls back).
  int crop_packed(const Mat& bottom, Mat& top, const Region& r, const NetOptions& opt) const;
};

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CROP_X86_H_
