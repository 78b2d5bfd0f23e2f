// AudioIOService: the audio engine's hub between the devices and the tracks
// (service id 5 of the shared service map). Output tracks receive processed
// microphone audio (the recognizer's capture track); input tracks feed
// audio to be played (synthesis and denoise players). The first output
// track starts the recorder and the last one stops it; the same holds for
// input tracks and the player. Capture buffers are cut into 20 ms frames
// and handed to the capture preprocessor; the render callback mixes whole
// io-duration steps of the input tracks into a cache and copies from it.
//
//   std::shared_ptr<AudioIOService> io = GetAudioIOService();
//   std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kVoicePublish, "asr");
//   io->AddOutputTrack(track->GetSharedHandle());
//   auto frame = track->ReadFrameInFormat({16000, 1, kAudioCodecPcm}, 20);  // 20 ms, 16 kHz mono
//   io->RemoveOutputTrack(track->GetSharedHandle());
//
// Threads: client operations from any thread. OnCapturedData runs on the
// platform's capture thread under the recorder lock, OnNeedPlayoutData on
// the render thread under the player lock; neither waits for anything else.
// Device reports arrive on device threads; the statistics and events they
// cause are posted to the main queue. Preprocessor work runs on its queue.
// Ownership: created with make_shared (GetSelf); the map owns the process's
// service. Devices, mixer and preprocessor hold it weakly.
// Errors: none returned. Without a device service tracks are registered
// and no audio flows; an empty recorder or player is refused with a
// warning. Device errors become engine events 31 and 32 (AudioIOEvent).
//
// Departures from the documented behaviour:
// - A mixing step under one sample. Described: while the cache holds fewer
//   bytes than requested, it grows by one step of rate × io duration / 1000
//   samples. Here a step that comes out at 0 or below (SetIoDuration with
//   0 or less, or a rate under 50 Hz at 20 ms) renders silence, as a rate
//   of 0 does. Why: the loop never ended, and the copy then read past the
//   cache and moved a wrapped byte count. A rate or channel count of 0 or
//   less renders silence too (it would divide by zero).
// - Locks. Described: the recorder, player and per-stream locks only. Here
//   also a control lock over track and device operations, a volume lock
//   over the adjuster and a report lock over the delay report. Why: client
//   operations come from several clients' runners, so "start on the first
//   track" raced (two first tracks both started, or neither), and the
//   render thread read the adjuster the clients wrote.
// - NotifyWhenPlayedOut and ObservePlayoutFailures. Described: not in the
//   operation table. Why: the synthesis and denoise players report their
//   end after playout and their playout failures (their rows).
// - A null track is ignored. Described: it would be dereferenced.
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_IMPL_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/audio_frame_utils.h"
#include "audio/engine2/audio_device2/audio_properties.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_filter.h"
#include "audio/engine2/io_service/ear_monitoring2.h"
#include "audio/engine2/io_service/interceptor/audio_interceptor.h"
#include "audio/engine2/io_service/interceptor/audio_interceptor_filter.h"
#include "audio/engine2/io_service/preprocessor/audio_preprocessor2.h"
#include "audio/engine2/io_service/remote_audio_mixer.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"
#include "mirava_base/core/shared_service_map.h"

namespace mirava {

class AudioDeviceService;
class AudioFormatConverter;
class AudioFrame;
class AudioIOStatistics;
class DispatchQueue;
class FrameSlicer;
class VolumeAdjuster;

// One optional value of AudioIOStatus.
struct AudioIOStatusValue {
  bool present = false;
  int32_t value = 0;
};

// A snapshot of the I/O property values, in this order: (absent), capture
// level before DSP, processed capture level, capture health, (absent),
// (absent), recorder interruption (2000 while interrupted, else 0), playout
// health, render callback time, (absent) x3, playout level.
struct AudioIOStatus {
  AudioIOStatusValue values[13];
};

class AudioIOService : public RegistryService,
                       public AudioCaptureDataSink,
                       public AudioPlayoutDataSource,
                       public PlayoutMixerObserver,
                       public PreprocessorObserver,
                       public EarMonitoringObserver,
                       public AudioPropertiesHolder,
                       public std::enable_shared_from_this<AudioIOService> {
 public:
  static constexpr int32_t kCaptureFrameMs = 20;
  static constexpr int32_t kDefaultIoDurationMs = 20;
  static constexpr int32_t kDefaultVolume = 100;
  // Playout-effect positions.
  static constexpr int32_t kPreprocessorPlayoutPosition = 1;
  static constexpr int32_t kPlayoutEffectPosition = 9;

  // |device_service| answers the device service, null when there is none;
  // by default the process's (service id 4). |preprocess_queue| replaces
  // the preprocessing queue (purpose 101), e.g. in benchmarks.
  // |report_runner| runs the delay report instead of the main queue (tests
  // drive its clock).
  using DeviceServiceGetter = std::function<std::shared_ptr<AudioDeviceService>()>;
  explicit AudioIOService(DeviceServiceGetter device_service = nullptr,
                          std::shared_ptr<DispatchQueue> preprocess_queue = nullptr,
                          base::scoped_refptr<base::TaskRunner> report_runner = nullptr);
  AudioIOService(const AudioIOService&) = delete;
  AudioIOService& operator=(const AudioIOService&) = delete;
  ~AudioIOService() override;

  std::shared_ptr<AudioIOService> GetSelf() { return shared_from_this(); }
  // Builds the owned objects; a second call does nothing.
  void Initialize();

  void AddOutputTrack(const std::shared_ptr<AudioTrackHandle>& track);
  void RemoveOutputTrack(const std::shared_ptr<AudioTrackHandle>& track);
  int32_t GetOutputTrackCount();
  void AddInputTrack(const std::shared_ptr<AudioTrackHandle>& track);
  void RemoveInputTrack(const std::shared_ptr<AudioTrackHandle>& track);
  // Input tracks of |type|, or of all types.
  int32_t GetInputTrackCount(std::optional<AudioTrackType> type = std::nullopt);
  // Runs |done| once what the input tracks gave up to now has been handed
  // to the speaker's render calls or dropped with the mixer's queue; see
  // RemoteAudioMixer::NotifyWhenRendered for the thread it runs on.
  void NotifyWhenPlayedOut(base::OneShotClosure done);
  // Registers |listener| at the registration's point; kInterceptor_BeforeEncoded
  // and unknown ids are ignored.
  void AddInterceptor(const base::Location& location,
                      const InterceptorRegistration& registration,
                      std::weak_ptr<AudioInterceptorListener> listener);
  void RemoveInterceptor(InterceptorId id, std::weak_ptr<AudioInterceptorListener> listener);
  void AddRecordFilter(int32_t position, std::shared_ptr<AudioRecordFilter> filter);
  void RemoveRecordFilter(int32_t position, std::shared_ptr<AudioRecordFilter> filter);
  void AddPlayoutEffectFilter(int32_t position, std::shared_ptr<AudioPlayoutFilter> filter);
  void RemovePlayoutEffectFilter(int32_t position, std::shared_ptr<AudioPlayoutFilter> filter);
  void AddEarMonitoringFilter(int32_t position, std::shared_ptr<AudioFrameFilter> filter);
  void RemoveEarMonitoringFilter(int32_t position, std::shared_ptr<AudioFrameFilter> filter);
  AudioIOStatus GetIOStatus();
  void SetAudioQuality(int32_t quality);
  void SetCustom3AImplement(int64_t processor_creator,
                            int64_t processor_destroyer,
                            int64_t strategy_creator,
                            int64_t strategy_destroyer);
  void SetAudioPlayoutVolume(int32_t volume);
  int32_t GetAudioPlayoutVolume();
  void EnableMonitoring(bool enable);
  void SetEarMonitoringVolume(int32_t volume);
  int32_t GetPlayoutCacheDuration();
  void SetIoDuration(int32_t ms);
  void SetRecorder(std::shared_ptr<AudioCaptureDevice> recorder);
  void SetPlayer(std::shared_ptr<AudioPlayoutDevice> player);
  void Enable3ASampling(bool enable, const std::string& path);
  void ReplaceAecReferenceTrack(std::shared_ptr<AudioTrack> track);
  void Reset();
  void SetMicToDspDelay(int32_t ms);

  // AudioCaptureDataSink (capture thread):
  void OnCapturedData(int32_t sample_rate,
                      int32_t channels,
                      const void* buffer,
                      size_t bytes,
                      int64_t flag,
                      AudioCaptureDevice* recorder) override;
  // AudioPlayoutDataSource (render thread):
  void OnNeedPlayoutData(int32_t sample_rate,
                         int32_t channels,
                         void* buffer,
                         size_t bytes,
                         AudioPlayoutDevice* player,
                         int32_t flag) override;
  // PlayoutMixerObserver:
  void OnRemoteStreamBeforeVolumeAdjust(const std::shared_ptr<AudioFrame>& frame,
                                        const std::string& track_id) override;
  void OnRemoteStreamAfterVolumeAdjust(const std::shared_ptr<AudioFrame>& frame,
                                       const std::string& track_id) override;
  void OnSingleBgmPlayout(const std::shared_ptr<AudioFrame>& frame,
                          const std::string& track_id) override;
  // PreprocessorObserver (preprocessing queue):
  void OnCaptureAfter3A(const std::shared_ptr<AudioFrame>& frame) override;
  void OnCaptureProcessed(const std::shared_ptr<AudioFrame>& frame) override;
  // EarMonitoringObserver (render thread):
  void OnEarMonitoringData(AudioFrame* frame) override;

  // For tests.
  AudioPreprocessor2* preprocessor() { return preprocessor_.get(); }
  RemoteAudioMixer* mixer() { return mixer_.get(); }
  bool delay_report_pending();

 private:
  // The listeners handed to the recorder and to the player (SetListener).
  class DeviceListener;
  class AudioRecorderListener;
  class AudioPlayerListener;

  // Recorder and player reports (device threads).
  void OnRecorderError(const AudioSystemError& error, const std::string& text);
  void OnRecorderInterrupted(bool interrupted);
  void OnRecorderFirstFrame(const AudioDeviceParams& params);
  void OnRecorderStopped();
  void OnPlayerError(const AudioSystemError& error, const std::string& text);
  void OnPlayerInterrupted(bool interrupted);
  void OnPlayerFirstFrame(const AudioDeviceParams& params);
  void OnPlayerStopped();
  // Engine events 25 and 11.
  void OnDeviceParamsChanged(const AudioDeviceParams& old_params,
                             const AudioDeviceParams& new_params);
  void OnRouteChanged(int32_t old_route, int32_t new_route);

  void EnsureDevices();
  void StartRecorder();
  void StopRecorder();
  void StartPlayer();
  void StopPlayer();
  void MixStep(int32_t sample_rate, int32_t channels, uint8_t* buffer, size_t length, int32_t flag);
  void FoldToMono(AudioFrame* frame);
  void StartDelayReport();
  void ScheduleDelayReportLocked(int64_t delay_ms);
  void CancelDelayReportWhenIdle();
  void DoPrintProcessTimeTask(uint64_t generation);
  void UpdateEarMonitoring();
  // The filter of a point, null for the per-stream point and points without
  // a filter.
  AudioInterceptorFilter* interceptor(InterceptorId id);
  void UpdateRemoteStreams(const std::shared_ptr<AudioTrackHandle>& track, bool added);

  DeviceServiceGetter device_service_;
  std::shared_ptr<DispatchQueue> preprocess_queue_;
  const base::scoped_refptr<base::TaskRunner> report_runner_;  // null: the main queue
  bool initialized_ = false;
  // Serialises the track and device operations of clients, so that the
  // first track starts a device and the last one stops it exactly once.
  // Taken before the recorder, player and report locks.
  base::Lock control_lock_;
  bool voip_mode_seeded_ = false;  // Guarded by |control_lock_|.
  std::atomic<bool> custom_3a_{false};
  std::shared_ptr<AudioPreprocessor2> preprocessor_;
  std::unique_ptr<VolumeAdjuster> volume_adjuster_;
  base::Lock volume_lock_;

  // Guards the recorder, its identity, the capture slicer and the capture
  // callback.
  base::Lock recorder_lock_;
  std::shared_ptr<AudioCaptureDevice> recorder_;
  AudioCaptureDevice* current_recorder_ = nullptr;
  std::shared_ptr<FrameSlicer> capture_slicer_;
  bool first_capture_frame_ = false;
  base::MonotonicTime recorder_start_time_;
  PeakLevelMeter capture_peak_meter_;

  // Guards the player, its identity, the playout cache, the playout effect
  // filter and the render callback.
  base::Lock player_lock_;
  std::shared_ptr<AudioPlayoutDevice> player_;
  AudioPlayoutDevice* current_player_ = nullptr;
  std::unique_ptr<AudioFrame> playout_cache_;
  std::shared_ptr<AudioFrame> mixed_frame_;
  std::shared_ptr<AudioPlayoutFilter> playout_effect_filter_;
  std::unique_ptr<AudioFormatConverter> downmix_converter_;
  std::unique_ptr<AudioFrame> mono_frame_;
  base::MonotonicTime player_start_time_;
  PeakLevelMeter playout_peak_meter_;

  std::atomic<int32_t> io_duration_ms_{kDefaultIoDurationMs};
  std::atomic<int32_t> playout_cache_ms_{0};
  std::shared_ptr<AudioIOStatistics> statistics_;
  std::shared_ptr<RemoteAudioMixer> mixer_;
  std::shared_ptr<EarMonitoring> ear_monitoring_;
  std::shared_ptr<AudioRecorderListener> recorder_listener_;
  std::shared_ptr<AudioPlayerListener> player_listener_;
  // The lifetime token the event observations are bound to.
  std::shared_ptr<int> event_token_;
  std::atomic<int32_t> route_{-1};
  std::atomic<int32_t> capture_device_type_{0};
  std::atomic<int32_t> playout_device_type_{0};
  std::atomic<bool> capture_started_{false};
  std::atomic<bool> monitoring_enabled_{false};

  // One filter per interceptor point, indexed by InterceptorId; made by
  // Initialize and kept for the service's life.
  std::unique_ptr<AudioInterceptorFilter> interceptors_[9];
  struct PerStreamRegistration {
    std::weak_ptr<AudioInterceptorListener> listener;
    InterceptorRegistration registration;
    base::Location location;
  };
  // Guards the per-stream (after volume adjust) registrations and filters.
  base::Lock per_stream_lock_;
  std::vector<PerStreamRegistration> per_stream_registrations_;
  std::map<std::string, std::shared_ptr<AudioInterceptorFilter>> per_stream_filters_;

  // Guards the delay report state. A posted report carries the generation
  // it was scheduled in; a cancel bumps the generation, so older reports do
  // nothing (cancels come from client threads, reports run on the main
  // queue).
  base::Lock report_lock_;
  bool report_pending_ = false;
  uint64_t report_generation_ = 0;
  // Keys this service's report lines apart from another service's in the
  // log filters, which keep the last range of each value per call site.
  const uintptr_t report_site_;
};

// For the writers of input tracks (the synthesis and denoise players).
//
// Runs |done| once what the input tracks of |service| gave up to now has
// been played (AudioIOService::NotifyWhenPlayedOut), or at once when the
// service is gone.
void NotifyWhenPlayedOut(const std::weak_ptr<AudioIOService>& service, base::OneShotClosure done);
// Calls |on_failure| on the main queue, with the error's text, each time the
// speaker fails to start or restart (engine event 32 with
// kStartPlayoutFailed): nothing pulls the input tracks then. Until
// StopObservingPlayoutFailures(|owner|) or |owner| is gone; an owner
// observes once.
void ObservePlayoutFailures(const std::weak_ptr<void>& owner,
                            base::RepeatableCallback<void(const std::string& message)> on_failure);
void StopObservingPlayoutFailures(const std::weak_ptr<void>& owner);

// Makes a service and initialises it.
std::shared_ptr<AudioIOService> CreateAudioIOService();
// The process's service: id 5 of the shared service map, created and
// initialised on first use.
std::shared_ptr<AudioIOService> GetAudioIOService();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_IO_SERVICE_IMPL_H_
