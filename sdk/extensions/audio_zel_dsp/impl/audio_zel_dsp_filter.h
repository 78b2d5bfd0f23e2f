// AudioZelDspFilter: echo cancellation, noise suppression and gain control on
// the audio engine's capture path. One process-wide filter registers itself
// with AudioIOService's capture preprocessor, as record filter (position 1:
// every captured frame, processed in place) and as playout filter (position
// 1: every played frame, fed to the DSP as echo reference). Before every
// capture frame, and on every device-status change, it asks its
// AudioZelDspConfigDecider for a ZelDspConfig and applies what changed to
// its DSP wrapper (ZelProcessor); AI models the configuration needs are
// fetched through a ZelAiModelPathManager, classic levels standing in until
// they are ready. Applied levels, the echo delay and quality statistics are
// published on AudioIOProperties.
//
//   AudioZelDspFilter::GetInstance()->Initialize();   // the recognizer, at start
//   ... from then on the engine calls Process (capture), ProcessPlayout,
//   OnDeviceStatusChanged and OnPowerSaveFeature.
//
// Threads: Initialize and AddObserver from any thread. Everything else runs
// on the preprocessor's worker (purpose 101): the filter operations, the
// wrapper's listener reports (synchronous, inside Process), the resume task
// and the path manager's results. OnDspEvent is the process-wide receiver of
// every wrapper's DSP log lines and may run on any audio thread at once.
// Observer notifications are posted to the main queue.
// Ownership: made with shared ownership; the process-wide one lives for the
// process. The I/O service shares it once registered; observers are held
// weakly; the filter owns its wrapper, decider, cache and statistics.
// Errors: none reported. Without a wrapper (no frame with a level above 0
// yet) settings are stored and reach the wrapper when it is made.
//
// Departures from the documented behaviour:
// - Initialisation. Described: the first Initialize sets the initialised
//   flag (a plain bool) whether or not the I/O service is there, so a
//   missing service leaves the filter unregistered for the life of the
//   process. Here the flag is set only once the filter is registered, under
//   the filter's lock, and a later call tries again (a warning says so).
//   Why: a recognition that started while the service could not be had
//   would have left every later capture without echo cancellation, noise
//   suppression and gain control.
#ifndef SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_AUDIO_ZEL_DSP_FILTER_H_
#define SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_AUDIO_ZEL_DSP_FILTER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_properties.h"
#include "audio/engine2/io_service/audio_filter.h"
#include "sdk/extensions/audio_zel_dsp/impl/audio_zel_dsp_config_decider.h"
#include "zel_wrapper/zel_wrapper.h"

class ZelAiModelPathManager;

namespace mirava {

class DspCommandLog;
class AudioFormatConverter;
class AudioFrame;
class AudioIOService;
class DispatchQueue;
class StereoContentDetector;
class ZelCaptureCacheBuffer;
class ZelDspQualityStatistics;

// What the filter tells its observers, on the main queue. The defaults
// ignore the notification.
class ZelDspFilterObserver {
 public:
  virtual ~ZelDspFilterObserver() = default;
  // The AI echo canceller fell back to the classic one ("aiec model: " id).
  virtual void OnAiecDowngrade(const std::string& /*text*/) {}
  // The DSP was too slow for six 2-second windows; |count| process-wide.
  virtual void OnProcessTimeout(int32_t /*count*/, const std::string& /*text*/) {}
  // "current scene: " number ", " configuration text.
  virtual void OnSceneChanged(const std::string& /*text*/) {}
  virtual void OnDspNotice(const std::string& /*text*/) {}
  virtual void OnAdaptiveAnsSceneReport(const std::string& /*text*/) {}
  virtual void OnKeywordSpotted() {}
};

namespace internal {

// The record and playout filter interfaces share the name Process; these
// give each side its own name in the filter.
class ZelDspRecordSide : public AudioRecordFilter {
 public:
  void Process(AudioFrame* frame) final { ProcessCapture(frame); }
  virtual void ProcessCapture(AudioFrame* frame) = 0;
};

class ZelDspPlayoutSide : public AudioPlayoutFilter {
 public:
  void Process(AudioFrame* frame) final { ProcessPlayout(frame); }
  virtual void ProcessPlayout(AudioFrame* frame) = 0;
};

}  // namespace internal

class AudioZelDspFilter : public internal::ZelDspRecordSide,
                          public internal::ZelDspPlayoutSide,
                          public AudioPropertiesHolder,
                          public ZelProcessorListener,
                          public std::enable_shared_from_this<AudioZelDspFilter> {
 public:
  using IOServiceGetter = std::function<std::shared_ptr<AudioIOService>()>;
  using WrapperMaker = std::function<std::unique_ptr<ZelProcessor>(bool use_32k,
                                                                   int32_t linear_filter_type,
                                                                   bool low_power_delay,
                                                                   InferenceFactory factory)>;

  // What the filter works with; each empty member takes the product's.
  struct Dependencies {
    IOServiceGetter io_service;                    // GetAudioIOService
    WrapperMaker make_wrapper;                     // NewZelProcessor
    InferenceFactory inference_factory = nullptr;  // CreateVexaInference
    std::shared_ptr<ZelAiModelPathManager> path_manager;
    std::shared_ptr<DispatchQueue> queue;  // the preprocessing queue (purpose 101)
  };

  // The process-wide filter, made on the first call.
  static std::shared_ptr<AudioZelDspFilter> GetInstance();
  // A filter of its own (tests and benchmarks).
  static std::shared_ptr<AudioZelDspFilter> Create(Dependencies dependencies);

  ~AudioZelDspFilter() override;
  AudioZelDspFilter(const AudioZelDspFilter&) = delete;
  AudioZelDspFilter& operator=(const AudioZelDspFilter&) = delete;

  // Registers the filter with the I/O service and subscribes to the
  // recorder's resume event, once. While the service cannot be had the
  // filter stays unregistered and a later call tries again.
  void Initialize();
  bool IsInitialized();

  void AddObserver(std::weak_ptr<ZelDspFilterObserver> observer);

  // AudioRecordFilter and AudioPlayoutFilter (purpose 101).
  void PreProcess(AudioFrame* /*frame*/) override {}
  void ProcessCapture(AudioFrame* frame) override;
  void ProcessPlayout(AudioFrame* frame) override;
  void OnDeviceStatusChanged(const AudioDeviceStatus& status) override;
  void OnPowerSaveFeature(PowerSaveFeature feature, bool enabled) override;
  // The 3A sampling inspector of the command log (null: none).
  void SetSamplingInspector(std::shared_ptr<Audio3ASamplingInspector> inspector) override;

  // ZelProcessorListener (inside the wrapper's Process).
  void OnAiecTimeReported(float value) override;
  void OnInferenceErrorDowngrade() override;
  void OnProcessTimeout(int32_t timeout_count,
                        int32_t continuous_windows,
                        int64_t window_ms) override;
  void OnSceneReport(int32_t scene_class,
                     float noise_level,
                     float third_value,
                     float mean_noise_level,
                     float fifth_value,
                     float inverse_window,
                     float mean_dccrn_noise_level,
                     float music_fraction) override;
  void OnKeywordDetected(float distance, float result) override;

  // The receiver of every wrapper's DSP log lines (SetZelProcessorLogCallback).
  static void OnDspEvent(void* context, int32_t code, const char* text);
  // The recorder came back from an interruption (|kind| 0): a full echo
  // canceller reset on the preprocessing queue.
  void OnMicrophoneResumed(int32_t kind);

  // State for tests (purpose 101 only).
  const ZelDspConfig& config() const { return config_; }
  ZelProcessor* wrapper() const { return wrapper_.get(); }
  bool has_statistics() const { return statistics_ != nullptr; }

 private:
  explicit AudioZelDspFilter(Dependencies dependencies);

  // Capture and playout steps.
  void InspectFrame(AudioFrame* frame, bool capture);
  void DetectStereoContent(AudioFrame* frame);
  void CheckRecordFormat(AudioFrame* frame);
  void DownmixCapture(AudioFrame* frame);
  void RunWrapper(AudioFrame* frame, bool use_first_core);
  void UpdateEchoDelay(int32_t delay);
  bool ShouldDropPlayout();
  void ResetAecState(bool full);
  void LogCountDiff();
  void PrintStatus(const ZelDspConfig& config);

  // Settings.
  void ApplyPowerSave(ZelDspConfig* config);
  void EnsureAiModels(ZelDspConfig* config);
  void RecreateWrapper(bool use_32k_process, int32_t linear_filter_type);
  void ApplyAll(const ZelDspConfig& config);
  void ApplyAgc(int32_t level, int32_t mode);
  void ApplyAec(int32_t level, int32_t adaptive_mode, bool beginning_mute, int32_t model_type);
  void ApplyAns(int32_t level,
                int32_t style,
                float threshold,
                bool weak_suppress,
                bool content_detect);
  void ApplyAsdMode(int32_t mode);
  void ApplyKwsModel(int32_t id);
  void ResetOnDeviceChange(const AudioDeviceStatus& status, const ZelDspConfig& config);
  void PublishLevels(const ZelDspConfig& config);
  void UpdateStatistics();

  // Posts |notify| for every live observer to the main queue.
  void NotifyObservers(std::function<void(ZelDspFilterObserver*)> notify);
  void SetModelInfo(int32_t model_file_id, int32_t dsp_model_type);

  const Dependencies dependencies_;

  // Guards |initialized_| and |observers_| (Initialize and AddObserver come
  // from any thread; observers are read on the main queue).
  std::mutex lock_;
  bool initialized_ = false;
  std::vector<std::weak_ptr<ZelDspFilterObserver>> observers_;

  // Purpose 101 only, from here on.
  int32_t record_sample_rate_ = 0;
  int32_t record_channels_ = 0;
  ZelDspConfig config_;
  AudioDeviceStatus device_status_;
  std::optional<int32_t> last_scene_;
  std::unique_ptr<AudioZelDspConfigDecider> decider_;
  std::shared_ptr<ZelProcessor> wrapper_;
  // The DSP command log, the inspector of every frame handed to the DSP.
  std::shared_ptr<DspCommandLog> inspector_;
  std::unique_ptr<ZelCaptureCacheBuffer> capture_cache_;
  std::shared_ptr<ZelAiModelPathManager> path_manager_;
  std::unique_ptr<AudioFrame> mono_frame_;
  std::unique_ptr<AudioFormatConverter> converter_;
  int32_t last_delay_ = 0;
  int32_t same_delay_count_ = 0;
  bool delay_pending_ = true;
  // Frames handed to the DSP while echo cancellation is on, since the last
  // reset, and the counts of each side since the other side's first frame.
  int32_t capture_count_ = 0;
  int32_t playout_count_ = 0;
  int32_t capture_sync_count_ = 0;
  int32_t playout_sync_count_ = 0;
  int32_t min_count_diff_;
  int32_t last_logged_count_diff_;
  int32_t playout_lead_count_ = 0;
  std::unique_ptr<StereoContentDetector> stereo_detector_;
  bool aiec_power_save_ = false;
  bool ains_power_save_ = false;
  bool scene_detect_power_save_ = false;
  bool music_detect_power_save_ = false;
  std::map<int32_t, int32_t> scene_counts_;
  std::shared_ptr<ZelDspQualityStatistics> statistics_;
};

}  // namespace mirava

#endif  // SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_AUDIO_ZEL_DSP_FILTER_H_
