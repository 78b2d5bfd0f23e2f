#include "audio/engine2/effects/internal/loudness_gain_control.h"

#include <algorithm>
#include <cmath>

namespace mirava {
namespace internal {
namespace {

constexpr double kPi = 3.14159265358979323846;
// 3 s of 20 ms frames.
constexpr size_t kHistoryFrames = 150;
// Below this the input counts as silence and the gain holds (BS.1770's
// absolute gate).
constexpr double kSilenceLufs = -70.0;
// Time constants of the gain smoothing, in seconds: lowering is quicker than
// raising, so a loud entry is tamed before it is heard for long.
constexpr double kLowerSeconds = 1.0;
constexpr double kRaiseSeconds = 3.0;
constexpr double kFrameSeconds = 0.02;
// Peak limit (-1 dBFS) and the limiter's recovery per frame.
constexpr double kPeakLimit = 32767.0 * 0.891;
constexpr double kLimiterRecovery = 0.02;

}  // namespace

double LoudnessGainControl::Biquad::Run(double x, int channel) {
  const double y = b0 * x + z1[channel];
  z1[channel] = b1 * x - a1 * y + z2[channel];
  z2[channel] = b2 * x - a2 * y;
  return y;
}

void LoudnessGainControl::Configure(int32_t sample_rate) {
  sample_rate_ = sample_rate;
  const double fs = sample_rate;
  // BS.1770 stage 1: high shelf (+4 dB above ~1.7 kHz).
  {
    const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    const double k = std::tan(kPi * f0 / fs);
    const double vh = std::pow(10.0, gain_db / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    shelf_ = Biquad();
    shelf_.b0 = (vh + vb * k / q + k * k) / a0;
    shelf_.b1 = 2.0 * (k * k - vh) / a0;
    shelf_.b2 = (vh - vb * k / q + k * k) / a0;
    shelf_.a1 = 2.0 * (k * k - 1.0) / a0;
    shelf_.a2 = (1.0 - k / q + k * k) / a0;
  }
  // Stage 2: high pass at ~38 Hz.
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(kPi * f0 / fs);
    const double a0 = 1.0 + k / q + k * k;
    high_pass_ = Biquad();
    high_pass_.b0 = 1.0;
    high_pass_.b1 = -2.0;
    high_pass_.b2 = 1.0;
    high_pass_.a1 = 2.0 * (k * k - 1.0) / a0;
    high_pass_.a2 = (1.0 - k / q + k * k) / a0;
  }
  history_.assign(kHistoryFrames, 0.0);
  history_next_ = history_count_ = 0;
}

void LoudnessGainControl::Reset() {
  sample_rate_ = 0;  // filters and history are rebuilt by the next frame
  gain_db_ = 0.0;
  limiter_gain_ = 1.0;
  applied_gain_ = 1.0;
}

void LoudnessGainControl::Process(int16_t* samples,
                                  int32_t sample_rate,
                                  int32_t channels,
                                  int32_t frames) {
  if (!samples || channels < 1 || channels > 2 || sample_rate < 8000 || sample_rate > 48000 ||
      frames != sample_rate / 50)
    return;
  if (sample_rate != sample_rate_)
    Configure(sample_rate);

  // Measure the input (before gain), as BS.1770 weights it.
  double power = 0.0;
  for (int c = 0; c < channels; ++c) {
    double sum = 0.0;
    for (int32_t f = 0; f < frames; ++f) {
      const double x = samples[f * channels + c] / 32768.0;
      const double y = high_pass_.Run(shelf_.Run(x, c), c);
      sum += y * y;
    }
    power += sum / frames;
  }
  history_[history_next_] = power;
  history_next_ = (history_next_ + 1) % history_.size();
  history_count_ = std::min(history_count_ + 1, history_.size());
  double mean = 0.0;
  for (size_t i = 0; i < history_count_; ++i)
    mean += history_[i];
  mean /= static_cast<double>(history_count_);
  const double loudness = mean > 0.0 ? -0.691 + 10.0 * std::log10(mean) : -200.0;

  if (loudness > kSilenceLufs) {
    const double desired = std::clamp(kTargetLufs - loudness, kMinGainDb, kMaxGainDb);
    const double seconds = desired < gain_db_ ? kLowerSeconds : kRaiseSeconds;
    const double alpha = 1.0 - std::exp(-kFrameSeconds / seconds);
    gain_db_ += (desired - gain_db_) * alpha;
  }
  const double gain = std::pow(10.0, gain_db_ / 20.0);

  // Limiter: the frame's peak after gain must stay below kPeakLimit.
  int32_t peak = 0;
  for (int32_t i = 0; i < frames * channels; ++i)
    peak = std::max(peak, std::abs(static_cast<int32_t>(samples[i])));
  const double needed = peak * gain > kPeakLimit ? kPeakLimit / (peak * gain) : 1.0;
  limiter_gain_ = std::min(needed, limiter_gain_ + kLimiterRecovery);
  limiter_gain_ = std::min(limiter_gain_, 1.0);

  // Ramp from the previous frame's gain to this one's across the frame.
  const double target = gain * limiter_gain_;
  const double start = std::min(applied_gain_, needed < 1.0 ? target : applied_gain_);
  for (int32_t f = 0; f < frames; ++f) {
    const double g = start + (target - start) * (f + 1) / frames;
    for (int c = 0; c < channels; ++c) {
      const double value = std::nearbyint(samples[f * channels + c] * g);
      samples[f * channels + c] = static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
    }
  }
  applied_gain_ = target;
}

}  // namespace internal
}  // namespace mirava
