#include "src/common/zel_real_dft.h"

#include <math.h>

#include "src/common/internal/vector_loops.h"
#if ZEL_DSP_AVX
#include "src/common/x86/real_dft_avx.h"
#endif

namespace {

// Bit-reversal offsets for |pairs| = 2^bits complex values: offsets[j] is j
// with its low s = bits / 2 bits reversed, for j < 2^s. An index
// u 2^(bits - s) + v (u < 2^s) reverses to rev(v) 2^(bits - s) + rev(u) when
// bits is even; when it is odd the middle bit stays where it is. So no more
// than sqrt(pairs) offsets are kept. Returns 2^s.
int BuildOffsets(int pairs, size_t* offsets) {
  int bits = 0;
  while ((1 << bits) < pairs)
    ++bits;
  const int half = 1 << (bits / 2);
  offsets[0] = 0;
  for (int filled = 1; filled < half; filled *= 2) {
    for (int j = 0; j < filled; ++j)
      offsets[filled + j] = offsets[j] + half / (2 * filled);
  }
  return half;
}

// Puts the |pairs| complex values of |a| in bit-reversed order, with the
// offsets rebuilt into |offsets|.
void BitReversePairs(float* a, int pairs, size_t* offsets) {
  const int half = BuildOffsets(pairs, offsets);
  // pairs = half * middle * half, middle 1 or 2.
  const int middle = pairs / (half * half);
  for (int u = 0; u < half; ++u) {
    for (int c = 0; c < middle; ++c) {
      for (int v = 0; v < half; ++v) {
        const int from = (u * middle + c) * half + v;
        const int to =
            (static_cast<int>(offsets[v]) * middle + c) * half + static_cast<int>(offsets[u]);
        if (from < to) {
          const float re = a[2 * from], im = a[2 * from + 1];
          a[2 * from] = a[2 * to], a[2 * from + 1] = a[2 * to + 1];
          a[2 * to] = re, a[2 * to + 1] = im;
        }
      }
    }
  }
}

// The angles are formed in single precision and their cosines and sines
// taken in double, stored as single (cos of a float argument would be the
// single-precision function).

// Twiddles: nw = n/4 floats, then nw/2 pairs. Built in natural order (pair q
// = (cos, sin) of 2 pi q / (n/2), the first quadrant) and then bit-reversed
// as pairs, so that pair g is the twiddle of group g in every radix-4 stage
// (a stage of G groups reads the first G pairs).
void BuildTwiddles(int n, size_t* work, float* table) {
  const int nw = n / 4;
  work[0] = nw;
  work[1] = 1;
  if (nw <= 2)
    return;
  const int nwh = nw / 2;
  const float delta = 0.7853982f / nwh;  // pi/4 over nwh steps: 2 pi / n
  table[0] = 1.0f;
  table[1] = 0.0f;
  table[nwh] = table[nwh + 1] = static_cast<float>(cos(static_cast<double>(delta * nwh)));
  for (int j = 2; j < nwh; j += 2) {
    const double angle = delta * j;  // formed in single precision
    const float c = static_cast<float>(cos(angle));
    const float s = static_cast<float>(sin(angle));
    table[j] = c;
    table[j + 1] = s;
    table[nw - j] = s;
    table[nw - j + 1] = c;
  }
  BitReversePairs(table, nw / 2, work + 2);
}

// Cosines: nc = n/4 floats after the twiddles, c(j) = 0.5 cos(2 pi j / n) and
// c(nc - j) = 0.5 sin(2 pi j / n) for 0 < j < nc.
void BuildCosines(int n, size_t* work, float* table) {
  const int nc = n / 4;
  work[1] = nc;
  if (nc <= 1)
    return;
  float* c = table + work[0];
  const int nch = nc / 2;
  const float delta = 0.7853982f / nch;
  c[0] = static_cast<float>(cos(static_cast<double>(delta * nch)));
  c[nch] = 0.5f * c[0];
  for (int j = 1; j < nch; ++j) {
    const double angle = delta * j;  // formed in single precision
    c[j] = static_cast<float>(0.5 * cos(angle));
    c[nc - j] = static_cast<float>(0.5 * sin(angle));
  }
}

// One radix-4 stage over the n floats of |a| (n/2 complex values in
// bit-reversed order) at |span| floats: each group of 4 span floats holds
// four quarters A, B, C, D, which become A + B + (C + D),
// w1 (A - B + i (C - D)), w2 (A + B - (C + D)) and w3 (A - B - i (C - D)),
// with w1 the group's twiddle pair from the table, w2 = w1 w1 and
// w3 = w2 w1. Group 0's twiddles are 1 and are not multiplied.
void RadixFourStage(float* a, int n, int span, const float* table) {
#if ZEL_DSP_AVX
  const bool avx = ZelCpuHasAvx() && span % 8 == 0;
#endif
  const int m = span / 2;  // complex values per quarter
  for (int group = 0; group * 4 * span < n; ++group) {
    float w[6] = {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f};  // w1, w2, w3
    if (group > 0) {
      const float w1r = table[2 * group], w1i = table[2 * group + 1];
      w[0] = w1r, w[1] = w1i;
      w[2] = w1r * w1r - w1i * w1i, w[3] = w1r * w1i + w1i * w1r;
      w[4] = w[2] * w1r - w[3] * w1i, w[5] = w[2] * w1i + w[3] * w1r;
    }
    float* p = a + 4 * span * group;
#if ZEL_DSP_AVX
    // Four butterflies at a time: the same operations on each value.
    if (avx) {
      zel_real_dft::avx::RadixFourGroup(p, m, group > 0 ? w : nullptr);
      continue;
    }
#endif
    for (int k = 0; k < m; ++k) {
      float* pa = p + 2 * k;
      float* pb = pa + span;
      float* pc = pb + span;
      float* pd = pc + span;
      const float sabr = pa[0] + pb[0], sabi = pa[1] + pb[1];
      const float dabr = pa[0] - pb[0], dabi = pa[1] - pb[1];
      const float scdr = pc[0] + pd[0], scdi = pc[1] + pd[1];
      const float dcdr = pc[0] - pd[0], dcdi = pc[1] - pd[1];
      pa[0] = sabr + scdr, pa[1] = sabi + scdi;
      const float x1r = dabr - dcdi, x1i = dabi + dcdr;  // + i (C - D)
      const float x2r = sabr - scdr, x2i = sabi - scdi;
      const float x3r = dabr + dcdi, x3i = dabi - dcdr;  // - i (C - D)
      if (group == 0) {
        pb[0] = x1r, pb[1] = x1i;
        pc[0] = x2r, pc[1] = x2i;
        pd[0] = x3r, pd[1] = x3i;
        continue;
      }
      pb[0] = x1r * w[0] - x1i * w[1], pb[1] = x1r * w[1] + x1i * w[0];
      pc[0] = x2r * w[2] - x2i * w[3], pc[1] = x2r * w[3] + x2i * w[2];
      pd[0] = x3r * w[4] - x3i * w[5], pd[1] = x3r * w[5] + x3i * w[4];
    }
  }
}

// The radix-2 last stage: one group of two halves at |span| floats each.
void RadixTwoStage(float* a, int span) {
  for (int i = 0; i < span; i += 2) {
    float* x = a + i;
    float* y = x + span;
    const float xr = x[0], xi = x[1];
    x[0] = xr + y[0], x[1] = xi + y[1];
    y[0] = xr - y[0], y[1] = xi - y[1];
  }
}

// Complex FFT with exp(+2 pi i ...) of the n/2 pairs of |a|, taken in
// bit-reversed order and left in natural order. Spans are in floats: a first
// stage at span 2, middle stages at 8, 32, 128, ... while 4 span < n, and a
// last stage of one group, radix-4 when 4 span = n, otherwise radix-2.
void ComplexFft(float* a, int n, const float* table) {
  int span = 2;
  if (n > 8) {
    RadixFourStage(a, n, span, table);
    span = 8;
  }
  for (; 4 * span < n; span *= 4)
    RadixFourStage(a, n, span, table);
  if (4 * span == n)
    RadixFourStage(a, n, span, table);
  else
    RadixTwoStage(a, span);
}

}  // namespace

void ZelRealDft_Transform(int n, int direction, float* data, size_t* work, float* table) {
  if (!data || !work || !table || direction != 1 || n < 4 || (n & (n - 1)) != 0)
    return;
  if (4 * work[0] < static_cast<size_t>(n))
    BuildTwiddles(n, work, table);
  if (4 * work[1] < static_cast<size_t>(n))
    BuildCosines(n, work, table);
  const int h = n / 2;
  BitReversePairs(data, h, work + 2);
  ComplexFft(data, n, table);
  // data now holds Z(b) = sum z(m) exp(+2 pi i m b / h) of z(m) = x(2m) + i x(2m+1);
  // separate it into X+(b) = sum x(j) exp(+2 pi i j b / n).
  if (n > 4) {
    const int nc = static_cast<int>(work[1]);
    const float* c = table + work[0];
    int kk = 0;
    for (int j = 2; j < h; j += 2) {
      const int k = n - j;
      kk += 2 * nc / h;
      const float wkr = 0.5f - c[nc - kk];
      const float wki = c[kk];
      const float xr = data[j] - data[k];
      const float xi = data[j + 1] + data[k + 1];
      const float yr = wkr * xr - wki * xi;
      const float yi = wkr * xi + wki * xr;
      data[j] -= yr;
      data[j + 1] -= yi;
      data[k] += yr;
      data[k + 1] -= yi;
    }
  }
  const float a0 = data[0], a1 = data[1];
  data[0] = a0 + a1;
  data[1] = a0 - a1;
  // X(k) = conj X+(k) for the real signal.
  for (int k = 1; k < h; ++k)
    data[2 * k + 1] = -data[2 * k + 1];
}
