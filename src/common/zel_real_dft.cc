#include "src/common/zel_real_dft.h"

#include <math.h>

#include "src/common/internal/vector_loops.h"
#if ZEL_DSP_AVX
#include "src/common/x86/real_dft_avx.h"
#endif

namespace {

// The widest stage that runs four butterflies at a time (the 512-point
// transform's last stage); wider ones stay one at a time.
constexpr int kMaxVectorSpan = 64;

// Twiddles: nw = n/4 floats, pair p = (cos, sin) of 2 pi p / (n/2) for
// p < n/8, that is the first quadrant in steps of one bin of the n/2-point
// complex FFT.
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
  table[nwh] = table[nwh + 1] = static_cast<float>(cos(delta * nwh));
  for (int j = 2; j < nwh; j += 2) {
    const float angle = delta * j;
    const float c = static_cast<float>(cos(angle));
    const float s = static_cast<float>(sin(angle));
    table[j] = c;
    table[j + 1] = s;
    table[nw - j] = s;
    table[nw - j + 1] = c;
  }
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
  c[0] = static_cast<float>(cos(delta * nch));
  c[nch] = 0.5f * c[0];
  for (int j = 1; j < nch; ++j) {
    const float angle = delta * j;
    c[j] = static_cast<float>(0.5 * cos(angle));
    c[nc - j] = static_cast<float>(0.5 * sin(angle));
  }
}

// exp(+2 pi i p / h) for p < h from the first-quadrant table.
inline void Twiddle(const float* table, int h, int p, float* re, float* im) {
  const int quarter = h / 4;
  const int quadrant = quarter > 0 ? p / quarter : 0;
  const int rest = quarter > 0 ? p % quarter : 0;
  const float c = rest == 0 ? 1.0f : table[2 * rest];
  const float s = rest == 0 ? 0.0f : table[2 * rest + 1];
  switch (quadrant) {
    case 0:
      *re = c, *im = s;
      break;
    case 1:
      *re = -s, *im = c;
      break;
    case 2:
      *re = -c, *im = -s;
      break;
    default:
      *re = s, *im = -c;
      break;
  }
}

// Complex FFT of h pairs with exp(+2 pi i ...), input in bit-reversed order:
// a radix-2 stage when log2(h) is odd, then radix-4 stages.
void ComplexFft(float* a, int h, const float* table) {
  int span = 1;  // length of the sub-DFTs already done
  int log2h = 0;
  while ((1 << log2h) < h)
    ++log2h;
  if (log2h % 2 == 1) {
    for (int i = 0; i < h; i += 2) {
      const float xr = a[2 * i], xi = a[2 * i + 1];
      const float yr = a[2 * i + 2], yi = a[2 * i + 3];
      a[2 * i] = xr + yr;
      a[2 * i + 1] = xi + yi;
      a[2 * i + 2] = xr - yr;
      a[2 * i + 3] = xi - yi;
    }
    span = 2;
  }
#if ZEL_DSP_AVX
  const bool avx = ZelCpuHasAvx();
#endif
  for (; span < h; span *= 4) {
    // In bit-reversed order the four quarters of a group hold the sub-DFTs
    // of the residues 0, 2, 1, 3 (mod 4).
    const int step = h / (4 * span);  // twiddle index per k
#if ZEL_DSP_AVX
    // Four butterflies at a time from span 4 on, the stage's twiddles
    // looked up first (each twice, for the pair it multiplies).
    if (avx && span % 4 == 0 && span <= kMaxVectorSpan) {
      float twiddles[6 * 2 * kMaxVectorSpan];
      const int row = 2 * span;
      for (int k = 0; k < span; ++k) {
        for (int q = 1; q <= 3; ++q) {
          float w_re, w_im;
          Twiddle(table, h, q * k * step, &w_re, &w_im);
          float* re_row = twiddles + 2 * (q - 1) * row;
          re_row[2 * k] = re_row[2 * k + 1] = w_re;
          re_row[row + 2 * k] = re_row[row + 2 * k + 1] = w_im;
        }
      }
      zel_real_dft::avx::RadixFourStage(a, h, span, twiddles);
      continue;
    }
#endif
    // The butterflies of a stage are independent: k outside, so that each
    // k's twiddles are looked up once for all groups.
    for (int k = 0; k < span; ++k) {
      float w1r, w1i, w2r, w2i, w3r, w3i;
      Twiddle(table, h, k * step, &w1r, &w1i);
      Twiddle(table, h, 2 * k * step, &w2r, &w2i);
      Twiddle(table, h, 3 * k * step, &w3r, &w3i);
      for (int group = 0; group < h; group += 4 * span) {
        float* p0 = a + 2 * (group + k);
        float* p2 = p0 + 2 * span;
        float* p1 = p0 + 4 * span;
        float* p3 = p0 + 6 * span;
        const float a0r = p0[0], a0i = p0[1];
        const float a1r = p1[0] * w1r - p1[1] * w1i, a1i = p1[0] * w1i + p1[1] * w1r;
        const float a2r = p2[0] * w2r - p2[1] * w2i, a2i = p2[0] * w2i + p2[1] * w2r;
        const float a3r = p3[0] * w3r - p3[1] * w3i, a3i = p3[0] * w3i + p3[1] * w3r;
        const float s02r = a0r + a2r, s02i = a0i + a2i;
        const float d02r = a0r - a2r, d02i = a0i - a2i;
        const float s13r = a1r + a3r, s13i = a1i + a3i;
        const float d13r = a1r - a3r, d13i = a1i - a3i;
        // Output quarters in natural order: k, k + span, k + 2 span, k + 3 span.
        float* q0 = p0;
        float* q1 = p0 + 2 * span;
        float* q2 = p0 + 4 * span;
        float* q3 = p0 + 6 * span;
        q0[0] = s02r + s13r, q0[1] = s02i + s13i;
        q2[0] = s02r - s13r, q2[1] = s02i - s13i;
        // +i (a1 - a3) to the second quarter, -i to the fourth.
        q1[0] = d02r - d13i, q1[1] = d02i + d13r;
        q3[0] = d02r + d13i, q3[1] = d02i - d13r;
      }
    }
  }
}

void BitReversePairs(float* a, int h) {
  for (int i = 0, j = 0; i < h; ++i) {
    if (i < j) {
      const float re = a[2 * i], im = a[2 * i + 1];
      a[2 * i] = a[2 * j], a[2 * i + 1] = a[2 * j + 1];
      a[2 * j] = re, a[2 * j + 1] = im;
    }
    int bit = h >> 1;
    while (bit > 0 && (j & bit)) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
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
  BitReversePairs(data, h);
  ComplexFft(data, h, table);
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
