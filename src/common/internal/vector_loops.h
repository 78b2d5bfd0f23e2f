// Per-bin loops of the DSP library written once for every instruction-set
// build: the baseline build instantiates them in the files that own them
// (audio_utils.cc, numeric_routines.cc, ...), the AVX build in
// x86/vector_loops_avx.cc, each with its own traits struct declared in an
// anonymous namespace (so no instantiation of one build can be handed to a
// caller of another). Every element goes through the same operations in the
// same order at any width: the builds give the same values bit for bit.
//
// Isa provides:
//   kLanes      floats per vector;
//   V           the compiler's generic vector of kLanes floats.
// Private to the DSP library.
#ifndef SRC_COMMON_INTERNAL_VECTOR_LOOPS_H_
#define SRC_COMMON_INTERNAL_VECTOR_LOOPS_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "src/common/spectrum_view.h"

// Whether the processor runs the AVX build (built on x86-64 only).
bool ZelCpuHasAvx();

namespace zel_vector_loops {

namespace {

// The baseline build's traits: four lanes (SSE on x86-64, NEON on ARM). In
// an anonymous namespace, each file that instantiates with it gets its own.
struct Baseline {
  static constexpr int kLanes = 4;
  typedef float V __attribute__((vector_size(16)));
};

}  // namespace

template <class Isa>
inline typename Isa::V Splat(float x) {
  typename Isa::V v;
  for (int lane = 0; lane < Isa::kLanes; ++lane)
    v[lane] = x;
  return v;
}

template <class Isa>
inline typename Isa::V Load(const float* p) {
  typename Isa::V v;
  memcpy(&v, p, sizeof(v));
  return v;
}

template <class Isa>
inline void Store(float* p, typename Isa::V v) {
  memcpy(p, &v, sizeof(v));
}

// out = sum over partitions p of H_p * X_p per bin, from 0, partition after
// partition (spectrum_multiply_accumulate). Two vectors of bins at a time
// summed in registers over all partitions, then stored: the compiler does
// not vectorise sums carried across the partition loop by itself.
template <class Isa>
void MultiplyAccumulate(const ZelSpectrumView* x_partitions,
                        const ZelSpectrumView* h_partitions,
                        int partitions,
                        int bins,
                        float* out_re,
                        float* out_im) {
  using V = typename Isa::V;
  constexpr int kLanes = Isa::kLanes;
  int k = 0;
  for (; k + 2 * kLanes <= bins; k += 2 * kLanes) {
    V re_low = {}, re_high = {}, im_low = {}, im_high = {};
    for (int p = 0; p < partitions; ++p) {
      const float* x_re = x_partitions[p].real + k;
      const float* x_im = x_partitions[p].imag + k;
      const float* h_re = h_partitions[p].real + k;
      const float* h_im = h_partitions[p].imag + k;
      V xr = Load<Isa>(x_re), xi = Load<Isa>(x_im);
      V hr = Load<Isa>(h_re), hi = Load<Isa>(h_im);
      re_low += hr * xr - hi * xi;
      im_low += hi * xr + hr * xi;
      xr = Load<Isa>(x_re + kLanes), xi = Load<Isa>(x_im + kLanes);
      hr = Load<Isa>(h_re + kLanes), hi = Load<Isa>(h_im + kLanes);
      re_high += hr * xr - hi * xi;
      im_high += hi * xr + hr * xi;
    }
    Store<Isa>(out_re + k, re_low);
    Store<Isa>(out_re + k + kLanes, re_high);
    Store<Isa>(out_im + k, im_low);
    Store<Isa>(out_im + k + kLanes, im_high);
  }
  for (; k < bins; ++k) {
    float re = 0.0f;
    float im = 0.0f;
    for (int p = 0; p < partitions; ++p) {
      const ZelSpectrumView& x = x_partitions[p];
      const ZelSpectrumView& h = h_partitions[p];
      re += h.real[k] * x.real[k] - h.imag[k] * x.imag[k];
      im += h.imag[k] * x.real[k] + h.real[k] * x.imag[k];
    }
    out_re[k] = re;
    out_im[k] = im;
  }
}

// One partition's gradient step of the echo filter: W += rate prop X* E.
// The weights share no array with the spectra, the error or the rates.
template <class Isa>
void PartitionStep(float* __restrict w_re,
                   float* __restrict w_im,
                   const float* __restrict x_re,
                   const float* __restrict x_im,
                   const float* __restrict e_re,
                   const float* __restrict e_im,
                   const float* __restrict rate,
                   float prop,
                   int bins) {
  for (int i = 0; i < bins; ++i) {
    const float step = rate[i] * prop;
    w_re[i] += step * (x_re[i] * e_re[i] + x_im[i] * e_im[i]);
    w_im[i] += step * (x_re[i] * e_im[i] - x_im[i] * e_re[i]);
  }
}

// out = A conj(B) (ZelCrossSpectrum) and out = x A + (1 - x) B
// (ZelSmoothSpectrum) per bin. |out| may be A or B, the same arrays, but
// must not overlap them otherwise: each vector of inputs is loaded before
// the outputs over the same bins are stored.
template <class Isa>
void CrossSpectrum(float* out_re,
                   float* out_im,
                   const float* a_re,
                   const float* a_im,
                   const float* b_re,
                   const float* b_im,
                   int n) {
  using V = typename Isa::V;
  int i = 0;
  for (; i + Isa::kLanes <= n; i += Isa::kLanes) {
    const V ar = Load<Isa>(a_re + i), ai = Load<Isa>(a_im + i);
    const V br = Load<Isa>(b_re + i), bi = Load<Isa>(b_im + i);
    Store<Isa>(out_re + i, ar * br + ai * bi);
    Store<Isa>(out_im + i, ai * br - ar * bi);
  }
  for (; i < n; ++i) {
    const float re = a_re[i] * b_re[i] + a_im[i] * b_im[i];
    const float im = a_im[i] * b_re[i] - a_re[i] * b_im[i];
    out_re[i] = re;
    out_im[i] = im;
  }
}

template <class Isa>
void SmoothSpectrum(float* out_re,
                    float* out_im,
                    const float* a_re,
                    const float* a_im,
                    const float* b_re,
                    const float* b_im,
                    int n,
                    float x) {
  using V = typename Isa::V;
  const float y = 1.0f - x;
  const V xv = Splat<Isa>(x);
  const V yv = Splat<Isa>(y);
  int i = 0;
  for (; i + Isa::kLanes <= n; i += Isa::kLanes) {
    const V ar = Load<Isa>(a_re + i), ai = Load<Isa>(a_im + i);
    const V br = Load<Isa>(b_re + i), bi = Load<Isa>(b_im + i);
    Store<Isa>(out_re + i, xv * ar + yv * br);
    Store<Isa>(out_im + i, xv * ai + yv * bi);
  }
  for (; i < n; ++i) {
    const float re = x * a_re[i] + y * b_re[i];
    const float im = x * a_im[i] + y * b_im[i];
    out_re[i] = re;
    out_im[i] = im;
  }
}

// The phase transform of GCC-PHAT: each bin divided by its magnitude,
// magnitudes below |floor| raised to it. No array overlaps another.
template <class Isa>
void PhaseTransform(float* __restrict out_re,
                    float* __restrict out_im,
                    const float* __restrict re,
                    const float* __restrict im,
                    int n,
                    float floor) {
  for (int k = 0; k < n; ++k) {
    float magnitude = sqrtf(re[k] * re[k] + im[k] * im[k]);
    if (magnitude < floor)
      magnitude = floor;
    out_re[k] = re[k] / magnitude;
    out_im[k] = im[k] / magnitude;
  }
}

// values[i] = |values[i]| / divisor.
template <class Isa>
void MagnitudesOver(float* values, int n, float divisor) {
  for (int i = 0; i < n; ++i)
    values[i] = fabsf(values[i]) / divisor;
}

// out[i] = a[i] * b[i]; no array overlaps another.
template <class Isa>
void Multiply(float* __restrict out, const float* __restrict a, const float* __restrict b, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = a[i] * b[i];
}

// re[k] = pairs[2k] * scale, im[k] = pairs[2k + 1] * scale; and back
// without scaling. No array overlaps another.
template <class Isa>
void DeinterleaveScaled(float* __restrict re,
                        float* __restrict im,
                        const float* __restrict pairs,
                        int n,
                        float scale) {
  for (int k = 0; k < n; ++k) {
    re[k] = pairs[2 * k] * scale;
    im[k] = pairs[2 * k + 1] * scale;
  }
}

template <class Isa>
void Interleave(float* __restrict pairs,
                const float* __restrict re,
                const float* __restrict im,
                int n) {
  for (int k = 0; k < n; ++k) {
    pairs[2 * k] = re[k];
    pairs[2 * k + 1] = im[k];
  }
}

// out[i] = sum over taps j of coefficients[j] * in[i - j sparsity - offset],
// from tap 0, for i in [from, length); every input read lies in |in|.
template <class Isa, int kTaps>
void SparseFir(float* __restrict out,
               const float* __restrict coefficients,
               const float* __restrict in,
               int from,
               int length,
               int sparsity,
               int offset) {
  for (int i = from; i < length; ++i) {
    float sum = 0.0f;
#pragma GCC unroll 8
    for (int j = 0; j < kTaps; ++j)
      sum += coefficients[j] * in[i - j * sparsity - offset];
    out[i] = sum;
  }
}

// out[i] += scale * in[i].
template <class Isa>
void AddScaled(float* __restrict out, float scale, const float* __restrict in, int n) {
  for (int i = 0; i < n; ++i)
    out[i] += scale * in[i];
}

// out[i] = a x[i] + b y[i] + c z[i], summed left to right.
template <class Isa>
void Combine3(float* __restrict out,
              float a,
              const float* __restrict x,
              float b,
              const float* __restrict y,
              float c,
              const float* __restrict z,
              int n) {
  for (int i = 0; i < n; ++i)
    out[i] = a * x[i] + b * y[i] + c * z[i];
}

// dst[i] = src[i] * scale saturated to the 16-bit range, a non-number to 0,
// else truncated toward zero (float_to_int16_scaled). As choices without
// branches, so that the loop vectorises.
template <class Isa>
void FloatToInt16Scaled(int16_t* __restrict dst, const float* __restrict src, int n, float scale) {
  for (int i = 0; i < n; ++i) {
    const float value = src[i] * scale;
    float limited = value < 32767.0f ? value : 32767.0f;
    limited = limited > -32768.0f ? limited : -32768.0f;
    limited = value == value ? limited : 0.0f;
    dst[i] = static_cast<int16_t>(static_cast<int32_t>(limited));
  }
}

// The residual echo estimator's coherence step per bin: the capture's,
// error's and far end's power spectral densities and the error-capture and
// far-capture cross spectra smoothed by halves, then the two squared
// coherences (|S_ed|^2 / (S_e S_d + tiny), |S_xd|^2 / (S_d S_x + tiny)). The
// far power counts as at least |far_floor|. The smoothed arrays, the inputs
// and the two outputs are all distinct.
struct CoherenceState {
  float* psd_d;
  float* psd_e;
  float* psd_x;
  float* cross_ed_re;
  float* cross_ed_im;
  float* cross_xd_re;
  float* cross_xd_im;
};
struct CoherenceInput {
  const float* capture_power;
  const float* error_power;
  const float* far_power;
  const float* capture_re;
  const float* capture_im;
  const float* error_re;
  const float* error_im;
  const float* far_re;
  const float* far_im;
};

// The loop of CoherenceStep over arrays that share nothing.
template <class Isa>
void CoherenceLoop(float* __restrict psd_d,
                   float* __restrict psd_e,
                   float* __restrict psd_x,
                   float* __restrict ed_re,
                   float* __restrict ed_im,
                   float* __restrict xd_re,
                   float* __restrict xd_im,
                   const float* __restrict pd,
                   const float* __restrict pe,
                   const float* __restrict px,
                   const float* __restrict d_re,
                   const float* __restrict d_im,
                   const float* __restrict e_re,
                   const float* __restrict e_im,
                   const float* __restrict x_re,
                   const float* __restrict x_im,
                   float far_floor,
                   float tiny,
                   int n,
                   float* __restrict coherence_ed,
                   float* __restrict coherence_xd) {
  for (int i = 0; i < n; ++i) {
    const float d = 0.5f * psd_d[i] + 0.5f * pd[i];
    const float e = 0.5f * psd_e[i] + 0.5f * pe[i];
    // std::max(px, far_floor): px unless it is below the floor.
    const float far = px[i] < far_floor ? far_floor : px[i];
    const float x = 0.5f * psd_x[i] + 0.5f * far;
    const float dr = d_re[i], di = d_im[i];
    const float edr = 0.5f * ed_re[i] + 0.5f * (e_re[i] * dr + e_im[i] * di);
    const float edi = 0.5f * ed_im[i] + 0.5f * (e_im[i] * dr - e_re[i] * di);
    const float xdr = 0.5f * xd_re[i] + 0.5f * (x_re[i] * dr + x_im[i] * di);
    const float xdi = 0.5f * xd_im[i] + 0.5f * (x_im[i] * dr - x_re[i] * di);
    psd_d[i] = d;
    psd_e[i] = e;
    psd_x[i] = x;
    ed_re[i] = edr;
    ed_im[i] = edi;
    xd_re[i] = xdr;
    xd_im[i] = xdi;
    coherence_ed[i] = (edr * edr + edi * edi) / (e * d + tiny);
    coherence_xd[i] = (xdr * xdr + xdi * xdi) / (d * x + tiny);
  }
}

template <class Isa>
void CoherenceStep(const CoherenceState& state,
                   const CoherenceInput& in,
                   float far_floor,
                   float tiny,
                   int n,
                   float* coherence_ed,
                   float* coherence_xd) {
  CoherenceLoop<Isa>(state.psd_d, state.psd_e, state.psd_x, state.cross_ed_re, state.cross_ed_im,
                     state.cross_xd_re, state.cross_xd_im, in.capture_power, in.error_power,
                     in.far_power, in.capture_re, in.capture_im, in.error_re, in.error_im,
                     in.far_re, in.far_im, far_floor, tiny, n, coherence_ed, coherence_xd);
}

// The noise estimator's time smoothing per bin: the step alpha / (1 + r^2)
// with r = ratio - 1, at least |least_step|, between the smoothed power and
// the frequency-smoothed one. No array overlaps another.
template <class Isa>
void NoiseSmoothing(float* __restrict smoothed,
                    const float* __restrict ratio,
                    const float* __restrict frequency_smoothed,
                    float alpha,
                    float least_step,
                    int n) {
  for (int k = 0; k < n; ++k) {
    const float r = ratio[k] - 1.0f;
    const float step = alpha / (1.0f + r * r);
    // std::max(step, least_step).
    const float alpha_k = step < least_step ? least_step : step;
    smoothed[k] = alpha_k * smoothed[k] + (1.0f - alpha_k) * frequency_smoothed[k];
  }
}

// The noise estimator's update per bin after its minimum tracking: the
// minimum follows the smoothed power down, the ratio of the two (the
// minimum at least |minimum_floor|) clamped to [0.01, 100], the speech
// absence g = (absent_high - ratio) / absent_span clamped to [0, 0.99], the
// noise stepped by |noise_step| g towards the smoothed power, and the output
// that noise times |over_estimate| over |scale|. No array overlaps another.
template <class Isa>
void NoiseUpdate(float* __restrict noise_min,
                 float* __restrict ratio,
                 float* __restrict smoothed_noise,
                 float* __restrict output,
                 const float* __restrict smoothed,
                 float minimum_floor,
                 float absent_high,
                 float absent_span,
                 float noise_step,
                 float over_estimate,
                 float scale,
                 int n) {
  for (int k = 0; k < n; ++k) {
    // std::min, std::max and std::clamp written out, each comparison as
    // the library's.
    const float minimum = smoothed[k] < noise_min[k] ? smoothed[k] : noise_min[k];
    noise_min[k] = minimum;
    const float divisor = minimum < minimum_floor ? minimum_floor : minimum;
    const float raw_ratio = smoothed[k] / divisor;
    const float r = raw_ratio < 0.01f ? 0.01f : (100.0f < raw_ratio ? 100.0f : raw_ratio);
    ratio[k] = r;
    const float raw_g = (absent_high - r) / absent_span;
    const float g = raw_g < 0.0f ? 0.0f : (0.99f < raw_g ? 0.99f : raw_g);
    const float noise = smoothed_noise[k] + noise_step * g * (smoothed[k] - smoothed_noise[k]);
    smoothed_noise[k] = noise;
    output[k] = noise * over_estimate / scale;
  }
}

// GCC-PHAT's weighted cross spectrum in one pass over the bins, from and to
// spectra in the FFT's packed order (bin 0's real part, bin n/2's, then the
// real and imaginary parts of bins 1 to n/2 - 1; see ZelFft_InversePacked).
// Per bin k of |bins| (n/2 + 1): the near and far spectra as ZelFft_Forward
// scales them (by 1 / |length|, bin 0 divided by it), their cross spectrum
// C = near conj(far) below |used_bins| and 0 from there, the smoothed
// S = keep C + (1 - keep) S (in place), and S over its magnitude (raised to
// |floor|) into |packed|. Each value goes through the operations of the
// unpacking, CrossSpectrum, SmoothSpectrum and PhaseTransform one after the
// other. No array overlaps another.
template <class Isa>
void WeightedCrossSpectrum(float* __restrict packed,
                           float* __restrict smoothed_re,
                           float* __restrict smoothed_im,
                           const float* __restrict near_packed,
                           const float* __restrict far_packed,
                           float length,
                           int used_bins,
                           int bins,
                           float keep,
                           float floor) {
  const float scale = 1.0f / length;
  const float rest = 1.0f - keep;
  const int half = bins - 1;
  // Bins 0 and n/2: real spectra.
  const auto edge = [&](int k, float near_re, float far_re) {
    const float c_re = k < used_bins ? near_re * far_re + 0.0f * 0.0f : 0.0f;
    const float c_im = k < used_bins ? 0.0f * far_re - near_re * 0.0f : 0.0f;
    const float s_re = keep * c_re + rest * smoothed_re[k];
    const float s_im = keep * c_im + rest * smoothed_im[k];
    smoothed_re[k] = s_re;
    smoothed_im[k] = s_im;
    float magnitude = sqrtf(s_re * s_re + s_im * s_im);
    magnitude = magnitude < floor ? floor : magnitude;
    return s_re / magnitude;
  };
  packed[0] = edge(0, near_packed[0] / length, far_packed[0] / length);
  packed[1] = edge(half, near_packed[1] * scale, far_packed[1] * scale);
  const int crossed = used_bins < half ? used_bins : half;
  // The same steps written out over the arrays, so that they vectorise.
  for (int k = 1; k < crossed; ++k) {
    const float near_re = near_packed[2 * k] * scale, near_im = near_packed[2 * k + 1] * scale;
    const float far_re = far_packed[2 * k] * scale, far_im = far_packed[2 * k + 1] * scale;
    const float c_re = near_re * far_re + near_im * far_im;
    const float c_im = near_im * far_re - near_re * far_im;
    const float s_re = keep * c_re + rest * smoothed_re[k];
    const float s_im = keep * c_im + rest * smoothed_im[k];
    smoothed_re[k] = s_re;
    smoothed_im[k] = s_im;
    const float magnitude = sqrtf(s_re * s_re + s_im * s_im);
    const float divisor = magnitude < floor ? floor : magnitude;
    packed[2 * k] = s_re / divisor;
    packed[2 * k + 1] = s_im / divisor;
  }
  for (int k = crossed > 1 ? crossed : 1; k < half; ++k) {
    const float s_re = keep * 0.0f + rest * smoothed_re[k];
    const float s_im = keep * 0.0f + rest * smoothed_im[k];
    smoothed_re[k] = s_re;
    smoothed_im[k] = s_im;
    const float magnitude = sqrtf(s_re * s_re + s_im * s_im);
    const float divisor = magnitude < floor ? floor : magnitude;
    packed[2 * k] = s_re / divisor;
    packed[2 * k + 1] = s_im / divisor;
  }
}

// dst[i] = src[i] * scale (int16_to_float_scaled).
template <class Isa>
void Int16ToFloatScaled(float* __restrict dst, const int16_t* __restrict src, int n, float scale) {
  for (int i = 0; i < n; ++i)
    dst[i] = static_cast<float>(src[i]) * scale;
}

}  // namespace zel_vector_loops

#endif  // SRC_COMMON_INTERNAL_VECTOR_LOOPS_H_
