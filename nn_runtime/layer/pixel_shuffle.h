// PixelShuffle: depth to space. A blob of c channels of h × w becomes
// c / r² channels of h·r × w·r, where r = `upscale_factor`; the r² input
// channels of output channel p fill its r × r sub-pixel grid, in CRD order
// (`mode` 0: channel p·r² + i·r + j feeds sub-position (i, j)) or DCR order
// (any other `mode`: channel (i·r + j)·outc + p). Channels past outc·r² are
// not read. Values move bit for bit.
//
//   ParamDict: 0 = upscale_factor (1), 1 = mode (0).
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - Sizes: documented, r², w·r and h·r in int. Here r² is taken in 64 bits
//   and an output side past an int gives -100 with the top released. Why:
//   for large factors the int products overflow (undefined), and a wrapped
//   side would make a top of another shape.
//
// Threads: forward reads only the parameters; any number may run at once.
// Errors: load_param -1 (logged) for an upscale_factor below 1; forward
// -100 when the top is empty (fewer than r² channels, w or h 0, output sizes
// beyond an int, or a failed allocation).
#ifndef NN_RUNTIME_LAYER_PIXEL_SHUFFLE_H_
#define NN_RUNTIME_LAYER_PIXEL_SHUFFLE_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class PixelShuffle : public Layer {
 public:
  PixelShuffle();
  ~PixelShuffle() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int upscale_factor;
  int mode;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_PIXEL_SHUFFLE_H_
