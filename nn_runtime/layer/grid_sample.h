// GridSample: resamples a map (3 dims: w, h, c) or a volume (4 dims: w, h,
// d, c) at the positions a grid gives, in coordinates normalised to −1 … +1
// along each input axis, channel by channel. bottoms[0] is the input,
// bottoms[1] the grid, tops[0] the output (the input's dims and channels,
// the grid's output size). Grid layouts:
//   3 dims, interleaved: w 2, h outw, c outh (x, y pairs per output row);
//   3 dims, planar: w outw, h outh, c 2 (a plane of x, a plane of y);
//   4 dims, interleaved: w 3, h outw, d outh, c outd (x, y, z triples);
//   4 dims, planar: w outw, h outh, d outd, c 3.
// Positions outside the input read 0 (zeros), the edge (border) or their
// mirror image, folded once and clamped (reflection); a NaN or huge
// coordinate reads as outside. This class takes packing 1.
//
//   ParamDict: 0 = sample_type (1: bilinear / trilinear, 2: nearest,
//   3: bicubic, 2-D only), 1 = padding_mode (1 zeros, 2 border,
//   3 reflection), 2 = align_corners (0), 3 = planar_grid (0).
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - Reflection with `align_corners`: documented for the generic class, the
//   coordinate is folded once about 0 and S − 1 with no clamp, so one still
//   outside after the fold (u = 9 with S = 5 folds to -1) reads 0; the x86
//   classes are documented to clamp the folded coordinate to [0, S − 1]. Here
//   every class folds once and clamps (u = 9 reads element 0). Why: one
//   answer whatever the processor, and reflection padding never turns into
//   zero padding. (Coordinates within one fold, the case the padding mode is
//   for, give the same in both rules; PyTorch folds again instead of
//   clamping, so there u = 9 reads element 1.)
// - A NaN coordinate, or one of magnitude 1e8 or more once unnormalised:
//   documented, it is floored and converted to an int like any other. Here
//   a coordinate that is NaN or that far when it is to be floored reads as
//   outside (0). Why: the conversion of such a value is undefined and read
//   anywhere in memory.
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: load_param -1 (logged) for a sample type or padding mode outside
// 1–3; forward -1 (logged) for a grid that does not fit the layout or
// bicubic on a volume, -100 when the output or scratch cannot be allocated.
#ifndef NN_RUNTIME_LAYER_GRID_SAMPLE_H_
#define NN_RUNTIME_LAYER_GRID_SAMPLE_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class GridSample : public Layer {
 public:
  GridSample();

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int sample_type;
  int padding_mode;
  int align_corners;
  int planar_grid;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_GRID_SAMPLE_H_
