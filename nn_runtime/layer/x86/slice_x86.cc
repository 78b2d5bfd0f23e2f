// Slice, SSE2 (the baseline): packing 4 out.
#include "nn_runtime/layer/x86/slice_x86.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/layer/x86/internal/slice_kernels.h"

namespace mirava {
namespace vexa {
namespace slice_x86 {

int forward(const Slice& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt,
            const int* ladder,
            const LaneMoves& moves) {
  if (top_blobs.empty())
    return 0;
  if (bottom_blobs.empty() || bottom_blobs[0].packing <= 0) {
    vexa_log(kLogError, "Slice without a bottom");
    return -1;
  }
  const Mat bottom = bottom_blobs[0];  // kept alive if a top is the bottom
  int join = 0;
  std::vector<int> sizes;
  const int ready = layer.plan(bottom, top_blobs.size(), join, sizes);
  if (ready != 0)
    return ready < 0 ? ready : 0;
  const int dims = bottom.dims;
  if (dims > 1 && join != 0)
    return Slice::cut_same_packing(bottom, top_blobs, join, sizes, opt);
  const int p = bottom.packing;
  const size_t scalar = bottom.elemsize / p;
  std::vector<int> packings(sizes.size());
  for (size_t i = 0; i < sizes.size(); i++)
    packings[i] = ladder_packing(sizes[i], opt.packing_layout, ladder);
  if (dims == 1) {
    // A 1-D blob holds its scalars in order whatever its packing.
    size_t q = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      Mat& top = top_blobs[i];
      top.create(sizes[i] / packings[i], scalar * packings[i], packings[i], opt.blob_alloc);
      if (top.empty())
        return -100;
      std::memcpy(top.data, static_cast<const unsigned char*>(bottom.data) + q * scalar,
                  sizes[i] * scalar);
      q += sizes[i];
    }
    return 0;
  }
  for (size_t i = 0; i < sizes.size(); i++) {
    Mat& top = top_blobs[i];
    const int groups = sizes[i] / packings[i];
    const size_t e = scalar * packings[i];
    if (dims == 2)
      top.create(bottom.w, groups, e, packings[i], opt.blob_alloc);
    else if (dims == 3)
      top.create(bottom.w, bottom.h, groups, e, packings[i], opt.blob_alloc);
    else
      top.create(bottom.w, bottom.h, bottom.d, groups, e, packings[i], opt.blob_alloc);
    if (top.empty())
      return -100;
  }
  // The bottom is prepared at the finest top packing a: converted once when
  // it is packed more widely, taken as it is otherwise (it is then already
  // at a, or finer, and each top assembles its elements from it the same
  // way). A top at the prepared packing is one block copy; a wider top
  // interleaves consecutive prepared groups.
  const int a = *std::min_element(packings.begin(), packings.end());
  Mat prepared = bottom;
  if (a < p) {
    repack_mat(bottom, prepared, a, opt);
    if (prepared.empty() || prepared.packing != a)
      return -100;
  }
  const int pp = prepared.packing;
  const size_t positions = dims == 2 ? static_cast<size_t>(bottom.w)
                                     : static_cast<size_t>(bottom.w) * bottom.h * bottom.d;
  const size_t src_stride = (dims == 2 ? positions : prepared.cstep) * prepared.elemsize;
  const unsigned char* src = static_cast<const unsigned char*>(prepared.data);
  size_t j = 0;  // packed rows or channels of the prepared bottom used so far
  for (size_t i = 0; i < sizes.size(); i++) {
    Mat& top = top_blobs[i];
    const int groups = dims == 2 ? top.h : top.c;
    const size_t dst_stride = (dims == 2 ? positions : top.cstep) * top.elemsize;
    if (packings[i] == pp) {
      // Same packing, so the same channel stride as the prepared bottom.
      std::memcpy(top.data, src + j * src_stride, static_cast<size_t>(groups) * dst_stride);
    } else {
      moves.merge(src + j * src_stride, src_stride, packings[i] / pp,
                  static_cast<unsigned char*>(top.data), dst_stride, groups, positions,
                  scalar * pp);
    }
    j += static_cast<size_t>(sizes[i] / pp);
  }
  return 0;
}

}  // namespace slice_x86

namespace sse2 {
namespace {

constexpr int kSliceLadder[] = {4, 1};

}  // namespace

Slice_sse2::Slice_sse2() {
  supports_packing = true;
}

Slice_sse2::~Slice_sse2() = default;

int Slice_sse2::forward(const std::vector<Mat>& bottom_blobs,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  return slice_x86::forward(*this, bottom_blobs, top_blobs, opt, kSliceLadder,
                            lanes::moves_of<Slice_sse2>());
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
