// Interp: resizes a blob along its width and height by nearest-neighbour,
// bilinear or bicubic interpolation. The target size is an explicit output
// size, the input size times the scale factors, or (dynamic_target_size 1)
// the width and height of a second bottom. A 1-D blob of w values becomes a
// 3-D blob (outw, outh, w) whose channel q holds value q everywhere; a 2-D
// blob is resized along w only; a 3-D blob along w and h. The generic class
// takes unpacked float blobs; the x86 classes (x86/interp_x86.h) also take
// packed ones and share load_param and the single-blob forward.
//
// Parameters: 0 `resize_type` (0; 1 nearest, 2 bilinear, 3 bicubic),
// 1 `height_scale` (1.0), 2 `width_scale` (1.0), 3 `output_height` (0),
// 4 `output_width` (0), 5 `dynamic_target_size` (0), 6 `align_corner` (0).
//
// Small inputs: every sample index is clamped into the row, so an extent of 1
// gives the single value and bicubic on 2 or 3 samples matches clamped
// cubic convolution; align_corner with an output extent of 1 takes the first
// sample.
//
// Threads: forward reads only the parameters; tables and row buffers belong
// to the call. Errors: load_param -1 for a resize type outside 0 to 3 or a
// negative output size; forward -1 for a missing reference bottom, an element
// size other than 4 x packing, a 4-D input that needs resizing, resize type 0
// on a 2-D or 3-D input, a non-positive or non-finite scale that is used, or
// a target size beyond the int range; -100 when the top, the tables or a row
// buffer cannot be allocated.
//
// Departures from the documented behaviour:
// - Nearest index. Described: min(truncate(x × step), w − 1) (rows
//   likewise), truncated first. Here the minimum is taken in float and only
//   an index below w − 1 is truncated. Why: with a second bottom's target
//   size and a tiny scale the step is 1 / scale, and x × step passes the
//   int range; its truncation is undefined and read about 8 GiB before the
//   input. Every in-range index is unchanged.
// - Checks. Described: load_param returns 0 after the type check, the
//   forwards check nothing. Here load_param refuses a negative output size;
//   the single-blob forward refuses a negative or non-finite scale and a
//   target size past an int; the multi-blob forward refuses fewer than two
//   bottoms, an element size other than 4 × packing, a negative reference
//   size, a packed blob (generic class) and nearest steps from a scale that
//   is not positive (-1, logged each). Why: a negative or wrapped size
//   reaches create and the tables, a missing bottom or wider elements are
//   read past their ends, and 1 / scale is not a step.
// - Allocation. Described: failures of the tables and row buffers are not
//   reported. Here they give -100. Why: the resize would write through null.
// - Row cache. Described: the cached row index starts at −2 (bilinear) or
//   −3 (bicubic). Here it starts far below any index. Why: a bilinear input
//   of height 1 asks for row −1, which equals the described start plus 1,
//   so a row buffer never written would be kept and weighted (0 × a NaN
//   left in it is NaN).
#ifndef NN_RUNTIME_LAYER_INTERP_H_
#define NN_RUNTIME_LAYER_INTERP_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Interp : public Layer {
 public:
  Interp();

  int load_param(const ParamDict& pd) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The checks of the multi-blob forward that every class shares: bottoms,
  // element size, target size, resize type and depth. Returns 0 and sets
  // outw/outh, or -1 (logged).
  int check_forward(const std::vector<Mat>& bottom_blobs, int& outw, int& outh) const;

  // Nearest steps along x and (unless rows_only) y for the input extents
  // w, h and the target outw, outh; false (logged) when a scale used for
  // them is not positive and finite.
  bool nearest_steps(int w, int h, int outw, int outh, bool rows_only, float& step_x, float& step_y)
      const;

  int resize_type;
  float height_scale;
  float width_scale;
  int output_height;
  int output_width;
  int dynamic_target_size;
  int align_corner;
};

// Per-axis tables for `in` input and `out` output positions: index[d] and
// the two (bilinear) or four (bicubic) weights of position d. Bicubic reads
// positions index - 1 .. index + 2, bilinear index and index + 1; a reader
// clamps them into [0, in - 1] when `in` is below 4 (bicubic) or 2
// (bilinear), where the weights are left unfolded.
void interp_linear_coeffs(int in, int out, int* index, float* weights, int align_corner);
void interp_cubic_coeffs(int in, int out, int* index, float* weights, int align_corner);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERP_H_
