// AudioFrameListTrack: the one AudioTrack implementation, made by
// CreateAudioTrack (audio_track.h, which holds the contract).
//
// Audio is kept as a FIFO list of 20 ms frames cut by a FrameSlicer on
// write; reads shorter than 20 ms go through a 40 ms slicing buffer that
// takes at most one list frame per read.
//
// Threads: any; |lock_| guards everything except |received_data_| (atomic).
// Lock order: the track lock is the innermost lock of the playout path;
// observers are called after it is released.
//
// Departures from the documented behaviour:
// - received_data. Described both on a write that appended a frame while
//   the observer is alive (the algorithm) and on the first write that yields
//   a frame (the life cycle). Here the life cycle's rule: it is set also
//   without an observer. Why: HasReceivedData must not depend on whether an
//   observer was set.
#ifndef AUDIO_ENGINE2_AUDIO_FRAME_LIST_TRACK_H_
#define AUDIO_ENGINE2_AUDIO_FRAME_LIST_TRACK_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>

#include <string>

#include "audio/engine2/audio_device2/audio_frame_utils.h"
#include "audio/engine2/audio_format_converter.h"
#include "audio/engine2/audio_slicing_buffer.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/audio_track_health_monitor.h"
#include "audio/engine2/volume_adjuster.h"
#include "base/synchronization/lock.h"

namespace mirava {

class FrameSlicer;

class AudioFrameListTrack : public AudioTrackHandle {
 public:
  // Use CreateAudioTrack, which also sets the weak self pointer.
  AudioFrameListTrack(AudioTrackType type, const std::string& id);
  AudioFrameListTrack(const AudioFrameListTrack&) = delete;
  AudioFrameListTrack& operator=(const AudioFrameListTrack&) = delete;
  ~AudioFrameListTrack() override;

  void SetWeakSelf(std::weak_ptr<AudioFrameListTrack> self) { weak_self_ = std::move(self); }

  // AudioTrack:
  AudioTrackType GetType() const override { return type_; }
  std::string GetId() const override { return id_; }
  int32_t GetCachedMs() override;
  std::shared_ptr<AudioTrack> GetSharedTrack() override;
  std::shared_ptr<AudioTrackHandle> GetSharedHandle() override;
  void SetWriteObserver(std::weak_ptr<AudioTrackWriteObserver> observer) override;
  void SetVolume(int32_t volume) override;
  int32_t GetVolume() override;
  void SetMaxCacheMs(int32_t max_cache_ms) override;
  void SetMinCacheMs(int32_t min_cache_ms) override;
  void SetForceLoadingMs(int32_t force_loading_ms) override;
  bool HasReceivedData() override { return received_data_.load(); }
  int16_t TakePeakLevel() override;
  std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) override;
  std::shared_ptr<AudioFrame> ReadFrameInFormat(const AudioFormat& wanted,
                                                int32_t duration_ms) override;
  // AudioTrackHandle (and AudioTrack):
  void SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver> observer) override;
  void Clear() override;
  int64_t WriteFrame(const std::shared_ptr<AudioFrame>& frame) override;
  bool ReservedQuery() override { return false; }

 private:
  // All below run under |lock_|.
  void ResetQueueLocked();
  int32_t ListMsLocked() const { return static_cast<int32_t>(frames_.size()) * kFrameMs; }
  // The list, the slicing buffer and the partial frame of the slicer.
  int32_t CachedMsLocked() const;
  // The oldest list frame when the list holds more than the minimum cache;
  // either way the outcome goes to the health monitor.
  std::shared_ptr<AudioFrame> PopLocked();

  static constexpr int32_t kFrameMs = 20;

  std::weak_ptr<AudioFrameListTrack> weak_self_;
  AudioFormat current_format_{0, 0, kAudioCodecPcm};
  std::unique_ptr<VolumeAdjuster> volume_adjuster_;
  PeakLevelMeter peak_meter_;
  const AudioTrackType type_;
  AudioTrackHealthMonitor health_monitor_;
  base::Lock lock_;
  const std::string id_;
  int32_t max_cache_ms_ = 2000;
  int32_t min_cache_ms_ = 0;
  int32_t force_loading_ms_ = 0;
  bool loading_ = false;
  std::atomic<bool> received_data_{false};
  std::weak_ptr<AudioTrackWriteObserver> write_observer_;
  std::weak_ptr<AudioTrackDataRequestObserver> data_request_observer_;
  std::unique_ptr<AudioFormatConverter> format_converter_;  // made on first need
  std::shared_ptr<FrameSlicer> frame_slicer_;               // made on first write
  std::deque<std::shared_ptr<AudioFrame>> frames_;          // each 20 ms
  AudioSlicingBuffer slicing_buffer_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_FRAME_LIST_TRACK_H_
