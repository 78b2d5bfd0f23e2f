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
  // Pieces of g lanes lie whole in one group of the bottom and of every top
  // (each packing is 1, 4, 8 or 16, so g divides them all). A bottom packed
  // more finely than a top is assembled into it; one packed more widely is
  // read lane run by lane run, never repacked as a whole.
  const int g = std::min(p, *std::min_element(packings.begin(), packings.end()));
  for (int packing : packings) {
    if (packing % g != 0 || p % g != 0) {
      vexa_log(kLogError, "Slice cannot cut packing %d into %d", p, packing);
      return -1;
    }
  }
  const size_t positions = dims == 2 ? static_cast<size_t>(bottom.w)
                                     : static_cast<size_t>(bottom.w) * bottom.h * bottom.d;
  const size_t src_stride = (dims == 2 ? positions : bottom.cstep) * bottom.elemsize;
  const unsigned char* src = static_cast<const unsigned char*>(bottom.data);
  const int extent = dims == 2 ? bottom.h * p : bottom.c * p;
  int64_t covered = 0;
  bool whole_elements = g > 1 && g < p;
  for (size_t i = 0; i < sizes.size(); i++) {
    covered += sizes[i];
    whole_elements = whole_elements && packings[i] == g;
  }
  if (whole_elements && covered == extent) {
    // Every bottom element scatters into p / g whole top elements (232
    // channels packed by 8 into halves packed by 4): one pass per bottom
    // group reads each element whole, where a pass per run of lanes read
    // each twice as often at half the width.
    const int count = p / g;
    unsigned char* runs[16];
    size_t i = 0;
    int64_t start = 0;  // scalars before top i
    for (int e = 0; e < extent / p; e++) {
      for (int k = 0; k < count; k++) {
        const int64_t at = static_cast<int64_t>(e) * p + static_cast<int64_t>(k) * g;
        while (at >= start + sizes[i]) {
          start += sizes[i];
          i++;
        }
        const Mat& top = top_blobs[i];
        const size_t dst_stride = (dims == 2 ? positions : top.cstep) * top.elemsize;
        runs[k] = static_cast<unsigned char*>(top.data) +
                  static_cast<size_t>((at - start) / g) * dst_stride;
      }
      moves.scatter(src + static_cast<size_t>(e) * src_stride, bottom.elemsize, runs, scalar * g,
                    positions, scalar * g, count);
    }
    return 0;
  }
  bool all_plain = scalar == 4 && p % 4 == 0;
  for (int packing : packings)
    all_plain = all_plain && packing == 1;
  if (all_plain) {
    // Plain tops out of the packed bottom, four lanes to a transpose
    // wherever their rows go: a run of four that spans two tops (two
    // halves of 58 channels part inside a group of 4) is one transpose
    // too, where a lane moved alone is a strided scalar copy per position.
    // Rows past the last four of the tops' extent go one by one.
    size_t i = 0;
    int64_t start = 0;  // rows before top i
    auto row_at = [&](int64_t row) {
      while (row >= start + sizes[i]) {
        start += sizes[i];
        i++;
      }
      const Mat& top = top_blobs[i];
      const size_t dst_stride = (dims == 2 ? positions : top.cstep) * top.elemsize;
      return static_cast<unsigned char*>(top.data) + static_cast<size_t>(row - start) * dst_stride;
    };
    int64_t s = 0;
    for (; s + 4 <= covered; s += 4) {
      unsigned char* rows[4];
      for (int l = 0; l < 4; l++)
        rows[l] = row_at(s + l);
      moves.unpack_rows(src + static_cast<size_t>(s / p) * src_stride + (s % p) * scalar,
                        bottom.elemsize, rows, positions);
    }
    for (; s < covered; s++)
      moves.piece(src + static_cast<size_t>(s / p) * src_stride + (s % p) * scalar, bottom.elemsize,
                  row_at(s), scalar, positions, scalar);
    return 0;
  }
  int64_t q = 0;  // scalars along the cut axis before this top
  for (size_t i = 0; i < sizes.size(); i++) {
    Mat& top = top_blobs[i];
    const int packing = packings[i];
    const size_t dst_stride = (dims == 2 ? positions : top.cstep) * top.elemsize;
    unsigned char* dst = static_cast<unsigned char*>(top.data);
    const int groups = dims == 2 ? top.h : top.c;
    const unsigned char* from = src + static_cast<size_t>(q / p) * src_stride;
    if (packing == p && q % p == 0) {
      // Whole groups in the bottom's packing (the strides agree).
      std::memcpy(dst, from, static_cast<size_t>(groups) * dst_stride);
    } else if (g == p) {
      // Each top element gathers packing / p bottom elements.
      moves.merge(from, src_stride, packing / p, dst, dst_stride, groups, positions, scalar * p);
    } else if (packing == 1 && scalar == 4 && p % 4 == 0) {
      // Plain rows out of the packed bottom: each run of four lanes that
      // lies whole in the top by transposes, the lanes at its ends one by
      // one.
      for (int64_t s = 0; s < sizes[i];) {
        const int64_t at = q + s;
        const unsigned char* lane = src + (at / p) * src_stride + (at % p) * scalar;
        if (at % 4 == 0 && s + 4 <= sizes[i]) {
          unsigned char* rows[4];
          for (int l = 0; l < 4; l++)
            rows[l] = dst + static_cast<size_t>(s + l) * dst_stride;
          moves.unpack_rows(lane, bottom.elemsize, rows, positions);
          s += 4;
        } else {
          moves.piece(lane, bottom.elemsize, dst + s * dst_stride, top.elemsize, positions, scalar);
          s++;
        }
      }
    } else {
      for (int64_t s = 0; s < sizes[i]; s += g) {
        const int64_t at = q + s;
        moves.piece(src + (at / p) * src_stride + (at % p) * scalar, bottom.elemsize,
                    dst + (s / packing) * dst_stride + (s % packing) * scalar, top.elemsize,
                    positions, scalar * g);
      }
    }
    q += sizes[i];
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
