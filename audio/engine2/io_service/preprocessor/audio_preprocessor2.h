// AudioPreprocessor2: the capture preprocessor between the recorder side of
// AudioIOService and the output tracks. Raw 20 ms capture frames queue in
// its capture track; on the preprocessing queue it normalises their format
// (16 or 48 kHz, at most two channels), runs the record filters in position
// order, reports the result to the service's observer points and writes each
// processed frame into every output track. Mixed playout queues in its
// reference track and goes to the playout filters as the echo reference. It
// keeps the engine's AudioDeviceStatus for the record filters and drives the
// power-save controller.
//
//   auto preprocessor = std::make_shared<AudioPreprocessor2>(weak_observer, statistics);
//   preprocessor->Initialize();
//   preprocessor->AddOutputTrack(recognizer_track);
//   preprocessor->PushCaptureFrame(frame);  // capture thread
//
// Threads: the setters in the "posted" group return at once and run on the
// preprocessing queue (purpose 101), as do all processing and the filters.
// AddOutputTrack, RemoveOutputTrack and GetOutputTrackCount from any thread
// (output-track lock); PushCaptureFrame from the capture thread,
// PushPlayoutFrame from the render thread (reference lock).
// 3A sampling: while the application's switch is on with a folder, the
// preprocessor owns one Audio3ASamplingInspector for that folder and
// attaches it to every record filter (SetSamplingInspector; the DSP filter
// hands it to its command log), those added later included; switching off,
// another folder, removing a filter or the preprocessor's end detaches it.
// All of that runs on the queue, the filters' thread; the inspector's files
// are written, and closed at its end, on the low-priority queue only.
//
// Ownership: owned by the I/O service; posted tasks hold it weakly. Holds
// the observer weakly, the statistics, filters and tracks shared.
// Errors: none reported; with less than 20 ms queued nothing is read, a
// frame read while no output track is listed is dropped.
//
// Departure from the documented behaviour: the process time, described as
// a queue-only field, is kept under a lock of its own. Why: the delay report
// reads it on the main queue, a data race as described; the sum and mean are
// the same.
#ifndef AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_PREPROCESSOR2_H_
#define AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_PREPROCESSOR2_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_frame_utils.h"
#include "audio/engine2/audio_device2/audio_properties.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"
#include "audio/engine2/io_service/audio_filter.h"
#include "audio/engine2/io_service/preprocessor/audio_power_save_controller.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "mirava_base/config_center/config_center.h"

namespace mirava {

class AudioFormatConverter;
class AudioFrame;
class AudioIOStatistics;
class DispatchQueue;

// How the preprocessor reports frames; the I/O service implements it.
class PreprocessorObserver {
 public:
  virtual ~PreprocessorObserver() = default;
  // After the DSP filters; the frame may be changed in place.
  virtual void OnCaptureAfter3A(const std::shared_ptr<AudioFrame>& frame) = 0;
  // After the effects, before delivery to the output tracks.
  virtual void OnCaptureProcessed(const std::shared_ptr<AudioFrame>& frame) = 0;
};

class AudioPreprocessor2 : public AudioTrackWriteObserver,
                           public ConfigCenter::Observer,
                           public AudioPropertiesHolder,
                           public std::enable_shared_from_this<AudioPreprocessor2> {
 public:
  static constexpr char kCaptureTrackId[] = "kCaptureTrackId";
  static constexpr char kPlayoutTrackId[] = "kPlayoutTrackId";
  static constexpr int32_t kFrameMs = 20;

  // |queue| null: the preprocessing queue (purpose 101).
  AudioPreprocessor2(std::weak_ptr<PreprocessorObserver> observer,
                     std::shared_ptr<AudioIOStatistics> statistics,
                     std::shared_ptr<DispatchQueue> queue = nullptr);
  AudioPreprocessor2(const AudioPreprocessor2&) = delete;
  AudioPreprocessor2& operator=(const AudioPreprocessor2&) = delete;
  ~AudioPreprocessor2() override;

  void Initialize();

  // Posted.
  void Reset();
  void AddRecordFilter(int32_t position, std::shared_ptr<AudioRecordFilter> filter);
  void RemoveRecordFilter(int32_t position, std::shared_ptr<AudioRecordFilter> filter);
  void AddPlayoutFilter(int32_t position, std::shared_ptr<AudioPlayoutFilter> filter);
  void RemovePlayoutFilter(int32_t position, std::shared_ptr<AudioPlayoutFilter> filter);
  void SetAudioQuality(int32_t quality);
  void SetCustom3AImplement(int64_t processor_creator,
                            int64_t processor_destroyer,
                            int64_t strategy_creator,
                            int64_t strategy_destroyer);
  void SetIoDuration(int32_t ms);
  void OnDeviceStarted(const AudioDeviceParams& params);
  // |kind| 0 capture, else playout.
  void OnDeviceStopped(int32_t kind);
  void SetRoute(int32_t route);
  void SetVoipMode(int32_t volume_type);
  void SetBgmPlaying(bool playing);
  // On with a non-empty |path|: sampling files in that folder (see above).
  void Enable3ASampling(bool enable, const std::string& path);
  // The clocks and poster of the sampling inspectors made from now on
  // (tests).
  void SetSamplingEnvironmentForTesting(Audio3ASamplingInspector::Environment environment);
  // The clock, switch and DSP levels of the power-save controllers made from
  // now on (tests).
  void SetPowerSaveEnvironmentForTesting(AudioPowerSaveController::Environment environment);
  void ReplaceAecReferenceTrack(std::shared_ptr<AudioTrack> track);
  void SetMicToDspDelay(int32_t ms);

  // Synchronous.
  void AddOutputTrack(std::shared_ptr<AudioTrackHandle> track);
  void RemoveOutputTrack(const std::shared_ptr<AudioTrackHandle>& track);
  int32_t GetOutputTrackCount();
  void PushCaptureFrame(const std::shared_ptr<AudioFrame>& frame);
  void PushPlayoutFrame(const std::shared_ptr<AudioFrame>& frame);
  // The average processing time of the last 100 frames, whole ms.
  int32_t GetAverageProcessTimeMs();
  // The stored 3A sampling switch and folder.
  bool Is3ASamplingEnabled();
  std::string Get3ASamplingPath();

  // AudioTrackWriteObserver:
  void OnCaptureData(const std::string& track_id, int32_t cached_ms, bool first_data) override;
  // ConfigCenter::Observer:
  void OnConfigChanged(const std::string& key) override;

 private:
  void PostTask(std::function<void(AudioPreprocessor2*)> task);
  void UpdateDspMode();
  void ProcessCapture();
  void ProcessPlayout();
  void NormaliseFormat(AudioFrame* frame);
  void RunDspChain(const std::shared_ptr<AudioFrame>& frame);
  void Deliver(const std::shared_ptr<AudioFrame>& frame);
  void AccountProcessTime(base::MonotonicTime start);
  void PowerSaveStep(int32_t backlog_ms);
  void NotifyStatus();
  // Makes, replaces or drops the sampling inspector after the switch or
  // folder changed, and attaches it to the record filters.
  void UpdateSamplingInspector(bool enable, const std::string& path);
  // Detaches the inspector from the filters and lets it go.
  void DropSamplingInspector();
  std::shared_ptr<AudioTrack> reference_track();

  std::shared_ptr<DispatchQueue> queue_;
  // Queue only, except the two 3A fields (under |sampling_lock_|).
  base::Lock sampling_lock_;
  std::string sampling_path_;
  bool sampling_enabled_ = false;
  // Queue only: the inspector attached to every record filter, null while
  // sampling is off.
  std::shared_ptr<Audio3ASamplingInspector> sampling_inspector_;
  Audio3ASamplingInspector::Environment sampling_environment_;
  std::map<int32_t, std::shared_ptr<AudioRecordFilter>> record_filters_;
  std::map<int32_t, std::shared_ptr<AudioPlayoutFilter>> playout_filters_;
  AudioDeviceStatus status_;
  base::Lock output_lock_;
  std::vector<std::shared_ptr<AudioTrackHandle>> output_tracks_;  // Guarded by |output_lock_|.
  std::unique_ptr<AudioFormatConverter> converter_;
  std::shared_ptr<AudioFrame> converted_frame_;
  PeakLevelMeter capture_peak_meter_;
  const std::weak_ptr<PreprocessorObserver> observer_;
  const std::shared_ptr<AudioIOStatistics> statistics_;
  const std::shared_ptr<AudioTrack> capture_track_;
  base::Lock reference_lock_;
  std::shared_ptr<AudioTrack> reference_track_;  // Guarded by |reference_lock_|.
  bool external_reference_ = false;              // Guarded by |reference_lock_|.
  base::Lock process_time_lock_;
  base::TimeDelta process_time_sum_;      // Guarded by |process_time_lock_|.
  int32_t process_frames_ = 0;            // Guarded by |process_time_lock_|.
  base::TimeDelta average_process_time_;  // Guarded by |process_time_lock_|.
  bool custom_3a_ = false;
  std::unique_ptr<AudioPowerSaveController> power_save_;
  std::optional<AudioPowerSaveController::Environment> power_save_environment_;
  std::vector<int32_t> power_save_features_;
  int32_t total_overflow_ms_ = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_PREPROCESSOR_AUDIO_PREPROCESSOR2_H_
