// Packing: regroups the scalars along a blob's packed axis (w of 1-D, h of
// 2-D, c of 3-D and 4-D) into elements of target_packing lanes; no value
// changes. The reference conversion; the instruction-set classes give the
// same results.
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: load_param -1 for a target packing below 1; forward -100 when the
// output cannot be allocated. A scalar count that target_packing does not
// divide passes through unchanged (unless pad_last_group is set): callers
// check the output's packing.
//
// Departure from the documented behaviour: a bottom of packing 0 or below
// (a Mat header set by hand) is described as regrouped like any other; the
// regrouping divides by that packing. Here forward returns 0 and leaves the
// top as it was. The refusal of a target packing below 1 at load_param is a
// choice the description leaves open.
#ifndef NN_RUNTIME_LAYER_PACKING_H_
#define NN_RUNTIME_LAYER_PACKING_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Packing : public Layer {
 public:
  Packing();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int target_packing;
  // Nonzero: a short last group is padded (its extra lanes unwritten).
  int pad_last_group;
  // Kept with the layer; no CPU forward reads them.
  int reserved_param_2;
  int reserved_param_3;
  int reserved_param_4;
  int reserved_param_5;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_PACKING_H_
