// Permute: rearranges the axes of a blob by one of a fixed table of orders
// (`axis_order`: 0 and 1 for 2-D blobs, 0 to 5 for 3-D, 0 to 23 for 4-D).
// Order 0, and any order on a 1-D blob, shares the bottom; every other
// order writes a new top in output order, gathering with constant strides.
// One class serves every processor.
//
// Parameter 0: `axis_order` (0), refused by load_param outside 0 to 23.
//
// Threads: forward reads only the parameter; any number may run at once.
// Errors: load_param -1 for an order outside the table; forward -1 for an
// order the bottom's dims has no row for (or a bottom of 8-byte scalars),
// -100 when the top cannot be allocated.
//
// Departures from the documented behaviour:
// - Orders and dims. Described: `axis_order` is not validated, and an
//   order without a row for the bottom's dims, or dims outside 1 to 4,
//   return 0 without touching the top. Here load_param refuses an order
//   outside 0 to 23 and the forward those cases (-1, logged). Why: the
//   untouched (typically empty) top would be handed on as a result.
// - Element width. Described: elements move as 32-bit words. Here 1-, 2-
//   and 4-byte elements move by their size, others are refused (-1). Why:
//   32-bit moves of an int8 or half blob read past each row; float blobs
//   get the same bits.
#ifndef NN_RUNTIME_LAYER_PERMUTE_H_
#define NN_RUNTIME_LAYER_PERMUTE_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Permute : public Layer {
 public:
  Permute();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int axis_order;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_PERMUTE_H_
