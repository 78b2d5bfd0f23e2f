/*
 * Removes size-1 axes by marking them in a four-entry table, gathering the sizes that stay and
 * reshaping the blob to them. Either the axes list or the four flags fill the table; both ways
 * then share the same gathering loop and the same final check for an empty result.
 */
#include "nn_runtime/layer/squeeze.h"

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

Squeeze::Squeeze() : squeeze_w(0), squeeze_h(0), squeeze_d(0), squeeze_c(0) {
  single_blob_io = true;
}

Squeeze::~Squeeze() = default;

int Squeeze::load_param(const ParamDict& pd) {
  squeeze_w = pd.get_int(0, 0);
  squeeze_h = pd.get_int(1, 0);
  squeeze_d = pd.get_int(11, 0);
  squeeze_c = pd.get_int(2, 0);
  axes = pd.get_array(3, Mat());
  return 0;
}

int Squeeze::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int dims = bottom_blob.dims;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int d = bottom_blob.d;
  const int c = bottom_blob.c;
  // Sizes in the order w, h, d, c; an axis the blob lacks counts as kept.
  const int sizes[4] = {w, h, d, c};
  bool drop[4] = {false, false, false, false};
  if (!axes.empty() && axes.w > 0) {
    // Positions from the outermost axis, per dims, as indexes into sizes.
    static const int kAxisAt[5][4] = {
        {-1, -1, -1, -1}, {0, -1, -1, -1}, {1, 0, -1, -1}, {3, 1, 0, -1}, {3, 2, 1, 0}};
    const int* entries = static_cast<const int*>(axes.data);
    for (int i = 0; i < axes.w; i++) {
      // On a 3-D blob the entry -1 becomes 2, which kAxisAt maps to index 0, the width. A repeated
      // entry only sets the same mark again.
      int a = entries[i];
      if (a < 0)
        a += dims;
      if (dims < 1 || dims > 4 || a < 0 || a >= dims)
        continue;
      const int axis = kAxisAt[dims][a];
      drop[axis] = sizes[axis] == 1;
    }
  } else {
    drop[0] = squeeze_w != 0 && w == 1;
    drop[1] = squeeze_h != 0 && h == 1;
    drop[2] = squeeze_d != 0 && d == 1;
    drop[3] = squeeze_c != 0 && c == 1;
  }
  // The axes of the blob's own dims, w outward.
  static const int kAxesOf[5][4] = {{}, {0}, {0, 1}, {0, 1, 3}, {0, 1, 2, 3}};
  // Filled innermost first, the order in which reshape is given its sizes. With w 1, h 5, c 8 and
  // w dropped, kept is {5, 8} and the top is 5 wide and 8 high.
  int kept[4];
  int count = 0;
  bool dropped = false;
  for (int i = 0; dims >= 1 && dims <= 4 && i < dims; i++) {
    const int axis = kAxesOf[dims][i];
    if (drop[axis])
      dropped = true;
    else
      kept[count++] = sizes[axis];
  }
  top_blob = bottom_blob;
  if (dropped) {
    // At most three sizes are left here, since at least one of no more than four was dropped.
    if (count == 0)
      top_blob = bottom_blob.reshape(1, opt.blob_alloc);
    else if (count == 1)
      top_blob = bottom_blob.reshape(kept[0], opt.blob_alloc);
    else if (count == 2)
      top_blob = bottom_blob.reshape(kept[0], kept[1], opt.blob_alloc);
    else
      top_blob = bottom_blob.reshape(kept[0], kept[1], kept[2], opt.blob_alloc);
  }
  if (top_blob.empty() || top_blob.c * top_blob.cstep == 0)
    return -100;
  return 0;
}

}  // namespace vexa
}  // namespace mirava
