#include "src/agc/peak_limiter.h"

#include <math.h>
#include <stdlib.h>

#include "src/common/audio_utils.h"

namespace {

// Envelope start: far below any 16-bit level.
constexpr float kEnvelopeResetDb = -150.0f;

// The limiter's curve: gain in dB for a peak envelope in dBFS. Continuous
// and piecewise linear; from -0.5 dBFS up it pulls the peak toward -4 dBFS,
// and beyond 25.6 dBFS it cancels the level altogether.
float TargetGainDb(float envelope_db) {
  if (envelope_db <= -6.0f)
    return 0.0f;
  if (envelope_db <= -3.0f)
    return -0.525f * envelope_db - 3.1499996f;
  if (envelope_db <= -1.5f)
    return -0.78266686f * envelope_db - 3.923f;
  if (envelope_db <= -0.5f)
    return -0.829f * envelope_db - 3.9925f;
  if (envelope_db <= 25.641003f)
    return -0.84399986f * envelope_db - 4.0f;
  return -envelope_db;
}

}  // namespace

ZelPeakLimiter* ZelPeakLimiter_Create() {
  ZelPeakLimiter* limiter = static_cast<ZelPeakLimiter*>(calloc(1, sizeof(ZelPeakLimiter)));
  ZelPeakLimiter_Reset(limiter);
  return limiter;
}

void ZelPeakLimiter_Reset(ZelPeakLimiter* limiter) {
  if (!limiter)
    return;
  limiter->envelope_db = kEnvelopeResetDb;
  limiter->smoothed_gain = 1.0f;
}

void ZelPeakLimiter_Process(ZelPeakLimiter* limiter,
                            const float* in,
                            int32_t sample_rate,
                            int32_t count,
                            float* out) {
  if (!limiter || !in || !out || sample_rate < 1 || count < 1 || count > kZelPeakLimiterMaxCount)
    return;
  float gains[kZelPeakLimiterMaxCount];
  // The levels first, apart from the recursion, which then waits only on
  // its own arithmetic.
  float levels[kZelPeakLimiterMaxCount];
  int16_magnitudes_to_dbfs(in, count, levels);
  const float decay_db = 320.0f / static_cast<float>(sample_rate);
  // Samples per millisecond; at least one, so that rates below 1 kHz keep
  // finite factors.
  const float per_ms = static_cast<float>(sample_rate / 1000 > 0 ? sample_rate / 1000 : 1);
  const float attack = exp2f(-4.321928f / per_ms);
  const float release = exp2f(-0.0332456f / per_ms);
  float envelope = limiter->envelope_db;
  float gain = limiter->smoothed_gain;
  for (int32_t i = 0; i < count; ++i) {
    envelope = float_max(envelope - decay_db, levels[i]);
    // Below -6 dBFS (most of the time) the target is 0 dB, exactly 1.
    const float target_db = TargetGainDb(envelope);
    const float target = target_db == 0.0f ? 1.0f : powf(10.0f, target_db / 20.0f);
    gain = target + (gain - target) * (gain >= target ? attack : release);
    gains[i] = gain;
  }
  limiter->envelope_db = envelope;
  if (isnan(gain)) {
    // A non-number in the input poisons the recursion: pass the block at
    // unit gain and start the smoothing over.
    limiter->smoothed_gain = 1.0f;
    for (int32_t i = 0; i < count; ++i)
      out[i] = in[i];
    return;
  }
  limiter->smoothed_gain = gain;
  for (int32_t i = 0; i < count; ++i)
    out[i] = in[i] * gains[i];
}

void ZelPeakLimiter_ApplyGain(ZelPeakLimiter* limiter,
                              int16_t* pcm,
                              int32_t sample_rate,
                              int32_t count,
                              float old_gain,
                              float new_gain) {
  if (!limiter || !pcm || sample_rate < 1 || count < 1 || count > kZelPeakLimiterMaxCount)
    return;
  float samples[kZelPeakLimiterMaxCount];
  const int32_t ramp = count / 2;
  if (fabsf(new_gain - old_gain) > 1e-10f && ramp > 0) {
    const float delta = new_gain - old_gain;
    for (int32_t i = 0; i < count; ++i) {
      const float gain = i < ramp ? old_gain + delta * static_cast<float>(i) / ramp : new_gain;
      samples[i] = pcm[i] * gain;
    }
  } else {
    for (int32_t i = 0; i < count; ++i)
      samples[i] = pcm[i] * new_gain;
  }
  ZelPeakLimiter_Process(limiter, samples, sample_rate, count, samples);
  const float peak = float_max_abs(samples, count);
  if (peak > 32767.0f) {
    // Rescale from a zero crossing on, so that the step in gain is not heard
    // as a click in the middle of a half wave.
    const float scale = 32767.0f / (peak + 1e-10f);
    bool crossed = false;
    for (int32_t i = 1; i < count; ++i) {
      crossed = crossed || (samples[i - 1] < 0.0f) != (samples[i] < 0.0f);
      if (crossed)
        samples[i] *= scale;
    }
  }
  float_to_int16_scaled(samples, pcm, count, 1.0f);
}
