#include "src/common/stereo_downmixer.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/audio_ring_buffer.h"
#include "src/common/audio_utils.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"

namespace {

constexpr int32_t kHop = 64;
constexpr int32_t kFftSize = 128;
constexpr int32_t kBinCount = kFftSize / 2 + 1;
constexpr int32_t kMaxFrames = kZelPlanarStride;
// One second of 48 kHz audio: far more than one call of at most 1920 frames
// plus a hop still waiting.
constexpr size_t kRingSamples = 48000;
// Calls for which kMixDifference may stay after 1, 2 and 3 consecutive
// anti-phase detections.
constexpr int32_t kHoldByAntiPhaseCount[] = {0, 1, 10, 100};
constexpr int32_t kMaxAntiPhaseCount = 3;
// The switch that moves the stream to kMixQuadrature until the next reset.
constexpr int32_t kSwitchesBeforeQuadrature = 4;
constexpr float kAntiPhaseCorrelation = -0.75f;
// Mid may exceed side by this much (dB) and the two still count as
// comparable: only then would averaging lose an audible part.
constexpr float kComparableMarginDb = 6.0f;
constexpr int32_t kMillisecondsPerCall = 20;

// Zeroed floats on a 32-byte boundary, as the transform prefers them.
float* AllocateFloats(int32_t count) {
  const size_t bytes = (sizeof(float) * static_cast<size_t>(count) + 31) & ~static_cast<size_t>(31);
  float* buffer = static_cast<float*>(aligned_alloc(32, bytes));
  if (buffer)
    memset(buffer, 0, bytes);
  return buffer;
}

// The float buffers with their sizes, so that creation, release and reset
// treat them alike.
struct FloatBuffer {
  float* StereoDownmixer::*member;
  int32_t count;
};
constexpr FloatBuffer kFloatBuffers[] = {
    {&StereoDownmixer::left_time, kFftSize},  {&StereoDownmixer::right_time, kFftSize},
    {&StereoDownmixer::left_re, kBinCount},   {&StereoDownmixer::left_im, kBinCount},
    {&StereoDownmixer::right_re, kBinCount},  {&StereoDownmixer::right_im, kBinCount},
    {&StereoDownmixer::mixed_re, kBinCount},  {&StereoDownmixer::mixed_im, kBinCount},
    {&StereoDownmixer::mixed_time, kFftSize}, {&StereoDownmixer::overlap, kFftSize},
};

// 10 log10(sum / frames + 1e-10).
float LevelDb(float sum_of_squares, int32_t frames) {
  return 10.0f * log10f(sum_of_squares / static_cast<float>(frames) + 1e-10f);
}

// Pearson correlation of the two channels; 0 for silence.
float Correlation(const int16_t* left, const int16_t* right, int32_t frames) {
  float left_sum = 0.0f;
  float right_sum = 0.0f;
  for (int32_t i = 0; i < frames; ++i) {
    left_sum += left[i];
    right_sum += right[i];
  }
  const float left_mean = left_sum / static_cast<float>(frames);
  const float right_mean = right_sum / static_cast<float>(frames);
  float covariance = 0.0f;
  float left_variance = 0.0f;
  float right_variance = 0.0f;
  for (int32_t i = 0; i < frames; ++i) {
    const float l = left[i] - left_mean;
    const float r = right[i] - right_mean;
    covariance += l * r;
    left_variance += l * l;
    right_variance += r * r;
  }
  return covariance / sqrtf(left_variance * right_variance + 0.0001f);
}

// Steps the anti-phase hold for one call and answers the mode the call
// asks for.
StereoMixMode Classify(StereoDownmixer* d,
                       const int16_t* left,
                       const int16_t* right,
                       int32_t frames) {
  float mid_sum = 0.0f;
  float side_sum = 0.0f;
  for (int32_t i = 0; i < frames; ++i) {
    const float mid = static_cast<float>((left[i] + right[i]) / 2);
    const float side = static_cast<float>((left[i] - right[i]) / 2);
    mid_sum += mid * mid;
    side_sum += side * side;
  }
  const bool comparable =
      LevelDb(mid_sum, frames) <= LevelDb(side_sum, frames) + kComparableMarginDb;
  if (comparable && Correlation(left, right, frames) < kAntiPhaseCorrelation) {
    if (d->anti_phase_count < kMaxAntiPhaseCount)
      ++d->anti_phase_count;
    d->hold = kHoldByAntiPhaseCount[d->anti_phase_count];
  } else if (d->hold > 0) {
    --d->hold;
  } else {
    d->anti_phase_count = 0;
    d->hold = 0;
  }
  return comparable && d->hold > 0 ? kMixDifference : kMixAverage;
}

// Mixes (R + j L) / 2 per bin with an overlap-add of 128-point frames at a
// hop of 64; the output ring delivers exactly |frames| samples per call.
void MixQuadrature(StereoDownmixer* d,
                   const int16_t* left,
                   const int16_t* right,
                   int32_t frames,
                   int16_t* dst) {
  ZelRingBuffer_WriteAudioData(d->left_ring, left, frames);
  ZelRingBuffer_WriteAudioData(d->right_ring, right, frames);
  int16_t hop_left[kHop];
  int16_t hop_right[kHop];
  int16_t hop_out[kHop];
  while (ZelRingBuffer_AvailableToRead(d->left_ring) >= static_cast<size_t>(kHop)) {
    ZelRingBuffer_ReadAudioData(d->left_ring, hop_left, kHop);
    ZelRingBuffer_ReadAudioData(d->right_ring, hop_right, kHop);
    memmove(d->left_time, d->left_time + kHop, sizeof(float) * (kFftSize - kHop));
    memmove(d->right_time, d->right_time + kHop, sizeof(float) * (kFftSize - kHop));
    int16_to_float_scaled(hop_left, d->left_time + kFftSize - kHop, kHop, 1.0f);
    int16_to_float_scaled(hop_right, d->right_time + kFftSize - kHop, kHop, 1.0f);
    ZelFft_Forward(d->fft, d->left_time, d->left_re, d->left_im, kFftSize);
    ZelFft_Forward(d->fft, d->right_time, d->right_re, d->right_im, kFftSize);
    for (int32_t k = 0; k < kBinCount; ++k) {
      d->mixed_re[k] = 0.5f * (d->right_re[k] - d->left_im[k]);
      d->mixed_im[k] = 0.5f * (d->right_im[k] + d->left_re[k]);
    }
    ZelFft_Inverse(d->fft, d->mixed_re, d->mixed_im, d->mixed_time, kFftSize);
    for (int32_t i = 0; i < kFftSize; ++i)
      d->overlap[i] += d->mixed_time[i];
    float_to_int16_scaled(d->overlap, hop_out, kHop, 1.0f);
    ZelRingBuffer_WriteAudioData(d->output_ring, hop_out, kHop);
    memmove(d->overlap, d->overlap + kHop, sizeof(float) * (kFftSize - kHop));
    memset(d->overlap + kFftSize - kHop, 0, sizeof(float) * kHop);
  }
  const size_t ready = ZelRingBuffer_AvailableToRead(d->output_ring);
  // Short of a hop (the first call, or an odd frame count): deliver older
  // samples first, zeros in a fresh ring, so the call is never short.
  if (ready < static_cast<size_t>(frames))
    ZelRingBuffer_MoveReadPosition(d->output_ring, -static_cast<int>(frames - ready));
  ZelRingBuffer_ReadAudioData(d->output_ring, dst, frames);
}

}  // namespace

StereoDownmixer* StereoDownmixer_Create() {
  StereoDownmixer* d = static_cast<StereoDownmixer*>(calloc(1, sizeof(StereoDownmixer)));
  if (!d)
    return nullptr;
  d->hop = kHop;
  d->fft_size = kFftSize;
  d->bin_count = kBinCount;
  bool made = true;
  for (const FloatBuffer& buffer : kFloatBuffers) {
    d->*buffer.member = AllocateFloats(buffer.count);
    made = made && d->*buffer.member;
  }
  d->left_ring = ZelRingBuffer_Create(kRingSamples, sizeof(int16_t));
  d->right_ring = ZelRingBuffer_Create(kRingSamples, sizeof(int16_t));
  d->output_ring = ZelRingBuffer_Create(kRingSamples, sizeof(int16_t));
  d->fft = ZelFft_Create(kFftSize, kHop, true);
  if (!made || !d->left_ring || !d->right_ring || !d->output_ring || !d->fft) {
    StereoDownmixer_Free(d);
    return nullptr;
  }
  StereoDownmixer_Reset(d);
  return d;
}

void StereoDownmixer_Free(StereoDownmixer* d) {
  if (!d)
    return;
  for (const FloatBuffer& buffer : kFloatBuffers)
    free(d->*buffer.member);
  ZelRingBuffer_Free(d->left_ring);
  ZelRingBuffer_Free(d->right_ring);
  ZelRingBuffer_Free(d->output_ring);
  ZelFft_Free(d->fft);
  free(d);
}

void StereoDownmixer_Reset(StereoDownmixer* d) {
  if (!d)
    return;
  d->call_count = 0;
  d->anti_phase_count = 0;
  d->hold = 0;
  d->mix_mode = kMixAverage;
  d->switch_count = 0;
  for (const FloatBuffer& buffer : kFloatBuffers)
    memset(d->*buffer.member, 0, sizeof(float) * buffer.count);
  ZelRingBuffer_Reset(d->left_ring);
  ZelRingBuffer_Reset(d->right_ring);
  ZelRingBuffer_Reset(d->output_ring);
}

void StereoDownmixer_Process(StereoDownmixer* d,
                             const int16_t* src,
                             int32_t channels,
                             int32_t frames,
                             int32_t output_channels,
                             int16_t* dst) {
  (void)output_channels;
  if (!d || !src || !dst || channels != 2 || frames < 1 || frames > kMaxFrames)
    return;
  ++d->call_count;
  int16_t left[kMaxFrames];
  int16_t right[kMaxFrames];
  for (int32_t i = 0; i < frames; ++i) {
    left[i] = src[2 * i];
    right[i] = src[2 * i + 1];
  }

  if (d->mix_mode != kMixQuadrature) {
    const StereoMixMode target = Classify(d, left, right, frames);
    if (target != d->mix_mode) {
      // The lines name the call site the log readers know them by.
      zel_log_write(__FILE__, 282, "StereoDownmixer_Process", kZelLogPlain,
                    "StereoDownmixer: pts %d ms, switch mix mode %d -> %d",
                    d->call_count * kMillisecondsPerCall, d->mix_mode, target);
      d->mix_mode = target;
      ++d->switch_count;
      if (d->switch_count >= kSwitchesBeforeQuadrature) {
        zel_log_write(__FILE__, 288, "StereoDownmixer_Process", kZelLogPlain,
                      "StereoDownmixer: pts %d ms, phase change too much, switch mix mode %d -> %d",
                      d->call_count * kMillisecondsPerCall, d->mix_mode, kMixQuadrature);
        d->mix_mode = kMixQuadrature;
      }
    }
  }

  switch (d->mix_mode) {
    case kMixAverage:
      for (int32_t i = 0; i < frames; ++i)
        dst[i] = static_cast<int16_t>((left[i] + right[i]) / 2);
      return;
    case kMixDifference:
      for (int32_t i = 0; i < frames; ++i)
        dst[i] = static_cast<int16_t>((left[i] - right[i]) / 2);
      return;
    default:
      MixQuadrature(d, left, right, frames, dst);
      return;
  }
}
