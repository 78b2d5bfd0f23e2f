/*
 * Runs a voice processing chain over 20 ms frames: it builds the parts, routes settings to them
 * and passes each capture frame through them in a fixed order. A setting may live in an instance
 * field that Process reads to choose a path, in a value pushed into the parts, or in both, so the
 * two have to change together. Playout frames enter the delay aligner through PushFarEnd, and
 * Process takes the aligned far-end frame back from it. Within a frame, control goes from
 * alignment and the soundcard-mode decision through the cores and detectors to gain control. Some
 * results, such as the adaptive gain and the music result, are stored and used again on the next
 * frame.
 */
#include "src/zel_audio_enhance.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "src/aecns/soundcard_mode_echo_detector.h"
#include "src/aecns/zel_aecns_impl.h"
#include "src/aecns/zel_post_processor.h"
#include "src/agc/agc_adaptive.h"
#include "src/agc/agc_digital.h"
#include "src/agc/agc_ebur128.h"
#include "src/ai_music_detect/ai_music_detect_processor.h"
#include "src/aivad/aivad_processor.h"
#include "src/common/audio_utils.h"
#include "src/common/zel_ai_processor.h"
#include "src/common/zel_log.h"
#include "src/common/zel_resampler.h"
#include "src/delay/delay_aligner.h"
#include "src/internal/zel_audio_enhance_testing.h"
#include "src/kws/ai_kws_processor.h"
#include "src/vad/zel_voice_probability.h"

// Allocated with calloc and released with free, so no constructor or destructor runs: members have
// to stay plain values and raw pointers for which all-zero bytes are a valid start. The instance
// owns every part it points to.
struct ZelAudioEnhance {
  // Non-zero is on. This holds the configured value, while the flag inside the cores can differ
  // from frame to frame when soundcard_mode is 1.
  int32_t aec_enable;
  int32_t ans_level;
  int32_t agc_enabled;
  int32_t soundcard_mode;
  // Above 0 picks core2 and channel_agc2 for single-channel work; 0 and the starting -1 pick core1
  // and channel_agc1. Stereo processing uses both sides whatever this says.
  int32_t instance_select;
  int32_t agc_mode;
  int32_t linear_filter_type;
  ZelDelayAligner* delay_aligner;
  ZelSoundcardModeEchoDetector* echo_detector;
  ZelResampler* input_converter;
  ZelResampler* output_converter;
  // In stereo core1 takes the first interleaved channel and core2 the second. Both get the same
  // echo and noise settings, so that the channels are treated alike.
  ZelAecAnsCore* core1;
  ZelAecAnsCore* core2;
  int32_t aivad_mode;
  ZelVoiceProbability* voice_detector;
  // Read only when aivad_mode is 1: variant 1 runs aivad_handle on the whole frame, variant 2 runs
  // aivad2_handle on each half.
  int32_t aivad_variant;
  ZelAiProcessor* aivad_handle;
  ZelAiProcessor* aivad2_handle;
  // Written after the cores and read by the gain controllers in the same frame. -1 means that no
  // result has been stored since creation or the last ResetAecAnsState.
  float voice_probability;
  ZelAiProcessor* music_detect_handle;
  int32_t asd_mode;
  // Handed to the cores and to the loudness controller. How fresh it is for the cores depends on
  // asd_mode: 0 updates it before they run, 1 after.
  float music_result;
  ZelAiProcessor* kws_handle;
  int32_t kws_mode;
  float kws_result;
  // The two digital controllers keep separate state, one for each channel, and follow the same
  // selection as the cores in mono.
  ZelDigitalAgc* channel_agc1;
  ZelDigitalAgc* channel_agc2;
  ZelAdaptiveAgc* adaptive_agc;
  ZelAgcEbuR128* loudness_agc;
};

namespace {

// 20 ms of 48 kHz stereo: the largest frame of the interface.
constexpr int32_t kMaxSamples = 1920;
// Room for the longest settings text, the AI model request with its 18 pointers. snprintf is given
// this size, so longer text would be cut, not overrun the buffer.
constexpr size_t kConfigTextSize = 2048;

// Process-wide, so it affects each later Create and stays set until
// ZelAudioEnhanceTesting_FailPart is called again, for instance with kNone.
ZelAudioEnhancePart g_fail_part = ZelAudioEnhancePart::kNone;

// Matches one part at a time. kNone fails nothing because creation code only asks about named
// parts.
bool Fails(ZelAudioEnhancePart part) {
  return g_fail_part == part;
}

// Tests for null and nothing else. Entry points that take a handle call this before touching a
// field; ZelAudioEnhance_Free makes the same test itself.
bool IsLive(const ZelAudioEnhance* instance) {
  return instance != nullptr;
}

// Works for parts whose create function takes no arguments. Parts that need arguments check Fails
// directly in ZelAudioEnhance_Create, so that a simulated failure also skips their allocation.
template <typename T>
T* Make(ZelAudioEnhancePart part, T* (*create)()) {
  return Fails(part) ? nullptr : create();
}

// Also used for a half-built instance: after a failed Create, the parts not yet made are still
// null from calloc, so each release function called here has to accept null. The instance itself
// goes last because its fields are read until then.
void FreeParts(ZelAudioEnhance* instance) {
  ZelDelayAligner_Free(instance->delay_aligner);
  ZelSoundcardModeEchoDetector_Free(instance->echo_detector);
  ZelResampler_Free(instance->input_converter);
  ZelResampler_Free(instance->output_converter);
  ZelAecAnsCore_Free(instance->core1);
  ZelDigitalAgc_Free(instance->channel_agc1);
  ZelAecAnsCore_Free(instance->core2);
  ZelDigitalAgc_Free(instance->channel_agc2);
  ZelVoiceProbability_Free(instance->voice_detector);
  ZelAiProcessor_Free(instance->aivad_handle);
  ZelAiProcessor_Free(instance->aivad2_handle);
  ZelAiProcessor_Free(instance->music_detect_handle);
  ZelAiProcessor_Free(instance->kws_handle);
  ZelAdaptiveAgc_Free(instance->adaptive_agc);
  ZelAgcEbuR128_Free(instance->loudness_agc);
  free(instance);
}

// The cores in the order every setting reaches them: core1, then core2 only
// when core1 exists.
template <typename Apply>
void ForEachCore(ZelAudioEnhance* instance, Apply apply) {
  if (!instance->core1)
    return;
  apply(instance->core1);
  if (instance->core2)
    apply(instance->core2);
}

// The core that handles single-channel audio and supplies the detector feed. For example,
// instance_select 1 gives core2, while 0 and -1 give core1.
ZelAecAnsCore* SelectedCore(const ZelAudioEnhance* instance) {
  return instance->instance_select > 0 ? instance->core2 : instance->core1;
}

// Stores what Process needs to choose its path, then pushes the derived values into the aligner
// and both cores. Because this is the one place that changes soundcard_mode after creation, it
// also restores the cores' echo flag that Process overrides in soundcard mode 1.
void ApplyAec(ZelAudioEnhance* instance, const ZelAecConfig& config, char* text) {
  instance->aec_enable = config.aec_enable;
  instance->soundcard_mode = config.soundcard_mode;
  ZelDelayAligner_SetCompensationMode(instance->delay_aligner, config.compensation_mode);
  // Switching echo cancellation off forces the level to -1 whatever the record asks for. With
  // aec_enable 0 and aec_nlp_level 3, level is -1, so ai_echo below is 0 and no model paths are
  // set.
  const int32_t level = config.aec_enable != 0 ? config.aec_nlp_level : -1;
  // Needs both linear filter type 1, fixed at creation, and level 3. Level 3 with filter type 0
  // still sets the model paths but leaves this flag at 0. The aligner and the cores get the same
  // value, so they agree on the mode.
  const int32_t ai_echo = (instance->linear_filter_type == 1 && level == 3) ? 1 : 0;
  ZelDelayAligner_SetAiEchoMode(instance->delay_aligner, ai_echo);
  // Muting during convergence is limited to soundcard_mode -1. A record with
  // convergence_mute_enable 1 and soundcard_mode 0 gives mute 0.
  const int32_t mute = (config.convergence_mute_enable == 1 && config.soundcard_mode == -1) ? 1 : 0;
  ForEachCore(instance, [&](ZelAecAnsCore* core) {
    if (level == 3)
      ZelAecAnsCore_SetAiEchoModelPaths(core, config.model_file_path, config.proto_file_path,
                                        config.aiec_version);
    ZelAecAnsCore_SetAecEnable(core, config.aec_enable);
    ZelAecAnsCore_SetNlpLevel(core, level);
    ZelAecAnsCore_SetAiEchoFlag(core, ai_echo);
    ZelAecAnsCore_SetConvergenceMuteEnable(core, mute);
    ZelAecAnsCore_SetPostOption(core, config.post_option);
  });
  // Logs the values as requested, not the derived ones: a disabled record with level 3 prints 3
  // although the cores were given -1.
  snprintf(text, kConfigTextSize,
           "[aec_enable=%d, aec_nlp_level=%d, convergence_mute_enable=%d, aiec_version=%d]",
           config.aec_enable, config.aec_nlp_level, config.convergence_mute_enable,
           config.aiec_version);
}

// Splits the single ans_level into a classic level and an AI type, which the cores take
// separately. ans_level is also kept in the instance, where -1 lets Process bypass the cores if
// echo cancellation is off too.
void ApplyAns(ZelAudioEnhance* instance, const ZelAnsConfig& config, char* text) {
  instance->ans_level = config.ans_level;
  int32_t classic = config.ans_level;
  int32_t ai = -1;
  // Levels 6 to 8 hand the work to an AI filter, and weak_suppress decides whether a classic stage
  // runs with it. Level 7 with weak_suppress 1 gives classic 2 and ai 7; with weak_suppress 0 it
  // gives classic -1 and ai 7.
  if (config.ans_level >= 6 && config.ans_level <= 8) {
    classic = config.weak_suppress == 0 ? -1 : 2;
    ai = config.ans_level;
  } else if (config.ans_level == 5) {
    // Level 5 differs from 6 to 8: the classic level is 0, not -1, and weak_suppress does not
    // alter it. Other levels, such as 2, pass straight through as classic 2 with ai -1.
    classic = 0;
    ai = 5;
  }
  ForEachCore(instance, [&](ZelAecAnsCore* core) {
    ZelAecAnsCore_SetClassicNsLevel(core, classic);
    ZelAecAnsCore_SetAiNsType(core, ai);
    ZelAecAnsCore_SetAdaptiveAnsMode(core, config.adaptive_ans_mode);
    // Only the model that belongs to the level gets the paths, since the record carries a single
    // pair and its meaning depends on ans_level.
    switch (config.ans_level) {
      case 5:
        ZelAecAnsCore_SetDccrnModelPaths(core, config.model_file_path, config.proto_file_path);
        break;
      case 6:
        ZelAecAnsCore_SetPercepnetModelPath(core, config.model_file_path);
        break;
      case 7:
        ZelAecAnsCore_SetDf2AsrModelPaths(core, config.model_file_path, config.proto_file_path);
        break;
      case 8:
        ZelAecAnsCore_SetDf2MeetingModelPaths(core, config.model_file_path, config.proto_file_path);
        break;
      default:
        // A classic or disabled level can still deliver the DCCRN paths, provided
        // adaptive_ans_mode is 0.
        if (config.adaptive_ans_mode == 0)
          ZelAecAnsCore_SetDccrnModelPaths(core, config.model_file_path, config.proto_file_path);
        break;
    }
    ZelAecAnsCore_SetFarFieldThreshold(core, config.ains_farfield_threshold);
    ZelAecAnsCore_SetWeakSuppress(core, config.weak_suppress);
  });
  snprintf(text, kConfigTextSize, "[ans_level=%d, ains_farfield_threshold=%f]", config.ans_level,
           static_cast<double>(config.ains_farfield_threshold));
}

// Hands each core its own set of filter objects and the four shared handles one object each. The
// filters are not shared between cores, as each pair holds separate objects for core1 and core2.
void ApplyAiModels(ZelAudioEnhance* instance, const ZelAiModelHandles& handles, char* text) {
  // The order is a contract with the loop below: entries 0 to 6 fill the aiec slots, and 7 to 10
  // are read by fixed index. A new filter inserted in the middle shifts those indexes.
  ZelAiFilter* const* pairs[] = {
      handles.aiec_60m_amdf, handles.aiec_95m_amdf,    handles.aiec_95m_mdf,
      handles.aiec_105m_mdf, handles.aiec_80m_smdf,    handles.aiec_version6,
      handles.aiec_version7, handles.ains_dccrn,       handles.ains_percepnet,
      handles.ains_df2_asr,  handles.ains_df2_meeting,
  };
  // core2 counts only when core1 exists, the same rule as in ForEachCore.
  ZelAecAnsCore* cores[2] = {instance->core1, instance->core1 ? instance->core2 : nullptr};
  for (int32_t side = 0; side < 2; ++side) {
    // Starts empty for each side, so a filter of the first core cannot carry over to the second.
    ZelAecAnsCoreAiFilters filters = {};
    for (int32_t slot = 0; slot < 7; ++slot)
      filters.aiec[slot] = pairs[slot][side];
    filters.dccrn = pairs[7][side];
    filters.percepnet = pairs[8][side];
    filters.df2_asr = pairs[9][side];
    filters.df2_meeting = pairs[10][side];
    ZelAecAnsCore_InstallAiFilters(cores[side], &filters);
  }
  ZelAiProcessor_SetFilter(instance->aivad_handle, handles.aivad);
  ZelAiProcessor_SetFilter(instance->aivad2_handle, handles.aivad2);
  ZelAiProcessor_SetFilter(instance->music_detect_handle, handles.ai_music_detect);
  ZelAiProcessor_SetFilter(instance->kws_handle, handles.kws);
  // The %p conversion expects a void pointer, and a variadic call does not convert the filter
  // pointers by itself.
  auto p = [](const void* pointer) { return pointer; };
  snprintf(text, kConfigTextSize,
           "[aiec_60m_amdf={%p, %p}, aiec_95m_amdf={%p,%p}, aiec_95m_mdf={%p,%p}, "
           "aiec_105m_mdf={%p,%p}, aiec_80m_smdf={%p,%p},ains_dccrn={%p,%p}, "
           "ains_percepnet={%p,%p}, aivad=%p, aivad2=%p], ai_music_detect=%p, kws=%p",
           p(handles.aiec_60m_amdf[0]), p(handles.aiec_60m_amdf[1]), p(handles.aiec_95m_amdf[0]),
           p(handles.aiec_95m_amdf[1]), p(handles.aiec_95m_mdf[0]), p(handles.aiec_95m_mdf[1]),
           p(handles.aiec_105m_mdf[0]), p(handles.aiec_105m_mdf[1]), p(handles.aiec_80m_smdf[0]),
           p(handles.aiec_80m_smdf[1]), p(handles.ains_dccrn[0]), p(handles.ains_dccrn[1]),
           p(handles.ains_percepnet[0]), p(handles.ains_percepnet[1]), p(handles.aivad),
           p(handles.aivad2), p(handles.ai_music_detect), p(handles.kws));
}

// Leaves its result in music_result for the cores, the loudness controller and GetStatus. Process
// calls it at most once per frame, since the two call sites need different values of asd_mode.
void RunMusicDetect(ZelAudioEnhance* instance,
                    const int16_t* samples,
                    int32_t rate,
                    int32_t channels,
                    int32_t frames) {
  ZelAiMusicDetectProcessor_Process(instance->music_detect_handle, samples, rate, channels, frames,
                                    &instance->music_result);
}

}  // namespace

// Lets a test make one chosen part fail, which exercises the clean-up path of
// ZelAudioEnhance_Create.
void ZelAudioEnhanceTesting_FailPart(ZelAudioEnhancePart part) {
  g_fail_part = part;
}

const char* ZelAudioEnhance_GetVersion() {
  return "d1b47923c";
}

// Builds the instance with every function off, makes the parts one by one and resets them. It
// returns either a complete instance or null, with whatever had been made already released.
ZelAudioEnhance* ZelAudioEnhance_Create(int32_t use_32k,
                                        int32_t linear_filter_type,
                                        int32_t low_power_delay) {
  if (Fails(ZelAudioEnhancePart::kInstance))
    return nullptr;
  // The zero fill does two jobs: parts not yet made read as null in FreeParts, and aec_enable,
  // agc_enabled and agc_mode start at 0 without being set below.
  auto* instance = static_cast<ZelAudioEnhance*>(calloc(1, sizeof(ZelAudioEnhance)));
  if (!instance)
    return nullptr;
  // For these modes 0 is a real setting, so off has to be written as -1. Without these lines the
  // early exit in Process would not be taken on a new instance.
  instance->ans_level = -1;
  instance->soundcard_mode = -1;
  instance->instance_select = -1;
  instance->linear_filter_type = linear_filter_type;
  instance->aivad_mode = -1;
  instance->aivad_variant = 2;
  instance->voice_probability = -1.0f;
  instance->asd_mode = -1;
  instance->music_result = -1.0f;
  instance->kws_mode = -1;

  // Every part is required: Process runs both cores and their gain
  // controllers, so an instance missing one is not handed out.
  using Part = ZelAudioEnhancePart;
  // Each step runs only while ok is still true, so the first failure skips all later allocations
  // and one check at the end is enough.
  bool ok = true;
  ok = ok && !Fails(Part::kDelayAligner) &&
       (instance->delay_aligner = ZelDelayAligner_Create(48000, 1, low_power_delay)) != nullptr;
  ok = ok && (instance->echo_detector =
                  Make(Part::kEchoDetector, ZelSoundcardModeEchoDetector_Create)) != nullptr;
  ok = ok &&
       (instance->input_converter = Make(Part::kInputConverter, ZelResampler_Create)) != nullptr;
  ok = ok &&
       (instance->output_converter = Make(Part::kOutputConverter, ZelResampler_Create)) != nullptr;
  ok = ok && !Fails(Part::kCore1) &&
       (instance->core1 = ZelAecAnsCore_Create(use_32k, linear_filter_type)) != nullptr;
  ok = ok && (instance->channel_agc1 = Make(Part::kChannelAgc1, ZelDigitalAgc_Create)) != nullptr;
  ok = ok && !Fails(Part::kCore2) &&
       (instance->core2 = ZelAecAnsCore_Create(use_32k, linear_filter_type)) != nullptr;
  ok = ok && (instance->channel_agc2 = Make(Part::kChannelAgc2, ZelDigitalAgc_Create)) != nullptr;
  ok = ok && !Fails(Part::kVoiceDetector) &&
       (instance->voice_detector = ZelVoiceProbability_Create(1)) != nullptr;
  ok = ok && (instance->aivad_handle = Make(Part::kAivadHandle, ZelAiProcessor_Create)) != nullptr;
  ok =
      ok && (instance->aivad2_handle = Make(Part::kAivad2Handle, ZelAiProcessor_Create)) != nullptr;
  ok = ok && (instance->music_detect_handle =
                  Make(Part::kMusicDetectHandle, ZelAiProcessor_Create)) != nullptr;
  ok = ok && (instance->kws_handle = Make(Part::kKwsHandle, ZelAiProcessor_Create)) != nullptr;
  ok = ok && (instance->adaptive_agc = Make(Part::kAdaptiveAgc, ZelAdaptiveAgc_Create)) != nullptr;
  ok = ok && (instance->loudness_agc = Make(Part::kLoudnessAgc, ZelAgcEbuR128_Create)) != nullptr;
  if (!ok) {
    FreeParts(instance);
    return nullptr;
  }
  // Runs only once all parts exist, because the reset functions reach into them. The argument 1
  // also makes the aligner forget its delay.
  ZelAudioEnhance_ResetAecAnsState(instance, 1);
  ZelAudioEnhance_ResetAgcState(instance);
  ZEL_LOG(kZelLogPlain, "[addr=%p] ZelAudioEnhance_Create", static_cast<void*>(instance));
  return instance;
}

// The log line comes before the null test, so a call with a null handle is logged too.
int32_t ZelAudioEnhance_Free(ZelAudioEnhance* instance) {
  ZEL_LOG(kZelLogPlain, "[addr=%p] ZelAudioEnhance_Free", static_cast<void*>(instance));
  if (!instance)
    return kZelAudioEnhanceInvalidHandle;
  FreeParts(instance);
  return kZelAudioEnhanceOk;
}

// Clears signal history but leaves the mode fields of the instance as they are. The gain
// controllers are not touched, so callers who want a full restart also call
// ZelAudioEnhance_ResetAgcState.
int32_t ZelAudioEnhance_ResetAecAnsState(ZelAudioEnhance* instance, int32_t full) {
  if (!IsLive(instance))
    return kZelAudioEnhanceInvalidHandle;
  ZelDelayAligner_Reset(instance->delay_aligner, full != 0);
  ZelAecAnsCore_Reset(instance->core1);
  ZelAecAnsCore_Reset(instance->core2);
  ZelVoiceProbability_Reset(instance->voice_detector);
  ZelAiProcessor_Reset(instance->aivad_handle);
  ZelAiProcessor_Reset(instance->aivad2_handle);
  ZelAiProcessor_Reset(instance->music_detect_handle);
  ZelAiProcessor_Reset(instance->kws_handle);
  // Back to the no-result value, so that the next frame does not feed the cores or gain
  // controllers a result from before the reset.
  instance->music_result = -1.0f;
  instance->voice_probability = -1.0f;
  ZEL_LOG(kZelLogPlain, "[addr=%p] ZelAudioEnhance_ResetAecAnsState", static_cast<void*>(instance));
  return kZelAudioEnhanceOk;
}

// Resets all four controllers, not just the one that agc_mode selects, so a later change of mode
// does not bring back old state.
int32_t ZelAudioEnhance_ResetAgcState(ZelAudioEnhance* instance) {
  if (!IsLive(instance))
    return kZelAudioEnhanceInvalidHandle;
  ZelAdaptiveAgc_Reset(instance->adaptive_agc);
  ZelDigitalAgc_Reset(instance->channel_agc1);
  ZelDigitalAgc_Reset(instance->channel_agc2);
  ZelAgcEbuR128_Reset(instance->loudness_agc);
  ZEL_LOG(kZelLogPlain, "[addr=%p] ZelAudioEnhance_ResetAgcState", static_cast<void*>(instance));
  return kZelAudioEnhanceOk;
}

// Casts the record to the type that belongs to the request, with no size or type check, so the
// caller has to pair them correctly. The settings are applied at once and take effect from the
// next Process call.
int32_t ZelAudioEnhance_SetConfig(ZelAudioEnhance* instance, int32_t request, const void* record) {
  if (request == kZelRequestLogDelegate) {
    // Process-wide: needs no instance.
    if (!record)
      return kZelAudioEnhanceInvalidArgument;
    const auto& delegate = *static_cast<const ZelLogDelegate*>(record);
    // Installed before the log call below, so that message is already issued with the new delegate
    // in place.
    ZelSetLogDelegate(delegate.callback, delegate.context);
    ZEL_LOG(kZelLogPlain, "ZelAudioEnhance_SetConfig: request %d, config [log_delegate=%p]",
            request, reinterpret_cast<void*>(delegate.callback));
    return kZelAudioEnhanceOk;
  }
  if (!IsLive(instance))
    return kZelAudioEnhanceInvalidHandle;
  if (!record)
    return kZelAudioEnhanceInvalidArgument;
  // Stays empty for requests that write no description, and the check at the end then skips the
  // log line.
  char text[kConfigTextSize] = {};
  switch (request) {
    case kZelRequestDelay: {
      const auto& config = *static_cast<const ZelDelayConfig*>(record);
      // Only the delay is applied; the confidence in the record goes no further than the log text.
      ZelDelayAligner_SetInitialDelay(instance->delay_aligner, config.delay_ms);
      snprintf(text, sizeof(text), "[delay_ms=%f, delay_confidence=%f]",
               static_cast<double>(config.delay_ms), static_cast<double>(config.delay_confidence));
      break;
    }
    case kZelRequestAec:
      ApplyAec(instance, *static_cast<const ZelAecConfig*>(record), text);
      break;
    case kZelRequestAns:
      ApplyAns(instance, *static_cast<const ZelAnsConfig*>(record), text);
      break;
    case kZelRequestAgc: {
      const auto& config = *static_cast<const ZelAgcConfig*>(record);
      // Any level but -1 turns gain control on, for all three modes. The level and starting gain
      // themselves go to the adaptive controller only, even when another mode is chosen.
      instance->agc_enabled = config.agc_level != -1 ? 1 : 0;
      instance->agc_mode = config.mode;
      ZelAdaptiveAgc_SetGainDb(instance->adaptive_agc, config.gain_db);
      ZelAdaptiveAgc_SetLevel(instance->adaptive_agc, config.agc_level);
      snprintf(text, sizeof(text), "[agc_level=%d, mode=%d]", config.agc_level, config.mode);
      break;
    }
    case kZelRequestAivad: {
      const auto& config = *static_cast<const ZelAivadConfig*>(record);
      instance->aivad_mode = config.aivad_mode;
      instance->aivad_variant = config.aivad_variant;
      const int32_t active = config.aivad_mode == 1 ? 1 : 0;
      // Both handles are switched and given the same paths whichever variant is chosen, because
      // the variant is only looked at in Process.
      ZelAiProcessor_SetActive(instance->aivad_handle, active);
      ZelAiProcessor_SetActive(instance->aivad2_handle, active);
      if (active) {
        ZelAiProcessor_SetModelFilePath(instance->aivad_handle, config.model_file_path,
                                        config.proto_file_path);
        ZelAiProcessor_SetModelFilePath(instance->aivad2_handle, config.model_file_path,
                                        config.proto_file_path);
      }
      break;
    }
    case kZelRequestInstanceSelect: {
      // The record here is a bare int32_t, not a struct.
      instance->instance_select = *static_cast<const int32_t*>(record);
      if (instance->core1) {
        // Turns AI noise suppression off on the core that was not selected: value 1 turns it off
        // on core1, value 0 on core2. With -1 both keep it on, as stereo needs both.
        ZelAecAnsCore_SetAiNsOff(instance->core1, instance->instance_select == 1 ? 1 : 0);
        ZelAecAnsCore_SetAiNsOff(instance->core2, instance->instance_select == 0 ? 1 : 0);
      }
      break;
    }
    case kZelRequestAiModels:
      ApplyAiModels(instance, *static_cast<const ZelAiModelHandles*>(record), text);
      break;
    case kZelRequestAsd: {
      const auto& config = *static_cast<const ZelAsdConfig*>(record);
      instance->asd_mode = config.asd_mode;
      // Modes 0 and 1 differ in which audio is examined, not in the model, so both enable the same
      // handle. With -1 the handle is disabled and its paths are left alone.
      const int32_t on = (config.asd_mode == 0 || config.asd_mode == 1) ? 1 : 0;
      ZelAiProcessor_SetEnabled(instance->music_detect_handle, on);
      if (on)
        ZelAiProcessor_SetModelFilePath(instance->music_detect_handle, config.model_file_path,
                                        config.proto_file_path);
      snprintf(text, sizeof(text), "[asd_mode=%d]", config.asd_mode);
      break;
    }
    case kZelRequestKws: {
      const auto& config = *static_cast<const ZelKwsConfig*>(record);
      instance->kws_mode = config.kws_mode;
      const int32_t on = config.kws_mode != -1 ? 1 : 0;
      ZelAiProcessor_SetEnabled(instance->kws_handle, on);
      if (on)
        ZelAiProcessor_SetModelFilePath(instance->kws_handle, config.model_file_path,
                                        config.proto_file_path);
      snprintf(text, sizeof(text), "[kws_mode=%d]", config.kws_mode);
      break;
    }
    default:
      return kZelAudioEnhanceInvalidArgument;
  }
  if (text[0] != '\0')
    ZEL_LOG(kZelLogPlain, "ZelAudioEnhance_SetConfig: request %d, config %s", request, text);
  return kZelAudioEnhanceOk;
}

// Fills only the fields that have a current value and leaves the rest of the caller's record as it
// was; model paths, for instance, are not reported. Callers should therefore initialize the record
// first.
int32_t ZelAudioEnhance_GetStatus(ZelAudioEnhance* instance, int32_t request, void* record) {
  if (!IsLive(instance))
    return kZelAudioEnhanceInvalidHandle;
  if (!record)
    return kZelAudioEnhanceInvalidArgument;
  switch (request) {
    case kZelRequestDelay: {
      auto* status = static_cast<ZelDelayConfig*>(record);
      ZelDelayAligner_GetDelayMs(instance->delay_aligner, &status->delay_ms);
      ZelDelayAligner_GetConfidence(instance->delay_aligner, &status->delay_confidence);
      return kZelAudioEnhanceOk;
    }
    case kZelRequestAec: {
      auto* status = static_cast<ZelAecConfig*>(record);
      // Settings reach both cores alike, so one core can answer for the pair. core2 is asked first
      // and core1 stands in if it is absent.
      ZelAecAnsCore* core = instance->core2 ? instance->core2 : instance->core1;
      ZelAecAnsCore_GetAecEnable(core, &status->aec_enable);
      ZelAecAnsCore_GetNlpLevel(core, &status->aec_nlp_level);
      ZelAecAnsCore_GetConvergenceMuteEnable(core, &status->convergence_mute_enable);
      ZelPostProcessor_GetPostOption(ZelAecAnsCore_GetPostProcessor(core), &status->post_option);
      // Taken from the instance because the soundcard decision is made in Process, outside the
      // cores.
      status->soundcard_mode = instance->soundcard_mode;
      ZelDelayAligner_GetCompensationMode(instance->delay_aligner, &status->compensation_mode);
      return kZelAudioEnhanceOk;
    }
    case kZelRequestAns: {
      auto* status = static_cast<ZelAnsConfig*>(record);
      status->ans_level = instance->ans_level;
      ZelAecAnsCore* core = instance->core2 ? instance->core2 : instance->core1;
      ZelPostProcessor_GetFarFieldThreshold(ZelAecAnsCore_GetPostProcessor(core),
                                            &status->ains_farfield_threshold);
      return kZelAudioEnhanceOk;
    }
    case kZelRequestAgc: {
      auto* status = static_cast<ZelAgcConfig*>(record);
      // The level comes from the adaptive controller, which receives it in every mode. The gain in
      // this record is not filled; the current gain is reported by kZelRequestStatus.
      ZelAdaptiveAgc_GetLevel(instance->adaptive_agc, &status->agc_level);
      status->mode = instance->agc_mode;
      return kZelAudioEnhanceOk;
    }
    case kZelRequestStatus: {
      auto* status = static_cast<ZelDspStatus*>(record);
      ZelAecAnsCore* cores[2] = {instance->core1, instance->core2};
      for (int32_t i = 0; i < 2; ++i) {
        const ZelPostProcessor* post = ZelAecAnsCore_GetPostProcessor(cores[i]);
        // Has to stay ahead of the calls below, which use the post processor and read near_rate
        // directly from the core.
        if (!post)
          continue;
        ZelPostProcessor_GetSuppressionRatio(post, &status->suppression_ratio[i]);
        ZelPostProcessor_GetEchoPowerMean(post, &status->echo_power_mean[i]);
        ZelPostProcessor_GetAiecTime(post, &status->aiec_time[i]);
        ZelPostProcessor_GetNearPowerSpectrum(post, status->near_power_spectrum[i]);
        ZelPostProcessor_GetOutputPowerSpectrum(post, status->output_power_spectrum[i]);
        ZelPostProcessor_GetEchoLevelDb(post, &status->echo_level_db[i]);
        ZelPostProcessor_GetBandwidth(post, cores[i]->near_rate, &status->bandwidth_hz[i]);
        ZelPostProcessor_GetNoiseLevel(post, &status->noise_level[i]);
        ZelPostProcessor_GetDccrnNoiseLevel(post, &status->dccrn_noise_level[i]);
        ZelPostProcessor_GetDccrnSpeechLevel(post, &status->dccrn_speech_level[i]);
      }
      ZelAdaptiveAgc_GetGainDb(instance->adaptive_agc, &status->agc_gain_db);
      status->voice_probability = instance->voice_probability;
      status->music_result = instance->music_result;
      status->kws_result = instance->kws_result;
      return kZelAudioEnhanceOk;
    }
    default:
      return kZelAudioEnhanceInvalidArgument;
  }
}

// Only hands the frame to the aligner; the echo work happens later in Process. The playout rate
// and channel count may differ from the capture's.
int32_t ZelAudioEnhance_PushFarEnd(ZelAudioEnhance* instance,
                                   const int16_t* pcm,
                                   int32_t sample_rate,
                                   int32_t channels,
                                   int32_t frames) {
  if (!IsLive(instance))
    return kZelAudioEnhanceInvalidHandle;
  // A frame is exactly 20 ms, so 48000 Hz needs 960 frames and 44100 Hz needs 882. The count is
  // per channel, not the total number of samples.
  if (!pcm || sample_rate <= 0 || channels < 1 || channels > 8 || frames != sample_rate / 50)
    return kZelAudioEnhanceInvalidArgument;
  // Dropped while echo cancellation is off: the aligner would only buffer it.
  if (instance->aec_enable != 0)
    ZelDelayAligner_PushFarEnd(instance->delay_aligner, pcm, sample_rate, channels, frames);
  return kZelAudioEnhanceOk;
}

// Works on local copies and writes the caller's buffer only in the last step, so until then pcm
// still holds the raw capture for the detectors. The order of stages matters: each one uses what
// earlier stages stored in the instance or the parts.
int32_t ZelAudioEnhance_Process(ZelAudioEnhance* instance,
                                int16_t* pcm,
                                int32_t sample_rate,
                                int32_t channels,
                                int32_t frames) {
  if (!IsLive(instance))
    return kZelAudioEnhanceInvalidHandle;
  if (!pcm ||
      (sample_rate != 16000 && sample_rate != 32000 && sample_rate != 44100 &&
       sample_rate != 48000) ||
      (channels != 1 && channels != 2) || frames != sample_rate / 50)
    return kZelAudioEnhanceInvalidArgument;
  // With everything off the buffer is not touched at all, the cores do not count the frame, and
  // earlier voice and music results stay as they were.
  if (instance->aec_enable == 0 && instance->ans_level == -1 && instance->agc_enabled == 0 &&
      instance->aivad_mode == -1 && instance->asd_mode == -1 && instance->kws_mode == -1)
    return kZelAudioEnhanceOk;

  ZelAecAnsCore_CountFrame(instance->core1);
  ZelAecAnsCore_CountFrame(instance->core2);

  // Zeroed so that the cores receive silence as far end when echo cancellation is off. The format
  // variables start as the capture format to describe that silence, and the aligner overwrites
  // them when it runs.
  int16_t far[kMaxSamples] = {};
  int32_t far_rate = sample_rate;
  int32_t far_channels = channels;
  int32_t far_frames = frames;
  int32_t stable_state = 0;
  bool echo_detected = false;
  if (instance->aec_enable != 0) {
    ZelDelayAligner_Process(instance->delay_aligner, pcm, sample_rate, channels, frames, far,
                            &far_rate, &far_channels, &far_frames);
    int32_t changed = 0;
    float delay_ms = 0.0f;
    // Read once and then given to both cores, so that they react to the same delay change in the
    // same frame.
    ZelDelayAligner_GetChangedState(instance->delay_aligner, &changed);
    ZelDelayAligner_GetDelayMs(instance->delay_aligner, &delay_ms);
    const int32_t jitter = ZelDelayAligner_GetJitterState(instance->delay_aligner);
    for (ZelAecAnsCore* core : {instance->core1, instance->core2}) {
      // The flag is only ever raised here; a later frame with delay 0 does not clear it.
      if (delay_ms > 0.0f)
        ZelAecAnsCore_SetDelayKnown(core, 1);
      ZelAecAnsCore_SetDelayChangedState(core, changed);
      ZelAecAnsCore_SetDelayJitterState(core, jitter);
    }
    // -1 goes in ahead of the query, whereas 0 is what the cores get when the aligner did not run
    // at all.
    stable_state = -1;
    float confidence = 0.0f;
    ZelDelayAligner_GetStableState(instance->delay_aligner, &stable_state);
    ZelDelayAligner_GetConfidence(instance->delay_aligner, &confidence);
    // The detector is fed only in the two soundcard modes. Otherwise echo_detected stays false,
    // and the decision below does not read it.
    if (instance->soundcard_mode == 0 || instance->soundcard_mode == 1) {
      ZelSoundcardModeEchoDetector_PushDelayInfo(instance->echo_detector, stable_state, confidence);
      uint8_t detected = 0;
      ZelSoundcardModeEchoDetector_GetState(instance->echo_detector, &detected);
      echo_detected = detected != 0;
    }
  }
  ZelAecAnsCore_SetStableState(instance->core1, stable_state);
  ZelAecAnsCore_SetStableState(instance->core2, stable_state);

  // Can be true although some other function is on, for example keyword spotting alone. The frame
  // then skips the cores but still passes through the detectors and gain stage.
  const bool base_bypass = instance->aec_enable == 0 && instance->ans_level == -1;
  bool bypass = base_bypass;
  bool skip_agc = instance->agc_enabled == 0;
  int32_t processing_channels = channels;
  // Mode 1 gates only echo cancellation: without detected echo the cores still run if noise
  // suppression is on. With aec_enable 1, ans_level 2 and no echo, aec is 0 and bypass is false.
  if (instance->soundcard_mode == 1) {
    const int32_t aec = (echo_detected && instance->aec_enable != 0) ? instance->aec_enable : 0;
    ZelAecAnsCore_SetAecEnable(instance->core1, aec);
    ZelAecAnsCore_SetAecEnable(instance->core2, aec);
    bypass = aec == 0 && instance->ans_level == -1;
  } else if (instance->soundcard_mode == 0) {
    // Mode 0 gates the whole chain: without detected echo both the cores and gain control are
    // skipped. With echo, the frame is processed as one channel by the selected core and spread
    // back to the caller's layout later.
    bypass = base_bypass || !echo_detected;
    skip_agc = skip_agc || !echo_detected;
    if (echo_detected)
      processing_channels = 1;
  }

  float agc_gain_db = 0.0f;
  // Gain control runs at the end of Process, so this is the gain left by earlier frames. The cores
  // get it plus their own noise level, for example 6.0 + 0.5 = 6.5.
  ZelAdaptiveAgc_GetGainDb(instance->adaptive_agc, &agc_gain_db);
  for (ZelAecAnsCore* core : {instance->core1, instance->core2}) {
    // Starts at 0 so that the offset is just the gain if the post processor supplies no value.
    float noise_level = 0.0f;
    ZelPostProcessor_GetNoiseLevel(ZelAecAnsCore_GetPostProcessor(core), &noise_level);
    ZelAecAnsCore_SetGainOffset(core, agc_gain_db + noise_level);
  }

  int16_t converted[kMaxSamples];
  // Input and output rates are equal, so only the channel count can change here: a stereo frame
  // becomes mono when processing_channels is 1.
  ZelResampler_Process(instance->input_converter, pcm, sample_rate, channels, frames, sample_rate,
                       processing_channels, converted);

  // Mode 0 examines the raw capture before the cores run, so they see the music result of this
  // very frame.
  if (instance->asd_mode == 0)
    RunMusicDetect(instance, pcm, sample_rate, channels, frames);

  int16_t processed[kMaxSamples];
  ZelAecAnsCore* selected = SelectedCore(instance);
  if (bypass) {
    // The size follows processing_channels, not channels, because converted already has the
    // processing layout.
    memcpy(processed, converted, sizeof(int16_t) * frames * processing_channels);
  } else if (processing_channels == 2) {
    int16_t planar[2 * kZelPlanarStride];
    int16_t planar_out[2 * kZelPlanarStride];
    // Each channel starts at a multiple of kZelPlanarStride, not at frames, so the stride has to
    // be at least 960, the longest frame accepted.
    int16_deinterleave(converted, 2, frames, planar);
    ZelAecAnsCore* cores[2] = {instance->core1, instance->core2};
    for (int32_t c = 0; c < 2; ++c) {
      int16_t* in = planar + c * kZelPlanarStride;
      int16_t* out = planar_out + c * kZelPlanarStride;
      // A missing core leaves its channel unprocessed.
      memcpy(out, in, sizeof(int16_t) * frames);
      ZelAecAnsCore_SetMusicResult(cores[c], instance->music_result);
      ZelAecAnsCore_Process(cores[c], in, sample_rate, 1, frames, far, far_rate, far_channels,
                            far_frames, out);
    }
    int16_interleave(planar_out, 2, frames, processed);
  } else {
    // Gives the output a valid starting content, as in the stereo branch, should the core leave it
    // unwritten.
    memcpy(processed, converted, sizeof(int16_t) * frames);
    ZelAecAnsCore_SetMusicResult(selected, instance->music_result);
    ZelAecAnsCore_Process(selected, converted, sample_rate, 1, frames, far, far_rate, far_channels,
                          far_frames, processed);
  }

  // Placed after the cores because these detectors prefer audio the selected core has prepared. In
  // asd_mode 1 the music result therefore reaches the cores one frame late, though gain control
  // still gets it in this frame.
  if (instance->asd_mode == 1 || instance->kws_mode != -1) {
    int16_t feed[kMaxSamples];
    int32_t feed_count = 0;
    int32_t feed_rate = 0;
    if (!bypass)
      ZelAecAnsCore_GetDetectorFeed(selected, feed, &feed_count, &feed_rate);
    const int16_t* samples = feed;
    int32_t feed_channels = 1;
    // Falls back to the raw capture when the cores were skipped or gave no feed. Samples, rate,
    // channels and count have to be replaced together, since the feed is mono at its own rate and
    // pcm has the caller's format.
    if (bypass || feed_count <= 0 || feed_rate <= 0) {
      samples = pcm;
      feed_rate = sample_rate;
      feed_channels = channels;
      feed_count = frames;
    }
    if (instance->asd_mode == 1)
      RunMusicDetect(instance, samples, feed_rate, feed_channels, feed_count);
    if (instance->kws_mode == 0)
      ZelAiKwsProcessor_Process(instance->kws_handle, samples, feed_rate, feed_channels, feed_count,
                                &instance->kws_result);
  }

  int16_t output[kMaxSamples];
  // Brings the frame back to the caller's channel count, so a mono result of a stereo capture
  // fills both channels again.
  ZelResampler_Process(instance->output_converter, processed, sample_rate, processing_channels,
                       frames, sample_rate, channels, output);

  // Several stages work on 10 ms halves. For 44100 Hz that is 882 / 2 = 441 frames, and offsets
  // into interleaved audio multiply by channels.
  const int32_t half = frames / 2;
  // Voice probability is measured after the cores and before gain control, so the gain applied to
  // this frame does not affect the result and the controllers can use it at once.
  if (instance->aivad_mode == 0) {
    const float first =
        ZelVoiceProbability_Process(instance->voice_detector, output, sample_rate, channels, half);
    const float second = ZelVoiceProbability_Process(
        instance->voice_detector, output + half * channels, sample_rate, channels, frames - half);
    // The mean of the halves: 0.2 and 0.6 give 0.4.
    instance->voice_probability = (first + second) * 0.5f;
  } else if (instance->aivad_mode == 1 && instance->aivad_variant == 1) {
    float result = -1.0f;
    ZelAivadProcessor_Process(instance->aivad_handle, output, sample_rate, channels, frames,
                              &result);
    instance->voice_probability = result;
  } else if (instance->aivad_mode == 1 && instance->aivad_variant == 2) {
    float first = -1.0f;
    float second = -1.0f;
    ZelAivadProcessor_Process(instance->aivad2_handle, output, sample_rate, channels, half, &first);
    ZelAivadProcessor_Process(instance->aivad2_handle, output + half * channels, sample_rate,
                              channels, frames - half, &second);
    // Takes the stronger half, never below 0: 0.3 and 0.7 give 0.7, and two halves left at -1 give
    // 0. Variant 1 above differs in that it keeps a -1.
    instance->voice_probability = std::max(std::max(0.0f, first), second);
  }

  // Each mode works in place on output, and its controller gets the voice probability first
  // because the processing that follows depends on it.
  if (!skip_agc) {
    switch (instance->agc_mode) {
      case 2:
        ZelAgcEbuR128_SetVoiceProbability(instance->loudness_agc, instance->voice_probability);
        ZelAgcEbuR128_SetMusicResult(instance->loudness_agc, instance->music_result);
        ZelAgcEbuR128_Process(instance->loudness_agc, output, sample_rate, channels, frames);
        break;
      case 1:
        // Chosen by the caller's channel count, not processing_channels, so a stereo frame that
        // was processed as mono still goes through both controllers.
        if (channels == 2) {
          int16_t planar[2 * kZelPlanarStride];
          int16_deinterleave(output, 2, frames, planar);
          ZelDigitalAgc_SetVoiceProbability(instance->channel_agc1, instance->voice_probability);
          ZelDigitalAgc_Process(instance->channel_agc1, planar, frames);
          ZelDigitalAgc_SetVoiceProbability(instance->channel_agc2, instance->voice_probability);
          ZelDigitalAgc_Process(instance->channel_agc2, planar + kZelPlanarStride, frames);
          int16_interleave(planar, 2, frames, output);
        } else {
          ZelDigitalAgc* agc =
              instance->instance_select > 0 ? instance->channel_agc2 : instance->channel_agc1;
          ZelDigitalAgc_SetVoiceProbability(agc, instance->voice_probability);
          ZelDigitalAgc_Process(agc, output, frames);
        }
        break;
      case 0:
        ZelAdaptiveAgc_SetVoiceProbability(instance->adaptive_agc, instance->voice_probability);
        // The adaptive controller advances twice per frame, once for each half, and the second
        // call continues from the state the first one left.
        update_gain(instance->adaptive_agc, output, sample_rate, channels, half);
        update_gain(instance->adaptive_agc, output + half * channels, sample_rate, channels,
                    frames - half);
        break;
      default:
        break;
    }
  }

  // The only write to the caller's buffer. Moving it earlier would let the detectors above read
  // processed audio in place of the raw capture.
  memcpy(pcm, output, sizeof(int16_t) * frames * channels);
  return kZelAudioEnhanceOk;
}
