// Tile: repeats one blob along its dimensions, rep_w times along w, rep_h
// along h, rep_d along d and rep_c along c, so that top(x, y, z, q) =
// bottom(x mod w, y mod h, z mod d, q mod c). The factors come from
// `repeat_list` (1 to 4 entries, outermost first; wins when given) or from
// `tile_count` along `tile_axis` (outermost axis 0; 1-D blobs always along
// w). Nothing repeated shares the bottom. One class serves every CPU
// registry; blobs come unpacked.
//
//   layer->load_param(pd);   // 0=axis 1=count, or -23302=3,2,1,1
//
// Threads: forward only reads the parameters; any number may run at once.
// Errors: load_param -1 (logged) for a negative factor; forward -100 when
// the top cannot be made (a factor of 0, a list of more than four entries,
// or a top too large to describe).
#ifndef NN_RUNTIME_LAYER_TILE_H_
#define NN_RUNTIME_LAYER_TILE_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Tile : public Layer {
 public:
  Tile();
  ~Tile() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int tile_axis;
  int tile_count;
  Mat repeat_list;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_TILE_H_
