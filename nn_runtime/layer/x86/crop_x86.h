// The x86 classes of Crop, one per instruction-set registry. A bottom packed
// by 4 (every class), 8 (AVX, FMA, AVX-512) or 16 (AVX-512) is cropped
// without unpacking when the window's offset and extent along the packed
// axis (w of a 1-D blob, h of a 2-D blob, c of a 3-D or 4-D blob) are
// multiples of its packing, and the top keeps that packing; a window as
// large as the bottom is the bottom itself. Any other crop unpacks the
// bottom (and a packed reference blob) into scratch from `temp_alloc` and
// runs the generic class's forward on them: a top of packing 1, never a
// narrower packing. The window is the generic class's in every mode,
// checked against the bottom the same way (crop.h, its departure included);
// the top holds the same scalars.
//
// Threads, ownership and errors: as Crop (nn_runtime/layer/crop.h); also
// -100 when an unpacked scratch copy cannot be made.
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
};

}  // namespace sse2

namespace avx {

class Crop_avx : public Crop {
 public:
  Crop_avx();
  ~Crop_avx() override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Crop_fma : public Crop {
 public:
  Crop_fma();
  ~Crop_fma() override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Crop_avx512 : public Crop {
 public:
  Crop_avx512();
  ~Crop_avx512() override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CROP_X86_H_
