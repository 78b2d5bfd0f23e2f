// Concat: joins its bottoms, in bottom-list order, into one top along one
// axis (`axis`, negative counting from the last; 1-D bottoms always join
// along w). The generic class works on blobs of one packing and any element
// size; the x86 classes (x86/concat_x86.h) also join packed bottoms of mixed
// packings along the packed axis.
//
//   layer->load_param(pd);                      // 0=axis
//   layer->forward(bottoms, tops, opt);         // tops[0] is the join
//
// Threads: forward only reads `axis`; any number may run at once.
// Errors: forward -1 (logged) for no bottom or no top, bottoms of different
// dims or element sizes, or extents that differ off the joined axis; -100
// when the top cannot be allocated (every bottom empty along the axis); 0
// without a top for an axis outside the blobs' dims.
#ifndef NN_RUNTIME_LAYER_CONCAT_H_
#define NN_RUNTIME_LAYER_CONCAT_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

// A blob's extents outermost first in its own axis numbering (w; h, w;
// c, h, w; c, d, h, w), the packed one counted in scalars when `scalars` is
// set. Concat and Slice check and walk their axes by it.
void blob_extents(const Mat& m, bool scalars, int out[4]);

class Concat : public Layer {
 public:
  Concat();
  ~Concat() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int axis;

  // For the x86 classes.
  // The join axis of these bottoms, counted outermost first within their
  // dims (0 for 1-D), in `join`. Returns 0 when the bottoms can be joined,
  // 1 when the axis names no case (the forward then returns 0), -1 (logged)
  // when they break the join's preconditions. With `mixed_packing` the
  // bottoms of a packed-axis or 1-D join may differ in packing (extents are
  // compared in scalars); otherwise they share one packing.
  int resolve_join(const std::vector<Mat>& bottom_blobs,
                   const std::vector<Mat>& top_blobs,
                   bool mixed_packing,
                   int& join) const;
  // Joins bottoms of one packing by whole elements; the top takes the first
  // bottom's element size and packing.
  static int join_same_packing(const std::vector<Mat>& bottom_blobs,
                               Mat& top,
                               int join,
                               const NetOptions& opt);
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CONCAT_H_
