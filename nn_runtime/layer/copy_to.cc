/*
 * Writes one blob into a copy of another at an offset. forward takes one offset per axis from the
 * fixed parameters or from the starts list, checks that the source lands inside the destination,
 * clones the destination and overwrites the window row by row. The copy loops have no bounds test
 * of their own, so the check has to come first. A source of the destination's shape skips all of
 * this.
 */
#include "nn_runtime/layer/copy_to.h"

#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

CopyTo::CopyTo() : offset_w(0), offset_h(0), offset_d(0), offset_c(0) {}

CopyTo::~CopyTo() = default;

int CopyTo::load_param(const ParamDict& pd) {
  offset_w = pd.get_int(0, 0);
  offset_h = pd.get_int(1, 0);
  offset_d = pd.get_int(13, 0);
  offset_c = pd.get_int(2, 0);
  starts = pd.get_array(9, Mat());
  axes = pd.get_array(11, Mat());
  return 0;
}

int CopyTo::forward(const std::vector<Mat>& bottom_blobs,
                    std::vector<Mat>& top_blobs,
                    const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty()) {
    vexa_log(kLogError, "CopyTo needs a destination and a source");
    return -1;
  }
  const Mat& dst = bottom_blobs[0];
  const Mat& src = bottom_blobs[1];
  Mat& top = top_blobs[0];
  if (src.dims == dst.dims && src.w == dst.w && src.h == dst.h && src.d == dst.d &&
      src.c == dst.c) {
    top = src;
    return 0;
  }

  // Offsets per destination axis, outermost first (the w offset last).
  long long off_w = offset_w, off_h = offset_h, off_d = offset_d, off_c = offset_c;
  if (!starts.empty()) {
    // A starts list replaces all four fixed offsets, so an axis it does not name stays at 0 and
    // does not fall back on its parameter.
    off_w = off_h = off_d = off_c = 0;
    const int nstarts = starts.w;
    const int naxes = axes.empty() ? dst.dims : axes.w;
    // Surplus starts are ignored, but too few would make the loop read past the array.
    if (nstarts < naxes) {
      vexa_log(kLogError, "CopyTo has %d starts for %d axes", nstarts, naxes);
      return -1;
    }
    const int* start = static_cast<const int*>(starts.data);
    const int* axis = axes.empty() ? nullptr : static_cast<const int*>(axes.data);
    for (int i = 0; i < naxes; i++) {
      int a = axis ? axis[i] : i;
      if (a < 0)
        a += dst.dims;
      long long v = start[i] == -233 ? 0 : start[i];
      long long* target = nullptr;
      int size = 0;
      // A 1-D destination takes every entry as its w offset whatever the axis number, so the last
      // entry wins.
      if (dst.dims == 1) {
        target = &off_w, size = dst.w;
      } else if (a < 0 || a >= dst.dims) {
        // An axis outside the destination's dims is skipped, not refused.
        continue;
      } else if (a == dst.dims - 1) {
        // Axes are matched from the innermost outwards: 3, 2, 1, 0 of a 4-D destination are w, h,
        // d, c, and 2, 1, 0 of a 3-D one are w, h, c.
        target = &off_w, size = dst.w;
      } else if (a == dst.dims - 2) {
        target = &off_h, size = dst.h;
      } else if (dst.dims == 4 && a == 1) {
        target = &off_d, size = dst.d;
      } else if (dst.dims >= 3 && a == 0) {
        target = &off_c, size = dst.c;
      }
      if (!target)
        continue;
      // An entry of -3 on an axis of 10 becomes 7. The marker -233 is already 0 here, or it would
      // be counted from the end too.
      if (v < 0)
        v += size;
      *target = v;
    }
  }

  // The source's rows, slices and channels must land inside the top.
  const bool fits_w = off_w >= 0 && off_w + src.w <= dst.w;
  const bool fits_h = dst.dims < 2 || (off_h >= 0 && off_h + src.h <= dst.h);
  const bool fits_d = dst.dims < 4 || (off_d >= 0 && off_d + src.d <= dst.d);
  const bool fits_c = dst.dims < 3 || (off_c >= 0 && off_c + src.c <= dst.c);
  if (!(fits_w && fits_h && fits_d && fits_c) || src.elemsize != dst.elemsize || src.packing != 1 ||
      dst.packing != 1) {
    vexa_log(
        kLogError,
        "CopyTo source %dx%dx%dx%d does not fit destination %dx%dx%dx%d at %lld,%lld,%lld,%lld",
        src.c, src.d, src.h, src.w, dst.c, dst.d, dst.h, dst.w, off_c, off_d, off_h, off_w);
    return -1;
  }

  // A deep copy, so the writes below leave the destination blob unchanged.
  top = dst.clone(opt.blob_alloc);
  if (top.data == nullptr || top.total() == 0)
    return -100;
  const size_t e = dst.elemsize;
  if ((e != 4 && e != 2 && e != 1) || src.data == nullptr || src.total() == 0)
    return 0;
  const size_t row_bytes = e * src.w;
  const char* in = static_cast<const char*>(src.data);
  char* out = static_cast<char*>(top.data);
  const size_t src_plane = static_cast<size_t>(src.w) * src.h;
  const size_t dst_plane = static_cast<size_t>(top.w) * top.h;
  // Channels lie cstep elements apart, which can be more than their contents, while slices and
  // rows inside a channel are dense. off_w is added here, so callers pass only channel, slice and
  // row: with a width of 4 and off_w 1, row 2 starts at element 9.
  auto row_at = [&](long long q, long long z, long long y) {
    return out + (q * top.cstep + z * dst_plane + y * top.w + off_w) * e;
  };
  if (dst.dims == 1) {
    std::memcpy(row_at(0, 0, 0), in, row_bytes);
  } else if (dst.dims == 2) {
    for (int y = 0; y < src.h; y++)
      std::memcpy(row_at(0, 0, off_h + y), in + y * row_bytes, row_bytes);
  } else if (dst.dims == 3) {
    for (int q = 0; q < src.c; q++) {
      for (int y = 0; y < src.h; y++)
        std::memcpy(row_at(off_c + q, 0, off_h + y), in + (q * src.cstep + y * src.w) * e,
                    row_bytes);
    }
  } else if (dst.dims == 4) {
    for (int q = 0; q < src.c; q++) {
      for (int z = 0; z < src.d; z++) {
        for (int y = 0; y < src.h; y++)
          std::memcpy(row_at(off_c + q, off_d + z, off_h + y),
                      in + (q * src.cstep + z * src_plane + y * src.w) * e, row_bytes);
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
