// Concat, SSE2 (the baseline): packing 4 out.
#include "nn_runtime/layer/x86/concat_x86.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/x86/internal/concat_kernels.h"
#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

int ladder_packing(int extent, bool packing_on, const int* ladder) {
  if (!packing_on)
    return 1;
  for (int i = 0; ladder[i] > 1; i++) {
    if (extent % ladder[i] == 0)
      return ladder[i];
  }
  return 1;
}

namespace concat_x86 {

namespace {

// Bottoms already checked by Concat::resolve_join (same dims and scalar
// size, equal extents off the packed axis).
int join_packed(const std::vector<Mat>& bottoms,
                Mat& top,
                const NetOptions& opt,
                const int* ladder,
                const LaneMoves& moves) {
  const Mat first = bottoms[0];  // kept alive if the top is a bottom
  const int dims = first.dims;
  const size_t scalar = first.elemsize / first.packing;
  int64_t total = 0;
  int narrowest = first.packing;
  for (const Mat& b : bottoms) {
    const int extent = dims == 1 ? b.w : dims == 2 ? b.h : b.c;
    total += static_cast<int64_t>(extent) * b.packing;
    narrowest = std::min(narrowest, b.packing);
  }
  const int u = ladder_packing(static_cast<int>(total), opt.packing_layout, ladder);
  if (dims == 1) {
    Mat out;
    out.create(static_cast<int>(total / u), scalar * u, u, opt.blob_alloc);
    if (out.empty())
      return -100;
    // A 1-D blob holds its scalars in order whatever its packing.
    unsigned char* dst = static_cast<unsigned char*>(out.data);
    for (const Mat& b : bottoms) {
      const size_t bytes = static_cast<size_t>(b.w) * b.elemsize;
      if (bytes != 0)  // a bottom without scalars adds nothing
        std::memcpy(dst, b.data, bytes);
      dst += bytes;
    }
    top = out;
    return 0;
  }
  // Pieces of g lanes lie whole in one group of every bottom and of the top
  // (each packing is 1, 4, 8 or 16, so g divides them all).
  const int g = std::min(narrowest, u);
  for (const Mat& b : bottoms) {
    if (b.packing % g != 0 || u % g != 0) {
      vexa_log(kLogError, "Concat cannot join packing %d into %d", b.packing, u);
      return -1;
    }
  }
  Mat out;
  const int groups_out = static_cast<int>(total / u);
  if (dims == 2)
    out.create(first.w, groups_out, scalar * u, u, opt.blob_alloc);
  else if (dims == 3)
    out.create(first.w, first.h, groups_out, scalar * u, u, opt.blob_alloc);
  else
    out.create(first.w, first.h, first.d, groups_out, scalar * u, u, opt.blob_alloc);
  if (out.empty())
    return -100;
  const size_t positions =
      dims == 2 ? static_cast<size_t>(first.w) : static_cast<size_t>(first.w) * first.h * first.d;
  const size_t dst_stride = (dims == 2 ? positions : out.cstep) * out.elemsize;
  unsigned char* dst = static_cast<unsigned char*>(out.data);
  bool whole_elements = g > 1 && g < u;
  for (const Mat& b : bottoms)
    whole_elements = whole_elements && b.packing == g;
  if (whole_elements) {
    // Every top element gathers u / g whole bottom elements (two halves of
    // 116 channels packed by 4 into 8): one pass per top group writes each
    // element whole, where a pass per run of lanes wrote each twice as
    // often at half the width.
    const int count = u / g;
    const unsigned char* runs[16];
    size_t b = 0;
    int64_t offset = 0;  // scalars before bottom b
    for (int t = 0; t < groups_out; t++) {
      for (int k = 0; k < count; k++) {
        const int64_t s = static_cast<int64_t>(t) * u + static_cast<int64_t>(k) * g;
        while (s >= offset + static_cast<int64_t>(dims == 2 ? bottoms[b].h : bottoms[b].c) * g) {
          offset += static_cast<int64_t>(dims == 2 ? bottoms[b].h : bottoms[b].c) * g;
          b++;
        }
        const size_t src_stride = (dims == 2 ? positions : bottoms[b].cstep) * bottoms[b].elemsize;
        runs[k] = static_cast<const unsigned char*>(bottoms[b].data) +
                  static_cast<size_t>((s - offset) / g) * src_stride;
      }
      moves.gather(runs, scalar * g, dst + static_cast<size_t>(t) * dst_stride, out.elemsize,
                   positions, scalar * g, count);
    }
    top = out;
    return 0;
  }
  bool all_plain = scalar == 4 && u % 4 == 0;
  for (const Mat& b : bottoms)
    all_plain = all_plain && b.packing == 1;
  if (all_plain) {
    // Plain rows into the packed top, four rows to a transpose wherever
    // they lie: a run of four that spans two bottoms (two halves of 58
    // channels meet inside a group of 4) is one transpose too, where a row
    // moved alone is a strided scalar copy per position. The top's extent
    // is whole groups of u, so the rows come out in whole fours.
    size_t b = 0;
    int64_t start = 0;  // rows before bottom b
    for (int64_t s = 0; s < total; s += 4) {
      const unsigned char* rows[4];
      for (int l = 0; l < 4; l++) {
        const int64_t row = s + l;
        while (row >= start + (dims == 2 ? bottoms[b].h : bottoms[b].c)) {
          start += dims == 2 ? bottoms[b].h : bottoms[b].c;
          b++;
        }
        const size_t src_stride = (dims == 2 ? positions : bottoms[b].cstep) * bottoms[b].elemsize;
        rows[l] = static_cast<const unsigned char*>(bottoms[b].data) +
                  static_cast<size_t>(row - start) * src_stride;
      }
      moves.pack_rows(rows, dst + static_cast<size_t>(s / u) * dst_stride + (s % u) * scalar,
                      out.elemsize, positions);
    }
    top = out;
    return 0;
  }
  int64_t offset = 0;  // scalars along the joined axis before this bottom
  for (const Mat& b : bottoms) {
    const int groups = dims == 2 ? b.h : b.c;
    const int p = b.packing;
    const size_t src_stride = (dims == 2 ? positions : b.cstep) * b.elemsize;
    const unsigned char* src = static_cast<const unsigned char*>(b.data);
    unsigned char* at = dst + static_cast<size_t>(offset / u) * dst_stride;
    if (groups == 0) {
      continue;
    } else if (p == u && offset % u == 0) {
      // Whole groups in the top's packing (the strides agree).
      std::memcpy(at, src, static_cast<size_t>(groups) * src_stride);
    } else if (g == u) {
      // Each bottom element becomes p / u top elements.
      moves.split(src, src_stride, p / u, at, dst_stride, groups, positions, scalar * u);
    } else if (p == 1 && scalar == 4 && u % 4 == 0) {
      // Plain rows into the packed top: each run of four rows that fills
      // four lanes of a top element by transposes, the rows at its ends one
      // by one.
      for (int64_t s = 0; s < groups;) {
        const int64_t to = offset + s;
        unsigned char* lane = dst + (to / u) * dst_stride + (to % u) * scalar;
        if (to % 4 == 0 && s + 4 <= groups) {
          const unsigned char* rows[4];
          for (int l = 0; l < 4; l++)
            rows[l] = src + static_cast<size_t>(s + l) * src_stride;
          moves.pack_rows(rows, lane, out.elemsize, positions);
          s += 4;
        } else {
          moves.piece(src + s * src_stride, b.elemsize, lane, out.elemsize, positions, scalar);
          s++;
        }
      }
    } else {
      for (int64_t s = 0; s < static_cast<int64_t>(groups) * p; s += g) {
        const int64_t to = offset + s;
        moves.piece(src + (s / p) * src_stride + (s % p) * scalar, b.elemsize,
                    dst + (to / u) * dst_stride + (to % u) * scalar, out.elemsize, positions,
                    scalar * g);
      }
    }
    offset += static_cast<int64_t>(groups) * p;
  }
  top = out;
  return 0;
}

}  // namespace

int forward(const Concat& layer,
            const std::vector<Mat>& bottom_blobs,
            std::vector<Mat>& top_blobs,
            const NetOptions& opt,
            const int* ladder,
            const LaneMoves& moves) {
  int join = 0;
  const int ready = layer.resolve_join(bottom_blobs, top_blobs, true, join);
  if (ready != 0)
    return ready < 0 ? ready : 0;
  if (bottom_blobs[0].dims > 1 && join != 0)
    return Concat::join_same_packing(bottom_blobs, top_blobs[0], join, opt);
  return join_packed(bottom_blobs, top_blobs[0], opt, ladder, moves);
}

}  // namespace concat_x86

namespace sse2 {
namespace {

constexpr int kConcatLadder[] = {4, 1};

}  // namespace

Concat_sse2::Concat_sse2() {
  supports_packing = true;
}

Concat_sse2::~Concat_sse2() = default;

int Concat_sse2::forward(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         const NetOptions& opt) const {
  return concat_x86::forward(*this, bottom_blobs, top_blobs, opt, kConcatLadder,
                             lanes::moves_of<Concat_sse2>());
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
