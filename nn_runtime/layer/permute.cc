/*
 * Reorders the axes of a blob by copying its elements into a new one. The order number selects a
 * table row that names, for each output axis, the input axis it comes from. forward uses that row
 * twice: to size the output, and to pick the input strides with which permute_gather walks the
 * source while writing the output sequentially. load_param can check the number only against the
 * largest table, so forward checks it again once the blob's dims are known.
 */
#include "nn_runtime/layer/permute.h"

#include <cstddef>
#include <cstdint>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Axes as indexes into (w, h, d, c); a 3-D blob has no d.
enum PermuteAxis { kAxisW = 0, kAxisH = 1, kAxisD = 2, kAxisC = 3 };

// The input axes that become the output's axes, innermost first.
struct PermuteRow {
  // Rows for blobs of fewer dims leave the trailing entries at 0. These must not be read as axes,
  // since 0 is also kAxisW.
  int axes[4];
};

// Four axes can be ordered in 4 · 3 · 2 · 1 = 24 ways. The constant sizes the 4-D table and also
// bounds the parameter.
constexpr int kPermuteOrders = 24;

// Row 3, for example, reads (c, w, h): an input of w = 2, h = 3, c = 4 becomes an output of w = 4,
// h = 2, c = 3.
const PermuteRow kPermuteRows3[6] = {
    {{kAxisW, kAxisH, kAxisC}}, {{kAxisH, kAxisW, kAxisC}}, {{kAxisW, kAxisC, kAxisH}},
    {{kAxisC, kAxisW, kAxisH}}, {{kAxisH, kAxisC, kAxisW}}, {{kAxisC, kAxisH, kAxisW}},
};

// Four groups of six by the axis that becomes the outermost one (c, d, h,
// w); within a group the other three follow the six-step pattern of 3-D.
const PermuteRow kPermuteRows4[kPermuteOrders] = {
    {{kAxisW, kAxisH, kAxisD, kAxisC}}, {{kAxisH, kAxisW, kAxisD, kAxisC}},
    {{kAxisW, kAxisD, kAxisH, kAxisC}}, {{kAxisD, kAxisW, kAxisH, kAxisC}},
    {{kAxisH, kAxisD, kAxisW, kAxisC}}, {{kAxisD, kAxisH, kAxisW, kAxisC}},
    {{kAxisW, kAxisH, kAxisC, kAxisD}}, {{kAxisH, kAxisW, kAxisC, kAxisD}},
    {{kAxisW, kAxisC, kAxisH, kAxisD}}, {{kAxisC, kAxisW, kAxisH, kAxisD}},
    {{kAxisH, kAxisC, kAxisW, kAxisD}}, {{kAxisC, kAxisH, kAxisW, kAxisD}},
    {{kAxisW, kAxisD, kAxisC, kAxisH}}, {{kAxisD, kAxisW, kAxisC, kAxisH}},
    {{kAxisW, kAxisC, kAxisD, kAxisH}}, {{kAxisC, kAxisW, kAxisD, kAxisH}},
    {{kAxisD, kAxisC, kAxisW, kAxisH}}, {{kAxisC, kAxisD, kAxisW, kAxisH}},
    {{kAxisH, kAxisD, kAxisC, kAxisW}}, {{kAxisD, kAxisH, kAxisC, kAxisW}},
    {{kAxisH, kAxisC, kAxisD, kAxisW}}, {{kAxisC, kAxisH, kAxisD, kAxisW}},
    {{kAxisD, kAxisC, kAxisH, kAxisW}}, {{kAxisC, kAxisD, kAxisH, kAxisW}},
};

// Writes the top in its own order (channel, depth, row, column), each
// element gathered from the input offset that the strides of the input axes
// moved to the output's axes give.
template <typename T>
void permute_gather(const Mat& bottom, Mat& top, const size_t in_stride[4], const int axes[4]) {
  const T* in = static_cast<const T*>(bottom.data);
  // Strides count elements, not bytes. sx is how far the input moves for one step along an output
  // row, sy for one row and sq for one channel.
  const size_t sx = in_stride[axes[0]];
  const size_t sy = in_stride[axes[1]];
  const size_t sz = top.dims == 4 ? in_stride[axes[2]] : 0;
  // The outermost axis sits at index dims - 1. For a 2-D top this equals sy, but q then stays 0
  // and the stride has no effect.
  const size_t sq = in_stride[axes[top.dims - 1]];
  const int outc = top.dims >= 3 ? top.c : 1;
  const int outd = top.dims == 4 ? top.d : 1;
  for (int q = 0; q < outc; q++) {
    // The pointer is set anew for each channel because channels are cstep apart. Within a channel
    // it just runs on, so the loops must nest with x innermost, then y, then z.
    T* out = static_cast<T*>(top.data) + q * top.cstep;
    for (int z = 0; z < outd; z++) {
      for (int y = 0; y < top.h; y++) {
        // Transposing w = 3, h = 2 gives sx = 3 and sy = 1, so output row 1 reads input elements 1
        // and 4, the second column.
        const T* row = in + q * sq + z * sz + y * sy;
        for (int x = 0; x < top.w; x++)
          *out++ = row[x * sx];
      }
    }
  }
}

}  // namespace

Permute::Permute() : axis_order(0) {
  single_blob_io = true;
}

int Permute::load_param(const ParamDict& pd) {
  axis_order = pd.get_int(0, 0);
  if (axis_order < 0 || axis_order >= kPermuteOrders) {
    vexa_log(kLogError, "Permute order %d is not 0 to 23", axis_order);
    return -1;
  }
  return 0;
}

int Permute::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4) {
    vexa_log(kLogError, "Permute takes blobs of 1 to 4 dims, not %d", dims);
    return -1;
  }
  // Order 0 is the identity in each table, and a 1-D blob has nothing to reorder, so the input is
  // assigned without gathering.
  if (dims == 1 || axis_order == 0) {
    top_blob = bottom_blob;
    return 0;
  }
  // An order of 7 passes load_param but has no row for a 3-D blob, which has six. Without this
  // test the lookup below would run past the smaller tables.
  const int rows = dims == 2 ? 2 : dims == 3 ? 6 : kPermuteOrders;
  if (axis_order < 0 || axis_order >= rows) {
    vexa_log(kLogError, "Permute order %d has no row for %d-D blobs", axis_order, dims);
    return -1;
  }
  const size_t elemsize = bottom_blob.elemsize;
  // Elements are moved whole and there are gather kernels for these widths only, so a packed blob
  // with 16-byte elements is refused.
  if (elemsize != 1 && elemsize != 2 && elemsize != 4) {
    vexa_log(kLogError, "Permute moves 1-, 2- or 4-byte elements, not %zu", elemsize);
    return -1;
  }
  static const PermuteRow kRows2[2] = {{{kAxisW, kAxisH}}, {{kAxisH, kAxisW}}};
  const PermuteRow& row = dims == 2   ? kRows2[axis_order]
                          : dims == 3 ? kPermuteRows3[axis_order]
                                      : kPermuteRows4[axis_order];
  const int size[4] = {bottom_blob.w, bottom_blob.h, bottom_blob.d, bottom_blob.c};
  const size_t plane = static_cast<size_t>(bottom_blob.w) * bottom_blob.h;
  // Indexed by PermuteAxis. The channel stride is cstep rather than w · h · d, since channels may
  // be spaced wider than their contents. The depth entry is unused for 2-D and 3-D blobs, whose
  // rows never name kAxisD.
  const size_t in_stride[4] = {1, static_cast<size_t>(bottom_blob.w), plane, bottom_blob.cstep};
  // Extents are looked up through the same row as the strides; the two must agree, or the gather
  // would leave the input's bounds.
  if (dims == 2)
    top_blob.create(size[row.axes[0]], size[row.axes[1]], elemsize, opt.blob_alloc);
  else if (dims == 3)
    top_blob.create(size[row.axes[0]], size[row.axes[1]], size[row.axes[2]], elemsize,
                    opt.blob_alloc);
  else
    top_blob.create(size[row.axes[0]], size[row.axes[1]], size[row.axes[2]], size[row.axes[3]],
                    elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  // The unsigned types stand for a width only, so floats and halves keep their exact bits.
  if (elemsize == 4)
    permute_gather<uint32_t>(bottom_blob, top_blob, in_stride, row.axes);
  else if (elemsize == 2)
    permute_gather<uint16_t>(bottom_blob, top_blob, in_stride, row.axes);
  else
    permute_gather<uint8_t>(bottom_blob, top_blob, in_stride, row.axes);
  return 0;
}

}  // namespace vexa
}  // namespace mirava
