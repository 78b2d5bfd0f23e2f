#include "src/vad/zel_pitch_estimator.h"

#include <math.h>
#include <string.h>

#include "src/common/internal/vector_loops.h"
#if ZEL_DSP_AVX
#include "src/vad/x86/pitch_correlations_avx.h"
#endif

namespace {

constexpr int kBlock = 240;    // samples at 8 kHz
constexpr int kSubframe = 60;  // pitch subframe
constexpr int kSubframes = 4;
constexpr int kWhitened = 264;  // 24-sample tail of the last block + 240
constexpr int kTail = 24;
constexpr int kWeightingOrder = 6;
constexpr int kDecimatedHistory = 72;
constexpr int kDecimated = kDecimatedHistory + kBlock / 2;  // 192
constexpr int kCorrelations = 65;                           // decimated lags 8 to 72
constexpr int kMinDecimatedLag = 8;

// The correlation surface: cell (r, c) stands for decimated lags
// l1 = c + 6, l2 = l1 + 11 - r. One lag unit in l1 is +70 cells, in l2 -69.
constexpr int kRows = 23;
constexpr int kColumns = 69;
constexpr int kCells = kRows * kColumns;
// Zeros around the surface: the refinement reaches one and a half lag
// units plus the interpolator's four cells beyond a peak near the border.
constexpr int kSurfacePad = 160;
constexpr int kMaxPeaks = 10;

constexpr double kFractionalDelay[8][9] = {
    {-0.02239172458614, 0.06653315052934, -0.16515880017569, 0.60701333734125, 0.64671399919202,
     -0.20249000396417, 0.09926548334755, -0.04765933793109, 0.01754159521746},
    {-0.01985640750434, 0.05816126837866, -0.13991265473714, 0.44560418147643, 0.79117042386876,
     -0.20266133815188, 0.09585268418555, -0.04533310458084, 0.01654127246314},
    {-0.01463300534216, 0.0422988847506, -0.09897034715253, 0.28284326017787, 0.90385267956632,
     -0.16976950138649, 0.07704272393639, -0.03584218578311, 0.01295781500709},
    {-0.00764851320885, 0.02184035544377, -0.04985561057281, 0.13083306574393, 0.97545011664662,
     -0.10177807997561, 0.04400901776474, -0.02010737175166, 0.00719783432422},
    {0, 0, -1e-14, 1e-14, 0.99999999999999, 1e-14, -1e-14, 0, 0},
    {0.00719783432422, -0.02010737175166, 0.04400901776474, -0.10177807997562, 0.97545011664663,
     0.13083306574393, -0.0498556105728, 0.02184035544377, -0.00764851320885},
    {0.0129578150071, -0.03584218578312, 0.0770427239364, -0.1697695013865, 0.90385267956634,
     0.28284326017785, -0.09897034715252, 0.04229888475059, -0.01463300534216},
    {0.01654127246315, -0.04533310458085, 0.09585268418557, -0.2026613381519, 0.79117042386878,
     0.4456041814764, -0.13991265473712, 0.05816126837865, -0.01985640750433},
};
constexpr double kDamper[5] = {-0.07, 0.25, 0.64, 0.25, -0.07};
constexpr double kGainFluctuation[4][4] = {
    {0.67428571428571, -0.27142857142857, -0.14571428571429, 0.05142857142857},
    {-0.27142857142857, 0.65714285714286, -0.27142857142857, -0.05714285714286},
    {-0.14571428571429, -0.27142857142857, 0.67428571428571, -0.30857142857143},
    {0.05142857142857, -0.05714285714286, -0.30857142857143, 0.29714285714286},
};
constexpr double kMaxGain = 0.45;
constexpr int32_t kMaxLevinsonOrder = 32;

// Two first-order all-pass sections over a whole branch, one after the
// other: out = s + f in, s' = in - f out.
void AllPassSections(double* branch, int count, double f1, double f2, double* s1, double* s2) {
  for (int i = 0; i < count; ++i) {
    const double out = *s1 + f1 * branch[i];
    *s1 = branch[i] - f1 * out;
    branch[i] = out;
  }
  for (int i = 0; i < count; ++i) {
    const double out = *s2 + f2 * branch[i];
    *s2 = branch[i] - f2 * out;
    branch[i] = out;
  }
}

// Halves the rate of |count| (even) samples. |state|: the upper branch's two
// all-pass states, the lower branch's two, the last input of the last call.
void ZelPitchDecimate(const double* input, int count, double* state, double* output) {
  const int half = count / 2;
  double odd[kBlock / 2];
  double even[kBlock / 2];
  // y(0) is the previous call's last sample, y(k) = x(k - 1).
  for (int n = 0; n < half; ++n) {
    even[n] = n == 0 ? state[4] : input[2 * n - 1];
    odd[n] = input[2 * n];
  }
  state[4] = input[count - 1];
  AllPassSections(odd, half, 0.0347, 0.3826, &state[0], &state[1]);
  AllPassSections(even, half, 0.1544, 0.744, &state[2], &state[3]);
  for (int n = 0; n < half; ++n)
    output[n] = even[n] + odd[n];
}

// Normalised correlations of the 60 samples after x[72] with the 60 that
// start 8 to 72 samples earlier.
void NormalisedCorrelations(const double* x, double* out) {
  // Lags in fours, each sum in its own accumulator in the order of n (the
  // values of one lag after the other); 65 = 16 x 4 + 1.
  const double* current = x + kDecimatedHistory;
#if ZEL_DSP_AVX
  const bool use_avx = ZelCpuHasAvx();
#endif
  int j = 0;
  for (; j + 4 <= kCorrelations; j += 4) {
    const double* delayed = x + kDecimatedHistory - (kMinDecimatedLag + j);
    double product[4] = {0.0, 0.0, 0.0, 0.0};
    double energy[4] = {0.0, 0.0, 0.0, 0.0};
#if ZEL_DSP_AVX
    if (use_avx) {
      zel_pitch::avx::LagFourSums(current, delayed, kSubframe, product, energy);
      for (int l = 0; l < 4; ++l)
        out[j + l] = product[l] / sqrt(1e-13 + energy[l]);
      continue;
    }
#endif
    for (int n = 0; n < kSubframe; ++n) {
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) {
        const double d = delayed[n - l];
        product[l] += current[n] * d;
        energy[l] += d * d;
      }
    }
    for (int l = 0; l < 4; ++l)
      out[j + l] = product[l] / sqrt(1e-13 + energy[l]);
  }
  for (; j < kCorrelations; ++j) {
    const double* delayed = x + kDecimatedHistory - (kMinDecimatedLag + j);
    double product = 0.0;
    double energy = 0.0;
    for (int n = 0; n < kSubframe; ++n) {
      product += current[n] * delayed[n];
      energy += delayed[n] * delayed[n];
    }
    out[j] = product / sqrt(1e-13 + energy);
  }
  out[0] *= 0.2;
  out[1] *= 0.5;
  out[2] *= 0.98;
  out[64] *= 0.2;
  out[63] *= 0.5;
  out[62] *= 0.98;
}

class Surface {
 public:
  // The pads read as zeros; every cell is written by the fill (FillCell).
  Surface() {
    memset(values_, 0, sizeof(double) * kSurfacePad);
    memset(values_ + kSurfacePad + kCells, 0, sizeof(double) * kSurfacePad);
  }
  double& At(int p) { return values_[kSurfacePad + p]; }
  double Cell(int p) const {
    return p >= -kSurfacePad && p < kCells + kSurfacePad ? values_[kSurfacePad + p] : 0.0;
  }
  // The value half-way between cells i and i + 1 of a row.
  double Half(int i) const {
    return 0.6008648410116 * (Cell(i) + Cell(i + 1)) -
           0.12203175715679 * (Cell(i - 1) + Cell(i + 2)) +
           0.02184247643159 * (Cell(i - 2) + Cell(i + 3)) -
           0.0006755602864 * (Cell(i - 3) + Cell(i + 4));
  }
  // The value at twice a flat position: a cell when even, else half-way.
  double AtDoubled(int doubled) const {
    if (doubled % 2 == 0)
      return Cell(doubled / 2);
    return Half((doubled - 1) / 2);  // exact: doubled - 1 is even
  }

 private:
  double values_[kSurfacePad + kCells + kSurfacePad];
};

// Doubled flat offset of a move of (du, dv) half lag units.
inline int DoubledOffset(int half_du, int half_dv) {
  return 70 * half_du - 69 * half_dv;
}

// The weight of each cell of the surface, by its two lags alone; 0 marks a
// cell whose lags lie outside the correlations (no weight is 0 otherwise).
struct CellWeights {
  double weight[kCells];
  CellWeights() {
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        const int l1 = column + 6;
        const int l2 = l1 + 11 - row;
        const int j1 = l1 - kMinDecimatedLag;
        const int j2 = l2 - kMinDecimatedLag;
        double w = 0.0;
        if (j1 >= 0 && j1 < kCorrelations && j2 >= 0 && j2 < kCorrelations) {
          w = 1.0;
          if (l1 != l2) {
            const int low = j1 < j2 ? j1 : j2;
            const int high = j1 < j2 ? j2 : j1;
            const double q = (low + 12.0) / (high + 12.0);
            const int distance = l1 > l2 ? l1 - l2 : l2 - l1;
            const double m = distance == 11 ? 0.2 : (distance == 10 ? 0.9 : 1.0);
            w = q * (2.0 - q) * m;
          }
        }
        weight[row * kColumns + column] = w;
      }
    }
  }
};

const CellWeights& Weights() {
  static const CellWeights weights;
  return weights;
}

void FillCell(Surface* s,
              const CellWeights& weights,
              const double* c1,
              const double* c2,
              int row,
              int column,
              double* best,
              int* best_index) {
  const int p = row * kColumns + column;
  const double weight = weights.weight[p];
  if (weight == 0.0) {
    s->At(p) = 0.0;
    return;
  }
  // Lags l1 = column + 6 and l2 = l1 + 11 - row, as correlation indices.
  s->At(p) =
      weight * (c1[column + 6 - kMinDecimatedLag] + c2[column + 17 - row - kMinDecimatedLag]);
  if (s->At(p) > *best) {
    *best = s->At(p);
    *best_index = p;
  }
}

inline double Clamp(double v, double low, double high) {
  return v < low ? low : (v > high ? high : v);
}

// Lags (8 kHz) of the two halves of the weighted block.
void SearchLags(ZelPitchEstimator* e, const double* weighted, double* lag1, double* lag2) {
  double d[kDecimated];
  memcpy(d, e->decimated_history, sizeof(e->decimated_history));
  ZelPitchDecimate(weighted, kBlock, e->decimator_state, d + kDecimatedHistory);
  for (int k = kDecimatedHistory; k < kDecimated; ++k)
    d[k] += 0.75 * d[k - 1] - 0.25 * d[k - 2];
  memcpy(e->decimated_history, d + kDecimated - kDecimatedHistory, sizeof(e->decimated_history));

  double c1[kCorrelations];
  double c2[kCorrelations];
  NormalisedCorrelations(d, c1);
  NormalisedCorrelations(d + kSubframe, c2);

  Surface surface;
  const CellWeights& weights = Weights();
  double best = 0.0;
  int best_index = 0;
  for (int c = 0; c < kColumns; ++c)
    FillCell(&surface, weights, c1, c2, 11, c, &best, &best_index);
  for (int m = 0; m <= 10; ++m) {
    for (int c = 0; c < kColumns; ++c) {
      FillCell(&surface, weights, c1, c2, m, c, &best, &best_index);
      FillCell(&surface, weights, c1, c2, 22 - m, c, &best, &best_index);
    }
  }

  const double threshold = 0.6 * best;
  int peaks[kMaxPeaks];
  int peak_count = 0;
  for (int r = 1; r <= 21 && peak_count < kMaxPeaks; ++r) {
    const int first = r <= 11 ? 4 : r - 7;
    const int last = r <= 11 ? 53 + r : 64;
    for (int c = first; c <= last && peak_count < kMaxPeaks; ++c) {
      const int p = r * kColumns + c;
      const double v = surface.Cell(p);
      if (v > threshold && v > surface.Cell(p - 70) && v > surface.Cell(p - 69) &&
          v > surface.Cell(p + 69) && v > surface.Cell(p + 70))
        peaks[peak_count++] = p;
    }
  }

  if (peak_count == 0) {
    // The largest cell, in decimated lags like the peaks: doubled to 8 kHz.
    const int r = best_index / kColumns;
    const int c = best_index % kColumns;
    const double l1 = c + 6;
    const double l2 = l1 + 11 - r;
    *lag1 = Clamp(2.0 * l1, 20.0, 140.0);
    *lag2 = Clamp(2.0 * l2, 20.0, 140.0);
    return;
  }

  double best_score = 0.0;
  bool have_winner = false;
  double win_l1 = 0.0;
  double win_l2 = 0.0;
  for (int i = 0; i < peak_count; ++i) {
    const int p = peaks[i];
    double l1 = p % kColumns + 6;
    double l2 = l1 + 11 - p / kColumns;
    int centre = 2 * p;  // doubled flat position

    // Move to the best half-step neighbour when it beats the cell.
    struct Step {
      int half_du;
      int half_dv;
    };
    constexpr Step kHalfSteps[4] = {{-1, 1}, {-1, -1}, {1, 1}, {1, -1}};
    int chosen = 0;
    double chosen_value = 0.0;
    for (int s = 0; s < 4; ++s) {
      const double v =
          surface.AtDoubled(centre + DoubledOffset(kHalfSteps[s].half_du, kHalfSteps[s].half_dv));
      if (s == 0 || v > chosen_value) {
        chosen = s;
        chosen_value = v;
      }
    }
    if (surface.Cell(p) > chosen_value)
      chosen = -1;
    if (chosen >= 0) {
      centre += DoubledOffset(kHalfSteps[chosen].half_du, kHalfSteps[chosen].half_dv);
      l1 += 0.5 * kHalfSteps[chosen].half_du;
      l2 += 0.5 * kHalfSteps[chosen].half_dv;
    }

    const auto at = [&](int half_du, int half_dv) {
      return surface.AtDoubled(centre + DoubledOffset(half_du, half_dv));
    };
    const double C = at(0, 0);
    const double A = at(-1, 1);
    const double B = at(-1, -1);
    const double G = at(1, 1);
    const double E = at(1, -1);
    const double p1 = at(-2, 0);
    const double p2 = at(2, 0);
    const double p3 = at(0, 2);
    const double p4 = at(0, -2);

    const double g1 = 0.5 * (G + E - A - B);
    const double g2 = 0.5 * (A + G - B - E);
    const double x = -0.5 * (G + B - A - E);
    const double t1 = 0.5 * (p1 + p2) - C;
    const double t2 = 0.5 * (p3 + p4) - C;
    const double ee = 0.5 * (A + B + G + E - 4.0 * C - t1 - t2);
    const double q1 = t1 + ee;
    const double q2 = t2 + ee;
    double value = C;
    if (!(q1 > -1e-7 || q1 * q2 - x * x < 1e-7)) {
      const double s = 1.0 / sqrt(-q1);
      const double m1 = s * g1;
      const double m2 = s * x;
      const double z = (m1 * m2 - g2) / (m2 * m2 + q2);
      double du = 0.5 * s * (m1 - m2 * z);
      double dv = 0.5 * z;
      const double length = du * du + dv * dv;
      if (length > 1.0) {
        du /= length;
        dv /= length;
      }
      value = C + 0.5 * (g1 * du + g2 * dv);
      l1 += du;
      l2 += dv;
    }

    // Favour short lags: value x 0.85^ln(l1 + l2).
    const double score = value * pow(2.0, -0.23446525363702297 * log(l1 + l2));
    if (!have_winner || score > best_score) {
      have_winner = true;
      best_score = score;
      win_l1 = l1;
      win_l2 = l2;
    }
  }
  *lag1 = Clamp(2.0 * win_l1, 20.0, 140.0);
  *lag2 = Clamp(2.0 * win_l2, 20.0, 140.0);
}

// The gain fit's filter reads up to the largest offset back (lag 140 plus
// 2.5), so its signals carry that many zeros (rounded up) before sample 0.
constexpr int kFilterPad = 144;
constexpr int kPadded = kFilterPad + kWhitened;
// Samples per lag step of the filter.
constexpr int kRun = 12;
// Inputs of a five-tap delay line kept as one array: the four before sample
// 0 stand for the line's empty start.
constexpr int kLinePad = 4;

// The output of the pitch-prediction filter over |v| with |lags| and
// |gains|, and its derivatives by each gain (derivatives[k][kFilterPad + i]
// for sample i, zeros before). The filter starts from the state of a reset
// filter (previous lag 50, previous gain 0).
//
// Within a run of kRun samples the lag, gain and weights hold still and
// every tap lies at least 14 samples back (offsets from 22 up), that is
// before the run: the run's predictions, damped sums and derivatives are
// independent of one another and go a vector's width at a time, each sum
// still in the order of its taps. Taps before sample 0 read the zeros of the
// padding; a sum that starts at +0 stays as it was when a zero is added, as
// when the tap is skipped.
void PitchFilterWithDerivatives(const double* v,
                                const double* lags,
                                const double* gains,
                                double* out,
                                double (*derivatives)[kPadded]) {
  // Zeros where a signal is read before it is written: the padding, and
  // for the derivative by gain k (and its delay line's inputs) the samples
  // before subframe k, where it starts.
  double history[kPadded];
  double damper_inputs[kLinePad + kWhitened];
  double derivative_inputs[kSubframes][kLinePad + kWhitened];
  double weights[kSubframes] = {0.0};
  memset(history, 0, sizeof(double) * kFilterPad);
  memset(damper_inputs, 0, sizeof(double) * kLinePad);
  for (int k = 0; k < kSubframes; ++k) {
    memset(derivatives[k], 0, sizeof(double) * (kFilterPad + kSubframe * k));
    memset(derivative_inputs[k], 0, sizeof(double) * (kLinePad + kSubframe * k));
  }

  double previous_lag = 50.0;
  double previous_gain = 0.0;
  if (lags[0] > 1.5 * previous_lag || lags[0] < 0.67 * previous_lag) {
    previous_lag = lags[0];
    previous_gain = gains[0];
    weights[0] = 1.0;
  }

  double lag = previous_lag;
  double gain = previous_gain;
  int offset = 0;
  int fraction = 0;
  int i = 0;
  // sum of taps[t] * signal[t], t in order.
  const auto tapped = [](const double* taps, const double* signal) {
    double sum = 0.0;
#pragma GCC unroll 9
    for (int t = 0; t < 9; ++t)
      sum += taps[t] * signal[t];
    return sum;
  };
  // The damped sum of a delay line whose newest input is line[0].
  const auto damped = [](const double* line) {
    double sum = 0.0;
#pragma GCC unroll 5
    for (int j = 0; j < 5; ++j)
      sum += kDamper[j] * line[-j];
    return sum;
  };
#if ZEL_DSP_AVX
  const bool use_avx = ZelCpuHasAvx();
#endif
  // The run's sums into |sums|: tapped from |signal| on, damped from
  // |line| on.
  const auto tapped_run = [&](const double* taps, const double* signal, int count, double* sums) {
#if ZEL_DSP_AVX
    if (use_avx) {
      zel_pitch::avx::TappedRun(taps, signal, count, sums);
      return;
    }
#endif
    for (int n = 0; n < count; ++n)
      sums[n] = tapped(taps, signal + n);
  };
  const auto damped_run = [&](const double* line, int count, double* sums) {
#if ZEL_DSP_AVX
    if (use_avx) {
      zel_pitch::avx::DampedRun(kDamper, line, count, sums);
      return;
    }
#endif
    for (int n = 0; n < count; ++n)
      sums[n] = damped(line + n);
  };
  const auto filter_run = [&](int subframe, int count) {
    const double* taps = kFractionalDelay[fraction];
    double prediction[kRun];
    double sums[kRun];
    tapped_run(taps, history + kFilterPad + i - offset, count, prediction);
    for (int n = 0; n < count; ++n)
      damper_inputs[kLinePad + i + n] = gain * prediction[n];
    damped_run(damper_inputs + kLinePad + i, count, sums);
    for (int n = 0; n < count; ++n) {
      out[i + n] = v[i + n] - sums[n];
      history[kFilterPad + i + n] = v[i + n] + out[i + n];
    }
    for (int k = 0; k <= subframe; ++k) {
      double* derivative = derivatives[k] + kFilterPad;
      double* inputs = derivative_inputs[k] + kLinePad;
      tapped_run(taps, derivative + i - offset, count, sums);
      for (int n = 0; n < count; ++n)
        inputs[i + n] = gain * sums[n] + weights[k] * prediction[n];
      damped_run(inputs + i, count, sums);
      for (int n = 0; n < count; ++n)
        derivative[i + n] = -sums[n];
    }
    i += count;
  };

  for (int k = 0; k < kSubframes; ++k) {
    const double start_lag = k == 0 ? previous_lag : lags[k - 1];
    const double start_gain = k == 0 ? previous_gain : gains[k - 1];
    const double lag_step = 0.2 * (lags[k] - start_lag);
    const double gain_step = 0.2 * (gains[k] - start_gain);
    for (int step = 0; step < 5; ++step) {
      lag += lag_step;
      gain += gain_step;
      weights[k] = weights[k] + 0.2 < 1.0 ? weights[k] + 0.2 : 1.0;
      if (k > 0)
        weights[k - 1] -= 0.2;
      offset = static_cast<int>(floor(lag + 2.499999999999));
      fraction = static_cast<int>(floor(8.0 * (offset - lag - 1.5) - 9.999778782798785e-13));
      // Rounding can land a hair outside the table.
      fraction = fraction < 0 ? 0 : (fraction > 7 ? 7 : fraction);
      filter_run(k, kRun);
    }
  }
  while (i < kWhitened)
    filter_run(kSubframes - 1, kWhitened - i < kRun ? kWhitened - i : kRun);
}

// Solves H x = b for a symmetric 4 x 4 H given by its lower triangle
// (LDL^T, no pivoting).
void SolveSymmetric(double h[4][4], const double* b, double* x) {
  double l[4][4] = {{0.0}};
  double d[4];
  for (int j = 0; j < 4; ++j) {
    double dj = h[j][j];
    for (int k = 0; k < j; ++k)
      dj -= l[j][k] * l[j][k] * d[k];
    d[j] = dj;
    l[j][j] = 1.0;
    for (int i = j + 1; i < 4; ++i) {
      double v = h[i][j];
      for (int k = 0; k < j; ++k)
        v -= l[i][k] * l[j][k] * d[k];
      l[i][j] = v / dj;
    }
  }
  double y[4];
  for (int i = 0; i < 4; ++i) {
    y[i] = b[i];
    for (int k = 0; k < i; ++k)
      y[i] -= l[i][k] * y[k];
  }
  for (int i = 3; i >= 0; --i) {
    x[i] = y[i] / d[i];
    for (int k = i + 1; k < 4; ++k)
      x[i] -= l[k][i] * x[k];
  }
}

void FitGains(const double* v, const double* lags, double* gains) {
  double energy = 0.0;
  for (int n = 0; n < kWhitened; ++n)
    energy += v[n] * v[n];
  const double weight = 1.0 / energy;
  for (int k = 0; k < kSubframes; ++k)
    gains[k] = 0.27;

  double out[kWhitened];
  double derivatives[kSubframes][kPadded];
  for (int iteration = 0; iteration < 2; ++iteration) {
    PitchFilterWithDerivatives(v, lags, gains, out, derivatives);
    // The fourteen sums advance together, each in its own accumulator and
    // in the order of n, so that they overlap instead of waiting on one
    // another: the same values as one sum after the other.
    double sums[kSubframes] = {0.0};
    double crosses[kSubframes][kSubframes] = {{0.0}};
    for (int n = 0; n < kWhitened; ++n) {
      const double d0 = derivatives[0][kFilterPad + n];
      const double d1 = derivatives[1][kFilterPad + n];
      const double d2 = derivatives[2][kFilterPad + n];
      const double d3 = derivatives[3][kFilterPad + n];
      sums[0] += out[n] * d0;
      sums[1] += out[n] * d1;
      sums[2] += out[n] * d2;
      sums[3] += out[n] * d3;
      crosses[0][0] += d0 * d0;
      crosses[1][0] += d1 * d0;
      crosses[1][1] += d1 * d1;
      crosses[2][0] += d2 * d0;
      crosses[2][1] += d2 * d1;
      crosses[2][2] += d2 * d2;
      crosses[3][0] += d3 * d0;
      crosses[3][1] += d3 * d1;
      crosses[3][2] += d3 * d2;
      crosses[3][3] += d3 * d3;
    }
    double grad[4];
    double h[4][4] = {{0.0}};
    for (int k = 0; k < kSubframes; ++k) {
      grad[k] = weight * sums[k];
      for (int m = 0; m <= k; ++m)
        h[k][m] = weight * crosses[k][m];
    }
    for (int k = 0; k < kSubframes; ++k) {
      double fluctuation = 0.0;
      for (int m = 0; m < kSubframes; ++m)
        fluctuation += kGainFluctuation[k][m] * gains[m];
      grad[k] += 3.0 * fluctuation;
      for (int m = 0; m <= k; ++m)
        h[k][m] += 3.0 * kGainFluctuation[k][m];
    }
    // Barrier against gains near 1.
    for (int k = 0; k < kSubframes; ++k) {
      const double t = 1.0 / (1.0 - gains[k]);
      const double first = k < 3 ? 0.005 : 0.00665;
      const double second = k < 3 ? 0.01 : 0.0133;
      grad[k] += first * t * t;
      h[k][k] += second * t * t * t;
    }
    double minus_grad[4];
    for (int k = 0; k < 4; ++k)
      minus_grad[k] = -grad[k];
    double change[4];
    SolveSymmetric(h, minus_grad, change);
    for (int k = 0; k < kSubframes; ++k) {
      const double g = gains[k] + change[k];
      gains[k] = isnan(g) ? 0.0 : Clamp(g, 0.0, kMaxGain);
    }
  }
}

}  // namespace

void ZelAutocorrelation(double* out, const double* x, int32_t length, int32_t order) {
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_pitch::avx::Autocorrelation(out, x, length, order);
    return;
  }
#endif
  // Four lags at a time, each summed in the order of n in its own
  // accumulator: the same values as one lag after the other, without each
  // addition waiting on the one before.
  int32_t i = 0;
  for (; i + 3 <= order; i += 4) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const int32_t common = length - i - 3;
    int32_t n = 0;
    for (; n < common; ++n) {
      s0 += x[n] * x[n + i];
      s1 += x[n] * x[n + i + 1];
      s2 += x[n] * x[n + i + 2];
      s3 += x[n] * x[n + i + 3];
    }
    for (; n < length - i - 2; ++n) {
      s0 += x[n] * x[n + i];
      s1 += x[n] * x[n + i + 1];
      s2 += x[n] * x[n + i + 2];
    }
    for (; n < length - i - 1; ++n) {
      s0 += x[n] * x[n + i];
      s1 += x[n] * x[n + i + 1];
    }
    for (; n < length - i; ++n)
      s0 += x[n] * x[n + i];
    out[i] = s0;
    out[i + 1] = s1;
    out[i + 2] = s2;
    out[i + 3] = s3;
  }
  for (; i <= order; ++i) {
    double sum = 0.0;
    for (int32_t n = 0; n < length - i; ++n)
      sum += x[n] * x[n + i];
    out[i] = sum;
  }
}

double ZelLevinsonDurbin(double* a, double* reflection, const double* r, int32_t order) {
  a[0] = 1.0;
  if (order < 1)
    return r[0];
  if (order > kMaxLevinsonOrder)
    order = kMaxLevinsonOrder;
  if (r[0] < 1e-10) {
    for (int32_t i = 1; i <= order; ++i) {
      a[i] = 0.0;
      if (reflection)
        reflection[i - 1] = 0.0;
    }
    return 0.0;
  }
  double k = -r[1] / r[0];
  a[1] = k;
  if (reflection)
    reflection[0] = k;
  double error = r[0] + k * r[1];
  double previous[kMaxLevinsonOrder + 1];
  for (int32_t m = 2; m <= order; ++m) {
    double d = r[m];
    for (int32_t i = 1; i < m; ++i)
      d += a[i] * r[m - i];
    k = -d / error;
    for (int32_t i = 1; i < m; ++i)
      previous[i] = a[i];
    for (int32_t i = 1; i < m; ++i)
      a[i] = previous[i] + k * previous[m - i];
    a[m] = k;
    if (reflection)
      reflection[m - 1] = k;
    error += k * d;
  }
  return error;
}

void ZelPitchEstimator_Reset(ZelPitchEstimator* e) {
  if (!e)
    return;
  memset(e, 0, sizeof(*e));
  for (int k = 0; k < kBlock; ++k) {
    const double t = k + 0.5;
    const double s = sin(3.14159265 * t * (0.00125 + t * 1.2152777777777777e-05));
    e->window[k] = s * s;
  }
}

void ZelPitchEstimator_Analyze(ZelPitchEstimator* e,
                               const double* input,
                               double* lags,
                               double* gains) {
  // High-pass; |b| is the last block's high-passed input, then this one's.
  double b[2 * kBlock];
  memcpy(b, e->weighting_input, sizeof(e->weighting_input));
  double s0 = e->highpass_state[0];
  double s1 = e->highpass_state[1];
  for (int n = 0; n < kBlock; ++n) {
    const double x = input[n];
    const double y = x + s1;
    s1 = 1.86864659625574 * y + s0 - 1.9952459171827 * x;
    s0 = -0.8836 * y + 0.996004 * x;
    b[kBlock + n] = y;
  }
  e->highpass_state[0] = s0;
  e->highpass_state[1] = s1;

  // Weighted signal for the lag search, whitened signal for the gain fit.
  double weighted[kBlock];
  double whitened[kWhitened];
  memcpy(whitened, e->whitened_tail, sizeof(e->whitened_tail));
  for (int n = 0; n < kSubframes; ++n) {
    double windowed[kBlock];
    for (int k = 0; k < kBlock; ++k)
      windowed[k] = e->window[k] * b[kSubframe + kSubframe * n + k];
    double r[kWeightingOrder + 1];
    ZelAutocorrelation(r, windowed, kBlock, kWeightingOrder);
    r[0] = 1.01 * r[0] + 1.0;
    double a[kWeightingOrder + 1];
    ZelLevinsonDurbin(a, nullptr, r, kWeightingOrder);
    double ar[kWeightingOrder + 1];
    double factor = 1.0;
    for (int i = 0; i <= kWeightingOrder; ++i) {
      ar[i] = a[i] * factor;
      factor *= 0.9;
    }
    for (int s = 0; s < kSubframe; ++s) {
      const int i = kBlock + kSubframe * n + s;
      double zeros = 0.0;
      double white = 0.0;
      for (int j = 0; j <= kWeightingOrder; ++j) {
        zeros += a[j] * b[i - j];
        white += ar[j] * b[i - j];
      }
      double y = zeros;
      for (int j = 1; j <= kWeightingOrder; ++j)
        y -= ar[j] * e->weighted_state[j - 1];
      memmove(e->weighted_state + 1, e->weighted_state, (kWeightingOrder - 1) * sizeof(double));
      e->weighted_state[0] = y;
      weighted[kSubframe * n + s] = y;
      whitened[kTail + kSubframe * n + s] = white;
    }
  }
  memcpy(e->weighting_input, b + kBlock, sizeof(e->weighting_input));
  memcpy(e->whitened_tail, whitened + kBlock, sizeof(e->whitened_tail));

  double lag1 = 0.0;
  double lag2 = 0.0;
  SearchLags(e, weighted, &lag1, &lag2);
  lags[0] = lags[1] = lag1;
  lags[2] = lags[3] = lag2;
  FitGains(whitened, lags, gains);
}
