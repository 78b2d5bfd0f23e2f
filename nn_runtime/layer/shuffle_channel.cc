#include "nn_runtime/layer/shuffle_channel.h"

#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

ShuffleChannel::ShuffleChannel() : group(1), reverse(0) {
  single_blob_io = true;
}

int ShuffleChannel::load_param(const ParamDict& pd) {
  group = pd.get_int(0, 1);
  reverse = pd.get_int(1, 0);
  if (group < 1) {
    vexa_log(kLogError, "ShuffleChannel group %d is below 1", group);
    return -1;
  }
  return 0;
}

int ShuffleChannel::group_count(int channels) const {
  // A group that does not divide the channels (or, reversed, exceeds them)
  // has no shuffle that undoes it.
  if (group < 1 || channels % group != 0 || channels < group)
    return 0;
  return reverse ? channels / group : group;
}

int ShuffleChannel::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int c = bottom_blob.c;
  const int d = group_count(c);
  if (d == 0)
    return -100;
  const int per_group = c / d;
  const size_t elemsize = bottom_blob.elemsize;
  // The top is (w, h, c) at packing 1: a 1-D or 2-D bottom is one
  // channel. A 4-D top keeps its depth, so every slice moves.
  if (bottom_blob.dims == 4)
    top_blob.create_same_shape(bottom_blob, opt.blob_alloc);
  else
    top_blob.create(bottom_blob.w, bottom_blob.h, c, elemsize, opt.blob_alloc);
  if (top_blob.empty() || top_blob.c * top_blob.cstep == 0)
    return -100;
  const size_t channel_bytes =
      static_cast<size_t>(bottom_blob.w) * bottom_blob.h * bottom_blob.d * elemsize;
  const unsigned char* in = static_cast<const unsigned char*>(bottom_blob.data);
  unsigned char* out = static_cast<unsigned char*>(top_blob.data);
  const size_t in_stride = bottom_blob.cstep * elemsize;
  const size_t out_stride = top_blob.cstep * elemsize;
  for (int i = 0; i < d; i++) {
    for (int j = 0; j < per_group; j++) {
      std::memcpy(out + (j * d + i) * out_stride, in + (i * per_group + j) * in_stride,
                  channel_bytes);
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
