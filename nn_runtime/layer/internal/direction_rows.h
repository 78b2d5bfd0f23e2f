// The join of the two passes of a recurrent layer run both ways (RNN,
// LSTM): row t of the top is the forward pass's row t followed by the
// reverse pass's row t.
#ifndef NN_RUNTIME_LAYER_INTERNAL_DIRECTION_ROWS_H_
#define NN_RUNTIME_LAYER_INTERNAL_DIRECTION_ROWS_H_

#include <cstddef>
#include <cstring>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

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
