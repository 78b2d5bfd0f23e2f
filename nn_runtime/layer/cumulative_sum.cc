/*
 * Replaces a float blob by its running sums along one axis, in place. forward_in_place resolves
 * the axis and applies a run within rows, a row-wise sum or a channel-wise sum; each adds the
 * already summed predecessor, so the loops must go upwards.
 */
#include "nn_runtime/layer/cumulative_sum.h"

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

namespace {

// Values 1, 2, 3 become 1, 3, 6; fewer than two values stay as they are.
void cumsum_run(float* x, int n) {
  for (int i = 1; i < n; i++)
    x[i] += x[i - 1];
}

// Row j += row j − 1 for rows 1 … rows − 1, each row n values long.
void cumsum_rows(float* x, int rows, size_t n) {
  for (int j = 1; j < rows; j++) {
    float* row = x + j * n;
    const float* prev = row - n;
    for (size_t i = 0; i < n; i++)
      row[i] += prev[i];
  }
}

}  // namespace

CumulativeSum::CumulativeSum() : axis(0) {
  single_blob_io = true;
  supports_in_place = true;
}

int CumulativeSum::load_param(const ParamDict& pd) {
  axis = pd.get_int(0, 0);
  return 0;
}

int CumulativeSum::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  Mat& m = bottom_top_blob;
  float* data = static_cast<float*>(m.data);
  if (m.dims == 1) {
    cumsum_run(data, m.w);
    return 0;
  }
  // Axis -1 of a 3-D blob becomes 2, the w axis. A 1-D blob has returned above without looking at
  // axis.
  const int a = axis < 0 ? axis + m.dims : axis;
  if (m.dims == 2 && a == 0) {
    cumsum_rows(data, m.h, m.w);
  } else if (m.dims == 2 && a == 1) {
    for (int y = 0; y < m.h; y++)
      cumsum_run(data + static_cast<size_t>(y) * m.w, m.w);
  } else if (m.dims == 3 && a == 0) {
    const size_t n = static_cast<size_t>(m.w) * m.h;
    for (int q = 1; q < m.c; q++) {
      // Channels are cstep apart, but only their w × h values are summed.
      float* cur = data + q * m.cstep;
      const float* prev = cur - m.cstep;
      for (size_t i = 0; i < n; i++)
        cur[i] += prev[i];
    }
  } else if (m.dims == 3 && a == 1) {
    for (int q = 0; q < m.c; q++)
      cumsum_rows(data + q * m.cstep, m.h, m.w);
  } else if (m.dims == 3 && a == 2) {
    for (int q = 0; q < m.c; q++) {
      for (int y = 0; y < m.h; y++)
        cumsum_run(data + q * m.cstep + static_cast<size_t>(y) * m.w, m.w);
    }
  } else {
    // Other dims or axes are refused with the blob unchanged.
    return -100;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
