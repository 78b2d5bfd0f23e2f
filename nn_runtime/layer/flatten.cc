/*
 * Copies a blob channel by channel into one unbroken 1-D run, because channels start cstep
 * elements apart and cstep can exceed the scalars a channel holds.
 */
#include "nn_runtime/layer/flatten.h"

#include <cstring>

#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {

Flatten::Flatten() {
  single_blob_io = true;
}

int Flatten::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const size_t positions = static_cast<size_t>(bottom_blob.w) * bottom_blob.h * bottom_blob.d;
  const size_t total = positions * bottom_blob.c;
  const size_t elemsize = bottom_blob.elemsize;
  if (bottom_blob.dims < 1 || total > static_cast<size_t>(INT32_MAX))
    return -100;
  top_blob.create(static_cast<int>(total), elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const unsigned char* in = static_cast<const unsigned char*>(bottom_blob.data);
  unsigned char* out = static_cast<unsigned char*>(top_blob.data);
  // The source steps by cstep, the target by w·h·d: with w 3, h 1, d 1 and cstep 4, channel 1 is
  // read from element 4 and written to element 3.
  for (int g = 0; g < bottom_blob.c; g++)
    std::memcpy(out + g * positions * elemsize, in + g * bottom_blob.cstep * elemsize,
                positions * elemsize);
  return 0;
}

}  // namespace vexa
}  // namespace mirava
