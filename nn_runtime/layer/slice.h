// Slice: cuts one bottom into its tops along one axis (`axis`, negative
// counting from the last; 1-D bottoms always along w). Each top takes the
// next run of positions: `slice_sizes` gives one size per top (-233: an even
// share of what the earlier tops left), or `slice_ends` the end of each top
// but the last (negative: counted back from the extent), the last taking
// the rest. The generic class works on unpacked blobs; the x86 classes
// (x86/slice_x86.h) on packed ones.
//
//   layer->load_param(pd);                       // -23300=3,4,-233,2 1=0
//   layer->forward(bottoms, tops, opt);          // tops sized by the caller
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: forward -1 (logged) without a bottom, when the arrays hold too few
// entries for the tops (or neither is given), or when a size is negative or
// the sizes run past the extent; -100 when a top cannot be made (a size of
// 0 included). No tops, or an axis outside the bottom's dims: 0, nothing
// written.
#ifndef NN_RUNTIME_LAYER_SLICE_H_
#define NN_RUNTIME_LAYER_SLICE_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Slice : public Layer {
 public:
  Slice();
  ~Slice() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  // The cut of `bottom` into `tops` tops: the cut axis, outermost first
  // within the bottom's dims (0 for 1-D), in `join`, and every top's size
  // in `sizes` (scalars along a packed axis). Returns 0, 1 when the axis
  // names no case (nothing to do) or -1 (logged) for sizes that do not fit.
  int plan(const Mat& bottom, size_t tops, int& join, std::vector<int>& sizes) const;
  // Cuts by whole elements; every top takes the bottom's element size and
  // packing. Along the packed axis only for packing 1.
  static int cut_same_packing(const Mat& bottom,
                              std::vector<Mat>& top_blobs,
                              int join,
                              const std::vector<int>& sizes,
                              const NetOptions& opt);

  Mat slice_sizes;
  Mat slice_ends;
  int axis;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SLICE_H_
