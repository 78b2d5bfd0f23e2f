// ZelFft: the real FFT object of the DSP library and its neighbours. It owns
// a real transform of the FFT engine (zel_fft_engine.h), an optional
// analysis/synthesis window and aligned work buffers, and exchanges spectra
// as separate arrays of real and imaginary parts for bins 0 to n/2.
//
//   ZelFft* fft = ZelFft_Create(512, 256, false);
//   ZelFft_Forward(fft, samples, re, im, 512);   // re, im: 257 bins each
//   ZelFft_Inverse(fft, re, im, samples, 512);   // back to the samples
//   ZelFft_Free(fft);
//
// Scaling: the forward transform divides by n (a constant signal c gives
// re[0] = c), the inverse does not, so forward then inverse is the identity.
// Sign: re[k] + i im[k] = (1/n) sum x(j) exp(-2 pi i j k / n).
//
// Window (use_window true), for size n and flat length m: with r = n - m at
// most n/2, a square-root Hann rise over [0, r), ones over [r, m) and the
// mirrored fall over [m, n) (m = n/2 gives the periodic square-root Hann
// window of length n); with r above n/2, the Hann window of length n. It
// multiplies the input of the forward and the output of the inverse.
//
// Sizes: those of the engine's real kind (a multiple of 32 whose quarter
// factors into 2, 3, 4 and 5, at most 24576).
//
// Threads: an object belongs to one thread at a time.
// Ownership: ZelFft_Create allocates, ZelFft_Free releases (null accepted).
// Callers own the arrays they pass.
// Errors: ZelFft_Create answers null for a refused size or exhausted memory.
// Transforms assume a valid object and arrays of the documented sizes.
//
// Beyond the forward and inverse transforms: ZelFft_ForwardPair,
// ZelFft_ForwardPairPacked and ZelFft_InversePacked (with the work fields
// after the first seven) let the post-processor, the residual echo
// estimator and GCC-PHAT run two transforms in one pass or keep the
// engine's packed order. They give the bits of ZelFft_Forward and
// ZelFft_Inverse (the packed forward unscaled, n times the bins), so they
// are a faster form of those routines, not another computation.
#ifndef SRC_COMMON_ZEL_FFT_H_
#define SRC_COMMON_ZEL_FFT_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

struct ZelFftEngineSetup;

struct ZelFft {
  int32_t size;                     // n, real samples per transform
  int32_t bins;                     // n/2 + 1
  float* window;                    // n values, 32-byte aligned (all 1 without windowing)
  ZelFftEngineSetup* engine_setup;  // real transform of size n
  float* work;                      // n values, 32-byte aligned: windowed or realigned signal
  float* spectrum_work;             // n + 2 values, 32-byte aligned: the engine's ordered spectrum
  bool use_window;
  // For two transforms at once (ZelFft_ForwardPair), only where the engine
  // can run them side by side, else null: the second signal's and
  // spectrum's work buffers (n and n + 2 values) and the engine's 4n.
  float* work_b;
  float* spectrum_work_b;
  float* pair_work;
};

// |count| samples starting at |samples|.
struct ZelTimeView {
  float* samples;
  int32_t count;
};

ZelFft* ZelFft_Create(int32_t n, int32_t m, bool use_window);
void ZelFft_Free(ZelFft* fft);

// n samples of |time| to bins 0 .. n/2 of |spectrum|.
void ZelFft_ForwardView(ZelFft* fft, const ZelTimeView* time, ZelSpectrumView* spectrum);
// Bins 0 .. n/2 of |spectrum| to n samples of |time|; the imaginary parts of
// bins 0 and n/2 are ignored.
void ZelFft_InverseView(ZelFft* fft, const ZelSpectrumView* spectrum, ZelTimeView* time);

// The same over plain arrays: |real| and |imag| hold n/2 + 1 bins, |samples|
// n samples. |count| is carried along and not used.
void ZelFft_Forward(ZelFft* fft, const float* samples, float* real, float* imag, int32_t count);
// Two forward transforms, |samples_a| to |real_a|, |imag_a| and |samples_b|
// to |real_b|, |imag_b|: each exactly as ZelFft_Forward computes it, at
// once where the processor allows (AVX), else one after the other.
void ZelFft_ForwardPair(ZelFft* fft,
                        const float* samples_a,
                        float* real_a,
                        float* imag_a,
                        const float* samples_b,
                        float* real_b,
                        float* imag_b);
void ZelFft_Inverse(ZelFft* fft,
                    const float* real,
                    const float* imag,
                    float* samples,
                    int32_t count);

// ZelFft_ForwardPair into the engine's packed order (see
// ZelFft_InversePacked), unscaled: n times ZelFft_Forward's bins. |packed_a|
// and |packed_b| hold n + 2 floats each, 32-byte aligned.
void ZelFft_ForwardPairPacked(ZelFft* fft,
                              const float* samples_a,
                              float* packed_a,
                              const float* samples_b,
                              float* packed_b);
// The inverse from a spectrum in the engine's packed order: |packed| holds
// n floats, 32-byte aligned: the real parts of bins 0 and n/2, then the real
// and imaginary parts of bins 1 to n/2 - 1. The same samples as
// ZelFft_Inverse of those bins.
void ZelFft_InversePacked(ZelFft* fft, const float* packed, float* samples);

// interleaved[2k] = real[k], interleaved[2k + 1] = imag[k] for from <= k < to,
// unscaled.
void ZelFft_InterleaveSpectrum(float* interleaved,
                               const ZelSpectrumView* spectrum,
                               int32_t from,
                               int32_t to);

#endif  // SRC_COMMON_ZEL_FFT_H_
