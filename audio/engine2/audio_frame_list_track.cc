/*
 * Queues PCM between a writer and a reader in 20 ms frames. WriteFrame cuts incoming audio with
 * the slicer, appends whole frames to the list and drops the oldest beyond the maximum cache.
 * ReadFrame first lets the data request observer refill the track, then applies the loading gate,
 * takes audio through PopLocked and applies volume and peak metering; ReadFrameInFormat adds a
 * format conversion on top. All of this state is guarded by one lock, which is released before an
 * observer is called.
 */
#include "audio/engine2/audio_frame_list_track.h"

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/io_service/frame_slicer.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kDefaultMaxCacheMs = 2000;
constexpr int32_t kMaxCacheLimitMs = 2000;

AudioFormat FormatOf(const AudioFrame& frame) {
  return AudioFormat{frame.sample_rate(), frame.channels(), frame.codec_type()};
}

}  // namespace

const char* AudioTrackTypeToString(AudioTrackType type) {
  // Without a default label, compilers that check enum switches can point out a newly added type
  // that has no name here.
  switch (type) {
    case AudioTrackType::kVoicePublish:
      return "VoicePublish";
    case AudioTrackType::kSystemLoopbackPublish:
      return "SystemLoopbackPublish";
    case AudioTrackType::kSystemLoopbackPlayout:
      return "kSystemLoopbackPlayout";
    case AudioTrackType::kBgmSourcePublish:
      return "BgmSourcePublish";
    case AudioTrackType::kBgmSourcePlayout:
      return "BgmSourcePlayout";
    case AudioTrackType::kExternalPublish:
      return "ExternalPublish";
    case AudioTrackType::kExternalPlayout:
      return "ExternalPlayout";
    case AudioTrackType::kRemoteAudioJitterBuffer:
      return "RemoteAudioJitterBuffer";
    case AudioTrackType::kCustomVirtualMicrophoneIO:
      return "CustomVirtualMicrophoneIO";
    case AudioTrackType::kCustomVirtualSpeakerIO:
      return "CustomVirtualSpeakerIO";
    case AudioTrackType::kEncodedFramePublish:
      return "EncodedFramePublish";
    case AudioTrackType::kAecReference:
      return "kAecReference";
  }
  return "Unspecified";
}

std::shared_ptr<AudioTrack> CreateAudioTrack(AudioTrackType type, const std::string& id) {
  const int32_t value = static_cast<int32_t>(type);
  if (value > static_cast<int32_t>(AudioTrackType::kAecReference) ||
      type == AudioTrackType::kRemoteAudioJitterBuffer ||
      type == AudioTrackType::kEncodedFramePublish) {
    return nullptr;
  }
  auto track = std::make_shared<AudioFrameListTrack>(type, id);
  // The constructor cannot know the shared_ptr that will own the object, so the weak pointer is
  // set here; without it GetSharedTrack and GetSharedHandle would return null.
  track->SetWeakSelf(track);
  return track;
}

AudioFrameListTrack::AudioFrameListTrack(AudioTrackType type, const std::string& id)
    : volume_adjuster_(CreateVolumeAdjuster()), type_(type), health_monitor_(type, id), id_(id) {
  // Has to agree with the initial value of max_cache_ms_, since the monitor keeps its own setting.
  health_monitor_.SetMaxCacheMs(kDefaultMaxCacheMs);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag, "%s[%s]create track, type is %s", "",
                  id_.c_str(), AudioTrackTypeToString(type_));
}

AudioFrameListTrack::~AudioFrameListTrack() = default;

std::shared_ptr<AudioTrack> AudioFrameListTrack::GetSharedTrack() {
  return weak_self_.lock();
}

std::shared_ptr<AudioTrackHandle> AudioFrameListTrack::GetSharedHandle() {
  return weak_self_.lock();
}

void AudioFrameListTrack::SetWriteObserver(std::weak_ptr<AudioTrackWriteObserver> observer) {
  base::AutoLock hold(lock_);
  write_observer_ = std::move(observer);
}

void AudioFrameListTrack::SetDataRequestObserver(
    std::weak_ptr<AudioTrackDataRequestObserver> observer) {
  base::AutoLock hold(lock_);
  data_request_observer_ = std::move(observer);
}

void AudioFrameListTrack::SetVolume(int32_t volume) {
  base::AutoLock hold(lock_);
  volume_adjuster_->SetVolume(volume);
}

int32_t AudioFrameListTrack::GetVolume() {
  base::AutoLock hold(lock_);
  return volume_adjuster_->GetVolume();
}

int16_t AudioFrameListTrack::TakePeakLevel() {
  base::AutoLock hold(lock_);
  return peak_meter_.TakePeak();
}

int32_t AudioFrameListTrack::GetCachedMs() {
  base::AutoLock hold(lock_);
  return CachedMsLocked();
}

int32_t AudioFrameListTrack::CachedMsLocked() const {
  return ListMsLocked() + slicing_buffer_.BufferedMs() +
         (frame_slicer_ ? frame_slicer_->GetBufferedMs() : 0);
}

void AudioFrameListTrack::SetMaxCacheMs(int32_t max_cache_ms) {
  base::AutoLock hold(lock_);
  max_cache_ms_ = std::min(std::max(max_cache_ms, kFrameMs), kMaxCacheLimitMs);
  // Keeps the threshold reachable, because writes trim the list to the maximum. With a maximum of
  // 50 the list stops at 40 ms, so a threshold of 50 could block reads for good; the cap makes it
  // 30. Frames already queued stay until the next WriteFrame trims them.
  force_loading_ms_ = std::min(force_loading_ms_, max_cache_ms_ - kFrameMs);
  loading_ = force_loading_ms_ > 0;
  health_monitor_.SetMaxCacheMs(max_cache_ms_);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                  "%sSet track %s max cache ms: %d force loading ms: %d", "", id_.c_str(),
                  max_cache_ms_, force_loading_ms_);
}

void AudioFrameListTrack::SetMinCacheMs(int32_t min_cache_ms) {
  base::AutoLock hold(lock_);
  min_cache_ms_ = std::min(std::max(min_cache_ms, 0), kMaxCacheLimitMs);
  health_monitor_.SetMinCacheMs(min_cache_ms_);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                  "%sSet track %s min cache ms: %d final min cache ms: %d", "", id_.c_str(),
                  min_cache_ms, min_cache_ms_);
}

void AudioFrameListTrack::SetForceLoadingMs(int32_t force_loading_ms) {
  base::AutoLock hold(lock_);
  force_loading_ms_ = std::min(force_loading_ms, max_cache_ms_ - kFrameMs);
  loading_ = force_loading_ms_ > 0;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                  "%sSet track %s force loading ms: %d final loading ms: %d", "", id_.c_str(),
                  force_loading_ms, force_loading_ms_);
}

void AudioFrameListTrack::Clear() {
  base::AutoLock hold(lock_);
  ResetQueueLocked();
  received_data_.store(false);
}

// Shared by Clear and a format change. The cache limits, loading_ and current_format_ survive, and
// so does received_data_, which only Clear resets. The slicer is dropped with its partial frame
// and made again by the next write.
void AudioFrameListTrack::ResetQueueLocked() {
  frames_.clear();
  frame_slicer_.reset();
  slicing_buffer_.Reset();
  health_monitor_.Reset();
}

int64_t AudioFrameListTrack::WriteFrame(const std::shared_ptr<AudioFrame>& frame) {
  if (!frame)
    return 0;
  bool appended = false;
  int32_t cached_ms = 0;
  std::shared_ptr<AudioTrackWriteObserver> observer;
  {
    base::AutoLock hold(lock_);
    const AudioFormat format = FormatOf(*frame);
    // current_format_ starts as 0/0, so the first real frame also takes this branch, with nothing
    // queued to lose.
    if (format != current_format_) {
      LogPrintfTagged(0, __FILE__, __LINE__, &kAudioTrackLogTag,
                      "%s[%s]Reset audio track since sample rate or channels has changed: "
                      "%d:%d -> %d:%d",
                      "", id_.c_str(), current_format_.sample_rate, current_format_.channels,
                      format.sample_rate, format.channels);
      ResetQueueLocked();
      current_format_ = format;
    }
    if (!frame_slicer_)
      frame_slicer_ = CreateFrameSlicer(kFrameMs);
    frame_slicer_->PushFrame(*frame);
    // One write can yield no frame or several: 50 ms into an empty slicer gives two frames, and
    // the remaining 10 ms wait for a later write.
    while (std::shared_ptr<AudioFrame> sliced = frame_slicer_->Pop()) {
      frames_.push_back(sliced);
      health_monitor_.OnWrite(sliced);
      appended = true;
    }
    // Drops from the front so that the newest audio survives. The limit is never below 20 ms, so
    // at least one frame stays.
    while (ListMsLocked() > max_cache_ms_)
      frames_.pop_front();
    cached_ms = ListMsLocked();
    // Taking a strong reference under the lock keeps the observer alive for the call made after
    // the lock is released.
    observer = write_observer_.lock();
  }
  if (appended && observer) {
    bool expected = false;
    // The exchange succeeds for one writer only, so concurrent writes cannot both report first
    // data. If frames arrived earlier without an observer, the flag is already set and this yields
    // false.
    const bool first_data = received_data_.compare_exchange_strong(expected, true);
    observer->OnCaptureData(id_, cached_ms, first_data);
  } else if (appended) {
    // Without an observer the flag still records that data arrived.
    received_data_.store(true);
  }
  return static_cast<int64_t>(frame->size());
}

std::shared_ptr<AudioFrame> AudioFrameListTrack::PopLocked() {
  std::shared_ptr<AudioFrame> frame;
  // The comparison is strict: with a minimum of 40, three queued frames (60 ms) release one, while
  // two (40 ms) release none. With a minimum of 0 it also guards front() against an empty list.
  if (ListMsLocked() > min_cache_ms_) {
    frame = std::move(frames_.front());
    frames_.pop_front();
  }
  health_monitor_.OnRead(frame, kFrameMs);
  return frame;
}

std::shared_ptr<AudioFrame> AudioFrameListTrack::ReadFrame(int32_t duration_ms) {
  std::shared_ptr<AudioTrackDataRequestObserver> requester;
  bool has_room = false;
  {
    base::AutoLock hold(lock_);
    requester = data_request_observer_.lock();
    has_room = requester && CachedMsLocked() + duration_ms <= max_cache_ms_;
  }
  // Called without the lock because the observer may write into this track at once, and WriteFrame
  // takes the same lock. Audio written here can already serve this read.
  if (has_room)
    requester->OnTrackDataRequested(id_, duration_ms);

  base::AutoLock hold(lock_);
  if (force_loading_ms_ != 0) {
    // Counted afresh, since the queue may have changed while the lock was free. The slicer's
    // partial frame is left out because reads cannot reach it yet.
    const int32_t cached = ListMsLocked() + slicing_buffer_.BufferedMs();
    // With a threshold of 100 and 20 ms reads, loading holds reads back until 100 ms are cached.
    // Playback then goes on through 80, 60 and 40; at 20 the last frame is delivered and loading
    // begins again.
    if (cached >= force_loading_ms_) {
      loading_ = false;
    } else if (loading_) {
      return nullptr;
    } else if (cached == duration_ms) {
      // The last of the cache still plays; loading starts after it.
      loading_ = true;
    } else if (cached < duration_ms) {
      loading_ = true;
      return nullptr;
    }
  }

  std::shared_ptr<AudioFrame> frame;
  // The direct path is allowed only while the slicing buffer is empty; otherwise a list frame
  // would overtake the older remainder in it.
  if (duration_ms == kFrameMs && slicing_buffer_.empty()) {
    frame = PopLocked();
  } else {
    // A first 10 ms read moves one 20 ms frame into the buffer and takes half; the second finds 10
    // ms left and pops nothing. If PopLocked returns null, the push is ignored and a short
    // remainder stays buffered.
    if (slicing_buffer_.BufferedMs() < duration_ms)
      slicing_buffer_.Push(PopLocked());
    frame = slicing_buffer_.Read(duration_ms);
  }
  if (!frame)
    return nullptr;
  // Volume comes before metering, so the peak describes the audio as delivered. The frame's volume
  // field then carries that peak, not the track's volume setting.
  volume_adjuster_->ProcessFrame(frame.get());
  const int16_t peak =
      peak_meter_.Update(reinterpret_cast<const int16_t*>(frame->data()), frame->size());
  frame->set_volume(peak);
  return frame;
}

std::shared_ptr<AudioFrame> AudioFrameListTrack::ReadFrameInFormat(const AudioFormat& wanted,
                                                                   int32_t duration_ms) {
  std::shared_ptr<AudioFrame> frame = ReadFrame(duration_ms);
  if (!frame)
    return nullptr;
  if (frame->sample_rate() == wanted.sample_rate && frame->channels() == wanted.channels &&
      wanted.codec_type == kAudioCodecPcm) {
    return frame;
  }
  // Taken only now because ReadFrame acquires the same lock itself. It guards the converter, whose
  // history has to pass from one read to the next.
  base::AutoLock hold(lock_);
  if (!format_converter_)
    format_converter_ = CreateAudioFormatConverter();
  format_converter_->Configure(frame->sample_rate(), frame->channels(), wanted.sample_rate,
                               wanted.channels);
  std::shared_ptr<AudioFrame> converted =
      AudioFrame::AudioFramePcm(frame->size(), wanted.sample_rate, wanted.channels);
  format_converter_->Convert(*frame, converted.get());
  return converted;
}

}  // namespace mirava
