// ArgMax: the positions of the k largest values of the bottom, taken as one
// sequence (the w·h·d values of each channel in turn), largest first, among
// equal values the later position first; with `output_values` the values
// too. Top: 2-D (k, 1) of positions as floats, or (k, 2) with the values in
// row 0 and the positions in row 1. One class serves every CPU registry.
//
//   layer->load_param(pd);   // 0=output_values 1=top_count (k, default 1)
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: forward -1 (logged) for a k above the number of values or below
// 0, or a bottom of other than unpacked fp32 values; -100 when the top
// cannot be made (k of 0 included).
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The values of a 3-D or 4-D bottom: documented, all c · cstep elements,
//   the channel padding included, taken as one flat sequence (exact for 1-D
//   and 2-D blobs, whose cstep is their size), positions counted in it.
//   Here the w·h·d values of each channel in turn, the gaps skipped, and
//   positions counted without them. Why: a gap holds no value of the blob
//   (whatever the allocator left), which could rank among the largest, and
//   the positions would not name the blob's elements.
// - NaN values: documented, (a, i) ranks above (b, j) when a > b, or a = b
//   and i > j, said to be a total order; with a NaN it is not (a NaN is
//   neither above nor equal to any value), and a selection by it is
//   undefined. Here a NaN ranks below every number, and NaNs among
//   themselves by position (the later first). Why: the result must depend
//   only on the values, and a NaN is never one of the largest.
#ifndef NN_RUNTIME_LAYER_ARG_MAX_H_
#define NN_RUNTIME_LAYER_ARG_MAX_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class ArgMax : public Layer {
 public:
  ArgMax();
  ~ArgMax() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int output_values;
  int top_count;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_ARG_MAX_H_
