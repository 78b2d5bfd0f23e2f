#include "src/common/zel_resampler.h"

#include <stdlib.h>
#include <string.h>

#include <speex/speex_resampler.h>

#include "src/common/audio_utils.h"

struct ZelResampler {
  int32_t input_rate;          // what |rate_converter| was built for; 0 before
  int32_t output_rate;         // what |rate_converter| was built for; 0 before
  int32_t converter_channels;  // 1 or 2
  int32_t scratch_capacity;    // samples
  // The mono signal between a stereo-to-mono average and the rate
  // conversion, or between the conversion and a mono-to-stereo copy.
  int16_t* scratch;
  SpeexResamplerState* rate_converter;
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
    return Convert(converter, resampler->scratch, frames, dst, capacity);
  }
  if (in_channels == 1 && out_channels == 2) {
    if (!EnsureScratch(resampler, capacity))
      return 0;
    const int32_t produced = Convert(converter, src, frames, resampler->scratch, capacity);
    mono_to_stereo_int16(resampler->scratch, produced, dst);
    return produced;
  }
  return Convert(converter, src, frames, dst, capacity);
}
