/*
 * Cuts one blob into consecutive pieces along an axis, copying the bytes into newly created tops.
 * forward checks the input and asks plan for the cut axis and the size of every top;
 * cut_same_packing then creates and fills the tops in order. All sizes are validated before the
 * first top is created, so a bad parameter list leaves the tops as they were, whereas a failed
 * allocation can leave earlier tops already filled.
 */
#include "nn_runtime/layer/slice.h"

#include <cstring>

#include "nn_runtime/layer/concat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

constexpr int kEvenShare = -233;

}  // namespace

Slice::Slice() : axis(0) {}

Slice::~Slice() = default;

int Slice::load_param(const ParamDict& pd) {
  slice_sizes = pd.get_array(0, Mat());
  axis = pd.get_int(1, 0);
  slice_ends = pd.get_array(2, Mat());
  return 0;
}

// Walks the tops with a running start q, turning each entry into a size and checking it against
// the extent. The caller must pass at least one top, because tops − 1 is unsigned.
int Slice::plan(const Mat& bottom, size_t tops, int& join, std::vector<int>& sizes) const {
  const int dims = bottom.dims;
  if (dims < 1 || dims > 4)
    return 1;
  join = 0;
  if (dims > 1) {
    join = axis < 0 ? axis + dims : axis;
    if (join < 0 || join >= dims)
      return 1;
  }
  int ext[4];
  blob_extents(bottom, true, ext);
  const long long extent = ext[join];
  // End positions take precedence when both arrays are given.
  const bool by_ends = slice_ends.data && slice_ends.w > 0;
  const Mat& entries = by_ends ? slice_ends : slice_sizes;
  const size_t needed = by_ends ? tops - 1 : tops;
  const size_t held = entries.data ? static_cast<size_t>(entries.w) : 0;
  if (held < needed) {
    vexa_log(kLogError, "Slice %s holds %zu entries for %zu tops",
             by_ends ? "slice_ends" : "slice_sizes", held, tops);
    return -1;
  }
  const int* v = static_cast<const int*>(entries.data);
  sizes.assign(tops, 0);
  long long q = 0;
  for (size_t i = 0; i < tops; i++) {
    long long s;
    // With extent 10 and ends 3, −2 for three tops, the sizes are 3, then −2 + 10 − 3 = 5, then
    // the remaining 2.
    if (by_ends)
      s = i + 1 == tops ? extent - q : v[i] < 0 ? v[i] + extent - q : v[i] - q;
    else
      s = v[i] == kEvenShare ? (extent - q) / static_cast<long long>(tops - i) : v[i];
    // Sizes that add up to less than the extent are accepted; the positions left over go to no
    // top.
    if (s < 0 || q + s > extent) {
      vexa_log(kLogError, "Slice top %zu of size %lld from %lld leaves the extent %lld", i, s, q,
               extent);
      return -1;
    }
    sizes[i] = static_cast<int>(s);
    q += s;
  }
  return 0;
}

int Slice::cut_same_packing(const Mat& bottom,
                            std::vector<Mat>& top_blobs,
                            int join,
                            const std::vector<int>& sizes,
                            const NetOptions& opt) {
  const int dims = bottom.dims;
  const size_t e = bottom.elemsize;
  const int p = bottom.packing;
  const unsigned char* in = static_cast<const unsigned char*>(bottom.data);
  static const char kAxes[5][5] = {"", "w", "hw", "chw", "cdhw"};
  // Within one channel (the whole blob for dims 1 and 2) the bottom is
  // `outer` runs of extent × inner elements; a top takes its part of each.
  const int rank = dims >= 3 ? 4 : dims;
  // 3-D blobs are treated as (c, d, h, w), so their h and w move one place to the right.
  const int axis4 = dims == 3 ? join + 1 : join;
  // Stored extents: along the packed axis only packing 1 comes here.
  int shape[4];
  if (rank == 4) {
    shape[0] = bottom.c, shape[1] = bottom.d, shape[2] = bottom.h, shape[3] = bottom.w;
  } else if (rank == 2) {
    shape[0] = bottom.h, shape[1] = bottom.w;
  } else {
    shape[0] = bottom.w;
  }
  size_t outer = 1;
  // For rank 4 the channel axis is left out, because cstep may put a gap between channels; the
  // copy loop steps over channels itself.
  for (int a = rank == 4 ? 1 : 0; a < axis4; a++)
    outer *= static_cast<size_t>(shape[a]);
  size_t inner = 1;
  for (int a = axis4 + 1; a < rank; a++)
    inner *= static_cast<size_t>(shape[a]);
  // Bytes from one run to the next in the bottom. Cutting a 3-D blob of w = 5, h = 4, d = 1 along
  // w gives 4 runs of 5 elements per channel; along h it gives one run of 20.
  const size_t run = static_cast<size_t>(shape[axis4]) * inner * e;
  int q = 0;
  for (size_t i = 0; i < top_blobs.size(); i++) {
    const int s = sizes[i];
    int w = bottom.w, h = bottom.h, d = bottom.d, c = bottom.c;
    // The row is chosen by dims and the letter by join; only the extent being cut changes, and the
    // default case is the channel axis.
    switch (kAxes[dims][join]) {
      case 'w':
        w = s;
        break;
      case 'h':
        h = s;
        break;
      case 'd':
        d = s;
        break;
      default:
        c = s;
        break;
    }
    Mat& top = top_blobs[i];
    if (dims == 1)
      top.create(w, e, p, opt.blob_alloc);
    else if (dims == 2)
      top.create(w, h, e, p, opt.blob_alloc);
    else if (dims == 3)
      top.create(w, h, c, e, p, opt.blob_alloc);
    else
      top.create(w, h, d, c, e, p, opt.blob_alloc);
    if (top.empty())
      return -100;
    unsigned char* out = static_cast<unsigned char*>(top.data);
    if (dims >= 3 && join == 0) {
      // Whole channels: top and bottom share w, h, d and so cstep.
      std::memcpy(out, in + q * bottom.cstep * e, static_cast<size_t>(s) * bottom.cstep * e);
    } else {
      const int channels = dims >= 3 ? bottom.c : 1;
      const size_t piece = static_cast<size_t>(s) * inner * e;
      for (int k = 0; k < channels; k++) {
        // Skips the q positions the earlier tops took, each of them inner elements long.
        const unsigned char* channel = in + k * bottom.cstep * e + q * inner * e;
        unsigned char* to = out + k * top.cstep * e;
        // The pieces lie back to back in the top but a full run apart in the bottom.
        for (size_t o = 0; o < outer; o++)
          std::memcpy(to + o * piece, channel + o * run, piece);
      }
    }
    q += s;
  }
  return 0;
}

int Slice::forward(const std::vector<Mat>& bottom_blobs,
                   std::vector<Mat>& top_blobs,
                   const NetOptions& opt) const {
  if (top_blobs.empty())
    return 0;
  if (bottom_blobs.empty()) {
    vexa_log(kLogError, "Slice without a bottom");
    return -1;
  }
  const Mat bottom = bottom_blobs[0];  // kept alive if a top is the bottom
  if (bottom.packing != 1) {
    vexa_log(kLogError, "Slice of a blob packed by %d needs an x86 class", bottom.packing);
    return -1;
  }
  int join = 0;
  std::vector<int> sizes;
  const int ready = plan(bottom, top_blobs.size(), join, sizes);
  if (ready != 0)
    return ready < 0 ? ready : 0;
  return cut_same_packing(bottom, top_blobs, join, sizes, opt);
}

}  // namespace vexa
}  // namespace mirava
