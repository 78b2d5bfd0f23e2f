// CopyTo: bottoms[0] is the destination, bottoms[1] the source; the top is a
// copy of the destination with the source written into it, its first
// element at (offset_c, offset_d, offset_h, offset_w). When `starts` is not
// empty the offsets come from it instead, one entry per axis of `axes`
// (negative axes count from the end; none means every axis in order),
// counted from the outermost axis of the destination's dims; −233 reads as
// 0 and a negative entry counts from the end of its axis. A source of the
// destination's exact shape is the top itself (shared, not copied).
// Packing 1.
//
//   ParamDict: 0 = offset_w, 1 = offset_h, 13 = offset_d, 2 = offset_c
//   (all 0); arrays 9 = starts, 11 = axes (empty).
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: forward -1 (logged) when the source does not lie inside the
// destination at the offsets, when the two element sizes differ, or when
// `starts` has fewer entries than the axis list; -100 when the copy of the
// destination cannot be allocated.
#ifndef NN_RUNTIME_LAYER_COPY_TO_H_
#define NN_RUNTIME_LAYER_COPY_TO_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class CopyTo : public Layer {
 public:
  CopyTo();
  ~CopyTo() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int offset_w;
  int offset_h;
  int offset_d;
  int offset_c;
  Mat starts;
  Mat axes;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_COPY_TO_H_
