// ZelAecAnsCore: the echo and noise suppression core. One core processes one
// mono channel of capture audio against the delay-aligned far end, 20 ms per
// call: both are converted to the core's full rate (48000 Hz, or 32000 Hz
// when made with use_32k), the band processed in detail (the 0-8 kHz band of
// a three-band split at 48 kHz, the whole band at 32 kHz) runs through the
// adaptive linear echo filter block by block and then the post-processor
// (residual echo and noise suppression, AI echo and DCCRN filters), the
// chosen df2-family or percepnet AI noise filter runs, the bands are merged
// and the result is converted back to the capture's rate.
//
//   ZelAecAnsCore* core = ZelAecAnsCore_Create(0, 0);  // 48 kHz, filter type 0
//   ZelAecAnsCore_SetAecEnable(core, 1);
//   ZelAecAnsCore_SetNlpLevel(core, 2);
//   per frame: ZelAecAnsCore_CountFrame(core); ...per-frame inputs...;
//   ZelAecAnsCore_Process(core, capture, 48000, 1, 960, far, 48000, 1, 960, out);
//   ZelAecAnsCore_Free(core);
//
// Geometry: at 48 kHz the processed band is 320 samples at 16 kHz with
// linear-filter blocks of 64 (types 0, 2) or 80 (type 1) samples; at 32 kHz
// 640 samples with blocks of 128 or 160. The top band of the 48 kHz mode lags
// the rest by 192 samples (at its 16 kHz band rate).
//
// Threads: none inside; the DSP instance serialises all calls.
// Ownership: Create allocates every part, Free releases them together with
// the AI filters installed into the core (null accepted). No pointer to the
// caller's blocks is kept.
// Errors: none reported. Create answers null when a part other than the
// top-band delay cannot be made. Every operation on a null core does nothing
// and a missing part is skipped. A core made with a linear filter type other
// than 0, 1 or 2 has no linear filter: with echo cancellation on its filter
// stage passes the capture through as the error block.
//
// Departures from the documented behaviour:
// - The meeting filter on a type switch. Described: at 32 kHz a switch of
//   the AI noise type from 8 (the df2 meeting filter) to 6 or 7 runs the
//   new filter and leaves the meeting filter as it is, so that the frames
//   it holds back (60 ms) come out whenever a later switch to any other
//   type drains it. Here the meeting filter is reset on such a switch while
//   it holds frames, and they are dropped. Why: kept, they were played
//   after that later switch, however long after, as audio out of its time
//   in place of the current frames; they were never heard at the switch
//   itself either way.
// - Converter counts. Described: the converters turn the blocks into
//   full-rate mono of n samples and the result back into the output block,
//   whatever count they deliver. Here each conversion gives exactly the
//   wanted frames: a short result is padded with its last sample, a frame
//   beyond the count is dropped. Why: a converter may deliver a frame fewer
//   or more than the nominal count, which left the block's last samples
//   unwritten or wrote one frame past the caller's block.
#ifndef SRC_AECNS_ZEL_AECNS_IMPL_H_
#define SRC_AECNS_ZEL_AECNS_IMPL_H_

#include <stdint.h>

class ZelAiFilter;
struct ZelActivityDetector;
struct ZelAiProcessor;
struct ZelBandSplitter;
struct ZelHighPassFilter;
struct ZelLinearFilterAmdf;
struct ZelLinearFilterMdf;
struct ZelLinearFilterSmdf;
struct ZelPostProcessor;
struct ZelResampler;
struct ZelRingBuffer;

// Samples of one 20 ms frame at most (48 kHz stereo); every per-call buffer
// has this capacity.
constexpr int32_t kZelAecAnsMaxSamples = 1920;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelAecAnsCore {
  int32_t frame_count;        // frames counted while aec_enable is non-zero
  int32_t full_rate;          // 48000 or 32000
  int32_t block_size;         // linear filter block; 0 without a linear filter
  int32_t convergence_start;  // frame_count when the far end became usable, -1 before
  ZelActivityDetector* far_activity_detector;
  float far_activity;  // 0.5 per positive detection
  ZelHighPassFilter* high_pass;
  int32_t linear_filter_type;
  ZelLinearFilterMdf* mdf;        // type 0
  ZelLinearFilterAmdf* amdf;      // type 1
  ZelLinearFilterSmdf* smdf;      // type 2
  int32_t filter_delay;           // samples, last bulk delay of the linear filter
  ZelRingBuffer* far_history;     // floats, 1.5 s at full rate
  ZelRingBuffer* top_band_delay;  // int16, 0.1 s at full rate; may be null
  ZelPostProcessor* post_processor;
  int32_t aec_enable;
  int32_t nlp_level;
  int32_t ai_ns_type;
  int32_t convergence_mute_enable;
  int32_t ai_echo_flag;
  int32_t stable_state;
  ZelBandSplitter* band_splitter;
  ZelResampler* near_converter;      // capture -> full rate mono
  ZelResampler* output_converter;    // full rate mono -> capture rate and channels
  ZelResampler* far_converter;       // far end -> full rate mono
  ZelResampler* far_band_converter;  // full-rate far end -> 16000 Hz
  int32_t convergence_mute_state;
  int32_t jitter_state;
  int32_t near_rate;
  ZelAiProcessor* percepnet_handle;    // ai_ns_type 6
  ZelAiProcessor* df2_asr_handle;      // ai_ns_type 7
  ZelAiProcessor* df2_meeting_handle;  // ai_ns_type 8
  int32_t ai_ns_off;
};

// The eleven filter objects a core takes over from request 303 of the
// instance; null places keep what is installed.
struct ZelAecAnsCoreAiFilters {
  ZelAiFilter* aiec[7];  // AI echo slots 1 to 7 of the post-processor
  ZelAiFilter* dccrn;
  ZelAiFilter* percepnet;
  ZelAiFilter* df2_asr;
  ZelAiFilter* df2_meeting;
};

ZelAecAnsCore* ZelAecAnsCore_Create(int32_t use_32k, int32_t linear_filter_type);
void ZelAecAnsCore_Free(ZelAecAnsCore* core);
// Clears the signal state; the settings (enable, levels, types, flags) stay.
void ZelAecAnsCore_Reset(ZelAecAnsCore* core);
// One 20 ms frame: |capture_frames| mono (or |capture_channels|) frames in,
// the same count out in |out|, at the capture's rate and channel count. The
// far block may have any rate and 1 or 2 channels.
void ZelAecAnsCore_Process(ZelAecAnsCore* core,
                           const int16_t* capture,
                           int32_t capture_rate,
                           int32_t capture_channels,
                           int32_t capture_frames,
                           const int16_t* far,
                           int32_t far_rate,
                           int32_t far_channels,
                           int32_t far_frames,
                           int16_t* out);

// Per-frame inputs, in this order, before Process.
void ZelAecAnsCore_CountFrame(ZelAecAnsCore* core);
void ZelAecAnsCore_SetDelayKnown(ZelAecAnsCore* core, int32_t flag);
void ZelAecAnsCore_SetDelayChangedState(ZelAecAnsCore* core, int32_t flag);
void ZelAecAnsCore_SetDelayJitterState(ZelAecAnsCore* core, int32_t flag);
void ZelAecAnsCore_SetStableState(ZelAecAnsCore* core, int32_t value);
void ZelAecAnsCore_SetAecEnable(ZelAecAnsCore* core, int32_t value);
void ZelAecAnsCore_SetGainOffset(ZelAecAnsCore* core, float value);
void ZelAecAnsCore_SetMusicResult(ZelAecAnsCore* core, float value);

// Configuration.
// -1 off, 0 to 2 classic echo suppression, 3 the AI echo filter; a change
// resets the post-processor.
void ZelAecAnsCore_SetNlpLevel(ZelAecAnsCore* core, int32_t level);
void ZelAecAnsCore_SetClassicNsLevel(ZelAecAnsCore* core, int32_t level);
// 5 DCCRN (in the post-processor), 6 percepnet, 7 df2 ASR-friendly, 8 df2
// meeting; anything else none.
void ZelAecAnsCore_SetAiNsType(ZelAecAnsCore* core, int32_t type);
void ZelAecAnsCore_SetDccrnModelPaths(ZelAecAnsCore* core,
                                      const char* model_file_path,
                                      const char* proto_file_path);
void ZelAecAnsCore_SetPercepnetModelPath(ZelAecAnsCore* core, const char* model_file_path);
void ZelAecAnsCore_SetDf2AsrModelPaths(ZelAecAnsCore* core,
                                       const char* model_file_path,
                                       const char* proto_file_path);
void ZelAecAnsCore_SetDf2MeetingModelPaths(ZelAecAnsCore* core,
                                           const char* model_file_path,
                                           const char* proto_file_path);
void ZelAecAnsCore_SetAdaptiveAnsMode(ZelAecAnsCore* core, int32_t mode);
void ZelAecAnsCore_SetFarFieldThreshold(ZelAecAnsCore* core, float value);
void ZelAecAnsCore_SetWeakSuppress(ZelAecAnsCore* core, int32_t flag);
void ZelAecAnsCore_SetAiEchoModelPaths(ZelAecAnsCore* core,
                                       const char* model_file_path,
                                       const char* proto_file_path,
                                       int32_t aiec_version);
void ZelAecAnsCore_SetPostOption(ZelAecAnsCore* core, int32_t value);
void ZelAecAnsCore_SetConvergenceMuteEnable(ZelAecAnsCore* core, int32_t value);
void ZelAecAnsCore_SetAiEchoFlag(ZelAecAnsCore* core, int32_t value);
// Non-zero keeps the df2-family filter and the post-processor's AI paths
// from running.
void ZelAecAnsCore_SetAiNsOff(ZelAecAnsCore* core, int32_t flag);
// The core (and its post-processor) takes the non-null objects over.
void ZelAecAnsCore_InstallAiFilters(ZelAecAnsCore* core, const ZelAecAnsCoreAiFilters* filters);

// Readers; each leaves its output alone for a null core.
void ZelAecAnsCore_GetAecEnable(const ZelAecAnsCore* core, int32_t* out);
void ZelAecAnsCore_GetNlpLevel(const ZelAecAnsCore* core, int32_t* out);
void ZelAecAnsCore_GetConvergenceMuteEnable(const ZelAecAnsCore* core, int32_t* out);
// The post-processor's, or null.
ZelPostProcessor* ZelAecAnsCore_GetPostProcessor(const ZelAecAnsCore* core);
// The post-processor's 16-bit speech feed for the music and keyword
// detectors; |count| and |rate| stay as they were when there is none.
void ZelAecAnsCore_GetDetectorFeed(ZelAecAnsCore* core,
                                   int16_t* samples,
                                   int32_t* count,
                                   int32_t* rate);

#endif  // SRC_AECNS_ZEL_AECNS_IMPL_H_
