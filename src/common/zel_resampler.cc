#include "src/common/zel_resampler.h"

#include <stdlib.h>
#include <string.h>

#include <speex/speex_resampler.h>

#include "src/common/audio_utils.h"
#include "src/common/internal/vector_loops.h"
#if ZEL_DSP_AVX
#include "src/common/x86/decimator_avx.h"
#endif

struct ZelResampler {
  int32_t input_rate;          // what |rate_converter| was built for; 0 before
  int32_t output_rate;         // what |rate_converter| was built for; 0 before
  int32_t converter_channels;  // 1 or 2
  int32_t scratch_capacity;    // samples
  // The mono signal between a stereo-to-mono average and the rate
  // conversion, or between the conversion and a mono-to-stereo copy.
  int16_t* scratch;
  SpeexResamplerState* rate_converter;
  // Mono downsampling by a whole number on AVX: the converter's own filter
  // and sums, two outputs at a time (see BuildDecimator); unused (null
  // taps) elsewhere, or where the check against the converter failed.
  float* decimator_taps;       // |decimator_length| of them
  int32_t decimator_length;    // taps
  int32_t decimator_factor;    // input samples per output sample
  float* decimator_window;     // the kept samples, then the call's input
  int32_t decimator_kept;      // samples the next call's window starts with
  int32_t decimator_capacity;  // floats of the window
  float* decimator_phases;     // the window split by phase (see decimator_avx.h)
};

namespace {

constexpr int32_t kInitialScratchSamples = 1920;
constexpr int kDownsamplingQuality = 3;
constexpr int kUpsamplingQuality = 0;

// Grows |resampler|'s scratch to |samples|; it never shrinks. False when
// memory runs out (the scratch is then gone and its capacity 0).
bool EnsureScratch(ZelResampler* resampler, int64_t samples) {
  if (samples <= resampler->scratch_capacity)
    return true;
  free(resampler->scratch);
  resampler->scratch = nullptr;
  resampler->scratch_capacity = 0;
  if (samples > INT32_MAX)
    return false;
  resampler->scratch = static_cast<int16_t*>(malloc(sizeof(int16_t) * samples));
  if (!resampler->scratch)
    return false;
  resampler->scratch_capacity = static_cast<int32_t>(samples);
  return true;
}

void FreeDecimator(ZelResampler* resampler) {
  free(resampler->decimator_taps);
  free(resampler->decimator_window);
  free(resampler->decimator_phases);
  resampler->decimator_taps = nullptr;
  resampler->decimator_window = nullptr;
  resampler->decimator_phases = nullptr;
  resampler->decimator_length = 0;
  resampler->decimator_factor = 0;
  resampler->decimator_kept = 0;
  resampler->decimator_capacity = 0;
}

// The decimator's window for a call of |frames| input samples; false when
// memory runs out.
bool EnsureDecimatorWindow(ZelResampler* resampler, int32_t frames) {
  const int64_t needed = static_cast<int64_t>(resampler->decimator_length) - 1 + frames;
  if (needed <= resampler->decimator_capacity)
    return true;
  if (needed > INT32_MAX / 2)
    return false;
  float* window = static_cast<float*>(malloc(sizeof(float) * needed));
  if (!window)
    return false;
#if ZEL_DSP_AVX
  // The most outputs a full window gives.
  const int32_t most = static_cast<int32_t>(
      (needed - resampler->decimator_length) / resampler->decimator_factor + 1);
  const int64_t phase_bytes = (zel_decimator::avx::PhaseScratchFloats(
                                   resampler->decimator_length, resampler->decimator_factor, most) *
                                   static_cast<int64_t>(sizeof(float)) +
                               31) /
                              32 * 32;
  float* phases = phase_bytes > 0
                      ? static_cast<float*>(aligned_alloc(32, static_cast<size_t>(phase_bytes)))
                      : nullptr;
  if (phase_bytes > 0 && !phases) {
    free(window);
    return false;
  }
  free(resampler->decimator_phases);
  resampler->decimator_phases = phases;
#endif
  if (resampler->decimator_window)
    memcpy(window, resampler->decimator_window, sizeof(float) * resampler->decimator_kept);
  free(resampler->decimator_window);
  resampler->decimator_window = window;
  resampler->decimator_capacity = static_cast<int32_t>(needed);
  return true;
}

// Converts |frames| mono samples; answers the outputs, at most |capacity|.
// The stream starts with length - 1 zeros, and output n is the dot product
// of the taps with the stream from factor n on, made as soon as that much of
// the stream has arrived: what the converter does in this case.
int32_t Decimate(ZelResampler* resampler,
                 const int16_t* in,
                 int32_t frames,
                 int16_t* out,
                 int64_t capacity) {
  if (!EnsureDecimatorWindow(resampler, frames))
    return 0;
  float* window = resampler->decimator_window;
  const int32_t taps = resampler->decimator_length;
  const int32_t factor = resampler->decimator_factor;
  int16_to_float_scaled(in, window + resampler->decimator_kept, frames, 1.0f);
  const int32_t length = resampler->decimator_kept + frames;
  int64_t count = length >= taps ? (length - taps) / factor + 1 : 0;
  if (count > capacity)
    count = capacity;
#if ZEL_DSP_AVX
  zel_decimator::avx::Decimate(window, resampler->decimator_taps, taps, factor,
                               static_cast<int32_t>(count), resampler->decimator_phases, out);
#endif
  const int32_t next = static_cast<int32_t>(count) * factor;
  resampler->decimator_kept = length - next;
  memmove(window, window + next, sizeof(float) * resampler->decimator_kept);
  return static_cast<int32_t>(count);
}

// Sets up the decimator for the converter just built, when the processor
// has AVX and |in_rate| is |out_rate| times a whole number: its taps read
// from a converter of its own (each output of an impulse is one tap, exactly,
// as the other products are zeros), then a stream of uneven calls through
// both, which must agree sample for sample, or the decimator stays unused.
void BuildDecimator(ZelResampler* resampler, int32_t in_rate, int32_t out_rate) {
  FreeDecimator(resampler);
  if (!ZelCpuHasAvx() || out_rate >= in_rate || in_rate % out_rate != 0)
    return;
  int error = 0;
  SpeexResamplerState* probe =
      speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate),
                           static_cast<spx_uint32_t>(out_rate), kDownsamplingQuality, &error);
  if (!probe || error != RESAMPLER_ERR_SUCCESS) {
    if (probe)
      speex_resampler_destroy(probe);
    return;
  }
  const int32_t taps = 2 * speex_resampler_get_input_latency(probe);
  const int32_t factor = in_rate / out_rate;
  speex_resampler_destroy(probe);
  if (taps < 8 || taps % 8 != 0 || taps > 4096)
    return;
  resampler->decimator_taps = static_cast<float*>(calloc(taps, sizeof(float)));
  resampler->decimator_length = taps;
  resampler->decimator_factor = factor;
  bool ok = resampler->decimator_taps != nullptr;
  // An impulse at input p reaches output n through tap taps - 1 + p - factor n.
  const int32_t impulse_length = 2 * taps;
  float* impulse = static_cast<float*>(calloc(impulse_length, sizeof(float)));
  float* response = static_cast<float*>(calloc(impulse_length, sizeof(float)));
  ok = ok && impulse && response;
  for (int32_t p = 0; ok && p < factor; ++p) {
    probe = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate),
                                 static_cast<spx_uint32_t>(out_rate), kDownsamplingQuality, &error);
    ok = probe && error == RESAMPLER_ERR_SUCCESS;
    if (ok) {
      impulse[p] = 1.0f;
      spx_uint32_t in_frames = impulse_length;
      spx_uint32_t out_frames = impulse_length;
      speex_resampler_process_float(probe, 0, impulse, &in_frames, response, &out_frames);
      impulse[p] = 0.0f;
      for (int32_t n = 0; n < static_cast<int32_t>(out_frames); ++n) {
        const int32_t tap = taps - 1 + p - factor * n;
        if (tap >= 0 && tap < taps)
          resampler->decimator_taps[tap] = response[n];
      }
    }
    if (probe)
      speex_resampler_destroy(probe);
  }
  free(impulse);
  free(response);

  // The check: full-scale noise (it saturates) in calls of uneven sizes,
  // through a fresh converter and the decimator from its empty start.
  constexpr int32_t kCheckCalls = 4;
  const int32_t sizes[kCheckCalls] = {7 * factor + 1, 5 * taps + 2, 3 * factor, 2 * taps + 5};
  probe =
      ok ? speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate),
                                static_cast<spx_uint32_t>(out_rate), kDownsamplingQuality, &error)
         : nullptr;
  ok = ok && probe && error == RESAMPLER_ERR_SUCCESS;
  ok = ok && EnsureDecimatorWindow(resampler, 0);
  if (ok) {
    resampler->decimator_kept = taps - 1;
    memset(resampler->decimator_window, 0, sizeof(float) * (taps - 1));
  }
  uint32_t noise = 12345u;
  for (int32_t call = 0; ok && call < kCheckCalls; ++call) {
    const int32_t frames = sizes[call];
    int16_t* input = static_cast<int16_t*>(malloc(sizeof(int16_t) * frames));
    const int64_t capacity = static_cast<int64_t>(frames) * out_rate / in_rate + 1;
    int16_t* expected = static_cast<int16_t*>(malloc(sizeof(int16_t) * capacity));
    int16_t* actual = static_cast<int16_t*>(malloc(sizeof(int16_t) * capacity));
    ok = input && expected && actual;
    if (ok) {
      for (int32_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        input[i] = static_cast<int16_t>(noise >> 16);
      }
      spx_uint32_t in_frames = static_cast<spx_uint32_t>(frames);
      spx_uint32_t out_frames = static_cast<spx_uint32_t>(capacity);
      speex_resampler_process_int(probe, 0, input, &in_frames, expected, &out_frames);
      const int32_t produced = Decimate(resampler, input, frames, actual, capacity);
      ok = produced == static_cast<int32_t>(out_frames) &&
           memcmp(expected, actual, sizeof(int16_t) * produced) == 0;
    }
    free(input);
    free(expected);
    free(actual);
  }
  if (probe)
    speex_resampler_destroy(probe);
  if (!ok) {
    FreeDecimator(resampler);
    return;
  }
  // From the empty start again for the stream itself.
  resampler->decimator_kept = taps - 1;
  memset(resampler->decimator_window, 0, sizeof(float) * (taps - 1));
}

// The rate converter for the call, rebuilt when the rates or the channel
// count changed; null when it cannot be built.
SpeexResamplerState* RateConverterFor(ZelResampler* resampler,
                                      int32_t in_rate,
                                      int32_t out_rate,
                                      int32_t channels) {
  if (resampler->rate_converter && resampler->input_rate == in_rate &&
      resampler->output_rate == out_rate && resampler->converter_channels == channels) {
    return resampler->rate_converter;
  }
  if (resampler->rate_converter)
    speex_resampler_destroy(resampler->rate_converter);
  int error = 0;
  resampler->rate_converter =
      speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(in_rate),
                           static_cast<spx_uint32_t>(out_rate),
                           out_rate < in_rate ? kDownsamplingQuality : kUpsamplingQuality, &error);
  if (!resampler->rate_converter || error != RESAMPLER_ERR_SUCCESS) {
    if (resampler->rate_converter)
      speex_resampler_destroy(resampler->rate_converter);
    resampler->rate_converter = nullptr;
    resampler->input_rate = 0;
    resampler->output_rate = 0;
    return nullptr;
  }
  resampler->input_rate = in_rate;
  resampler->output_rate = out_rate;
  resampler->converter_channels = channels;
  if (channels == 1)
    BuildDecimator(resampler, in_rate, out_rate);
  else
    FreeDecimator(resampler);
  return resampler->rate_converter;
}

// Runs the converter over all |frames| input frames into at most |capacity|
// output frames; answers the frames produced.
int32_t Convert(SpeexResamplerState* converter,
                const int16_t* in,
                int32_t frames,
                int16_t* out,
                int64_t capacity) {
  spx_uint32_t in_frames = static_cast<spx_uint32_t>(frames);
  spx_uint32_t out_frames = static_cast<spx_uint32_t>(capacity);
  speex_resampler_process_interleaved_int(converter, in, &in_frames, out, &out_frames);
  return static_cast<int32_t>(out_frames);
}

}  // namespace

ZelResampler* ZelResampler_Create() {
  ZelResampler* resampler = static_cast<ZelResampler*>(calloc(1, sizeof(ZelResampler)));
  if (!resampler)
    return nullptr;
  // A missing scratch only means the first conversion that needs one
  // allocates it.
  EnsureScratch(resampler, kInitialScratchSamples);
  resampler->converter_channels = 1;
  return resampler;
}

void ZelResampler_Free(ZelResampler* resampler) {
  if (!resampler)
    return;
  if (resampler->rate_converter)
    speex_resampler_destroy(resampler->rate_converter);
  FreeDecimator(resampler);
  free(resampler->scratch);
  free(resampler);
}

int32_t ZelResampler_Process(ZelResampler* resampler,
                             const int16_t* src,
                             int32_t in_rate,
                             int32_t in_channels,
                             int32_t frames,
                             int32_t out_rate,
                             int32_t out_channels,
                             int16_t* dst) {
  if (!resampler || !src || !dst || frames <= 0)
    return 0;

  if (in_rate == out_rate) {
    if (in_channels == out_channels) {
      if (in_channels > 0)
        memmove(dst, src, sizeof(int16_t) * static_cast<size_t>(frames) * in_channels);
    } else if (in_channels == 2 && out_channels == 1) {
      stereo_to_mono_int16(src, frames, dst);
    } else if (in_channels == 1 && out_channels == 2) {
      mono_to_stereo_int16(src, frames, dst);
    }
    return frames;
  }

  // The rate converter knows mono and stereo only; anything else would be
  // read with the wrong stride.
  if (in_rate <= 0 || out_rate <= 0 || in_channels < 1 || in_channels > 2 || out_channels < 1 ||
      out_channels > 2) {
    return 0;
  }
  const int32_t channels = (in_channels == 2 && out_channels == 2) ? 2 : 1;
  SpeexResamplerState* converter = RateConverterFor(resampler, in_rate, out_rate, channels);
  if (!converter)
    return 0;
  const int64_t capacity = static_cast<int64_t>(frames) * out_rate / in_rate + 1;

  if (in_channels == 2 && out_channels == 1) {
    if (!EnsureScratch(resampler, frames))
      return 0;
    stereo_to_mono_int16(src, frames, resampler->scratch);
    if (resampler->decimator_taps)
      return Decimate(resampler, resampler->scratch, frames, dst, capacity);
    return Convert(converter, resampler->scratch, frames, dst, capacity);
  }
  if (in_channels == 1 && out_channels == 2) {
    if (!EnsureScratch(resampler, capacity))
      return 0;
    const int32_t produced = resampler->decimator_taps
                                 ? Decimate(resampler, src, frames, resampler->scratch, capacity)
                                 : Convert(converter, src, frames, resampler->scratch, capacity);
    mono_to_stereo_int16(resampler->scratch, produced, dst);
    return produced;
  }
  if (resampler->decimator_taps)
    return Decimate(resampler, src, frames, dst, capacity);
  return Convert(converter, src, frames, dst, capacity);
}

bool ZelResampler_UsesOwnDownsampler(const ZelResampler* resampler) {
  return resampler && resampler->decimator_taps;
}
