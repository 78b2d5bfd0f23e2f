// ZelAudioEnhance: the DSP library's flat interface. One instance processes
// one capture stream against one playout (far-end) stream in 20 ms frames of
// interleaved 16-bit PCM: far-end delay alignment, echo cancellation and
// noise suppression in two echo/noise cores (left and right, or the
// selected one in mono), gain control, voice probability, and the AI music
// detection and keyword spotting filters that the host installs.
//
//   ZelAudioEnhance* dsp = ZelAudioEnhance_Create(0, 0, 0);
//   ZelAecConfig aec = {1, 2, -1, 0, 1, 0, nullptr, nullptr, 2};
//   ZelAudioEnhance_SetConfig(dsp, kZelRequestAec, &aec);
//   per playout frame: ZelAudioEnhance_PushFarEnd(dsp, playout, 48000, 2, 960);
//   per capture frame: ZelAudioEnhance_Process(dsp, capture, 48000, 1, 960);
//   ZelAudioEnhance_Free(dsp);
//
// Nothing is processed until a request turns a function on: with every
// function off a frame comes back byte-identical.
//
// Threads: the instance has no lock. SetConfig, GetStatus, PushFarEnd,
// Process and the resets of one instance must not run concurrently (the
// engine runs them all on one audio worker). Create and Free may run on any
// thread. The log delegate (request 300) is process-wide.
// Ownership: Create allocates everything, Free releases it, AI filter
// objects installed with request 303 included. Records passed to SetConfig
// are read during the call only; path texts are copied by the filters.
// Errors: every entry point but Create and GetVersion answers a
// ZelAudioEnhanceResult. A null handle answers kZelAudioEnhanceInvalidHandle
// and touches nothing (request 300 needs no handle); a freed handle must not
// be passed. A frame outside the contract answers
// kZelAudioEnhanceInvalidArgument and leaves the buffer as it was. Create
// answers null when any part cannot be made.
//
// Departure from the documented behaviour:
// - Result codes. Described: no operation reports errors (SetConfig returns
//   nothing); invalid arguments make the operation do nothing. Here every
//   entry point but Create and GetVersion answers 0, -1 (null handle) or -2
//   (invalid argument), still doing nothing for the last two. Why: a frame
//   of the wrong rate, layout or length came back untouched, exactly like
//   a processed one, so the caller could not tell unprocessed audio from
//   processed audio.
#ifndef SRC_ZEL_AUDIO_ENHANCE_H_
#define SRC_ZEL_AUDIO_ENHANCE_H_

#include <stdint.h>

class ZelAiFilter;
struct ZelAudioEnhance;

enum ZelAudioEnhanceResult : int32_t {
  kZelAudioEnhanceOk = 0,
  // A null handle.
  kZelAudioEnhanceInvalidHandle = -1,
  // A null buffer or record, or a frame of the wrong rate, layout or length.
  kZelAudioEnhanceInvalidArgument = -2,
};

// Request ids of SetConfig and GetStatus.
enum ZelAudioEnhanceRequest : int32_t {
  kZelRequestDelay = 100,           // ZelDelayConfig
  kZelRequestAec = 101,             // ZelAecConfig
  kZelRequestAns = 102,             // ZelAnsConfig
  kZelRequestAgc = 103,             // ZelAgcConfig
  kZelRequestStatus = 200,          // ZelDspStatus (GetStatus only)
  kZelRequestLogDelegate = 300,     // ZelLogDelegate (SetConfig only)
  kZelRequestAivad = 301,           // ZelAivadConfig
  kZelRequestInstanceSelect = 302,  // one int32_t
  kZelRequestAiModels = 303,        // ZelAiModelHandles
  kZelRequestAsd = 304,             // ZelAsdConfig
  kZelRequestKws = 305,             // ZelKwsConfig
};

// The record layouts are shared with other clients of this interface and
// keep their field order.
struct ZelDelayConfig {
  float delay_ms;
  float delay_confidence;  // status only
};

struct ZelAecConfig {
  int32_t aec_enable;
  int32_t aec_nlp_level;   // -1 off, 0 to 2 classic, 3 AI echo filter
  int32_t soundcard_mode;  // -1 none, 0 or 1
  int32_t compensation_mode;
  int32_t convergence_mute_enable;
  int32_t post_option;
  const char* model_file_path;
  const char* proto_file_path;
  int32_t aiec_version;
};

struct ZelAnsConfig {
  int32_t ans_level;  // -1 off, 1 to 3 classic, 5 DCCRN, 6 percepnet, 7 df2 ASR, 8 df2 meeting
  int32_t adaptive_ans_mode;
  const char* model_file_path;
  const char* proto_file_path;
  float ains_farfield_threshold;  // -1.0 = not set
  int32_t weak_suppress;
};

struct ZelAgcConfig {
  int32_t agc_level;  // -1 off, 0 to 2
  int32_t mode;       // 0 adaptive, 1 per-channel digital, 2 EBU R128 loudness
  float gain_db;      // starting gain of the adaptive controller
};

struct ZelLogDelegate {
  void (*callback)(void* context, int32_t event, const char* text);
  void* context;
};

struct ZelAivadConfig {
  int32_t aivad_mode;  // -1 off, 0 classic, 1 AI
  int32_t aivad_variant;
  const char* model_file_path;
  const char* proto_file_path;
};

// Pairs are {core1's object, core2's object}; a null pointer, or the one
// installed already, keeps that place as it is. Installing hands ownership
// to the instance.
struct ZelAiModelHandles {
  ZelAiFilter* aiec_60m_amdf[2];
  ZelAiFilter* aiec_95m_amdf[2];
  ZelAiFilter* aiec_95m_mdf[2];
  ZelAiFilter* aiec_105m_mdf[2];
  ZelAiFilter* aiec_80m_smdf[2];
  ZelAiFilter* aiec_version6[2];
  ZelAiFilter* aiec_version7[2];
  ZelAiFilter* ains_dccrn[2];
  ZelAiFilter* ains_percepnet[2];
  ZelAiFilter* ains_df2_asr[2];
  ZelAiFilter* ains_df2_meeting[2];
  ZelAiFilter* aivad;
  ZelAiFilter* aivad2;
  ZelAiFilter* ai_music_detect;
  ZelAiFilter* kws;
};

struct ZelAsdConfig {
  int32_t asd_mode;  // -1 off, 0 on the raw capture, 1 on the cores' feed
  const char* model_file_path;
  const char* proto_file_path;
};

struct ZelKwsConfig {
  int32_t kws_mode;  // -1 off
  const char* model_file_path;
  const char* proto_file_path;
};

// Status 200. Pairs are core1's value, then core2's; fields of a missing
// core keep what the caller put there.
struct ZelDspStatus {
  float suppression_ratio[2];
  float echo_power_mean[2];
  float aiec_time[2];
  float near_power_spectrum[2][513];
  float output_power_spectrum[2][513];
  float echo_level_db[2];
  int32_t bandwidth_hz[2];
  float noise_level[2];
  float dccrn_noise_level[2];
  float dccrn_speech_level[2];
  float agc_gain_db;
  float voice_probability;
  float music_result;
  float kws_result;
};

// "d1b47923c".
const char* ZelAudioEnhance_GetVersion();
// |use_32k| non-zero: the cores process at 32 kHz instead of 48 kHz.
// |linear_filter_type| 0, 1 or 2. |low_power_delay| non-zero: the
// fingerprint delay estimator, else GCC-PHAT.
ZelAudioEnhance* ZelAudioEnhance_Create(int32_t use_32k,
                                        int32_t linear_filter_type,
                                        int32_t low_power_delay);
int32_t ZelAudioEnhance_Free(ZelAudioEnhance* instance);
// Aligner (forgetting the delay when |full|), cores, voice detector and AI
// handles back to their start; music and voice results to -1.
int32_t ZelAudioEnhance_ResetAecAnsState(ZelAudioEnhance* instance, int32_t full);
int32_t ZelAudioEnhance_ResetAgcState(ZelAudioEnhance* instance);
// Applies one record; an unknown request changes nothing.
int32_t ZelAudioEnhance_SetConfig(ZelAudioEnhance* instance, int32_t request, const void* record);
// Fills the caller's record of request 100 to 103 or 200.
int32_t ZelAudioEnhance_GetStatus(ZelAudioEnhance* instance, int32_t request, void* record);
// One interleaved playout frame of 1 to 8 channels and sample_rate / 50
// frames; dropped while echo cancellation is off.
int32_t ZelAudioEnhance_PushFarEnd(ZelAudioEnhance* instance,
                                   const int16_t* pcm,
                                   int32_t sample_rate,
                                   int32_t channels,
                                   int32_t frames);
// One interleaved capture frame in place: 16000, 32000, 44100 or 48000 Hz,
// 1 or 2 channels, sample_rate / 50 frames.
int32_t ZelAudioEnhance_Process(ZelAudioEnhance* instance,
                                int16_t* pcm,
                                int32_t sample_rate,
                                int32_t channels,
                                int32_t frames);

#endif  // SRC_ZEL_AUDIO_ENHANCE_H_
