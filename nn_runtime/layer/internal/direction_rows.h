// The outputs of a recurrent layer's direction passes (RNN, LSTM): top 0
// of N·D columns and T rows, and both ways each pass's own (N, T) rows,
// joined after the reverse pass: row t of the top is the forward pass's
// row t followed by the reverse pass's row t.
#ifndef NN_RUNTIME_LAYER_INTERNAL_DIRECTION_ROWS_H_
#define NN_RUNTIME_LAYER_INTERNAL_DIRECTION_ROWS_H_

#include <cstddef>
#include <cstring>

#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {

// Top (N·D, T) from `blob_alloc` and, when D is 2, `pass_out` (N, T) each
// from `temp_alloc`. 0, or -100 when one cannot be made.
inline int create_direction_outputs(int units,
                                    int directions,
                                    int steps,
                                    const NetOptions& opt,
                                    Mat& top,
                                    Mat (&pass_out)[2]) {
  top.create(units * directions, steps, 4u, opt.blob_alloc);
  if (top.empty())
    return -100;
  if (directions == 2) {
    for (Mat& out : pass_out) {
      out.create(units, steps, 4u, opt.temp_alloc);
      if (out.empty())
        return -100;
    }
  }
  return 0;
}

// `forward_rows` and `reverse_rows` are (N, T) float32; `top` is (2N, T).
inline void join_direction_rows(const Mat& forward_rows, const Mat& reverse_rows, Mat& top) {
  const size_t row_floats = static_cast<size_t>(forward_rows.w);
  const Mat* passes[2] = {&forward_rows, &reverse_rows};
  for (int t = 0; t < forward_rows.h; t++) {
    float* row = static_cast<float*>(top.data) + t * 2 * row_floats;
    for (int d = 0; d < 2; d++)
      std::memcpy(row + d * row_floats, static_cast<const float*>(passes[d]->data) + t * row_floats,
                  sizeof(float) * row_floats);
  }
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_DIRECTION_ROWS_H_
