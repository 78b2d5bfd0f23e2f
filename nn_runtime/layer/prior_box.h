// PriorBox: lays the anchor boxes of a detection head over a feature map,
// in image coordinates normalised to [0, 1]. Only the shapes of the bottoms
// are read: bottom 0 is the feature map (W × H positions), bottom 1, when
// present, the image. Two modes:
//   image-relative (the default): sizes in image pixels; per position one
//      square box per base size, one of side sqrt(base · upper) per upper
//      size, and one box per aspect ratio (and its flip with
//      `flip_ratios`); top 0 is 2-D, row 0 the boxes and row 1 the
//      variance quadruple of each box.
//   normalised (one bottom, image size and steps both -233, no upper
//      sizes): sizes as fractions of the image; one box per size, then one
//      per aspect ratio after the first, of the first size; top 0 is 1-D.
// Each box is four floats xmin, ymin, xmax, ymax.
//
//   ParamDict: 0 = base_sizes, 1 = upper_sizes, 2 = aspect_ratios (float
//   arrays), 3-6 = variances (0.1, 0.1, 0.2, 0.2), 7 = flip_ratios (1),
//   8 = clip_to_unit (0), 9 = image_width (0), 10 = image_height (0),
//   11 = step_width (-233), 12 = step_height (-233), 13 = center_offset
//   (0), 14 = round_up_steps (0), 15 = shift_centers (0). -233 marks an
//   image size taken from bottom 1 or a step derived from the sizes.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the arrays share the ParamDict's storage; the top comes from
// opt.blob_alloc.
// Errors: forward -1 (logged, nothing written) for an empty base_sizes, an
// upper_sizes of another length than base_sizes, an empty aspect_ratios in
// the normalised mode, an image size of -233 without bottom 1, an image
// width or height not above 0, or a box count too large for one blob;
// -100 when the top cannot be allocated.
#ifndef NN_RUNTIME_LAYER_PRIOR_BOX_H_
#define NN_RUNTIME_LAYER_PRIOR_BOX_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class PriorBox : public Layer {
 public:
  PriorBox();
  ~PriorBox() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  Mat base_sizes;
  Mat upper_sizes;
  Mat aspect_ratios;
  float variances[4];
  int flip_ratios;
  int clip_to_unit;
  int image_width;
  int image_height;
  float step_width;
  float step_height;
  float center_offset;
  bool round_up_steps;
  bool shift_centers;

 private:
  int forward_normalised(int w, int h, Mat& top, const NetOptions& opt) const;
  int forward_image_relative(const std::vector<Mat>& bottom_blobs,
                             Mat& top,
                             const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_PRIOR_BOX_H_
