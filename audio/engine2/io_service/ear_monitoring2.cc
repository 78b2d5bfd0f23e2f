/*
 * Buffers captured microphone audio and adds it to the playout, so that users hear themselves. A
 * push converts samples to the playout format and writes them to a ring; a render call reads its
 * own byte count back, hands the frame to the observer, runs the filters, applies the volume and
 * mixes the result in. The render side leads: pushes are discarded until a render call has come
 * since the last clear, and it alone sets the playout format. One lock covers ring, formats,
 * filters and statistics, while the atomic include-effects mode selects which of the two push
 * methods has any effect.
 */
#include "audio/engine2/io_service/ear_monitoring2.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_dump_points.h"
#include "audio/engine2/audio_device2/audio_frame_utils.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/time/time.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/statistics/status_center.h"

namespace mirava {

namespace {

// At 48000 Hz stereo a full ring holds 25600 * 1000 / 48000 / 2 / 2 = 133 ms, so this limit acts
// only in smaller formats; at 16000 Hz mono, 200 ms is 6400 bytes.
constexpr int32_t kMaxBufferedMs = 200;
constexpr int64_t kStatisticsIntervalMs = 5000;
constexpr StatusKey kStatusShortMonitoring = 11082;  // up to 30 s
constexpr StatusKey kStatusLongMonitoring = 11083;   // more than 30 s
constexpr int64_t kLongMonitoringSeconds = 30;

const std::string& IncludeEffectsKey() {
  return GetAudioCommonConfigKeys()[kEarMonitoringIncludeEffectsKey];
}

}  // namespace

EarMonitoring::EarMonitoring(std::weak_ptr<EarMonitoringObserver> observer,
                             const base::TickClock* clock)
    : volume_adjuster_(CreateVolumeAdjuster()),
      statistics_limiter_(kStatisticsIntervalMs, clock),
      observer_(std::move(observer)),
      ring_(RingBuffer::Create(kRingBytes)),
      capture_converter_(CreateAudioFormatConverter()),
      filter_converter_(CreateAudioFormatConverter()),
      back_converter_(CreateAudioFormatConverter()),
      clock_(clock) {}

EarMonitoring::~EarMonitoring() = default;

int64_t EarMonitoring::NowUs() const {
  return (clock_ ? clock_->NowTicks() : base::MonotonicTime::Now()).ToInternalValue();
}

// Runs from Enable and not from the constructor, because weak_from_this gives an empty pointer
// until a shared_ptr owns the object.
void EarMonitoring::InitializeOnce() {
  bool expected = false;
  // The exchange lets one caller through, so the observer is registered once even when two threads
  // enable monitoring together.
  if (!initialized_.compare_exchange_strong(expected, true))
    return;
  const int32_t value = GetConfigInt(IncludeEffectsKey(), 0);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                  "%sConfig enable_software_ear_monitoring_include_effects value:%d", "", value);
  include_effects_.store(value);
  ConfigCenter::GetInstance()->AddObserver(IncludeEffectsKey(), weak_from_this());
}

// The key argument is only logged; the value is read again from the one observed key. No lock is
// needed, as the other methods load the atomic themselves. Samples from the former source that are
// still in the ring are played out.
void EarMonitoring::OnConfigChanged(const std::string& key) {
  const int32_t value = GetConfigInt(IncludeEffectsKey(), 0);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sConfig changed with key:%s value:%d",
                  "", key.c_str(), value);
  include_effects_.store(value);
}

void EarMonitoring::Enable(bool enabled) {
  InitializeOnce();
  base::AutoLock hold(lock_);
  // Repeating the current state keeps the start time and the buffered audio.
  if (enabled == enabled_)
    return;
  enabled_ = enabled;
  if (enabled) {
    start_time_us_ = NowUs();
  } else if (start_time_us_ != 0) {
    // Whole seconds: 30.9 s becomes 30 and still counts as short, 31 s counts as long.
    const int64_t seconds = (NowUs() - start_time_us_) / 1000000;
    start_time_us_ = 0;
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sEarMonitoring duration seconds:%ld",
                    "", static_cast<long>(seconds));
    StatusCenter::AddToSum(
        seconds > kLongMonitoringSeconds ? kStatusLongMonitoring : kStatusShortMonitoring, 1);
  }
  ClearBufferLocked();
}

void EarMonitoring::AddFilter(int32_t position, const std::shared_ptr<AudioFrameFilter>& filter) {
  base::AutoLock hold(lock_);
  filters_[position] = filter;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                  "%sAdd ear monitoring filter position: %d, filter:%p", "", position,
                  static_cast<void*>(filter.get()));
}

void EarMonitoring::RemoveFilter(int32_t position,
                                 const std::shared_ptr<AudioFrameFilter>& filter) {
  base::AutoLock hold(lock_);
  auto found = filters_.find(position);
  // The identity check keeps a late removal from deleting a filter that has since taken over the
  // same position.
  if (found == filters_.end() || found->second != filter)
    return;
  filters_.erase(found);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                  "%sRemove ear monitoring filter position: %d, filter:%p", "", position,
                  static_cast<void*>(filter.get()));
}

void EarMonitoring::SetVolume(int32_t volume) {
  base::AutoLock hold(lock_);
  volume_adjuster_->SetVolume(volume);
}

void EarMonitoring::ClearBuffer() {
  base::AutoLock hold(lock_);
  ClearBufferLocked();
}

// Needs lock_ held. Besides emptying the ring it disarms the capture side, so pushes are discarded
// until the next render call.
void EarMonitoring::ClearBufferLocked() {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sClear EarMonitoring buffer", "");
  ring_->Clear();
  if (output_frame_)
    output_frame_->SetSize(0);
  playout_started_ = false;
}

void EarMonitoring::PushCapture(int32_t sample_rate,
                                int32_t channels,
                                size_t byte_count,
                                const void* samples) {
  // With a mode other than 0 or 1 both push methods return at this check, and nothing new is
  // buffered.
  if (include_effects_.load() != 0)
    return;
  base::AutoLock hold(lock_);
  PushLocked(sample_rate, channels, byte_count, samples);
}

void EarMonitoring::PushProcessedCapture(const AudioFrame& frame) {
  if (include_effects_.load() != 1)
    return;
  base::AutoLock hold(lock_);
  PushLocked(frame.sample_rate(), frame.channels(), frame.size(), frame.data());
}

void EarMonitoring::PushLocked(int32_t sample_rate,
                               int32_t channels,
                               size_t byte_count,
                               const void* samples) {
  // Waiting for playout_started_ keeps the ring from filling with old audio, which would be heard
  // as delay once rendering begins.
  if (!enabled_ || byte_count == 0 || !samples || !playout_started_)
    return;
  if (sample_rate != capture_rate_ || channels != capture_channels_) {
    ring_->Clear();
    capture_rate_ = sample_rate;
    capture_channels_ = channels;
  }
  if (capture_rate_ == playout_rate_ && capture_channels_ == playout_channels_) {
    // What does not fit is lost: the render side is behind anyway.
    ring_->Write(samples, static_cast<int32_t>(std::min(byte_count, kRingBytes)));
    return;
  }
  capture_input_.SetData(samples, byte_count);
  capture_input_.set_sample_rate(sample_rate);
  capture_input_.set_channels(channels);
  // Converting before the ring keeps its content in one format, so the render side can count what
  // it needs in plain bytes.
  capture_converter_->Configure(capture_rate_, capture_channels_, playout_rate_, playout_channels_);
  capture_converter_->Convert(capture_input_, &capture_converted_);
  ring_->Write(capture_converted_.data(),
               static_cast<int32_t>(std::min(capture_converted_.size(), kRingBytes)));
}

int32_t EarMonitoring::BufferedMsLocked() const {
  if (playout_rate_ <= 0 || playout_channels_ <= 0)
    return 0;
  // Two bytes per sample: 3840 bytes at 48000 Hz stereo give 3840 * 1000 / 48000 / 2 / 2 = 20 ms.
  return static_cast<int32_t>(static_cast<int64_t>(ring_->ReadableSize()) * 1000 / playout_rate_ /
                              playout_channels_ / 2);
}

void EarMonitoring::MixIntoPlayout(int32_t sample_rate,
                                   int32_t channels,
                                   size_t byte_count,
                                   void* playout) {
  {
    base::AutoLock hold(lock_);
    // The ring cannot hold a request larger than itself, so such a call would find too little data
    // every time.
    if (!enabled_ || byte_count == 0 || byte_count > kRingBytes || !playout || sample_rate <= 0 ||
        channels <= 0) {
      return;
    }
    if (!playout_started_) {
      // This call only arms the capture side.
      playout_started_ = true;
      return;
    }
    // Measured before the format check below, because the buffered bytes are still in the previous
    // playout format.
    const int32_t buffered_ms = BufferedMsLocked();
    if (buffered_ms > kMaxBufferedMs) {
      LogPrintfTagged(2, __FILE__, __LINE__, &kAudioIoLogTag,
                      "%sear monitoring buffer cache too much. clear it. buffer size:%u ms.", "",
                      static_cast<unsigned>(buffered_ms));
      ClearBufferLocked();
      return;
    }
    // The arming call returned earlier, so the playout format is first learned from the call after
    // it. Anything pushed in between was converted to the previous format and has to go.
    if (sample_rate != playout_rate_ || channels != playout_channels_) {
      ring_->Clear();
      playout_rate_ = sample_rate;
      playout_channels_ = channels;
    }
    if (!output_frame_)
      output_frame_ = std::make_unique<AudioFrame>(byte_count);
    // All or nothing: with 1000 bytes buffered and 1920 wanted, the playout is left untouched and
    // the 1000 bytes wait for a later call.
    if (static_cast<size_t>(ring_->ReadableSize()) < byte_count)
      return;
    output_frame_->SetSize(byte_count);
    ring_->Read(output_frame_->MutableData(), static_cast<int32_t>(byte_count));
    output_frame_->set_sample_rate(sample_rate);
    output_frame_->set_channels(channels);
    if (std::shared_ptr<EarMonitoringObserver> observer = observer_.lock())
      observer->OnEarMonitoringData(output_frame_.get());
    if (include_effects_.load() != 1 && !filters_.empty())
      RunFiltersLocked(sample_rate, channels);
    volume_adjuster_->ProcessFrame(output_frame_.get());
    // Taken after the read, so it is the backlog that remains and excludes the audio being mixed
    // now.
    UpdateStatisticsLocked(BufferedMsLocked());
    // Bounded by byte_count because the conversion back in RunFiltersLocked may yield another
    // length than the one read, and playout has room for byte_count only.
    MixSaturating(reinterpret_cast<const int16_t*>(output_frame_->data()),
                  std::min(output_frame_->size(), byte_count), static_cast<int16_t*>(playout));
    output_frame_->SetSize(0);
  }
  // The mix is already in playout, so the dump holds playout and monitoring together. The early
  // returns above skip it.
  DumpPcm(AudioDumpPoint::kEarMonitoring, sample_rate, channels, byte_count, playout);
}

// Filters see 16000 or 48000 Hz and at most two channels. A 44100 Hz stereo frame passes through
// them at 48000 Hz stereo and is converted back; 8000 Hz mono goes up to 16000 Hz mono. The map
// runs them in ascending position, each on the result of the one before.
void EarMonitoring::RunFiltersLocked(int32_t sample_rate, int32_t channels) {
  const int32_t filter_rate = sample_rate <= 16000 ? 16000 : 48000;
  const int32_t filter_channels = std::min(channels, 2);
  if (sample_rate == filter_rate && channels == filter_channels) {
    for (auto& [position, filter] : filters_)
      filter->ProcessFrame(output_frame_.get());
    return;
  }
  filter_converter_->Configure(sample_rate, channels, filter_rate, filter_channels);
  filter_converter_->Convert(*output_frame_, &filter_frame_);
  for (auto& [position, filter] : filters_)
    filter->ProcessFrame(&filter_frame_);
  back_converter_->Configure(filter_rate, filter_channels, sample_rate, channels);
  back_converter_->Convert(filter_frame_, output_frame_.get());
  filter_frame_.Clear();
}

void EarMonitoring::UpdateStatisticsLocked(int32_t buffered_ms) {
  buffer_min_ms_ = std::min(buffer_min_ms_, buffered_ms);
  buffer_max_ms_ = std::max(buffer_max_ms_, buffered_ms);
  buffer_sum_ms_ += buffered_ms;
  ++buffer_count_;
  // Values gather until the limiter permits a report: backlogs of 10, 20 and 60 ms give min 10,
  // max 60, average 30.
  if (!statistics_limiter_.Check())
    return;
  const int32_t average =
      buffer_count_ > 0 ? static_cast<int32_t>(buffer_sum_ms_ / buffer_count_) : -1;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                  "%sear monitoring buffer size: [min:%dms, max:%dms, average:%dms]", "",
                  buffer_min_ms_, buffer_max_ms_, average);
  // Starting at INT32_MAX lets the first value of the next interval become the minimum.
  buffer_min_ms_ = INT32_MAX;
  buffer_max_ms_ = 0;
  buffer_sum_ms_ = 0;
  buffer_count_ = 0;
}

}  // namespace mirava
