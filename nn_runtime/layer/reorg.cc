/*
 * Rearranges a blob by copying whole elements of elemsize bytes, so values are moved and never
 * converted. load_param stores the block size and the channel order; forward derives the output
 * extents from them, creates the top, then fills one output channel for each input channel and
 * offset inside the block.
 */
#include "nn_runtime/layer/reorg.h"

#include <climits>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Reorg::Reorg() : stride(1), offset_major(0) {
  single_blob_io = true;
}

int Reorg::load_param(const ParamDict& pd) {
  stride = pd.get_int(0, 1);
  offset_major = pd.get_int(1, 0);
  if (stride == 0) {
    vexa_log(kLogError, "Reorg stride 0: the output sizes divide by it");
    return -1;
  }
  return 0;
}

int Reorg::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  const int s = stride;
  // A depth slice has no place in the output.
  if (bottom_blob.dims == 4 || s == 0)
    return -1;
  // An input narrower or lower than the stride, or a negative stride, gives
  // sizes below 1: no output can be made.
  const int outw = w / s;
  const int outh = h / s;
  // Formed in 64 bits so that the test against INT_MAX sees the product before it is narrowed to
  // int for create.
  const long long outc = 1LL * c * s * s;
  if (outc > INT_MAX)
    return -100;
  const size_t elemsize = bottom_blob.elemsize;
  top_blob.create(outw, outh, static_cast<int>(outc), elemsize, opt.blob_alloc);
  if (top_blob.empty() || top_blob.c * top_blob.cstep == 0)
    return -100;
  const unsigned char* in = static_cast<const unsigned char*>(bottom_blob.data);
  unsigned char* out = static_cast<unsigned char*>(top_blob.data);
  for (int ic = 0; ic < c; ic++) {
    const unsigned char* channel = in + ic * bottom_blob.cstep * elemsize;
    for (int dy = 0; dy < s; dy++) {
      for (int dx = 0; dx < s; dx++) {
        // With c = 3, s = 2, ic = 1, dy = 1 and dx = 0 the output channel is (2 + 0) · 3 + 1 = 7
        // under offset_major, else (2 + 1) · 2 + 0 = 6.
        const int oc = offset_major ? (dy * s + dx) * c + ic : (ic * s + dy) * s + dx;
        unsigned char* o = out + oc * top_blob.cstep * elemsize;
        for (int y = 0; y < outh; y++) {
          // For s = 2, y = 1 and dy = 1 this is input row 3.
          const unsigned char* row = channel + (static_cast<size_t>(y) * s + dy) * w * elemsize;
          for (int x = 0; x < outw; x++, o += elemsize)
            std::memcpy(o, row + (static_cast<size_t>(x) * s + dx) * elemsize, elemsize);
        }
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
