/*
 * Joins blobs along one axis by copying bytes, whatever the element type. forward calls
 * resolve_join, which checks the bottoms against the first one and turns the axis into an index
 * counted from the outermost, and then join_same_packing, which allocates the top and copies. Both
 * read extents through blob_extents, so one index serves 1-D to 4-D blobs. The copy relies on the
 * checks made before it and does not compare shapes again.
 */
#include "nn_runtime/layer/concat.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

// For dims 1 to 4 just the first `dims` entries of `out` are written, so callers must not read
// beyond them. The packed axis is the outermost one: c 2, h 5, w 7 at packing 4 gives 8, 5, 7 with
// `scalars` and 2, 5, 7 without.
void blob_extents(const Mat& m, bool scalars, int out[4]) {
  const int p = scalars && m.packing > 0 ? m.packing : 1;
  switch (m.dims) {
    case 1:
      out[0] = m.w * p;
      break;
    case 2:
      out[0] = m.h * p;
      out[1] = m.w;
      break;
    case 3:
      out[0] = m.c * p;
      out[1] = m.h;
      out[2] = m.w;
      break;
    default:
      out[0] = m.c * p;
      out[1] = m.d;
      out[2] = m.h;
      out[3] = m.w;
      break;
  }
}

Concat::Concat() : axis(0) {
  single_blob_io = false;
  supports_in_place = false;
}

Concat::~Concat() = default;

int Concat::load_param(const ParamDict& pd) {
  axis = pd.get_int(0, 0);
  return 0;
}

int Concat::resolve_join(const std::vector<Mat>& bottom_blobs,
                         const std::vector<Mat>& top_blobs,
                         bool mixed_packing,
                         int& join) const {
  if (bottom_blobs.empty() || top_blobs.empty()) {
    vexa_log(kLogError, "Concat needs at least one bottom and a top");
    return -1;
  }
  const Mat& first = bottom_blobs[0];
  const int dims = first.dims;
  if (dims < 1 || dims > 4)
    return 1;
  join = 0;
  if (dims > 1) {
    // On a 3-D blob −1 becomes 2, its w, and −4 becomes −1, which is out of range.
    join = axis < 0 ? axis + dims : axis;
    if (join < 0 || join >= dims)
      return 1;
  }
  // Mixed packings meet only along the packed axis (join 0).
  const bool scalars = mixed_packing && join == 0;
  if (first.packing <= 0) {
    vexa_log(kLogError, "Concat bottom 0 has no packing");
    return -1;
  }
  // Bytes per scalar, so that packings can be compared: 16 bytes at packing 4 and 32 at packing 8
  // are both 4.
  const size_t scalar = first.elemsize / first.packing;
  int want[4];
  blob_extents(first, scalars, want);
  int64_t sum = 0;
  for (size_t i = 0; i < bottom_blobs.size(); i++) {
    const Mat& b = bottom_blobs[i];
    // The remainder counts too: 17 bytes at packing 4 would also divide to 4.
    if (b.dims != dims || b.packing <= 0 || b.elemsize / b.packing != scalar ||
        b.elemsize % b.packing != 0 || (!scalars && b.packing != first.packing)) {
      vexa_log(kLogError, "Concat bottom %zu differs in dims, element size or packing", i);
      return -1;
    }
    int got[4];
    blob_extents(b, scalars, got);
    for (int a = 0; a < dims; a++) {
      if (a != join && got[a] != want[a]) {
        vexa_log(kLogError, "Concat bottom %zu differs from bottom 0 off the joined axis", i);
        return -1;
      }
    }
    sum += got[join];
  }
  // join_same_packing adds up the extents in an int, so the limit has to hold before it runs.
  if (sum > INT_MAX) {
    vexa_log(kLogError, "Concat joined extent too large");
    return -1;
  }
  return 0;
}

int Concat::join_same_packing(const std::vector<Mat>& bottom_blobs,
                              Mat& top,
                              int join,
                              const NetOptions& opt) {
  const Mat first = bottom_blobs[0];  // kept alive if the top is a bottom
  const int dims = first.dims;
  const size_t e = first.elemsize;
  int joined = 0;
  for (const Mat& b : bottom_blobs) {
    int ext[4];
    blob_extents(b, false, ext);
    joined += ext[join];
  }
  // The top's extents: the first bottom's, the joined one summed.
  int w = first.w, h = first.h, d = first.d, c = first.c;
  // Names the Mat field that an axis index stands for: index 0 is h for a 2-D blob and c for a 3-D
  // one.
  static const char kAxes[5][5] = {"", "w", "hw", "chw", "cdhw"};
  switch (kAxes[dims][join]) {
    case 'w':
      w = joined;
      break;
    case 'h':
      h = joined;
      break;
    case 'd':
      d = joined;
      break;
    default:
      c = joined;
      break;
  }
  // Built aside and assigned at the end, so that a top sharing a bottom's data is not replaced
  // while it is still being read, and stays as it was when the allocation fails.
  Mat out;
  if (dims == 1)
    out.create(w, e, first.packing, opt.blob_alloc);
  else if (dims == 2)
    out.create(w, h, e, first.packing, opt.blob_alloc);
  else if (dims == 3)
    out.create(w, h, c, e, first.packing, opt.blob_alloc);
  else
    out.create(w, h, d, c, e, first.packing, opt.blob_alloc);
  if (out.empty())
    return -100;
  unsigned char* dst = static_cast<unsigned char*>(out.data);
  if (dims >= 3 && join == 0) {
    // Whole channel blocks: top and bottoms share w, h, d and so cstep.
    for (const Mat& b : bottom_blobs) {
      // The gap up to cstep is copied along with each channel, so `dst` lands on a channel start
      // of the top every time.
      const size_t bytes = static_cast<size_t>(b.c) * b.cstep * e;
      if (bytes != 0)  // a bottom empty along the axis adds nothing
        std::memcpy(dst, b.data, bytes);
      dst += bytes;
    }
    top = out;
    return 0;
  }
  // Within one channel (the whole blob for dims 1 and 2): `outer` runs of
  // each bottom, one after another; a bottom's run is its extent along the
  // joined axis times the positions inside it.
  const int rank = dims >= 3 ? 4 : dims;
  // Joining 3-D blobs along h is index 1 in c, h, w and index 2 in c, d, h, w.
  const int axis4 = dims == 3 ? join + 1 : join;  // 3-D as 4-D of depth 1
  int shape[4];
  if (rank == 4) {
    shape[0] = first.c, shape[1] = first.d, shape[2] = first.h, shape[3] = first.w;
  } else {
    blob_extents(first, false, shape);
  }
  // Example: 3-D bottoms of h 2 and 3, both w 5, joined along h give outer 1 and inner 5, so each
  // channel takes one run of 10 elements and one of 15. Joined along w, blobs of h 4 give outer 4
  // and inner 1: one run per row.
  size_t outer = 1;
  for (int a = rank == 4 ? 1 : 0; a < axis4; a++)
    outer *= static_cast<size_t>(shape[a]);
  size_t inner = 1;
  for (int a = axis4 + 1; a < rank; a++)
    inner *= static_cast<size_t>(shape[a]);
  const int channels = dims >= 3 ? first.c : 1;
  for (int q = 0; q < channels; q++) {
    // Starts afresh for each channel, because the runs do not fill the gap up to cstep.
    unsigned char* channel = static_cast<unsigned char*>(out.data) + q * out.cstep * e;
    for (size_t o = 0; o < outer; o++) {
      for (const Mat& b : bottom_blobs) {
        int ext[4];
        blob_extents(b, false, ext);
        const size_t run = static_cast<size_t>(ext[join]) * inner * e;
        if (run == 0)
          continue;  // a bottom empty along the axis adds nothing
        const unsigned char* src =
            static_cast<const unsigned char*>(b.data) + q * b.cstep * e + o * run;
        std::memcpy(channel, src, run);
        channel += run;
      }
    }
  }
  top = out;
  return 0;
}

int Concat::forward(const std::vector<Mat>& bottom_blobs,
                    std::vector<Mat>& top_blobs,
                    const NetOptions& opt) const {
  int join = 0;
  // With false the bottoms must share one packing, which the copy by whole elements needs.
  const int ready = resolve_join(bottom_blobs, top_blobs, false, join);
  if (ready != 0)
    return ready < 0 ? ready : 0;
  return join_same_packing(bottom_blobs, top_blobs[0], join, opt);
}

}  // namespace vexa
}  // namespace mirava
