/*
 * Turns the DSP status of each processed frame into running counts, sums and histograms, and
 * republishes the totals after each frame. Update measures the frame's level, sorts the frame into
 * music, speech, noise and echo, feeds the histograms and then calls Publish, which derives
 * shares, means and percentiles from what has accumulated. Nothing resets the totals, so the
 * published figures cover the object's whole lifetime. Update changes them without a lock, so its
 * calls must not overlap.
 */
#include "sdk/extensions/audio_zel_dsp/impl/zel_dsp_quality_statistics.h"

#include <math.h>

#include <algorithm>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "src/zel_audio_enhance.h"

namespace mirava {

namespace {

constexpr float kEpsilon = 1e-5f;
// Percentiles need this many values.
constexpr int32_t kMinPercentileCount = 100;
constexpr float kPublishedPercentile = 0.95f;

// Strictly between -90 and 0 dB, with the margin.
bool InRange(float value) {
  // Both ends are excluded, so a level of exactly 0 or -90 is not counted. Accepted values are
  // therefore negative and smaller than 90 in magnitude, which Publish relies on when it packs
  // their means into bytes.
  return value < -kEpsilon && 90.0f + value > kEpsilon;
}

bool IsSupportedRate(int32_t rate) {
  static const int32_t kRates[] = {8000, 16000, 24000, 32000, 44100, 48000};
  return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

// The low byte of a part computed in float and truncated.
uint64_t Byte(float value) {
  return static_cast<uint64_t>(static_cast<int64_t>(value)) & 0xff;
}

}  // namespace

// The width is an integer quotient: 100 buckets over -100 to 0 are 1 wide, 16 over 0 to 16000 are
// 1000 wide. A count of zero or less gives no buckets, and Add then ignores its input.
ValueHistogram::ValueHistogram(int32_t bucket_count, int32_t lower, int32_t upper)
    : buckets_(std::max(bucket_count, 0), 0),
      lower_(lower),
      upper_(upper),
      width_(bucket_count > 0 ? (upper - lower) / bucket_count : 0) {}

void ValueHistogram::Add(int32_t value) {
  if (buckets_.empty() || width_ <= 0)
    return;
  // Clamping first keeps the index from going negative. With width 1000, 7300 lands in bucket 7
  // and reads back as 7000. The upper limit itself would index one past the end, so 16000 is put
  // in bucket 15.
  value = std::max(value, lower_);
  const int32_t index = (std::min(value, upper_) - lower_) / width_;
  ++buckets_[std::min<size_t>(index, buckets_.size() - 1)];
}

int32_t ValueHistogram::Percentile(float fraction) const {
  if (fraction > 1.0f + kEpsilon || fraction < -kEpsilon || buckets_.empty())
    return 0;
  int64_t total = 0;
  for (int32_t count : buckets_)
    total += count;
  if (total < kMinPercentileCount)
    return 0;
  // With 200 values and 0.95 the target is 190, and the first bucket that brings the running count
  // to 190 answers. A fraction of 0 gives a target of 0, which the first bucket meets even when it
  // is empty.
  const int64_t target = static_cast<int64_t>(static_cast<float>(total) * fraction);
  int64_t running = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i];
    if (running >= target)
      return lower_ + width_ * static_cast<int32_t>(i);
  }
  // Reached only when the target exceeds the total, as a fraction slightly above 1 but within the
  // tolerance can cause.
  return upper_;
}

double FrameLevelDbfs(const AudioFrame& frame) {
  const int32_t channels = frame.channels();
  // The divisor is at least 1 because this runs before the channel count is checked.
  const size_t pairs = frame.size() / sizeof(int16_t) / std::max(channels, 1);
  if (!IsSupportedRate(frame.sample_rate()) || (channels != 1 && channels != 2) || pairs == 0 ||
      frame.data() == nullptr) {
    return 0.0;
  }
  const auto* samples = reinterpret_cast<const int16_t*>(frame.data());
  double sum = 0.0;
  for (size_t i = 0; i < pairs; ++i) {
    double sample = samples[i * channels];
    if (channels == 2) {
      // The louder of the pair, magnitudes as unsigned 16-bit values; the
      // right one when equal.
      const int16_t left = samples[2 * i];
      const int16_t right = samples[2 * i + 1];
      // Negation happens in int, so -32768 becomes 32768, which fits uint16_t but not int16_t.
      const uint16_t left_magnitude = static_cast<uint16_t>(left < 0 ? -left : left);
      const uint16_t right_magnitude = static_cast<uint16_t>(right < 0 ? -right : right);
      sample = left_magnitude > right_magnitude ? left : right;
    }
    sum += sample * sample;
  }
  const double rms = sqrt(sum / static_cast<double>(pairs)) / 32767.0;
  // The floor also keeps log10 away from zero. An rms of 0.5 gives about -6.02 dB.
  return rms < 3e-5 ? -90.0 : 20.0 * log10(rms);
}

ZelDspQualityStatistics::ZelDspQualityStatistics() = default;
ZelDspQualityStatistics::~ZelDspQualityStatistics() = default;

void ZelDspQualityStatistics::Update(const AudioFrame& frame,
                                     const ZelDspStatus& status,
                                     const AudioDeviceStatus& device_status,
                                     bool use_first_core) {
  const double level = FrameLevelDbfs(frame);
  const int core = use_first_core ? 0 : 1;
  bool counted = false;
  if (fabsf(1.0f - status.music_result) <= kEpsilon) {
    ++music_frames_;
    counted = true;
  }
  if (InRange(status.dccrn_speech_level[core])) {
    ++dccrn_speech_frames_;
    dccrn_speech_sum_ += status.dccrn_speech_level[core];
    counted = true;
  }
  if (InRange(status.dccrn_noise_level[core])) {
    // Noise counts as exclusive only if the music and speech tests above left the flag clear, so
    // this test must stay after them. Noise does not set the flag itself, which keeps noise-only
    // frames out of the level and bandwidth histograms.
    if (!counted) {
      ++dccrn_noise_exclusive_frames_;
      dccrn_noise_sum_ += status.dccrn_noise_level[core];
    }
    ++dccrn_noise_frames_;
  }
  if (InRange(status.echo_level_db[core])) {
    ++echo_level_frames_;
    echo_level_sum_ += status.echo_level_db[core];
  }
  ++frames_;
  if (counted) {
    level_histogram_.Add(static_cast<int32_t>(static_cast<float>(level)));
    bandwidth_histograms_[device_status.is_VOIP_mode ? 1 : 0].Add(status.bandwidth_hz[core]);
  }
  std::shared_ptr<AudioIOProperties> properties = GetIOProperties();
  // Slot 17: the noise level of the frame.
  properties->slot_17.Set(static_cast<int32_t>(status.noise_level[core]));
  Publish();
}

void ZelDspQualityStatistics::Publish() {
  if (frames_ == 0)
    return;
  const float frames = static_cast<float>(frames_);
  // A frame with both speech and noise enters this sum twice. With 60 speech frames and 50 noise
  // frames, 40 of them exclusive, the base is 110 and the shares are truncated to 54 and 36.
  const int32_t dccrn_frames = dccrn_noise_frames_ + dccrn_speech_frames_;
  uint64_t summary = 0;
  if (dccrn_frames > 0) {
    summary |= Byte(static_cast<float>(dccrn_speech_frames_) * 100.0f / dccrn_frames) << 56;
    summary |= Byte(static_cast<float>(dccrn_noise_exclusive_frames_) * 100.0f / dccrn_frames)
               << 40;
  }
  // Shares reach at most 100, so each fits its byte without spilling into a neighbour. Bytes whose
  // divisor is zero stay 0.
  summary |= Byte(static_cast<float>(music_frames_) / frames * 100.0f) << 48;
  summary |= Byte(static_cast<float>(echo_level_frames_) / frames * 100.0f) << 32;
  if (dccrn_speech_frames_ > 0)
    summary |= Byte(fabsf(dccrn_speech_sum_) / dccrn_speech_frames_) << 24;
  if (dccrn_noise_exclusive_frames_ > 0)
    summary |= Byte(fabsf(dccrn_noise_sum_) / dccrn_noise_exclusive_frames_) << 16;
  if (echo_level_frames_ > 0)
    summary |= Byte(fabsf(echo_level_sum_) / echo_level_frames_) << 8;
  summary |= Byte(static_cast<float>(abs(level_histogram_.Percentile(kPublishedPercentile))));

  std::shared_ptr<AudioIOProperties> properties = GetIOProperties();
  // The top byte is at most 100, so the sign bit stays clear in the conversion.
  properties->slot_18.Set(static_cast<int64_t>(summary));
  properties->slot_19.Set(bandwidth_histograms_[1].Percentile(kPublishedPercentile));
  properties->slot_20.Set(bandwidth_histograms_[0].Percentile(kPublishedPercentile));
}

}  // namespace mirava
