/*
 * Wraps one DSP audio instance: setters translate levels, modes and model paths into request
 * records, and Process runs a frame, reads the status back and turns it into listener reports.
 * Create has to come before the setters, because without an instance a level or mode is stored but
 * not sent. DSP calls run under a log scope, so that inference failures are counted in the wrapper
 * that caused them. That count and the slow timing windows decide when AI levels give way to
 * classic ones at the start of a frame. Last delay, last gain and timeout count are shared between
 * wrappers.
 */
#include "zel_wrapper/zel_wrapper.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>

#include "src/common/zel_ai_processor.h"
#include "src/common/zel_log.h"

namespace {

// Size of each model path buffer, terminator included.
constexpr size_t kPathBufferSize = 2048;
// Frames per timing window (2 s of 20 ms frames) and the window time from
// which a window counts as slow (95 % of the frames' real time).
constexpr int64_t kTimingWindowFrames = 100;
constexpr int64_t kSlowWindowMs = 1900;
// Slow windows in a row that make one timeout.
constexpr int32_t kTimeoutWindows = 6;
// Inference failures during an AI level that make the wrapper fall back.
constexpr int32_t kInferenceErrorLimit = 11;
// One second of 20 ms frames.
constexpr int64_t kStatusPrintFrames = 50;
// Frames of one scene report (30 s).
constexpr int64_t kSceneWindowFrames = 1500;
// Exclusive lower bound of the levels that enter the scene means; 0 dB is the exclusive upper
// bound.
constexpr float kLevelFloorDb = -90.3f;

// The requested level that asks for an AI model; the two fallback levels below are the classic
// ones put in its place.
constexpr int32_t kAecLevelAi = 120;
constexpr int32_t kAnsLevelAi = 120;
constexpr int32_t kAecFallbackLevel = 60;
constexpr int32_t kAnsFallbackLevel = 80;

// Shared by all wrappers.
std::atomic<float> g_last_delay_ms{0.0f};
// Saved when a wrapper is destroyed and sent with later gain-control records, so a successor can
// start from the gain its predecessor reached.
std::atomic<float> g_last_agc_gain_db{0.0f};
// Counts the timeouts of all wrappers and goes back only in the test reset. From 2 on, timing
// stops and any wrapper using AI levels is downgraded at its next processed frame, including one
// created later.
std::atomic<int32_t> g_timeout_count{0};
std::atomic<ZelProcessorLogCallback> g_log_callback{nullptr};

// The wrapper whose operation is running on this thread: DSP log lines
// written meanwhile belong to it.
thread_local ZelProcessor* t_current_wrapper = nullptr;

// The pointer is loaded once, so clearing the callback between the test and the call cannot cause
// a null call. The callback gets a null context and has to find its own state.
void ForwardLine(int32_t event, const char* text) {
  if (ZelProcessorLogCallback callback = g_log_callback.load(std::memory_order_acquire))
    callback(nullptr, event, text);
}

// The wrapper's own lines (event -1).
void WrapperLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes, first to measure and then into a string of that size, so lines of any
// length arrive uncut. Without a callback nothing is formatted.
void WrapperLog(const char* format, ...) {
  if (!g_log_callback.load(std::memory_order_acquire))
    return;
  va_list args;
  va_start(args, format);
  // The measuring pass uses up |args|, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int needed = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (needed >= 0) {
    // One more than the measured length, for the terminator vsnprintf writes; the resize below
    // drops it again.
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(needed));
    ForwardLine(kZelLogPlain, text.c_str());
  }
  va_end(again);
}

int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Decides whether echo level 120 may use the chosen model. An id missing here is sent as level 60
// even if AiecVersionOf and AiecPlaceOf know it, so a new echo model needs an entry in all three.
bool IsAiecModel(ZelModelId id) {
  switch (id) {
    case ZelModelId::kModelAiEchoCancellationLargeHIFI:
    case ZelModelId::kModelAiEchoCancellationLargeKTV:
    case ZelModelId::kModelAiEchoCancellationLargeKTV32K:
    case ZelModelId::kModelAiEchoCancellationAsr:
    case ZelModelId::kModelAiEchoCancellationIccrnKTV32K:
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32K:
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32KLarge:
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32KLargeNs:
      return true;
    default:
      return false;
  }
}

// The same gate for noise level 120. An id listed here without a branch of its own in
// SetAnsLevelToProcessor is sent as ans_level 5.
bool IsAinsModel(ZelModelId id) {
  switch (id) {
    case ZelModelId::kModelAiSuperNoiseReduction:
    case ZelModelId::kModelAiVoiceProtection:
    case ZelModelId::kModelAiNsPercepnet:
    case ZelModelId::kModelAiNsAsr:
    case ZelModelId::kModelAiNsDf2Meeting32K:
      return true;
    default:
      return false;
  }
}

bool IsKwsModel(ZelModelId id) {
  return id == ZelModelId::kModelAiWeKwsBemro || id == ZelModelId::kModelAiWeKwsQuorvel;
}

// The DSP's AI echo filter variant of an echo model.
int32_t AiecVersionOf(ZelModelId id) {
  // SetAecLevelToProcessor asks only for ids that passed IsAiecModel, and each of those has its
  // own case.
  switch (id) {
    case ZelModelId::kModelAiEchoCancellationLargeHIFI:
      return 0;
    case ZelModelId::kModelAiEchoCancellationLargeKTV:
      return 2;
    case ZelModelId::kModelAiEchoCancellationLargeKTV32K:
      return 3;
    case ZelModelId::kModelAiEchoCancellationAsr:
      return 4;
    case ZelModelId::kModelAiEchoCancellationIccrnKTV32K:
      return 5;
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32K:
      return 6;
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32KLarge:
      return 7;
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32KLargeNs:
      return 8;
    default:
      return 2;
  }
}

// The place of an echo model's filter pair in the request-303 record, or
// null for an id without one.
ZelAiFilter** AiecPlaceOf(ZelAiModelHandles* handles, ZelModelId id) {
  // Some ids share a place and differ only in the version number: the KTV and Asr models use the
  // same pair with versions 2 and 4, the two large Speech32K models with 7 and 8.
  switch (id) {
    case ZelModelId::kModelAiEchoCancellationLargeHIFI:
      return handles->aiec_95m_amdf;
    case ZelModelId::kModelAiEchoCancellationLargeKTV:
    case ZelModelId::kModelAiEchoCancellationAsr:
      return handles->aiec_95m_mdf;
    case ZelModelId::kModelAiEchoCancellationLargeKTV32K:
      return handles->aiec_105m_mdf;
    case ZelModelId::kModelAiEchoCancellationIccrnKTV32K:
      return handles->aiec_80m_smdf;
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32K:
      return handles->aiec_version6;
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32KLarge:
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32KLargeNs:
      return handles->aiec_version7;
    default:
      return nullptr;
  }
}

bool IsNonEmpty(const char* text) {
  return text && text[0] != '\0';
}

// The path buffers don't exist before the first SetModelInfo, and both the records and the %s log
// arguments need a real string.
const char* TextOrEmpty(const char* text) {
  return text ? text : "";
}

}  // namespace

// Marks the running wrapper for the DSP log route; nests (a listener may
// drive another wrapper from inside a report).
class ZelProcessorLogScope {
 public:
  // The previous wrapper is saved in the initializer, before the body overwrites it; the
  // destructor puts it back, so nested scopes unwind in reverse order.
  explicit ZelProcessorLogScope(ZelProcessor* wrapper) : previous_(t_current_wrapper) {
    t_current_wrapper = wrapper;
  }
  ~ZelProcessorLogScope() { t_current_wrapper = previous_; }
  // A copy would restore the previous wrapper a second time, at the wrong moment.
  ZelProcessorLogScope(const ZelProcessorLogScope&) = delete;
  ZelProcessorLogScope& operator=(const ZelProcessorLogScope&) = delete;

  // The DSP's process-wide log delegate: the one route for every instance.
  static void Route(void* /*context*/, int32_t event, const char* text) {
    // A line written while no wrapper is running on this thread goes straight to the callback and
    // is not counted as anyone's failure.
    if (ZelProcessor* wrapper = t_current_wrapper)
      wrapper->OnDspLog(event, text);
    else
      ForwardLine(event, text);
  }

 private:
  ZelProcessor* const previous_;
};

const char* ZelModelIdToString(ZelModelId model_id) {
  // No default case, so a compiler with switch warnings can point out an enumerator that has no
  // name yet. Values outside the enum reach the last return.
  switch (model_id) {
    case ZelModelId::kModelUnknown:
      return "kModelUnknown";
    case ZelModelId::kModelAiSuperNoiseReduction:
      return "kModelAiSuperNoiseReduction";
    case ZelModelId::kModelAiVoiceProtection:
      return "kModelAiVoiceProtection";
    case ZelModelId::kModelAiNsPercepnet:
      return "kModelAiNsPercepnet";
    case ZelModelId::kModelAiEchoCancellationLargeHIFI:
      return "kModelAiEchoCancellationLargeHIFI";
    case ZelModelId::kModelAiEchoCancellationLargeKTV:
      return "kModelAiEchoCancellationLargeKTV";
    case ZelModelId::kModelAiEchoCancellationLargeKTV32K:
      return "kModelAiEchoCancellationLargeKTV32K";
    case ZelModelId::kModelAiEchoCancellationAsr:
      return "kModelAiEchoCancellationAsr";
    case ZelModelId::kModelAiMusicDetect:
      return "kModelAiMusicDetect";
    case ZelModelId::kModelAiNsAsr:
      return "kModelAiNsAsr";
    case ZelModelId::kModelAiEchoCancellationIccrnKTV32K:
      return "kModelAiEchoCancellationIccrnKTV32K";
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32K:
      return "kModelAiEchoCancellationIccrnSpeech32K";
    case ZelModelId::kModelAiNsDf2Meeting32K:
      return "kModelAiNsDf2Meeting32K";
    case ZelModelId::kModelAiWeKwsBemro:
      return "kModelAiWeKwsBemro";
    case ZelModelId::kModelAiWeKwsQuorvel:
      return "kModelAiWeKwsQuorvel";
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32KLarge:
      return "kModelAiEchoCancellationIccrnSpeech32KLarge";
    case ZelModelId::kModelAiEchoCancellationIccrnSpeech32KLargeNs:
      return "kModelAiEchoCancellationIccrnSpeech32KLargeNs";
  }
  return "ZelModelId invalid";
}

// Only stores the settings. The DSP instance comes from Create, and until then Process and the
// other calls that need it return at once.
ZelProcessor::ZelProcessor(bool use_32k,
                           int32_t linear_filter_type,
                           bool low_power_delay,
                           InferenceFactory inference_factory)
    : use_32k_(use_32k),
      linear_filter_type_(linear_filter_type),
      low_power_delay_(low_power_delay),
      inference_factory_(inference_factory),
      clock_(MonotonicNanoseconds) {}

ZelProcessor::~ZelProcessor() {
  ZelProcessorLogScope scope(this);
  if (instance_) {
    ZelDspStatus status;
    // All-ones bytes read as NaN in a float, so a gain the DSP did not write fails the isfinite
    // test and is not stored.
    memset(&status, 0xff, sizeof(status));
    ZelAudioEnhance_GetStatus(instance_, kZelRequestStatus, &status);
    // The instance always writes the gain (0 without an adaptive
    // controller); a value that is not finite is not handed to the next
    // wrapper's controller.
    if (std::isfinite(status.agc_gain_db))
      g_last_agc_gain_db.store(status.agc_gain_db);
  }
  instance_ = nullptr;
  // Freed inside the scope: lines of the instance's teardown still come here.
  instance_owner_.reset();
}

// Can be called again: the old instance is released before the new one is made. Only delay and
// voice-detection records are sent here, so levels have to be set afterwards; one set earlier is
// not resent.
void ZelProcessor::Create() {
  ZelProcessorLogScope scope(this);
  const ZelLogDelegate delegate = {&ZelProcessorLogScope::Route, nullptr};
  // Installed before the instance exists, so that lines written during its creation are routed as
  // well.
  ZelAudioEnhance_SetConfig(nullptr, kZelRequestLogDelegate, &delegate);
  instance_ = nullptr;
  instance_owner_.reset();
  ZelAudioEnhance* instance =
      ZelAudioEnhance_Create(use_32k_ ? 1 : 0, linear_filter_type_, low_power_delay_ ? 1 : 0);
  if (!instance) {
    WrapperLog("create zel processor failed.");
    return;
  }
  instance_owner_.reset(instance, ZelAudioEnhance_Free);
  // Has to be set before the records below, as SetConfig drops them while it is null.
  instance_ = instance;
  // Starts from the last delay that any wrapper measured with enough confidence.
  const ZelDelayConfig delay = {g_last_delay_ms.load(), -1.0f};
  SetConfig(kZelRequestDelay, &delay);
  // Classic voice probability.
  const ZelAivadConfig aivad = {0, 0, nullptr, nullptr};
  SetConfig(kZelRequestAivad, &aivad);
  WrapperLog(
      "create zel processor: %p, use 32k: %d, filter type: %d, use low power delay "
      "estimation: %d",
      static_cast<void*>(this), use_32k_ ? 1 : 0, linear_filter_type_, low_power_delay_ ? 1 : 0);
}

// The way for settings that should show up in the status line: it marks the configuration as
// changed, and Print3aStatusIfNeeded reports it.
void ZelProcessor::SetConfig(int32_t request, const void* record) {
  if (!instance_)
    return;
  ZelProcessorLogScope scope(this);
  ZelAudioEnhance_SetConfig(instance_, request, record);
  config_changed_ = true;
}

// Arrives through Route while a DSP call runs. During an AI level a failed inference is counted
// and not forwarded; the count is acted on at the start of a later frame. The test uses the
// requested levels, which stay 120 even when a classic level was sent in their place.
void ZelProcessor::OnDspLog(int32_t event, const char* text) {
  if (event == kZelLogAiInferenceFailed &&
      (aec_level_ == kAecLevelAi || ans_level_ == kAnsLevelAi)) {
    ++inference_error_count_;
    return;
  }
  ForwardLine(event, text);
}

// Order matters: a due downgrade comes first so that it applies to this frame, then the DSP runs,
// and the reports afterwards use the status it left. The time for the downgrade is part of the
// measured frame time.
void ZelProcessor::Process(int16_t* pcm,
                           int32_t sample_rate,
                           int32_t channels,
                           int32_t frames,
                           bool use_first_core) {
  if (!pcm || frames == 0 || !instance_)
    return;
  // With every feature off the frame is left alone and not counted, so timing and report windows
  // stand still meanwhile.
  if (aec_level_ == 0 && ans_level_ == 0 && agc_level_ == 0 && kws_mode_ == -1)
    return;
  ZelProcessorLogScope scope(this);
  const int64_t start_ns = clock_();
  ++frame_count_;

  DowngradeToClassic3AIfNeeded();

  const int32_t instance_select = use_first_core ? 0 : 1;
  // Sent directly and not through SetConfig, which would flag a configuration change on every
  // frame and make the status line print every second.
  ZelAudioEnhance_SetConfig(instance_, kZelRequestInstanceSelect, &instance_select);
  ZelAudioEnhance_Process(instance_, pcm, sample_rate, channels, frames);
  ZelAudioEnhance_GetStatus(instance_, kZelRequestStatus, &status_);
  ZelDelayConfig delay;
  // NaN bytes again: if the DSP fills nothing in, the comparison with 0.1 is false and the shared
  // delay keeps its value.
  memset(&delay, 0xff, sizeof(delay));
  ZelAudioEnhance_GetStatus(instance_, kZelRequestDelay, &delay);
  // A confidence or delay that is not finite is not kept for the next
  // wrapper.
  if (delay.delay_confidence >= 0.1f && std::isfinite(delay.delay_ms))
    g_last_delay_ms.store(delay.delay_ms);

  // Once two timeouts are on record the decision to leave AI has been taken, and measuring stops.
  if (g_timeout_count.load() <= 1)
    StatisticProcessTime(clock_() - start_ns);

  if (!level_reported_ && listener_) {
    const float aiec_time = std::max(status_.aiec_time[1], status_.aiec_time[0]);
    // The cast drops fractions, so 0.9 does not count as a time yet. After the first report
    // level_reported_ keeps this block from running again.
    if (static_cast<int64_t>(aiec_time) > 0) {
      listener_->OnAiecTimeReported(aiec_time);
      level_reported_ = true;
    }
  }

  if (kws_mode_ != -1) {
    // Reports only the step from 0 to 1, so a result held for several frames counts once: 0, 1, 1,
    // 0, 1 gives two reports. The last result is updated without a listener too.
    const float result = status_.kws_result;
    if (listener_ && std::fabs(last_kws_result_) < 1e-6f && std::fabs(result - 1.0f) < 1e-6f)
      listener_->OnKeywordDetected(std::fabs(result - 1.0f), result);
    last_kws_result_ = result;
  }

  Print3aStatusIfNeeded();
  UpdateSceneStatistics();
}

// Collects processing time in windows of 100 frames. Six slow windows in a row, 600 frames or 12 s
// of audio, make one timeout.
void ZelProcessor::StatisticProcessTime(int64_t elapsed_ns) {
  // Whole milliseconds per frame: 100 frames of 19.9 ms add up to 1900, which just counts as slow.
  time_acc_ms_ += elapsed_ns / 1000000;
  if (frame_count_ % kTimingWindowFrames != 0)
    return;
  const int64_t window_ms = time_acc_ms_;
  two_seconds_avg_process_time_ = window_ms / kTimingWindowFrames;
  // One window below the limit starts the row over: five slow windows followed by one of 1899 ms
  // leave the count at 0.
  process_continuous_timeout_count_ =
      window_ms >= kSlowWindowMs ? process_continuous_timeout_count_ + 1 : 0;
  time_acc_ms_ = 0;
  if (process_continuous_timeout_count_ < kTimeoutWindows)
    return;
  // The next timeout needs six new slow windows.
  process_continuous_timeout_count_ = 0;
  // The value after this increment, so two wrappers with one timeout each also reach 2.
  const int32_t timeout_count = g_timeout_count.fetch_add(1) + 1;
  if (listener_)
    listener_->OnProcessTimeout(timeout_count, kTimeoutWindows, window_ms);
  if (timeout_count >= 2) {
    WrapperLog(
        "zel process timeout, two_seconds_avg_process_time_: %d, "
        "process_continuous_timeout_count_: %d",
        static_cast<int>(two_seconds_avg_process_time_), timeout_count);
  }
}

// Replaces AI settings with classic ones after two timeouts or eleven inference failures.
// Afterwards neither level is 120 and the adaptive mode is not 0, so the first test ends the
// following calls until someone asks for AI again.
void ZelProcessor::DowngradeToClassic3AIfNeeded() {
  if (aec_level_ != kAecLevelAi && ans_level_ != kAnsLevelAi && adaptive_ans_mode_ != 0)
    return;
  const bool inference_failing = inference_error_count_ >= kInferenceErrorLimit;
  if (g_timeout_count.load() <= 1 && !inference_failing)
    return;
  // Only failures are announced here; timeouts were already reported by StatisticProcessTime.
  if (inference_failing && listener_)
    listener_->OnInferenceErrorDowngrade();
  // Only settings that use AI change. Echo level 120 with noise level 40 becomes 60 and 40.
  const int32_t aec_level = aec_level_ == kAecLevelAi ? kAecFallbackLevel : aec_level_;
  const int32_t ans_level = ans_level_ == kAnsLevelAi ? kAnsFallbackLevel : ans_level_;
  const int32_t adaptive_ans_mode = adaptive_ans_mode_ == 0 ? -1 : adaptive_ans_mode_;
  WrapperLog(
      "downgrade to classic 3a, old aec level: %d, new aec level: %d, old ans level: %d, "
      "new ans level: %d, old adaptive ans mode: %d, new adaptive ans mode: %d, inference "
      "error count: %d",
      aec_level_, aec_level, ans_level_, ans_level, adaptive_ans_mode_, adaptive_ans_mode,
      inference_error_count_);
  // Each setter returns early when its value is unchanged. When noise level and adaptive mode both
  // change, the noise record is sent twice, and the second one carries the final state.
  SetAecLevel(aec_level);
  SetAnsLevel(ans_level);
  SetAdaptiveAnsMode(adaptive_ans_mode);
}

void ZelProcessor::Print3aStatusIfNeeded() {
  // Several changes within one 50-frame stretch share a single line, and nothing is printed while
  // the settings rest.
  if (!config_changed_ || frame_count_ % kStatusPrintFrames != 0)
    return;
  // Read back from the DSP, so the line shows what is in effect next to what the wrapper was asked
  // for.
  ZelAecConfig aec = {};
  ZelAnsConfig ans = {};
  ZelAgcConfig agc = {};
  ZelAudioEnhance_GetStatus(instance_, kZelRequestAec, &aec);
  ZelAudioEnhance_GetStatus(instance_, kZelRequestAns, &ans);
  ZelAudioEnhance_GetStatus(instance_, kZelRequestAgc, &agc);
  std::ostringstream line;
  line << "Real-time dsp status: "
       << "zel dsp version: " << ZelAudioEnhance_GetVersion() << ", aec: " << aec.aec_enable
       << ", aec nlp level: " << aec.aec_nlp_level << ", ns: " << ans.ans_level
       << ", agc: " << agc.agc_level << "Zel dsp config, aec level: " << aec_level_
       << ", agc level: " << agc_level_ << ", ans level: " << ans_level_
       << ", adaptive aec mode: " << soundcard_mode_
       << ", adaptive ans mode: " << adaptive_ans_mode_ << ", use_32k_process: " << use_32k_
       << ", linear_filter_type: " << linear_filter_type_
       << ", enable_aec_beginning_mute: " << aec_beginning_mute_ << ", agc_mode: " << agc_mode_
       << ", model_id: " << ZelModelIdToString(model_id_)
       << ", far_field_threshold: " << far_field_threshold_
       << ", enable_ains_weak_suppress: " << weak_suppress_ << ", asd_mode: " << asd_mode_
       << ", kws_mode: " << kws_mode_;
  WrapperLog("%s", line.str().c_str());
  config_changed_ = false;
}

// The scene classes of the 30-second report: 0 and 1 speech over stationary
// noise (0 with a clear margin), 2 and 3 noise the AI filter hears above the
// classic estimate (2 with speech well above it), 4 music, 5 hardly any
// speech.
void ZelProcessor::UpdateSceneStatistics() {
  // Adaptive mode 0 is the one that gets scene reports; in other modes frames are neither
  // collected nor reported.
  if (adaptive_ans_mode_ != 0)
    return;
  if (std::fabs(status_.music_result - 1.0f) <= 0.00001f)
    ++scene_.music_frames;
  // The lower of the two entries stands for the frame, here and for both noise levels.
  const float speech = std::min(status_.dccrn_speech_level[0], status_.dccrn_speech_level[1]);
  const float noise = std::min(status_.noise_level[0], status_.noise_level[1]);
  const float dccrn_noise = std::min(status_.dccrn_noise_level[0], status_.dccrn_noise_level[1]);
  // Levels at the floor or at 0 and above are left out, so they cannot pull the mean. The count
  // also serves as the number of speech frames.
  auto take = [](float level, int32_t* count, float* sum) {
    if (level > kLevelFloorDb && level < 0.0f) {
      ++*count;
      *sum += level;
    }
  };
  take(speech, &scene_.speech_count, &scene_.speech_sum);
  take(noise, &scene_.noise_count, &scene_.noise_sum);
  take(dccrn_noise, &scene_.dccrn_noise_count, &scene_.dccrn_noise_sum);
  if (frame_count_ % kSceneWindowFrames != 0)
    return;

  // A level that never qualified gives a mean of 0 instead of a division by zero.
  auto mean = [](float sum, int32_t count) { return count > 0 ? sum / count : 0.0f; };
  const float mean_speech = mean(scene_.speech_sum, scene_.speech_count);
  const float mean_noise = mean(scene_.noise_sum, scene_.noise_count);
  const float mean_dccrn_noise = mean(scene_.dccrn_noise_sum, scene_.dccrn_noise_count);
  const float window = static_cast<float>(kSceneWindowFrames);
  // Both fractions are taken over the full 1500 frames: class 4 needs at least 901 music frames,
  // and class 5 means fewer than 150 speech frames.
  const float music_fraction = scene_.music_frames / window;
  const float speech_fraction = scene_.speech_count / window;
  // The first match wins. Means of -20 for speech, -45 for AI noise and -55 for classic noise,
  // with the closing frame's |noise| at -55, give a gap of 10 and then a margin of 25: class 2.
  // With both noise means at -40 the gap is 0 and the speech margin 20: class 1.
  int32_t scene_class;
  if (music_fraction > 0.6f)
    scene_class = 4;
  else if (speech_fraction < 0.1f)
    scene_class = 5;
  else if (mean_dccrn_noise - mean_noise >= 5.0f && noise >= -60.0f)
    scene_class = mean_speech - mean_dccrn_noise >= 10.0f ? 2 : 3;
  else
    scene_class = mean_speech - mean_noise >= 25.0f ? 0 : 1;

  float third_value;
  float fifth_value;
  // What the third and fifth values hold depends on the class, so a listener has to look at the
  // class first.
  switch (scene_class) {
    case 2:
    case 3:
      third_value = mean_speech - mean_dccrn_noise;
      fifth_value = mean_dccrn_noise - mean_noise;
      break;
    case 0:
    case 1:
      third_value = mean_speech - mean_noise;
      fifth_value = mean_dccrn_noise - mean_noise;
      break;
    case 4:
      third_value = mean_speech;
      fifth_value = static_cast<float>(scene_.speech_count);
      break;
    default:
      third_value = mean_speech;
      fifth_value = speech_fraction;
      break;
  }
  if (listener_) {
    listener_->OnSceneReport(scene_class, noise, third_value, mean_noise, fifth_value,
                             1.0f / window, mean_dccrn_noise, music_fraction);
  }
  // Starts the next window from zero, whether or not a listener took the report.
  scene_ = SceneStatistics();
}

void ZelProcessor::PushFarEnd(const int16_t* pcm,
                              int32_t sample_rate,
                              int32_t channels,
                              int32_t frames) {
  // The far-end signal is dropped while echo cancellation is off.
  if (!pcm || !instance_ || aec_level_ == 0)
    return;
  ZelProcessorLogScope scope(this);
  ZelAudioEnhance_PushFarEnd(instance_, pcm, sample_rate, channels, frames);
}

// Goes straight to the DSP; the wrapper's levels and its failure count stay as they are.
void ZelProcessor::ResetAecAnsState(bool full) {
  if (!instance_)
    return;
  ZelProcessorLogScope scope(this);
  ZelAudioEnhance_ResetAecAnsState(instance_, full ? 1 : 0);
}

// Builds the whole echo record from the stored members, so any setter that touches one of them can
// call this to resend everything.
void ZelProcessor::SetAecLevelToProcessor() {
  if (!instance_)
    return;
  // A local copy is lowered when the model does not fit. aec_level_ stays at 120, so a later
  // SetModelInfo with an echo model can still bring the AI level into effect.
  int32_t level = aec_level_;
  if (level == kAecLevelAi && !IsAiecModel(model_id_)) {
    WrapperLog("AIEC model id %d is invalid for aec_level 120AI, downgrade to 60",
               static_cast<int>(model_id_));
    level = kAecFallbackLevel;
  }
  ZelAecConfig config = {};
  config.aec_enable = level > 0 ? 1 : 0;
  // Stays -1 for a level without a case below, even though any level above 0 enables the
  // canceller.
  config.aec_nlp_level = -1;
  config.soundcard_mode = soundcard_mode_;
  config.compensation_mode = 0;
  config.convergence_mute_enable = aec_beginning_mute_ ? 1 : 0;
  config.post_option = 0;
  config.model_file_path = "";
  config.proto_file_path = "";
  config.aiec_version = 2;
  switch (level) {
    case 40:
      config.aec_nlp_level = 0;
      break;
    case 60:
    case 80:
      config.aec_nlp_level = 1;
      break;
    case 100:
      config.aec_nlp_level = 2;
      break;
    case kAecLevelAi:
      config.model_file_path = TextOrEmpty(model_path_.get());
      config.proto_file_path = TextOrEmpty(proto_path_.get());
      config.aiec_version = AiecVersionOf(model_id_);
      // A new AI setup starts with a clean count; old failures would otherwise trigger the
      // downgrade on the next frame.
      inference_error_count_ = 0;
      // Without both paths the canceller runs at the strength of levels 60 and 80.
      config.aec_nlp_level =
          IsNonEmpty(config.model_file_path) && IsNonEmpty(config.proto_file_path) ? 3 : 1;
      break;
    default:
      break;
  }
  SetConfig(kZelRequestAec, &config);
  WrapperLog(
      "Set aec level: %d, nlp level: %d, soundcard mode: %d, enable aec beginning mute: "
      "%d, proto_file_path: %s, model_file_path: %s, aiec_version: %d",
      level, config.aec_nlp_level, config.soundcard_mode, config.convergence_mute_enable,
      config.proto_file_path, config.model_file_path, config.aiec_version);
}

// Resends the complete noise record, in the same way as the echo one. The level is lowered only
// locally, so ans_level_ keeps the request.
void ZelProcessor::SetAnsLevelToProcessor() {
  if (!instance_)
    return;
  int32_t level = ans_level_;
  if (level == kAnsLevelAi && !IsAinsModel(model_id_)) {
    WrapperLog("AINS model id %d is invalid for ans_level 120AI, downgrade to 80",
               static_cast<int>(model_id_));
    level = kAnsFallbackLevel;
  }
  ZelAnsConfig config = {};
  config.ans_level = -1;
  config.adaptive_ans_mode = adaptive_ans_mode_;
  config.model_file_path = "";
  config.proto_file_path = "";
  config.ains_farfield_threshold = -1.0f;
  config.weak_suppress = weak_suppress_ ? 1 : 0;
  // Adaptive mode 0 gets the model paths at any level, not only at 120.
  if (adaptive_ans_mode_ == 0 || level == kAnsLevelAi) {
    config.model_file_path = TextOrEmpty(model_path_.get());
    config.proto_file_path = TextOrEmpty(proto_path_.get());
  }
  // Pairs of levels share a DSP strength: 10 and 20 give 1, 40 and 60 give 2, 80 and 100 give 3.
  // Other classic levels, 0 included, leave -1.
  switch (level) {
    case 10:
    case 20:
      config.ans_level = 1;
      break;
    case 40:
    case 60:
      config.ans_level = 2;
      break;
    case 80:
    case 100:
      config.ans_level = 3;
      break;
    case kAnsLevelAi:
      // The threshold reaches the DSP only at the AI level; otherwise -1 is sent.
      config.ains_farfield_threshold = far_field_threshold_;
      inference_error_count_ = 0;
      // With both paths empty this is the same strength as level 100. Otherwise the model id picks
      // the number, for example 7 for kModelAiNsAsr.
      if (!IsNonEmpty(config.model_file_path) && !IsNonEmpty(config.proto_file_path))
        config.ans_level = 3;
      else if (model_id_ == ZelModelId::kModelAiNsDf2Meeting32K)
        config.ans_level = 8;
      else if (model_id_ == ZelModelId::kModelAiNsAsr)
        config.ans_level = 7;
      else if (model_id_ == ZelModelId::kModelAiNsPercepnet)
        config.ans_level = 6;
      else
        config.ans_level = 5;
      break;
    default:
      break;
  }
  SetConfig(kZelRequestAns, &config);
  WrapperLog(
      "Set ans level: %d, adaptive ans mode: %d, proto_file_path: %s, model_file_path: %s, "
      "far field threshold: %f, weak suppress: %d",
      level, config.adaptive_ans_mode, config.proto_file_path, config.model_file_path,
      static_cast<double>(config.ains_farfield_threshold), config.weak_suppress);
}

void ZelProcessor::SetAgcLevelToProcessor() {
  if (!instance_)
    return;
  ZelAgcConfig config = {};
  // 120 gives 2, 100 gives 1, 0 gives -1, and any other level gives 0.
  switch (agc_level_) {
    case 120:
      config.agc_level = 2;
      break;
    case 100:
      config.agc_level = 1;
      break;
    case 0:
      config.agc_level = -1;
      break;
    default:
      config.agc_level = 0;
      break;
  }
  config.mode = agc_mode_;
  // The gain left by the wrapper destroyed last, or 0 dB if there was none.
  config.gain_db = g_last_agc_gain_db.load();
  SetConfig(kZelRequestAgc, &config);
  WrapperLog("Set agc level: %d, agc mode: %d, agc gain: %f", agc_level_, agc_mode_,
             static_cast<double>(config.gain_db));
}

// Modes above 1 are sent without model paths. For the others the pointers are null until
// SetModelInfo has run.
void ZelProcessor::SendAsdConfig() {
  ZelAsdConfig config = {asd_mode_, model_path_.get(), proto_path_.get()};
  if (asd_mode_ > 1) {
    config.model_file_path = nullptr;
    config.proto_file_path = nullptr;
  }
  SetConfig(kZelRequestAsd, &config);
}

void ZelProcessor::SendKwsConfig() {
  ZelKwsConfig config = {kws_mode_, model_path_.get(), proto_path_.get()};
  // Mode -1 means off, so no model is named.
  if (kws_mode_ == -1) {
    config.model_file_path = "";
    config.proto_file_path = "";
  }
  SetConfig(kZelRequestKws, &config);
}

void ZelProcessor::SendAiModels(const ZelAiModelHandles& handles) {
  SetConfig(kZelRequestAiModels, &handles);
}

void ZelProcessor::SetAecLevel(int32_t level) {
  if (level == aec_level_)
    return;
  // Stored before sending, because the record is built from the member.
  aec_level_ = level;
  SetAecLevelToProcessor();
}

void ZelProcessor::SetAnsLevel(int32_t level) {
  if (level == ans_level_)
    return;
  ans_level_ = level;
  SetAnsLevelToProcessor();
}

void ZelProcessor::SetAgcLevel(int32_t level) {
  if (level == agc_level_)
    return;
  agc_level_ = level;
  SetAgcLevelToProcessor();
}

void ZelProcessor::SetAsdMode(int32_t mode) {
  // The mode is kept whatever the current model is; SetModelInfo sends it once a music model
  // arrives with mode 0 or 1.
  const bool changed = mode != asd_mode_;
  asd_mode_ = mode;
  if (changed && model_id_ == ZelModelId::kModelAiMusicDetect)
    SendAsdConfig();
}

void ZelProcessor::SetKwsMode(int32_t mode) {
  // As with the music mode, a change made without a keyword model is only stored, and SetModelInfo
  // passes it on later.
  const bool changed = mode != kws_mode_;
  kws_mode_ = mode;
  if (changed && IsKwsModel(model_id_))
    SendKwsConfig();
}

// The instance is checked before the factory runs, because SetConfig would drop the record and
// leave the new filters without an owner.
void ZelProcessor::SetAiecFactory(ZelModelId model_id, AiecFilterFactory factory) {
  if (!factory || !instance_)
    return;
  ZelAiModelHandles handles = {};
  // The factory runs only for an id with a place: objects made for any
  // other id would have no owner.
  if (ZelAiFilter** place = AiecPlaceOf(&handles, model_id)) {
    place[0] = factory(inference_factory_);
    place[1] = factory(inference_factory_);
  }
  // The filters go first; the echo record that follows then applies the current level with them in
  // place.
  SendAiModels(handles);
  SetAecLevelToProcessor();
}

// A template because the factories have different types. |slot| picks the pair inside the record,
// and the parentheses around handles.*slot are needed since indexing binds tighter than the member
// access.
template <typename Factory>
void ZelProcessor::InstallAinsFilters(Factory factory, ZelAiFilter* (ZelAiModelHandles::*slot)[2]) {
  if (!factory || !instance_)
    return;
  ZelAiModelHandles handles = {};
  (handles.*slot)[0] = factory(inference_factory_);
  (handles.*slot)[1] = factory(inference_factory_);
  SendAiModels(handles);
  SetAnsLevelToProcessor();
}

void ZelProcessor::SetDccrnFactory(AinsDccrnFilterFactory factory) {
  InstallAinsFilters(factory, &ZelAiModelHandles::ains_dccrn);
}

void ZelProcessor::SetPercepnetFactory(AinsFilterFactory factory) {
  InstallAinsFilters(factory, &ZelAiModelHandles::ains_percepnet);
}

void ZelProcessor::SetDf2AsrFactory(AinsFilterFactory factory) {
  InstallAinsFilters(factory, &ZelAiModelHandles::ains_df2_asr);
}

void ZelProcessor::SetDf2MeetingFactory(AinsFilterFactory factory) {
  InstallAinsFilters(factory, &ZelAiModelHandles::ains_df2_meeting);
}

// Makes a single detector, not a pair, and resends no level record.
void ZelProcessor::SetAivad2Factory(AiDetectorFilterFactory factory) {
  if (!factory || !instance_)
    return;
  ZelAiModelHandles handles = {};
  handles.aivad2 = factory(inference_factory_);
  SendAiModels(handles);
}

void ZelProcessor::SetMusicDetectFactory(AiDetectorFilterFactory factory) {
  if (!factory || !instance_)
    return;
  ZelAiModelHandles handles = {};
  handles.ai_music_detect = factory(inference_factory_);
  SendAiModels(handles);
  // The music settings are repeated only if the current model is the music one; its paths are the
  // ones stored.
  if (model_id_ == ZelModelId::kModelAiMusicDetect)
    SendAsdConfig();
}

void ZelProcessor::SetKwsFactory(int32_t argument, KwsFilterFactory factory) {
  if (!factory || !instance_)
    return;
  ZelAiModelHandles handles = {};
  // |argument| is handed on to the factory unread.
  handles.kws = factory(inference_factory_, argument);
  SendAiModels(handles);
  if (IsKwsModel(model_id_))
    SendKwsConfig();
}

// Travels in the echo record, so a change resends the echo level with it.
void ZelProcessor::SetAecBeginningMute(bool enable) {
  if (enable == aec_beginning_mute_)
    return;
  aec_beginning_mute_ = enable;
  SetAecLevelToProcessor();
}

void ZelProcessor::SetSoundcardMode(int32_t mode) {
  if (mode == soundcard_mode_)
    return;
  soundcard_mode_ = mode;
  SetAecLevelToProcessor();
}

// Part of the noise record. Mode 0 also switches on the scene statistics, adds the model paths and
// counts as AI use for the downgrade.
void ZelProcessor::SetAdaptiveAnsMode(int32_t mode) {
  if (mode == adaptive_ans_mode_)
    return;
  adaptive_ans_mode_ = mode;
  SetAnsLevelToProcessor();
}

void ZelProcessor::SetAgcMode(int32_t mode) {
  const bool changed = mode != agc_mode_;
  agc_mode_ = mode;
  if (changed)
    SetAgcLevelToProcessor();
}

// Differences below 1e-6 count as no change and spare the DSP a new noise record.
void ZelProcessor::SetFarFieldThreshold(float threshold) {
  if (std::fabs(threshold - far_field_threshold_) < 1e-6f)
    return;
  far_field_threshold_ = threshold;
  SetAnsLevelToProcessor();
}

void ZelProcessor::SetWeakSuppress(bool weak) {
  if (weak == weak_suppress_)
    return;
  weak_suppress_ = weak;
  SetAnsLevelToProcessor();
}

// Keeps one model id and one pair of paths for all features, so a new model replaces the previous
// one whatever its kind.
bool ZelProcessor::SetModelInfo(ZelModelId model_id,
                                const char* model_path,
                                const char* proto_path) {
  // A path that does not fit with its terminator is refused whole: a cut
  // path would name another file.
  for (const char* path : {model_path, proto_path}) {
    // 2047 characters still fit with the terminator, 2048 do not. Both paths are checked before
    // anything changes, so a refusal leaves the current model in place.
    if (path && strnlen(path, kPathBufferSize) >= kPathBufferSize) {
      WrapperLog("model path too long for model id %d, refused", static_cast<int>(model_id));
      return false;
    }
  }
  // The two buffers are made together, so testing one is enough. They start zeroed and therefore
  // hold empty strings.
  if (!model_path_) {
    model_path_.reset(new char[kPathBufferSize]());
    proto_path_.reset(new char[kPathBufferSize]());
  }
  model_id_ = model_id;
  // A null path keeps the text stored earlier. The length check above ensures that the copy fits.
  if (model_path)
    memcpy(model_path_.get(), model_path, strlen(model_path) + 1);
  if (proto_path)
    memcpy(proto_path_.get(), proto_path, strlen(proto_path) + 1);

  // The four groups of ids don't overlap, so at most one record is sent, and only if its feature
  // is switched on. Otherwise the paths wait for the mode or level setter.
  if (ans_level_ == kAnsLevelAi && IsAinsModel(model_id))
    SetAnsLevelToProcessor();
  else if (aec_level_ == kAecLevelAi && IsAiecModel(model_id))
    SetAecLevelToProcessor();
  else if ((asd_mode_ == 0 || asd_mode_ == 1) && model_id == ZelModelId::kModelAiMusicDetect)
    SendAsdConfig();
  else if (kws_mode_ != -1 && IsKwsModel(model_id))
    SendKwsConfig();
  return true;
}

// The delay last kept by any wrapper, not necessarily this one.
float ZelProcessor::GetLastDelay() {
  return g_last_delay_ms.load();
}

// A copy of the status read in the last processed frame; the DSP is not asked again.
void ZelProcessor::GetStatus(ZelDspStatus* out) {
  if (out)
    *out = status_;
}

float ZelProcessor::GetMusicResult() {
  return status_.music_result;
}

// Kept as a plain pointer, so the listener must outlive its use here. Null switches the reports
// off.
void ZelProcessor::SetListener(ZelProcessorListener* listener) {
  listener_ = listener;
}

// The clock has to count nanoseconds, as StatisticProcessTime divides by 1000000.
void ZelProcessor::SetClockForTesting(Clock clock) {
  clock_ = std::move(clock);
}

// Returns a wrapper even when the DSP instance could not be made; its Process then leaves the
// audio unchanged.
std::unique_ptr<ZelProcessor> NewZelProcessor(bool use_32k,
                                              int32_t linear_filter_type,
                                              bool low_power_delay,
                                              InferenceFactory inference_factory) {
  std::unique_ptr<ZelProcessor> wrapper(
      new ZelProcessor(use_32k, linear_filter_type, low_power_delay, inference_factory));
  CreateZelProcessor(wrapper.get());
  return wrapper;
}

void CreateZelProcessor(ZelProcessor* wrapper) {
  if (wrapper)
    wrapper->Create();
}

void SetZelProcessorLogCallback(ZelProcessorLogCallback callback) {
  // The release pairs with the acquire in ForwardLine, so whatever was set up before this call is
  // visible to the callback on other threads.
  g_log_callback.store(callback, std::memory_order_release);
}

// Clears what wrappers hand on to each other; the log callback stays installed.
void ResetZelProcessorGlobalsForTesting() {
  g_last_delay_ms.store(0.0f);
  g_last_agc_gain_db.store(0.0f);
  g_timeout_count.store(0);
}

int32_t GetZelProcessorTimeoutCountForTesting() {
  return g_timeout_count.load();
}
