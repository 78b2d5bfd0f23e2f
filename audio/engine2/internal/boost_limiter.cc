/*
 * Limits a block in four passes: follow the peak level per sample frame, look up the gain for that
 * level on a piecewise linear curve, smooth the gain, and multiply the samples by it. The follower
 * level and the smoothed gain carry over from block to block, so consecutive blocks of one stream
 * must go through the same object in order. A change of format triggers a reset, which clears that
 * state and derives the curve segments and the rate-dependent coefficients.
 */
#include "audio/engine2/internal/boost_limiter.h"

#include <math.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace mirava {
namespace {

// Static curve: knee points (input dBFS, output dBFS), the slope below the
// first one and the output at an input of 0 dBFS.
struct KneePoint {
  float input_db;
  float output_db;
};
// Both knees lie on the unity line, so the gain is 0 dB up to -2 dBFS and only the top segment
// reduces it.
constexpr KneePoint kKnees[] = {{-4.5f, -4.5f}, {-2.0f, -2.0f}};
constexpr float kSlopeBelowFirstKnee = 1.0f;
constexpr float kOutputAtFullScaleDb = -1.2f;

constexpr float kAttackMs = 1.0f;
constexpr float kReleaseMs = 130.0f;
// The smoothed gain covers 95 % of a step within the attack or release time.
constexpr float kSmoothingResidual = 0.05f;
// Lies below the quietest non-zero int16 level, about -90 dBFS, so the first non-zero sample sets
// the follower.
constexpr float kResetPeakLevelDb = -150.0f;
// The peak follower falls 80 dB in 250 ms.
constexpr float kFallDb = 80.0f;
constexpr float kFallTimeMs = 250.0f;

constexpr int32_t kLevelTableSize = 32769;
// dBFS of every magnitude, truncated toward zero; entry 0 (silence) holds
// the lowest int16 and LevelDbfs answers -infinity for it.
int16_t g_level_table[kLevelTableSize];
std::atomic<bool> g_level_table_claimed{false};
std::atomic<bool> g_level_table_ready{false};

void BuildLevelTableOnce() {
  // Only the thread that wins the exchange fills the table. Others return without waiting, and
  // LevelDbfs computes directly until its acquire load sees the release store made after the last
  // entry.
  if (g_level_table_ready.load(std::memory_order_acquire) ||
      g_level_table_claimed.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  g_level_table[0] = std::numeric_limits<int16_t>::min();
  for (int32_t i = 1; i < kLevelTableSize; ++i)
    g_level_table[i] = static_cast<int16_t>(20.0 * log10(i / 32768.0));
  g_level_table_ready.store(true, std::memory_order_release);
}

int16_t ClampToInt16(float value) {
  // The bounds are tested first because casting an out-of-range float to int16 is undefined.
  // Values in range are truncated toward zero.
  if (value >= 32767.0f)
    return 32767;
  if (value <= -32768.0f)
    return -32768;
  return static_cast<int16_t>(value);
}

int32_t Magnitude(int16_t sample) {
  // Widened before negating: -32768 becomes 32768, which int16 cannot hold and which is the
  // table's last index.
  return sample < 0 ? -static_cast<int32_t>(sample) : sample;
}

}  // namespace

// static
float BoostLimiter::LevelDbfs(int32_t magnitude) {
  if (magnitude <= 0)
    return -std::numeric_limits<float>::infinity();
  if (magnitude > 32768)
    magnitude = 32768;
  // Table levels are coarser than the formula: magnitude 30000 reads 0 here and about -0.77 below.
  if (g_level_table_ready.load(std::memory_order_acquire))
    return g_level_table[magnitude];
  return 20.0f * log10f(static_cast<float>(magnitude) / 32768.0f);
}

void BoostLimiter::Reset() {
  peak_level_db_ = kResetPeakLevelDb;
  smoothed_gain_ = 1.0f;
  last_target_gain_ = 1.0f;

  // Segment 0 below the first knee, one segment between each pair of knees,
  // the top one from the last knee to (0 dBFS, kOutputAtFullScaleDb).
  const float first_gain_slope = kSlopeBelowFirstKnee - 1.0f;
  segments_[0] = {
      kKnees[0].input_db, first_gain_slope,
      (kKnees[0].output_db - kKnees[0].input_db) - first_gain_slope * kKnees[0].input_db};
  for (int i = 1; i <= kKneePoints; ++i) {
    const KneePoint& low = kKnees[i - 1];
    const bool top = i == kKneePoints;
    const KneePoint high = top ? KneePoint{0.0f, kOutputAtFullScaleDb} : kKnees[i];
    // For the top segment this is 0.8 / 2 = 0.4, so the gain slope is -0.6 and the offset -1.2: an
    // input of -1 dBFS gets -0.6 dB.
    const float slope = (high.output_db - low.output_db) / (high.input_db - low.input_db);
    const float gain_slope = slope - 1.0f;
    segments_[i] = {top ? std::numeric_limits<float>::infinity() : high.input_db, gain_slope,
                    (low.output_db - low.input_db) - gain_slope * low.input_db};
    if (top) {
      // With the current knees this is -2 + 2 / 0.4 = 3.
      hard_limit_level_db_ = slope > 0.0f ? low.input_db - low.output_db / slope : -1.0f;
    }
  }

  const float rate = static_cast<float>(format_.sample_rate);
  // At 48 kHz the attack spans 48 frames and the coefficient is about 0.94; raised to the 48th
  // power it leaves the 5 % residual. The release spans 6240 frames.
  attack_coefficient_ = powf(kSmoothingResidual, 1.0f / (kAttackMs / 1000.0f * rate));
  release_coefficient_ = powf(kSmoothingResidual, 1.0f / (kReleaseMs / 1000.0f * rate));
  // About 0.0067 dB per frame at 48 kHz.
  fall_per_frame_db_ = kFallDb * 1000.0f / (rate * kFallTimeMs);
  BuildLevelTableOnce();
}

float BoostLimiter::GainDb(float level_db) const {
  int segment = 0;
  // The comparison is strict, so a level exactly on a knee belongs to the segment below it.
  while (segment < kKneePoints && level_db > segments_[segment].upper_input_db)
    ++segment;
  if (hard_limit_mode_ && hard_limit_level_db_ > 0.0f && level_db > hard_limit_level_db_)
    return -level_db;
  const Segment& piece = segments_[segment];
  // A flat piece gives its offset even for a level of -infinity.
  return piece.gain_slope == 0.0f ? piece.gain_offset
                                  : piece.gain_slope * level_db + piece.gain_offset;
}

void BoostLimiter::Process(int16_t* samples, size_t count, const AudioFormat& format) {
  if (!samples || count == 0)
    return;
  // The initial format has rate 0 and no channels, so the first real block also resets. An
  // unsupported format is recorded too, so going back to the earlier one resets again.
  if (format != format_) {
    format_ = format;
    Reset();
  }
  const int32_t channels = format_.channels;
  // Without a positive rate the coefficients mean nothing.
  if ((channels != 1 && channels != 2) || format_.sample_rate <= 0)
    return;
  // An odd trailing sample of a stereo block is left unchanged.
  const size_t frames = count / static_cast<size_t>(channels);
  if (frames == 0)
    return;

  samples_.assign(samples, samples + frames * channels);
  peak_db_.resize(frames);
  gain_db_.resize(frames);
  gain_linear_.resize(frames);
  smoothed_gain_per_frame_.resize(frames);

  float follower = peak_level_db_;
  for (size_t i = 0; i < frames; ++i) {
    int32_t magnitude = Magnitude(static_cast<int16_t>(samples_[i * channels]));
    if (channels == 2) {
      const int32_t right = Magnitude(static_cast<int16_t>(samples_[i * 2 + 1]));
      // The louder channel drives one gain for both, which keeps the stereo balance.
      if (right > magnitude)
        magnitude = right;
    }
    const float level = LevelDbfs(magnitude);
    const float fallen = follower - fall_per_frame_db_;
    // After a peak at 0 dBFS the follower needs 300 frames at 48 kHz to fall to -2 dBFS, where the
    // curve's gain is back at 0 dB.
    follower = level > fallen ? level : fallen;
    peak_db_[i] = follower;
  }
  peak_level_db_ = follower;

  for (size_t i = 0; i < frames; ++i) {
    gain_db_[i] = GainDb(peak_db_[i]);
    gain_linear_[i] = gain_db_[i] == 0.0f ? 1.0f : powf(10.0f, gain_db_[i] / 20.0f);
  }

  float smoothed = smoothed_gain_;
  float target = last_target_gain_;
  for (size_t i = 0; i < frames; ++i) {
    target = gain_linear_[i];
    // A falling gain uses the attack, a rising one the release. For a target of 0.871 (-1.2 dB) at
    // 48 kHz, the first frame moves the gain only from 1 to about 0.992.
    if (smoothed >= target)
      smoothed = (1.0f - attack_coefficient_) * target + attack_coefficient_ * smoothed;
    else
      smoothed = (1.0f - release_coefficient_) * target + release_coefficient_ * smoothed;
    smoothed_gain_per_frame_[i] = smoothed;
  }
  smoothed_gain_ = smoothed;
  last_target_gain_ = target;

  for (size_t i = 0; i < frames; ++i) {
    for (int32_t c = 0; c < channels; ++c) {
      const size_t index = i * channels + c;
      samples[index] =
          ClampToInt16(static_cast<float>(samples_[index]) * smoothed_gain_per_frame_[i]);
    }
  }
}

}  // namespace mirava
