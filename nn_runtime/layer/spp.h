// SPP: spatial pyramid pooling. Each channel is max- or average-pooled over
// pyramid_levels grids of 1 x 1, 2 x 2, 4 x 4, ... bins (windows of
// ceil(extent / bins), the plane centred in zeros by copy_pad_border where
// they overhang, each window read through one table of sample offsets),
// and all values go out as one 1-D blob: level by level, channel by
// channel, bin row by bin row. One class for every instruction-set level.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - A pool_kind other than 0 and 1 is documented as accepted, forward then
//   writing nothing and returning 0. Here load_param refuses it (-1,
//   logged). Why: an unwritten top would be handed on as a result.
// - A bottom without values (a width, height or channel count of 0) is
//   documented as pooled like any other. Here forward refuses it (-1,
//   logged) before the top is made. Why: max pooling read its first sample
//   through the empty blob's null data, and average pooling divided by an
//   empty window, NaN in every value with success.
// - A 4-D bottom is documented as pooled over its w x h values per channel.
//   Here forward refuses it (-1, logged). Why: only the first depth slice
//   of every channel would be pooled, and the rest dropped with success.
// - The output's c · B values are counted in 64 bits and an output of more
//   than 2^31 - 1 values is refused (-1, logged). Why: the count of a 1-D
//   top is an int.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the top and the padded copies come from opt.blob_alloc.
// Errors: load_param -1 (logged) for pool_kind other than 0 and 1 or
// pyramid_levels outside 0-15; forward -1 (logged) for a 4-D blob, a bottom
// without values or an output of more than 2^31 - 1 values, -100 when the
// top (none for 0 levels) or a padded copy cannot be made.
#ifndef NN_RUNTIME_LAYER_SPP_H_
#define NN_RUNTIME_LAYER_SPP_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class SPP : public Layer {
 public:
  SPP();
  ~SPP() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // 0 max, 1 average (the padding zeros count in both).
  int pool_kind;
  int pyramid_levels;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_SPP_H_
