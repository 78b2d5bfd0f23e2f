#include "nn_runtime/layer/reorg.h"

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
  if (stride < 1) {
    vexa_log(kLogError, "Reorg stride %d is below 1", stride);
    return -1;
  }
  return 0;
}

int Reorg::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  const int s = stride;
  if (bottom_blob.dims == 4) {
    vexa_log(kLogError, "Reorg takes blobs of 1 to 3 dims");
    return -1;
  }
  if (s < 1) {
    vexa_log(kLogError, "Reorg stride %d is below 1", s);
    return -1;
  }
  // No whole block: the output would have no width or height.
  if (w < s || h < s) {
    vexa_log(kLogError, "Reorg stride %d exceeds the %d x %d input", s, w, h);
    return -100;
  }
  const int outw = w / s;
  const int outh = h / s;
  const size_t elemsize = bottom_blob.elemsize;
  top_blob.create(outw, outh, c * s * s, elemsize, opt.blob_alloc);
  if (top_blob.empty() || top_blob.c * top_blob.cstep == 0)
    return -100;
  const unsigned char* in = static_cast<const unsigned char*>(bottom_blob.data);
  unsigned char* out = static_cast<unsigned char*>(top_blob.data);
  for (int ic = 0; ic < c; ic++) {
    const unsigned char* channel = in + ic * bottom_blob.cstep * elemsize;
    for (int dy = 0; dy < s; dy++) {
      for (int dx = 0; dx < s; dx++) {
        const int oc = offset_major ? (dy * s + dx) * c + ic : (ic * s + dy) * s + dx;
        unsigned char* o = out + oc * top_blob.cstep * elemsize;
        for (int y = 0; y < outh; y++) {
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
