// ZelProcessor: the object face of one DSP instance (src/zel_audio_enhance.h).
// Its users speak in product levels (echo cancellation, noise suppression
// and gain control 0 to 120, 120 meaning the AI filters), modes and model
// ids; the wrapper turns each change into the DSP's request records,
// installs AI filter objects made by the factories its host hands it, times
// every frame and falls back from the AI levels to classic processing when
// the DSP is too slow or its AI inference keeps failing.
//
//   std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(true, 0, false, CreateVexaInference);
//   dsp->SetDccrnFactory(CreateAinsFilterDccrn);
//   dsp->SetModelInfo(ZelModelId::kModelAiSuperNoiseReduction, model_path, proto_path);
//   dsp->SetAnsLevel(120);
//   per capture frame: dsp->Process(pcm, 16000, 1, 320, true);
//
// DSP log lines: while one of a wrapper's operations runs, the lines its
// instance writes on that thread reach that wrapper (inference failures
// during an AI level are counted there); every other line goes to the
// process-wide callback of SetZelProcessorLogCallback, or is dropped without
// one. A line therefore never reaches a wrapper that is gone.
//
// Threads: one wrapper is used by one thread at a time (Process, PushFarEnd
// and every setter of one wrapper must be serialised by its user); separate
// wrappers may run on separate threads. The process-wide values (last delay
// estimate, last adaptive gain, timeout count, log callback) are atomics.
// Ownership: the wrapper owns its DSP instance and, through it, every AI
// filter object it installed. The listener is not owned and must outlive the
// wrapper or be cleared with SetListener(nullptr).
// Errors: no operation fails toward the caller. Without an instance (its
// creation failed) the setters only store their values and everything else
// does nothing; invalid model ids and missing model paths fall back to the
// classic levels, with a log line.
//
// Departures from the documented behaviour:
// - DSP log routing. Described: the process-wide DSP log delegate points at
//   the most recently created wrapper, which counts event-12 lines during
//   an AI level and forwards the rest. Here each line reaches the wrapper
//   whose operation is running on the writing thread (above). Why: with
//   two wrappers on two threads (the engine filter's and a denoise
//   processor's) the newest swallowed the other instance's inference
//   failures and downgraded itself on them, while the failing one never
//   did.
// - SetAiecFactory. Described: the factory is called twice for any model
//   id, and ids without a place send an empty record. Here it is called
//   only for ids that have a place. Why: the two objects made for another
//   id were owned by nobody and leaked on every call.
// - Overlong model paths. Described: SetModelInfo copies each non-null
//   path, at most 2048 bytes, and returns nothing. Here a path of 2048
//   bytes or more refuses the call whole: it answers false, changes
//   nothing and logs "model path too long for model id %d, refused". Why:
//   the copy was cut and unterminated, a path other than the caller's.
// - Values carried to the next wrapper. Described: the adaptive gain is
//   kept as the status reports it, and the delay whenever its confidence is
//   not below 0.1. Here a gain or delay that is not finite, or a NaN
//   confidence, keeps the previous value. Why: the next wrapper starts its
//   adaptive controller and its delay estimator from these values; a NaN
//   start gain stays NaN in the controller and mutes the capture.
#ifndef ZEL_WRAPPER_ZEL_WRAPPER_H_
#define ZEL_WRAPPER_ZEL_WRAPPER_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "src/zel_audio_enhance.h"

class VexaInference;
class AiecFilter;
class AinsFilter;
class AinsDccrnFilter;
class AiDetectorFilter;

// Makes a new inference object owned by the caller (the inference adapter's
// CreateVexaInference in the product).
using InferenceFactory = VexaInference* (*)();

// The AI filter factories of the DSP library: each returns a new object owned
// by the caller until it is installed.
using AiecFilterFactory = AiecFilter* (*)(InferenceFactory inference_factory);
using AinsDccrnFilterFactory = AinsDccrnFilter* (*)(InferenceFactory inference_factory);
using AinsFilterFactory = AinsFilter* (*)(InferenceFactory inference_factory);
using AiDetectorFilterFactory = AiDetectorFilter* (*)(InferenceFactory inference_factory);
using KwsFilterFactory = AiDetectorFilter* (*)(InferenceFactory inference_factory,
                                               int32_t argument);

// The DSP's AI model ids (4 is not one). Scoped: several names are also
// model file ids (ModelFileID) with other values.
enum class ZelModelId : int32_t {
  kModelUnknown = -1,
  kModelAiSuperNoiseReduction = 0,
  kModelAiVoiceProtection = 1,
  kModelAiNsPercepnet = 2,
  kModelAiEchoCancellationLargeHIFI = 3,
  kModelAiEchoCancellationLargeKTV = 5,
  kModelAiEchoCancellationLargeKTV32K = 6,
  kModelAiEchoCancellationAsr = 7,
  kModelAiMusicDetect = 8,
  kModelAiNsAsr = 9,
  kModelAiEchoCancellationIccrnKTV32K = 10,
  kModelAiEchoCancellationIccrnSpeech32K = 11,
  kModelAiNsDf2Meeting32K = 12,
  kModelAiWeKwsBemro = 13,
  kModelAiWeKwsQuorvel = 14,
  kModelAiEchoCancellationIccrnSpeech32KLarge = 15,
  kModelAiEchoCancellationIccrnSpeech32KLargeNs = 16,
};

// The name printed in the status line, or "ZelModelId invalid" for a value
// that is not a member.
const char* ZelModelIdToString(ZelModelId model_id);

// Implemented by the wrapper's user; every report runs on the thread that
// called Process. The defaults ignore the report.
class ZelProcessorListener {
 public:
  virtual ~ZelProcessorListener() = default;
  // Once per wrapper: the first positive AI echo time of a frame (the larger
  // of the two cores').
  virtual void OnAiecTimeReported(float /*value*/) {}
  // Holds its place in the order of the reports; the wrapper never calls it.
  virtual void OnReservedReport() {}
  // Eleven AI inference failures during an AI level: runs at the start of
  // the next frame, just before the downgrade to the classic levels.
  virtual void OnInferenceErrorDowngrade() {}
  // Holds its place in the order of the reports; the wrapper never calls it.
  virtual void OnSecondReservedReport() {}
  // Six 100-frame windows in a row took 1900 ms or more each. |timeout_count|
  // is the process-wide count after this one; |window_ms| the milliseconds of
  // the last window.
  virtual void OnProcessTimeout(int32_t /*timeout_count*/,
                                int32_t /*continuous_windows*/,
                                int64_t /*window_ms*/) {}
  // Every 30 s while adaptive_ans_mode is 0: the scene class (0 to 5) and its
  // values (see the scene statistics in zel_wrapper.cc).
  virtual void OnSceneReport(int32_t /*scene_class*/,
                             float /*noise_level*/,
                             float /*third_value*/,
                             float /*mean_noise_level*/,
                             float /*fifth_value*/,
                             float /*inverse_window*/,
                             float /*mean_dccrn_noise_level*/,
                             float /*music_fraction*/) {}
  // A keyword result of 1 after a frame whose result was 0.
  virtual void OnKeywordDetected(float /*distance*/, float /*result*/) {}
};

class ZelProcessor {
 public:
  // Monotonic nanoseconds; the frame timing reads it twice per frame.
  using Clock = std::function<int64_t()>;

  // Use NewZelProcessor, which also creates the instance.
  ZelProcessor(bool use_32k,
               int32_t linear_filter_type,
               bool low_power_delay,
               InferenceFactory inference_factory);
  // Keeps the instance's adaptive gain for the next wrapper, then frees the
  // instance and its AI filters.
  virtual ~ZelProcessor();
  ZelProcessor(const ZelProcessor&) = delete;
  ZelProcessor& operator=(const ZelProcessor&) = delete;

  // One interleaved capture frame in place (see ZelAudioEnhance_Process);
  // |use_first_core| selects core1 for mono processing, else core2.
  virtual void Process(int16_t* pcm,
                       int32_t sample_rate,
                       int32_t channels,
                       int32_t frames,
                       bool use_first_core);
  // One playout frame as echo reference; ignored while aec_level is 0.
  virtual void PushFarEnd(const int16_t* pcm,
                          int32_t sample_rate,
                          int32_t channels,
                          int32_t frames);
  virtual void ResetAecAnsState(bool full);

  // Levels: echo 0, 40, 60, 80, 100, 120; noise 0, 10, 20, 40, 60, 80, 100,
  // 120; gain 0 off, 100 and 120 the two strengths, other values the default
  // strength. Stored always; sent to the DSP on a change.
  virtual void SetAecLevel(int32_t level);
  virtual void SetAnsLevel(int32_t level);
  virtual void SetAgcLevel(int32_t level);
  virtual void SetAsdMode(int32_t mode);
  virtual void SetKwsMode(int32_t mode);

  // Factories: each is called once per core (twice) or once for the single
  // detectors, and the objects go to the instance. Nothing happens without
  // a factory or an instance.
  virtual void SetAiecFactory(ZelModelId model_id, AiecFilterFactory factory);
  virtual void SetDccrnFactory(AinsDccrnFilterFactory factory);
  virtual void SetPercepnetFactory(AinsFilterFactory factory);
  virtual void SetDf2AsrFactory(AinsFilterFactory factory);
  virtual void SetDf2MeetingFactory(AinsFilterFactory factory);
  virtual void SetAivad2Factory(AiDetectorFilterFactory factory);
  virtual void SetMusicDetectFactory(AiDetectorFilterFactory factory);
  virtual void SetKwsFactory(int32_t argument, KwsFilterFactory factory);

  virtual void SetAecBeginningMute(bool enable);
  virtual void SetSoundcardMode(int32_t mode);
  virtual void SetAdaptiveAnsMode(int32_t mode);
  virtual void SetAgcMode(int32_t mode);
  virtual void SetFarFieldThreshold(float threshold);
  virtual void SetWeakSuppress(bool weak);
  // Records the installed model and its files, and applies them to the level
  // that uses them. A null path keeps the stored one. Answers false, changing
  // nothing, for a path of 2048 bytes or more.
  virtual bool SetModelInfo(ZelModelId model_id, const char* model_path, const char* proto_path);

  // The process-wide last delay estimate in ms (of any wrapper).
  virtual float GetLastDelay();
  // The DSP status after the last frame.
  virtual void GetStatus(ZelDspStatus* out);
  virtual float GetMusicResult();
  virtual void SetListener(ZelProcessorListener* listener);

  // (Re)creates the DSP instance; see CreateZelProcessor.
  void Create();

  bool has_instance() const { return instance_ != nullptr; }
  int32_t aec_level() const { return aec_level_; }
  int32_t ans_level() const { return ans_level_; }
  int32_t agc_level() const { return agc_level_; }
  int32_t adaptive_ans_mode() const { return adaptive_ans_mode_; }
  ZelModelId model_id() const { return model_id_; }

  // Tests: replaces the monotonic clock of the frame timing; the instance,
  // whose status records tell what the wrapper sent.
  void SetClockForTesting(Clock clock);
  ZelAudioEnhance* instance_for_testing() const { return instance_; }

 private:
  struct SceneStatistics {
    int32_t music_frames = 0;
    int32_t speech_count = 0;
    int32_t noise_count = 0;
    int32_t dccrn_noise_count = 0;
    float speech_sum = 0.0f;
    float noise_sum = 0.0f;
    float dccrn_noise_sum = 0.0f;
  };

  // Receives the DSP's log lines written during this wrapper's operations.
  void OnDspLog(int32_t event, const char* text);
  void SetAecLevelToProcessor();
  void SetAnsLevelToProcessor();
  void SetAgcLevelToProcessor();
  void SendAsdConfig();
  void SendKwsConfig();
  void SendAiModels(const ZelAiModelHandles& handles);
  // With a factory and an instance: the two per-core noise filters |factory|
  // makes (core1's first) go to the instance in |slot|, and the noise level
  // is sent again, since it may use them now.
  template <typename Factory>
  void InstallAinsFilters(Factory factory, ZelAiFilter* (ZelAiModelHandles::*slot)[2]);
  void DowngradeToClassic3AIfNeeded();
  void StatisticProcessTime(int64_t elapsed_ns);
  void Print3aStatusIfNeeded();
  void UpdateSceneStatistics();
  void SetConfig(int32_t request, const void* record);

  int32_t aec_level_ = 0;
  int32_t ans_level_ = 0;
  int32_t agc_level_ = 0;
  int32_t asd_mode_ = -1;
  int32_t kws_mode_ = -1;
  int32_t soundcard_mode_ = -1;
  int32_t adaptive_ans_mode_ = -1;
  int32_t agc_mode_ = 0;
  bool aec_beginning_mute_ = true;
  float far_field_threshold_ = -1.0f;
  bool weak_suppress_ = false;
  const bool use_32k_;
  const int32_t linear_filter_type_;
  const bool low_power_delay_;
  const InferenceFactory inference_factory_;
  float last_kws_result_ = 0.0f;
  ZelModelId model_id_ = ZelModelId::kModelUnknown;
  // 2048-byte texts made by the first SetModelInfo; always terminated.
  std::unique_ptr<char[]> model_path_;
  std::unique_ptr<char[]> proto_path_;
  ZelAudioEnhance* instance_ = nullptr;
  std::shared_ptr<ZelAudioEnhance> instance_owner_;
  ZelDspStatus status_ = {};
  int64_t frame_count_ = 0;
  int64_t time_acc_ms_ = 0;
  int64_t two_seconds_avg_process_time_ = 0;
  int32_t process_continuous_timeout_count_ = 0;
  int32_t inference_error_count_ = 0;
  SceneStatistics scene_;
  ZelProcessorListener* listener_ = nullptr;
  bool config_changed_ = false;
  bool level_reported_ = false;
  Clock clock_;

  friend class ZelProcessorLogScope;
};

// A new wrapper with its instance created (CreateZelProcessor). Never null;
// has_instance() tells whether the DSP instance could be made.
std::unique_ptr<ZelProcessor> NewZelProcessor(bool use_32k,
                                              int32_t linear_filter_type,
                                              bool low_power_delay,
                                              InferenceFactory inference_factory);

// Frees |wrapper|'s instance, if any, and makes a new one: routes the DSP log
// to the wrappers (request 300), sets the last delay estimate as the initial
// delay (request 100) and turns the classic voice probability on (request
// 301). Logs "create zel processor failed." when the instance cannot be made.
void CreateZelProcessor(ZelProcessor* wrapper);

// The process-wide receiver of DSP log lines that no wrapper takes: called
// with (null, event code, text), text valid during the call. Null drops them.
using ZelProcessorLogCallback = void (*)(void* context, int32_t event, const char* text);
void SetZelProcessorLogCallback(ZelProcessorLogCallback callback);

// Tests: the process-wide values back to their start (delay, gain, timeout
// count; the callback stays).
void ResetZelProcessorGlobalsForTesting();
int32_t GetZelProcessorTimeoutCountForTesting();

#endif  // ZEL_WRAPPER_ZEL_WRAPPER_H_
