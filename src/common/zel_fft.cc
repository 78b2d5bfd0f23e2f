/*
 * Carries signals between the caller's arrays and the FFT engine, adding the window, the scaling
 * and the change of spectrum layout on the way. A forward call goes through EngineInput, the
 * engine and Unpack; an inverse call packs the bins, then ZelFft_InversePacked runs the engine and
 * applies the window. ZelFft_Forward and ZelFft_Inverse only wrap plain arrays in views. Signals
 * pass through work and spectra through spectrum_work, so a call may overwrite what an earlier one
 * left there, and two calls on one object must not overlap.
 */
#include "src/common/zel_fft.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/internal/vector_loops.h"
#include "src/common/zel_fft_engine.h"
#if ZEL_DSP_AVX
#include "src/common/x86/vector_loops_avx.h"
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

float* AllocateAligned(int32_t count) {
  void* memory = nullptr;
  // posix_memalign takes sizes that are not a multiple of the alignment, such as the n + 2 floats
  // of a spectrum, and its memory goes back through plain free, as ZelFft_Free does.
  if (posix_memalign(&memory, 32, static_cast<size_t>(count) * sizeof(float)) != 0)
    return nullptr;
  memset(memory, 0, static_cast<size_t>(count) * sizeof(float));
  return static_cast<float*>(memory);
}

bool IsAligned32(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 31) == 0;
}

// The per-element loops of windowing and of the layout changes, on the
// processor's widest build.
void WindowProduct(float* out, const float* a, const float* b, int32_t n) {
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::Multiply(out, a, b, n);
    return;
  }
#endif
  zel_vector_loops::Multiply<zel_vector_loops::Baseline>(out, a, b, n);
}

void UnpackPairs(float* re, float* im, const float* pairs, int32_t n, float scale) {
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::DeinterleaveScaled(re, im, pairs, n, scale);
    return;
  }
#endif
  zel_vector_loops::DeinterleaveScaled<zel_vector_loops::Baseline>(re, im, pairs, n, scale);
}

void PackPairs(float* pairs, const float* re, const float* im, int32_t n) {
#if ZEL_DSP_AVX
  if (ZelCpuHasAvx()) {
    zel_vector_loops::avx::Interleave(pairs, re, im, n);
    return;
  }
#endif
  zel_vector_loops::Interleave<zel_vector_loops::Baseline>(pairs, re, im, n);
}

void FillWindow(float* window, int32_t n, int32_t m, bool use_window) {
  for (int32_t i = 0; i < n; ++i)
    window[i] = 1.0f;
  // The ones are needed without windowing too, because EngineInput and ZelFft_InversePacked copy a
  // misaligned signal by multiplying it with the window.
  if (!use_window)
    return;
  const int32_t rise = n - m;
  // With a rise above n/2 the two slopes would overlap, so the whole length becomes one Hann
  // window. Dividing by n - 1 makes it symmetric with zeros at both ends: for n = 512 and m = 0,
  // entries 0 and 511 are 0.
  if (rise > n / 2) {
    for (int32_t i = 0; i < n; ++i)
      window[i] = static_cast<float>(0.5 - 0.5 * cos(2.0 * kPi * i / (n - 1)));
    return;
  }
  // A flat length m at or above n leaves no slope.
  for (int32_t i = 0; i < rise; ++i)
    window[i] = static_cast<float>(sqrt(0.5 - 0.5 * cos(kPi * i / rise)));
  // The fall mirrors the rise, so the squares of window[i] and window[m + i] sum to 1 for i below
  // rise. For n = 512 and m = 256, entries 128 and 384 are both sqrt(0.5), and entry 256 is 1.
  for (int32_t i = m > 0 ? m : 0; i < n; ++i)
    window[i] = static_cast<float>(sqrt(0.5 - 0.5 * cos(kPi * (n - i) / rise)));
}

}  // namespace

ZelFft* ZelFft_Create(int32_t n, int32_t m, bool use_window) {
  ZelFftEngineSetup* setup = ZelFftEngine_NewSetup(n, kFftReal);
  if (!setup)
    return nullptr;
  ZelFft* fft = static_cast<ZelFft*>(calloc(1, sizeof(ZelFft)));
  if (!fft) {
    // No ZelFft owns the setup yet, so it is released here; once engine_setup is assigned,
    // ZelFft_Free does it.
    ZelFftEngine_DestroySetup(setup);
    return nullptr;
  }
  fft->size = n;
  fft->bins = n / 2 + 1;
  fft->engine_setup = setup;
  fft->use_window = use_window;
  fft->window = AllocateAligned(n);
  fft->work = AllocateAligned(n);
  fft->spectrum_work = AllocateAligned(n + 2);
  // Stays true where the engine has no pair transform, so null pair buffers count as a failure
  // only when they were asked for.
  bool pair_ready = true;
  if (ZelFftEngine_HasPairForward()) {
    fft->work_b = AllocateAligned(n);
    fft->spectrum_work_b = AllocateAligned(n + 2);
    fft->pair_work = AllocateAligned(4 * n);
    pair_ready = fft->work_b && fft->spectrum_work_b && fft->pair_work;
  }
  if (!fft->window || !fft->work || !fft->spectrum_work || !pair_ready) {
    // calloc left the unset pointers null and free accepts null, so an object with some buffers
    // missing can be released this way.
    ZelFft_Free(fft);
    return nullptr;
  }
  FillWindow(fft->window, n, m, use_window);
  return fft;
}

void ZelFft_Free(ZelFft* fft) {
  if (!fft)
    return;
  ZelFftEngine_DestroySetup(fft->engine_setup);
  free(fft->window);
  free(fft->work);
  free(fft->spectrum_work);
  free(fft->work_b);
  free(fft->spectrum_work_b);
  free(fft->pair_work);
  free(fft);
}

namespace {

// The signal the engine reads: |signal| itself when unwindowed and aligned,
// else windowed (or copied) into |work|.
const float* EngineInput(const ZelFft* fft, const float* signal, float* work) {
  if (!fft->use_window && IsAligned32(signal))
    return signal;
  WindowProduct(work, fft->window, signal, fft->size);
  return work;
}

// The engine's ordered spectrum to bins 0 .. n/2, scaled by 1/n.
void Unpack(const ZelFft* fft, const float* packed, float* re, float* im) {
  const int32_t n = fft->size;
  const float scale = 1.0f / static_cast<float>(n);
  const int32_t half = n / 2;
  // Bin 0 is divided while the others are multiplied by the reciprocal. The two agree when n is a
  // power of two; for n = 96 the reciprocal is rounded and the last bit may differ, so swapping
  // one form for the other can change results.
  re[0] = packed[0] / static_cast<float>(n);
  im[0] = 0.0f;
  re[half] = packed[1] * scale;
  im[half] = 0.0f;
  // For n = 512 this reads packed[2] to packed[511] into bins 1 to 255; bins 0 and 256 have no
  // imaginary part and share the first pair.
  UnpackPairs(re + 1, im + 1, packed + 2, half - 1, scale);
}

}  // namespace

void ZelFft_ForwardView(ZelFft* fft, const ZelTimeView* time, ZelSpectrumView* spectrum) {
  const float* signal = EngineInput(fft, time->samples, fft->work);
  // The engine's own scratch lives on this thread's stack: |work| may hold
  // the signal.
  ZelFftEngine_TransformOrdered(fft->engine_setup, signal, fft->spectrum_work, nullptr,
                                kFftForward);
  Unpack(fft, fft->spectrum_work, spectrum->real, spectrum->imag);
}

void ZelFft_ForwardPair(ZelFft* fft,
                        const float* samples_a,
                        float* real_a,
                        float* imag_a,
                        const float* samples_b,
                        float* real_b,
                        float* imag_b) {
  // A non-null pair_work doubles as the sign that the pair transform is available. Each input has
  // a buffer of its own here, since the engine takes both in one call.
  if (fft->pair_work) {
    const float* a = EngineInput(fft, samples_a, fft->work);
    const float* b = EngineInput(fft, samples_b, fft->work_b);
    if (ZelFftEngine_TransformPairForward(fft->engine_setup, a, b, fft->spectrum_work,
                                          fft->spectrum_work_b, fft->pair_work)) {
      Unpack(fft, fft->spectrum_work, real_a, imag_a);
      Unpack(fft, fft->spectrum_work_b, real_b, imag_b);
      return;
    }
  }
  // The bins of the first signal are written before samples_b is read, so real_a and imag_a must
  // not overlap the second signal.
  ZelFft_Forward(fft, samples_a, real_a, imag_a, fft->size);
  ZelFft_Forward(fft, samples_b, real_b, imag_b, fft->size);
}

void ZelFft_ForwardPairPacked(ZelFft* fft,
                              const float* samples_a,
                              float* packed_a,
                              const float* samples_b,
                              float* packed_b) {
  if (fft->pair_work) {
    const float* a = EngineInput(fft, samples_a, fft->work);
    const float* b = EngineInput(fft, samples_b, fft->work_b);
    if (ZelFftEngine_TransformPairForward(fft->engine_setup, a, b, packed_a, packed_b,
                                          fft->pair_work)) {
      return;
    }
  }
  // One buffer serves both signals because the first transform is complete before the second
  // signal is copied into work. The engine writes straight to the caller's arrays, with no Unpack
  // to scale the result.
  ZelFftEngine_TransformOrdered(fft->engine_setup, EngineInput(fft, samples_a, fft->work), packed_a,
                                nullptr, kFftForward);
  ZelFftEngine_TransformOrdered(fft->engine_setup, EngineInput(fft, samples_b, fft->work), packed_b,
                                nullptr, kFftForward);
}

void ZelFft_InverseView(ZelFft* fft, const ZelSpectrumView* spectrum, ZelTimeView* time) {
  const int32_t n = fft->size;
  const int32_t half = n / 2;
  // The packed copy goes into spectrum_work because ZelFft_InversePacked may need work for the
  // engine's output.
  float* packed = fft->spectrum_work;
  const float* re = spectrum->real;
  const float* im = spectrum->imag;
  packed[0] = re[0];
  packed[1] = re[half];
  PackPairs(packed + 2, re + 1, im + 1, half - 1);
  ZelFft_InversePacked(fft, packed, time->samples);
}

void ZelFft_InversePacked(ZelFft* fft, const float* packed, float* samples) {
  // An aligned array without windowing receives the engine's output directly. Otherwise the output
  // lands in work, and the product at the end windows or just copies it into samples.
  const bool direct = !fft->use_window && IsAligned32(samples);
  float* target = direct ? samples : fft->work;
  ZelFftEngine_TransformOrdered(fft->engine_setup, packed, target, nullptr, kFftBackward);
  if (direct)
    return;
  WindowProduct(samples, fft->window, fft->work, fft->size);
}

void ZelFft_Forward(ZelFft* fft, const float* samples, float* real, float* imag, int32_t count) {
  // The view does not write through its sample pointer.
  const ZelTimeView time = {const_cast<float*>(samples), count};
  ZelSpectrumView spectrum = {real, imag, fft->bins, false};
  ZelFft_ForwardView(fft, &time, &spectrum);
}

void ZelFft_Inverse(ZelFft* fft,
                    const float* real,
                    const float* imag,
                    float* samples,
                    int32_t count) {
  const ZelSpectrumView spectrum = {const_cast<float*>(real), const_cast<float*>(imag), fft->bins,
                                    false};
  ZelTimeView time = {samples, count};
  ZelFft_InverseView(fft, &spectrum, &time);
}

void ZelFft_InterleaveSpectrum(float* interleaved,
                               const ZelSpectrumView* spectrum,
                               int32_t from,
                               int32_t to) {
  // The index k is absolute on both sides, so the first float written is interleaved[2 * from],
  // not interleaved[0]. With from at or above to, nothing is written.
  for (int32_t k = from; k < to; ++k) {
    interleaved[2 * k] = spectrum->real[k];
    interleaved[2 * k + 1] = spectrum->imag[k];
  }
}
