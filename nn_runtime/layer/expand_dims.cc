/*
 * Inserts axes of size 1 into a blob of one to three dimensions by reshaping it. load_param stores
 * an axis list and four per-axis switches; forward turns whichever applies into flags and picks
 * one reshape from them. With no flag set, the bottom itself is passed on.
 */
#include "nn_runtime/layer/expand_dims.h"

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

ExpandDims::ExpandDims() : expand_w(0), expand_h(0), expand_d(0), expand_c(0) {
  single_blob_io = true;
}

ExpandDims::~ExpandDims() = default;

int ExpandDims::load_param(const ParamDict& pd) {
  expand_w = pd.get_int(0, 0);
  expand_h = pd.get_int(1, 0);
  expand_d = pd.get_int(11, 0);
  expand_c = pd.get_int(2, 0);
  axes = pd.get_array(3, Mat());
  return 0;
}

int ExpandDims::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int dims = bottom_blob.dims;
  bool flag_w = false, flag_h = false, flag_d = false, flag_c = false;
  // A non-empty list overrides the four switches entirely.
  if (!axes.empty() && axes.w > 0) {
    const int* entries = static_cast<const int*>(axes.data);
    for (int i = 0; i < axes.w; i++) {
      int a = entries[i];
      // Negative entries count from the end of an output with one more axis than the input: for
      // dims 2, -1 becomes 2, the place after w.
      if (a < 0)
        a += dims + 1;
      // Output positions from the outermost axis: the last one is after w.
      if (dims == 1) {
        flag_h = flag_h || a == 0;
        flag_w = flag_w || a == 1;
      } else if (dims == 2) {
        flag_c = flag_c || a == 0;
        flag_h = flag_h || a == 1;
        flag_w = flag_w || a == 2;
      } else if (dims == 3) {
        flag_c = flag_c || a == 0;
        flag_d = flag_d || a == 1;
        flag_h = flag_h || a == 2;
        flag_w = flag_w || a == 3;
      }
    }
  } else {
    flag_w = expand_w != 0;
    flag_h = expand_h != 0;
    flag_d = expand_d != 0;
    flag_c = expand_c != 0;
  }
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  Allocator* alloc = opt.blob_alloc;
  top_blob = bottom_blob;
  if (dims == 1) {
    // A vector of length 5 with both flags becomes w 1, h 5, c 1.
    if (flag_w && flag_h)
      top_blob = bottom_blob.reshape(1, w, 1, alloc);
    else if (flag_w)
      top_blob = bottom_blob.reshape(1, w, alloc);
    else if (flag_h)
      top_blob = bottom_blob.reshape(w, 1, alloc);
  } else if (dims == 2) {
    // The old axes move outward to make room: w 4, h 3 with flag_w becomes w 1, h 4, c 3.
    if (flag_w)
      top_blob = bottom_blob.reshape(1, w, h, alloc);
    else if (flag_h)
      top_blob = bottom_blob.reshape(w, 1, h, alloc);
    else if (flag_c)
      top_blob = bottom_blob.reshape(w, h, 1, alloc);
  } else if (dims == 3) {
    if (flag_w)
      top_blob = bottom_blob.reshape(1, w, h, c, alloc);
    else if (flag_h)
      top_blob = bottom_blob.reshape(w, 1, h, c, alloc);
    else if (flag_d)
      top_blob = bottom_blob.reshape(w, h, 1, c, alloc);
    else if (flag_c)
      top_blob = bottom_blob.reshape(w, h, c, 1, alloc);
  }
  // Catches an empty bottom passed straight through as well as a reshape that came out empty.
  if (top_blob.empty() || top_blob.c * top_blob.cstep == 0)
    return -100;
  return 0;
}

}  // namespace vexa
}  // namespace mirava
