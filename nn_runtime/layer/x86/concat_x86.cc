// Concat, SSE2 (the baseline): packing 4 out.
#include "nn_runtime/layer/x86/concat_x86.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/x86/internal/concat_kernels.h"
#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"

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
// size, equal extents off the packed axis). The packed-axis join fills a
// scratch blob at the finest bottom packing a (the top itself when a is the
// top's packing U): a bottom in packing a is one block copy, a wider one is
// split into a-lane elements; the scratch then is repacked into the top.
int join_packed(const std::vector<Mat>& bottoms,
                Mat& top,
                const NetOptions& opt,
                const int* ladder,
                const LaneMoves& moves) {
  const Mat first = bottoms[0];  // kept alive if the top is a bottom
  const int dims = first.dims;
  int64_t total = 0;
  int a = first.packing;
  size_t smallest_element = first.elemsize;
  for (const Mat& b : bottoms) {
    const int extent = dims == 1 ? b.w : dims == 2 ? b.h : b.c;
    total += static_cast<int64_t>(extent) * b.packing;
    a = std::min(a, b.packing);
    smallest_element = std::min(smallest_element, b.elemsize);
  }
  const int u = ladder_packing(static_cast<int>(total), opt.packing_layout, ladder);
  if (dims == 1) {
    Mat out;
    out.create(static_cast<int>(total / u), first.elemsize / first.packing * u, u, opt.blob_alloc);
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
  const size_t scalar = smallest_element / a;
  // Made at packing p with `groups` packed rows or channels from `alloc`.
  auto create_joined = [&](Mat& m, int groups, int p, Allocator* alloc) {
    if (dims == 2)
      m.create(first.w, groups, scalar * p, p, alloc);
    else if (dims == 3)
      m.create(first.w, first.h, groups, scalar * p, p, alloc);
    else
      m.create(first.w, first.h, first.d, groups, scalar * p, p, alloc);
  };
  Mat out;
  create_joined(out, static_cast<int>(total / u), u, opt.blob_alloc);
  if (out.empty())
    return -100;
  Mat scratch = out;
  if (a < u) {
    scratch = Mat();
    create_joined(scratch, static_cast<int>(total / a), a, opt.temp_alloc);
    if (scratch.empty())
      return -100;
  }
  const size_t positions =
      dims == 2 ? static_cast<size_t>(first.w) : static_cast<size_t>(first.w) * first.h * first.d;
  const size_t dst_stride = (dims == 2 ? positions : scratch.cstep) * scratch.elemsize;
  unsigned char* dst = static_cast<unsigned char*>(scratch.data);
  size_t k = 0;  // packed rows or channels of the scratch filled so far
  for (const Mat& b : bottoms) {
    const int groups = dims == 2 ? b.h : b.c;
    const size_t src_stride = (dims == 2 ? positions : b.cstep) * b.elemsize;
    const unsigned char* src = static_cast<const unsigned char*>(b.data);
    if (groups == 0)
      continue;  // a bottom without scalars adds nothing
    if (b.packing == a) {
      // Same packing, so the same channel stride as the scratch.
      std::memcpy(dst + k * dst_stride, src, static_cast<size_t>(groups) * src_stride);
      k += static_cast<size_t>(groups);
    } else {
      moves.split(src, src_stride, b.packing / a, dst + k * dst_stride, dst_stride, groups,
                  positions, scalar * a);
      k += static_cast<size_t>(groups) * (b.packing / a);
    }
  }
  // The top has the repacked shape and allocator, so the repacking fills
  // its storage and allocates nothing: its result is not examined.
  if (a < u)
    repack_mat(scratch, out, u, opt);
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
