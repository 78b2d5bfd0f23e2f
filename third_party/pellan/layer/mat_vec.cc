#include "third_party/pellan/layer/mat_vec.h"

namespace pellan {
namespace {

// Outputs in blocks of |kBlock|: the block's running sums stay in registers
// while the weight rows stream past.
template <int kBlock>
void AccumulateBlocks(float* out, const float* x, const float* w, int n, int k, int ld) {
  for (int i = 0; i < n; i += kBlock) {
    float sums[kBlock];
    for (int b = 0; b < kBlock; ++b)
      sums[b] = out[i + b];
    for (int j = 0; j < k; ++j) {
      const float* row = w + static_cast<long>(j) * ld + i;
      const float xj = x[j];
      for (int b = 0; b < kBlock; ++b)
        sums[b] += row[b] * xj;
    }
    for (int b = 0; b < kBlock; ++b)
      out[i + b] = sums[b];
  }
}

}  // namespace

void MatVecAccumulate(float* out, const float* x, const float* w, int n, int k, int ld) {
  if (n % 16 == 0)
    AccumulateBlocks<16>(out, x, w, n, k, ld);
  else if (n % 4 == 0)
    AccumulateBlocks<4>(out, x, w, n, k, ld);
  else
    AccumulateBlocks<1>(out, x, w, n, k, ld);
}

}  // namespace pellan
