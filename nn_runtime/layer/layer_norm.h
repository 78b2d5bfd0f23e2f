// LayerNorm: normalises fp32 values in place over groups of consecutive
// values, each group to zero mean and unit population variance (`eps` added
// to the variance under the square root), then, with `affine`, scales by
// gamma[k] and shifts by beta[k] for the value's position k in its group.
// Groups: a 1-D blob is one group; each row of a 2-D blob; each row of a
// 3-D blob when `norm_size` equals its w, else each channel's w·h values.
//
//   ParamDict: 0 `norm_size` (0), 1 `eps` (0.001), 2 `affine` (1).
//   Weights with `affine`: `gamma`, then `beta`, `norm_size` raw floats each.
//
// The generic class takes packing 1; the x86 classes (x86/layer_norm_x86.h)
// also take packed blobs, normalising every lane of a packed row or channel
// by itself.
//
// A blob of other dims than 1 to 3 passes through unchanged (forward
// returns 0).
//
// Threads: forward reads only the parameters and weights; any number may run
// at once.
// Errors: load_model -100 when gamma or beta does not load; forward_in_place
// -1 (logged) with `affine` for a group longer than `norm_size` (it would
// index past the weights).
#ifndef NN_RUNTIME_LAYER_LAYER_NORM_H_
#define NN_RUNTIME_LAYER_LAYER_NORM_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class LayerNorm : public Layer {
 public:
  LayerNorm();
  ~LayerNorm() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;

  int norm_size;
  float eps;
  int affine;
  Mat gamma;
  Mat beta;

 protected:
  // True for a blob forward leaves as it is and returns 0 for: no values,
  // or other dims than 1 to 3 (no group layout).
  bool leaves_unchanged(const Mat& blob) const;
  // The values per group (per lane of a packed blob) for a blob of 1 to 3
  // dims, after the checks every class shares: 0 and a logged message when
  // the blob cannot be normalised (the forward then returns -1).
  int checked_group_length(const Mat& blob) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_LAYER_NORM_H_
