#include "src/common/resample_core_ex.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/common/audio_utils.h"
#include "src/common/stereo_downmixer.h"
#include "src/common/zel_log.h"
#include "src/common/zel_resampler.h"

struct ResampleCoreEx {
  ZelResampler* resampler;
  StereoDownmixer* downmixer;
  int32_t downmix_capacity;   // samples
  int16_t* downmix_buffer;    // surround input mixed to interleaved stereo
  int32_t resample_capacity;  // samples
  int16_t* resample_buffer;   // output of the rate conversion
};

namespace {

// The allocation failure line carries a fixed site (this unit, line 140),
// not this file's path and line: it reads the same in every build, where
// the sources lie and however this file is edited.
constexpr const char kLogFile[] = "src/common/resample_core_ex";
constexpr int kLogLine = 140;

constexpr int32_t kInitialBufferSamples = 1920;
constexpr int32_t kMaxInputChannels = 8;
// The most frames the downmixer takes per call.
constexpr int32_t kDownmixerMaxFrames = kZelPlanarStride;
// The single-precision value of sqrt(2) / 2.
constexpr float kHalfSqrt2 = 0.70710677f;

// Surround-to-stereo matrix by input channel count: channel c of a frame
// contributes left[c] to the left and right[c] to the right output.
struct SurroundMix {
  float left[kMaxInputChannels];
  float right[kMaxInputChannels];
};
const SurroundMix kSurroundMixes[] = {
    // 3 channels
    {{1, 0, kHalfSqrt2}, {0, 1, kHalfSqrt2}},
    // 4
    {{1, 0, kHalfSqrt2, 0.5f}, {0, 1, kHalfSqrt2, 0.5f}},
    // 5
    {{1, 0, kHalfSqrt2, 0, 0.5f}, {0, 1, kHalfSqrt2, 0, 0.5f}},
    // 6
    {{1, 0, kHalfSqrt2, 0, kHalfSqrt2, 0}, {0, 1, kHalfSqrt2, 0, 0, kHalfSqrt2}},
    // 7
    {{1, 0, kHalfSqrt2, 0, 0.5f, kHalfSqrt2, 0}, {0, 1, kHalfSqrt2, 0, 0.5f, 0, kHalfSqrt2}},
    // 8
    {{1, 0, kHalfSqrt2, 0, kHalfSqrt2, 0, kHalfSqrt2, 0},
     {0, 1, kHalfSqrt2, 0, 0, kHalfSqrt2, 0, kHalfSqrt2}},
};

// Makes |*buffer| hold at least |needed| samples: a smaller one is released
// and exactly |needed| allocated. False (capacity 0) when that fails.
bool recreate_buffer_if_needed(int16_t** buffer, int32_t* capacity, int64_t needed) {
  if (needed <= *capacity)
    return true;
  free(*buffer);
  *buffer = needed <= INT32_MAX ? static_cast<int16_t*>(malloc(sizeof(int16_t) * needed)) : nullptr;
  if (!*buffer) {
    *capacity = 0;
    zel_log_write(kLogFile, kLogLine, "recreate_buffer_if_needed", kZelLogPlain,
                  "ResampleCoreEx: failed to allocate buffer %p, size: %d",
                  static_cast<void*>(nullptr),
                  static_cast<int>(std::min<int64_t>(needed, INT32_MAX)));
    return false;
  }
  *capacity = static_cast<int32_t>(needed);
  return true;
}

// Mixes |frames| frames of 3 to 8 channels to interleaved stereo, scaled by
// 1 / max(sum |left|, sum |right|) when that sum exceeds 1.
void MixSurroundToStereo(const int16_t* src, int32_t channels, int32_t frames, int16_t* dst) {
  const SurroundMix& mix = kSurroundMixes[channels - 3];
  float left_sum = 0.0f;
  float right_sum = 0.0f;
  for (int32_t c = 0; c < channels; ++c) {
    left_sum += mix.left[c] < 0 ? -mix.left[c] : mix.left[c];
    right_sum += mix.right[c] < 0 ? -mix.right[c] : mix.right[c];
  }
  const float largest = std::max(left_sum, right_sum);
  const float gain = largest > 1.0f ? 1.0f / largest : 1.0f;
  float stereo[2];
  for (int32_t i = 0; i < frames; ++i) {
    const int16_t* frame = src + static_cast<size_t>(i) * channels;
    float left = 0.0f;
    float right = 0.0f;
    for (int32_t c = 0; c < channels; ++c) {
      left += mix.left[c] * frame[c];
      right += mix.right[c] * frame[c];
    }
    stereo[0] = gain * left;
    stereo[1] = gain * right;
    float_to_int16_scaled(stereo, dst + 2 * static_cast<size_t>(i), 2, 1.0f);
  }
}

}  // namespace

ResampleCoreEx* ResampleCoreEx_Create() {
  ResampleCoreEx* core = static_cast<ResampleCoreEx*>(calloc(1, sizeof(ResampleCoreEx)));
  if (!core)
    return nullptr;
  core->resampler = ZelResampler_Create();
  core->downmixer = StereoDownmixer_Create();
  core->downmix_buffer = static_cast<int16_t*>(malloc(sizeof(int16_t) * kInitialBufferSamples));
  core->resample_buffer = static_cast<int16_t*>(malloc(sizeof(int16_t) * kInitialBufferSamples));
  if (!core->resampler || !core->downmixer || !core->downmix_buffer || !core->resample_buffer) {
    ResampleCoreEx_Free(core);
    return nullptr;
  }
  core->downmix_capacity = kInitialBufferSamples;
  core->resample_capacity = kInitialBufferSamples;
  StereoDownmixer_Reset(core->downmixer);
  return core;
}

void ResampleCoreEx_Free(ResampleCoreEx* core) {
  if (!core)
    return;
  ZelResampler_Free(core->resampler);
  StereoDownmixer_Free(core->downmixer);
  free(core->downmix_buffer);
  free(core->resample_buffer);
  free(core);
}

void ResampleCoreEx_Reset(ResampleCoreEx* core) {
  if (core)
    StereoDownmixer_Reset(core->downmixer);
}

int32_t ResampleCoreEx_Process(ResampleCoreEx* core,
                               const int16_t* src,
                               int32_t in_rate,
                               int32_t in_channels,
                               int32_t frames,
                               int32_t out_rate,
                               int32_t out_channels,
                               int16_t* dst) {
  if (!core || !src || !dst || frames < 1 || in_channels < 1 || in_channels > kMaxInputChannels ||
      out_channels < 1 || out_channels > 2 || (in_channels == 1 && out_channels == 2)) {
    return 0;
  }
  if (in_rate == out_rate && in_channels == out_channels) {
    memmove(dst, src, sizeof(int16_t) * static_cast<size_t>(frames) * out_channels);
    return frames;
  }
  if (in_rate <= 0 || out_rate <= 0)
    return 0;

  // The signal as it goes: |channels| interleaved channels of |frames|.
  const int32_t channels = std::min(in_channels, 2);
  const int16_t* signal = src;
  if (in_channels > 2) {
    if (!recreate_buffer_if_needed(&core->downmix_buffer, &core->downmix_capacity,
                                   static_cast<int64_t>(frames) * 2)) {
      return 0;
    }
    MixSurroundToStereo(src, in_channels, frames, core->downmix_buffer);
    signal = core->downmix_buffer;
  }
  if (in_rate != out_rate) {
    // The room the resampler asks for: a whole extra frame of every channel
    // (see the header's departure).
    const int64_t needed = (static_cast<int64_t>(frames) * out_rate / in_rate + 1) * channels;
    if (!recreate_buffer_if_needed(&core->resample_buffer, &core->resample_capacity, needed))
      return 0;
    frames = ZelResampler_Process(core->resampler, signal, in_rate, channels, frames, out_rate,
                                  channels, core->resample_buffer);
    signal = core->resample_buffer;
  }
  if (in_channels >= 2 && out_channels == 1) {
    // The downmixer takes at most 1920 frames a call; larger calls (beyond
    // what the delay aligner passes) go through in pieces.
    for (int32_t done = 0; done < frames; done += kDownmixerMaxFrames) {
      const int32_t piece = std::min(frames - done, kDownmixerMaxFrames);
      StereoDownmixer_Process(core->downmixer, signal + 2 * static_cast<size_t>(done), 2, piece, 1,
                              dst + done);
    }
    return frames;
  }
  memmove(dst, signal, sizeof(int16_t) * static_cast<size_t>(frames) * out_channels);
  return frames;
}
