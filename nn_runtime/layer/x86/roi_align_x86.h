// The x86 classes of ROIAlign, one per instruction-set registry. Each works
// out the region's sample positions and weights once per forward (a table
// of four offsets and four weights per sample, x86/internal/roi_align_table.h)
// and walks it for every channel. SSE2, AVX and FMA sum a bin entry by
// entry (one 4-lane multiply, the products added across into the bin sum);
// AVX-512 takes each sample row in gathered blocks of 32 and 8 entries with
// fused lane sums, then entry by entry (roi_align_x86_avx512.cc). Values
// equal the generic class's up to the rounding of the combined weights, the
// order of the additions and the fused multiply-adds.
//
// Threads, ownership and errors: as ROIAlign (nn_runtime/layer/roi_align.h);
// -100 also when the sample table cannot be allocated.
#ifndef NN_RUNTIME_LAYER_X86_ROI_ALIGN_X86_H_
#define NN_RUNTIME_LAYER_X86_ROI_ALIGN_X86_H_

#include <vector>

#include "nn_runtime/layer/roi_align.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class ROIAlign_sse2 : public ROIAlign {
 public:
  ROIAlign_sse2();
  ~ROIAlign_sse2() override;
  using ROIAlign::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class ROIAlign_avx : public ROIAlign {
 public:
  ROIAlign_avx();
  ~ROIAlign_avx() override;
  using ROIAlign::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class ROIAlign_fma : public ROIAlign {
 public:
  ROIAlign_fma();
  ~ROIAlign_fma() override;
  using ROIAlign::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class ROIAlign_avx512 : public ROIAlign {
 public:
  ROIAlign_avx512();
  ~ROIAlign_avx512() override;
  using ROIAlign::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_ROI_ALIGN_X86_H_
