/*
 * Turns a volume of 0 to 150 into a fixed-point gain and applies it in place to interleaved 16-bit
 * samples. SetVolume computes the target gain from the curve chosen at creation; ProcessFrame
 * unpacks a frame and hands it to ProcessSamples, which mutes, or scales and, above 100, also runs
 * the limiter. The gain last used is carried from block to block, so boosted audio can change gain
 * at a zero crossing.
 */
#include "audio/engine2/volume_adjuster.h"

#include <math.h>
#include <string.h>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/internal/volume_adjuster_impl.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/statistics/status_center.h"

namespace mirava {
namespace {

constexpr char kVolumeAdjusterStrategyKey[] = "Mirava.Audio.common.volume.adjuster.strategy";
constexpr int32_t kLinearStrategy = 1;

constexpr int32_t kMaxVolume = 150;
constexpr int32_t kUnityVolume = 100;
// Status-centre sums of boost volumes set: 101-110, 111-120, ... 141-150.
constexpr StatusKey kFirstBoostRangeKey = 11030;

int32_t ClampVolume(int32_t volume) {
  if (volume < 1)
    return 0;
  return volume > kMaxVolume ? kMaxVolume : volume;
}

int16_t ClampToInt16(int64_t value) {
  if (value > 32767)
    return 32767;
  if (value < -32768)
    return -32768;
  return static_cast<int16_t>(value);
}

}  // namespace

// The result has 16 fractional bits, so 65536 is a gain of 1. On the linear curve 50 gives 32768,
// and above 100 each 10 steps add a whole 1.0: 110 gives 131072.
int32_t VolumeToGainQ16(VolumeCurve curve, int32_t volume) {
  volume = ClampVolume(volume);
  if (volume == 0)
    return 0;
  float gain;
  if (curve == VolumeCurve::kLinear) {
    gain = volume > kUnityVolume ? static_cast<float>(volume - kUnityVolume) / 10.0f + 1.0f
                                 : static_cast<float>(volume) / 100.0f;
  } else {
    const float steps = static_cast<float>(volume - kUnityVolume);
    float db;
    // The offsets join the three slopes without a jump: 51 is -14.7 dB and 50 is -15 dB, 26 is
    // -24.6 dB and 25 is -25 dB. Volume 100 is 0 dB and 150 is +15 dB.
    if (volume >= 51)
      db = steps * 0.3f;
    else if (volume >= 26)
      db = steps * 0.4f + 4.999999f;
    else
      db = steps * 0.6f + 4.999999f + 15.0f;
    gain = powf(10.0f, db / 20.0f);
  }
  const float scaled = gain * 65536.0f;
  if (scaled >= 2147483647.0f)
    return 2147483647;
  return static_cast<int32_t>(lroundf(scaled));
}

VolumeAdjusterImpl::VolumeAdjusterImpl(VolumeCurve curve) : curve_(curve) {}

void VolumeAdjusterImpl::SetVolume(int32_t volume) {
  volume = ClampVolume(volume);
  // Setting the same volume again neither counts as another boost nor disturbs the carried gain.
  if (volume == volume_)
    return;
  volume_ = volume;
  if (volume > kUnityVolume)
    StatusCenter::AddToSum(kFirstBoostRangeKey + (volume - kUnityVolume - 1) / 10, 1);
  target_gain_ = VolumeToGainQ16(curve_, volume);
  previous_gain_ = target_gain_;
}

void VolumeAdjusterImpl::ResetVolume() {
  volume_ = kUnityVolume;
  target_gain_ = VolumeToGainQ16(curve_, kUnityVolume);
  previous_gain_ = target_gain_;
}

int32_t VolumeAdjusterImpl::ProcessFrame(AudioFrame* frame) {
  if (volume_ == 0)
    frame->set_volume(0);
  const AudioFormat format{frame->sample_rate(), frame->channels(), frame->codec_type()};
  const size_t size = frame->size();
  if (size == 0)
    return volume_;
  return ProcessSamples(size, reinterpret_cast<int16_t*>(frame->MutableData()), format);
}

int32_t VolumeAdjusterImpl::ProcessSamples(size_t byte_count,
                                           int16_t* samples,
                                           const AudioFormat& format) {
  if (!samples || byte_count == 0)
    return volume_;
  // An odd last byte is left untouched.
  const size_t count = byte_count / 2;
  if (volume_ == 0) {
    memset(samples, 0, count * sizeof(int16_t));
    return volume_;
  }
  ApplyGain(samples, count, format.channels);
  // Up to 100 the gain is at most 1, so samples cannot grow and need no limiter.
  if (volume_ > kUnityVolume)
    limiter_.Process(samples, count, format);
  return volume_;
}

void VolumeAdjusterImpl::ApplyGain(int16_t* samples, size_t count, int32_t channels) {
  const bool boosted = volume_ > kUnityVolume;
  // 64-bit throughout: a boost gain times a full-scale peak needs 35 bits.
  int64_t gain = target_gain_;
  if (boosted) {
    int32_t peak = 0;
    for (size_t i = 0; i < count; ++i) {
      const int32_t magnitude = samples[i] < 0 ? -static_cast<int32_t>(samples[i]) : samples[i];
      if (magnitude > peak)
        peak = magnitude;
    }
    if (peak > 32767)
      peak = 32767;
    // Lowers the gain until the block's peak just fits. With gain 131072 and peak 20000 the
    // boosted peak is 40000, so the gain becomes 131072 * 32767 / 40000 = 107370 and the peak
    // comes out as 32766.
    const int64_t boosted_peak = (static_cast<int64_t>(peak) * gain) >> 16;
    if (boosted_peak > 32767)
      gain = gain * 32767 / boosted_peak;
  }
  // With a carried gain of 0 a boosted block would output only zeros, no crossing would ever be
  // detected and the sound would stay muted.
  if (previous_gain_ == 0)
    previous_gain_ = static_cast<int32_t>(gain);

  // A block without a channel count is scaled as one channel.
  const size_t stride = channels > 0 ? static_cast<size_t>(channels) : 1;
  int64_t last_used = previous_gain_;
  for (size_t channel = 0; channel < stride && channel < count; ++channel) {
    bool switched = false;
    // The last output other than 0: a signal that passes through an exact 0
    // between a positive and a negative sample (a 1 kHz tone at 48 kHz does
    // every half period) crosses zero there too.
    int32_t last_output = 0;
    for (size_t i = channel; i < count; i += stride) {
      const int64_t sample = samples[i];
      // Changing gain where the signal changes sign avoids an audible step. Each channel switches
      // at its own crossing.
      if (!switched && ((last_output > 0 && sample < 0) || (last_output < 0 && sample > 0)))
        switched = true;
      // Without boost the new gain applies from the first sample.
      const int64_t used = (boosted && !switched) ? previous_gain_ : gain;
      // Whole and fractional parts of the gain are multiplied separately; the sum equals the full
      // product shifted by 16, rounded down, so -3 at half gain gives -2.
      const int16_t output =
          ClampToInt16(((sample * (used & 0xffff)) >> 16) + sample * (used >> 16));
      samples[i] = output;
      if (output != 0)
        last_output = output;
      last_used = used;
    }
  }
  // If the last channel processed had no crossing, this is still the old gain and the next block
  // goes on looking for one.
  previous_gain_ = static_cast<int32_t>(last_used);
}

std::unique_ptr<VolumeAdjuster> CreateVolumeAdjuster() {
  // Read once per adjuster; any value but 1, including the default 0, selects the decibel curve.
  const int32_t strategy = ConfigCenter::GetInstance()->GetInt(kVolumeAdjusterStrategyKey, 0);
  return std::make_unique<VolumeAdjusterImpl>(strategy == kLinearStrategy ? VolumeCurve::kLinear
                                                                          : VolumeCurve::kDecibel);
}

}  // namespace mirava
