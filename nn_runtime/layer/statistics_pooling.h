// StatisticsPooling: reduces each channel of a blob (all of its w·h·d
// values) to its mean and, with `include_stddev`, its population standard
// deviation; the top is one 1-D vector of c means followed by c deviations.
// An empty channel gives 0.
//
//   ParamDict: 0 = include_stddev (0).
//
// Threads: forward reads only the parameter; any number may run at once.
// Errors: forward -100 when the top cannot be allocated; a blob of no
// channels gives an empty top and 0.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - A 4-D blob: documented, each channel's statistics over its first w · h
//   values, the first depth slice. Here over all w·h·d values of the
//   channel. Why: the statistics are the channel's; the other slices are as
//   much its values, and a blob of several slices got a mean of one.
#ifndef NN_RUNTIME_LAYER_STATISTICS_POOLING_H_
#define NN_RUNTIME_LAYER_STATISTICS_POOLING_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class StatisticsPooling : public Layer {
 public:
  StatisticsPooling();
  ~StatisticsPooling() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int include_stddev;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_STATISTICS_POOLING_H_
