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
