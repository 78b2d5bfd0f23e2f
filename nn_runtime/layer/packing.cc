/*
 * Converts a blob between groupings of scalars per element. forward first handles the cases that
 * need no copying, by assigning the input to the output and at most rewriting its header.
 * Otherwise it allocates the output and copies: a 1-D blob as one run of bytes, the others scalar
 * by scalar, finding for each output lane the input group and lane that hold the same scalar. The
 * work is done on raw bytes, so the scalar type does not matter.
 */
#include "nn_runtime/layer/packing.h"

#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Packing::Packing()
    : target_packing(1),
      pad_last_group(0),
      reserved_param_2(0),
      reserved_param_3(0),
      reserved_param_4(0),
      reserved_param_5(0) {
  single_blob_io = true;
}

int Packing::load_param(const ParamDict& pd) {
  target_packing = pd.get_int(0, 1);
  pad_last_group = pd.get_int(1, 0);
  reserved_param_2 = pd.get_int(2, 0);
  reserved_param_3 = pd.get_int(3, 0);
  reserved_param_4 = pd.get_int(4, 0);
  reserved_param_5 = pd.get_int(5, 0);
  // The target is a divisor of the scalar count; a param file that says 0
  // or less is damaged.
  if (target_packing < 1) {
    vexa_log(kLogError, "Packing target_packing %d is not positive", target_packing);
    return -1;
  }
  return 0;
}

int Packing::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int in_packing = bottom_blob.packing;
  const int out_packing = target_packing;
  if (in_packing == out_packing) {
    top_blob = bottom_blob;
    return 0;
  }
  const int dims = bottom_blob.dims;
  // Past this line in_packing is at least 1, which the divisions below depend on.
  if (dims < 1 || dims > 4 || in_packing < 1)
    return 0;

  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int d = bottom_blob.d;
  const int c = bottom_blob.c;
  const int axis_extent = dims == 1 ? w : dims == 2 ? h : c;
  // The scalar count along the packed axis is taken in 64 bits, since extent times packing can
  // pass an int. A 2-D blob with h = 3 and packing 4 has n = 12.
  const long long n = static_cast<long long>(axis_extent) * in_packing;
  // With n = 12 and a target of 8 the input is handed on still in packing 4; with pad_last_group
  // set the code goes on and makes two groups.
  if (!pad_last_group && n % out_packing != 0) {
    top_blob = bottom_blob;
    return 0;
  }

  // elemsize covers a whole group, so 16 bytes at packing 4 means 4-byte scalars.
  const size_t scalar_size = bottom_blob.elemsize / in_packing;
  // The scalars of a 1-D blob already lie in order, so unpacking changes only the header: w = 3,
  // elemsize 16, packing 4 becomes w = 12, elemsize 4, packing 1. cstep has to follow the new w.
  if (dims == 1 && out_packing == 1) {
    top_blob = bottom_blob;
    top_blob.w = static_cast<int>(n);
    top_blob.cstep = static_cast<size_t>(n);
    top_blob.elemsize = scalar_size;
    top_blob.packing = 1;
    return 0;
  }

  // Rounds up so that a short last group gets its own element: n = 12 and a target of 8 give (12 +
  // 7) / 8 = 2.
  const int out_extent = static_cast<int>((n + out_packing - 1) / out_packing);
  const size_t out_elemsize = scalar_size * out_packing;
  switch (dims) {
    case 1:
      top_blob.create(out_extent, out_elemsize, out_packing, opt.blob_alloc);
      break;
    case 2:
      top_blob.create(w, out_extent, out_elemsize, out_packing, opt.blob_alloc);
      break;
    case 3:
      top_blob.create(w, h, out_extent, out_elemsize, out_packing, opt.blob_alloc);
      break;
    default:
      top_blob.create(w, h, d, out_extent, out_elemsize, out_packing, opt.blob_alloc);
      break;
  }
  if (top_blob.empty())
    return -100;

  if (dims == 1) {
    // A 1-D blob is one run of scalars whatever its grouping.
    std::memcpy(top_blob.data, bottom_blob.data, static_cast<size_t>(w) * bottom_blob.elemsize);
    return 0;
  }

  // Group stride in bytes: rows are dense in 2-D blobs, channels cstep apart
  // in 3-D and 4-D ones.
  const size_t positions = dims == 2 ? static_cast<size_t>(w) : static_cast<size_t>(w) * h * d;
  const size_t in_group_bytes =
      dims == 2 ? w * bottom_blob.elemsize : bottom_blob.cstep * bottom_blob.elemsize;
  const size_t out_group_bytes =
      dims == 2 ? w * top_blob.elemsize : top_blob.cstep * top_blob.elemsize;
  const unsigned char* in = static_cast<const unsigned char*>(bottom_blob.data);
  unsigned char* out = static_cast<unsigned char*>(top_blob.data);
  for (int g = 0; g < out_extent; g++) {
    for (size_t p = 0; p < positions; p++) {
      for (int j = 0; j < out_packing; j++) {
        // t is the scalar's index along the packed axis, which both groupings share. Going from
        // packing 4 to 8, group 1 and lane 2 give t = 10, which is input group 2, lane 2.
        const long long t = static_cast<long long>(g) * out_packing + j;
        // Reached only in a padded last group; going on would read input groups that do not exist.
        if (t >= n)
          break;
        const long long in_group = t / in_packing;
        const long long lane = t % in_packing;
        std::memcpy(out + g * out_group_bytes + p * top_blob.elemsize + j * scalar_size,
                    in + in_group * in_group_bytes + p * bottom_blob.elemsize + lane * scalar_size,
                    scalar_size);
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
