// ZelDelayAligner: gives the echo and noise suppression core a far-end
// (playout) frame that lines up in time with each near-end (microphone)
// frame. Both signals are buffered at one internal rate and channel count
// and fed to one delay estimator (the fingerprint estimator or the GCC-PHAT
// estimator); the estimated delay becomes a compensation in whole frames,
// and each near-end frame gets the far-end frame that far back in the
// history. The compensation drops at once but rises only in steps of at
// least 40 ms, and by default stays one frame short of the delay.
// Both streams start with the first capture frame after a reset: of the
// playout pushed before it only the newest frame, the one of that frame's
// period, is kept, so the delay reported is the true echo delay when each
// playout frame is pushed before the capture frame of its period.
//
//   ZelDelayAligner* aligner = ZelDelayAligner_Create(48000, 1, 0);
//   ZelDelayAligner_PushFarEnd(aligner, playout, 48000, 2, 960);   // per playout frame
//   ZelDelayAligner_Process(aligner, capture, 48000, 1, 960,       // per capture frame
//                           far_out, &rate, &channels, &frames);
//
// Threads: none inside; PushFarEnd and Process must be serialized by the
// caller (the DSP instance runs on one thread at a time).
// Ownership: ZelDelayAligner_Create allocates the rings, the estimator, the
// converters and the estimator blocks; ZelDelayAligner_Free releases them.
// Every operation accepts null and then does nothing (getters leave their
// output alone; GetJitterState answers -13).
// Errors: none are reported. Frames outside the contract (more than 20 ms
// of 48 kHz stereo after conversion, a channel count outside 1 to 8 for the
// far end or 1 to 2 for the near end, a rate or frame count of 0) are
// ignored. Changes of the compensation, of the far-end shortage and of the
// alignment check are logged once each (zel_log_write, events 2 to 5).
//
// Departure from the documented behaviour: playout pushed before the first
// capture frame after a reset was described as discarded, all of it. Here
// the newest such frame is kept (the older ones are dropped). Why: a
// playout frame is pushed before the capture frame of its own period;
// dropping it too put the far stream one frame behind the near one, so
// every delay the estimator reported was one frame (20 ms) too long.
#ifndef SRC_DELAY_DELAY_ALIGNER_H_
#define SRC_DELAY_DELAY_ALIGNER_H_

#include <stdint.h>

struct ResampleCoreEx;
struct ZelDelayEstimatorAfp;
struct ZelDelayEstimatorGccPhat;
struct ZelResampler;
struct ZelRingBuffer;

// Samples handed to the estimator per frame at most (768 ms at 48 kHz).
constexpr int32_t kZelDelayAlignerMaxBlock = 36864;

// Read it only through the functions below; the layout is shown for
// debugging and tests. Counts in samples are at sample_rate.
struct ZelDelayAligner {
  int32_t sample_rate;       // internal rate of both rings and of the output frame
  int32_t channels;          // internal channel count
  int32_t near_frame_count;  // since the last reset; message timestamps are this x 20 ms
  int32_t far_frame_count;
  ZelRingBuffer* far_ring;   // far-end history, 1.5 s + 128 samples
  ZelRingBuffer* near_ring;  // near-end samples waiting for the estimator
  int32_t estimator_kind;    // 1 fingerprint, 0 GCC-PHAT
  ZelDelayEstimatorGccPhat* gcc_estimator;
  ZelDelayEstimatorAfp* afp_estimator;
  int32_t min_block;       // both rings hold this much (20 ms) before the estimator runs
  int32_t compensation;    // whole frames, never negative
  int32_t delay_changed;   // this frame: new delay estimate or new compensation
  int32_t lack_play_data;  // the far history lacks what the compensation asks for
  int32_t align_abnormal;  // the last frame's alignment check failed
  ZelResampler* near_converter;
  ResampleCoreEx* far_converter;
  int32_t compensation_mode;  // 1: delay rounded down to frames; else one frame less
  int16_t* far_block;         // kZelDelayAlignerMaxBlock samples each
  int16_t* near_block;
  int16_t* scratch;  // one converted frame
};

// |use_fingerprint| non-zero selects the fingerprint estimator, zero the
// GCC-PHAT estimator. Null when any part cannot be made or the rate or the
// channel count (1 or 2) is invalid.
ZelDelayAligner* ZelDelayAligner_Create(int32_t sample_rate,
                                        int32_t channels,
                                        int32_t use_fingerprint);
// Answers 0.
int32_t ZelDelayAligner_Free(ZelDelayAligner* aligner);
// Restarts buffering and the estimator's statistics; |full| also forgets the
// estimated delay and the compensation. Answers 0.
int32_t ZelDelayAligner_Reset(ZelDelayAligner* aligner, bool full);
// One interleaved playout frame of 1 to 8 channels.
void ZelDelayAligner_PushFarEnd(ZelDelayAligner* aligner,
                                const int16_t* pcm,
                                int32_t sample_rate,
                                int32_t channels,
                                int32_t frames);
// One captured frame in; the aligned far-end frame out, at the internal rate
// and channel count, with as many frames as the converted capture frame.
// |far_out| must hold 1920 samples.
void ZelDelayAligner_Process(ZelDelayAligner* aligner,
                             const int16_t* near,
                             int32_t sample_rate,
                             int32_t channels,
                             int32_t frames,
                             int16_t* far_out,
                             int32_t* out_rate,
                             int32_t* out_channels,
                             int32_t* out_frames);
// Starts the GCC-PHAT estimator from |delay_ms| (>= 0); ignored with the
// fingerprint estimator.
void ZelDelayAligner_SetInitialDelay(ZelDelayAligner* aligner, float delay_ms);
// The estimator's delay in ms (the fingerprint estimator's 15 ms margin of
// the compensation not subtracted).
void ZelDelayAligner_GetDelayMs(const ZelDelayAligner* aligner, float* delay_ms);
void ZelDelayAligner_GetConfidence(const ZelDelayAligner* aligner, float* confidence);
void ZelDelayAligner_GetStableState(const ZelDelayAligner* aligner, int32_t* stable);
// delay_changed of the last frame.
void ZelDelayAligner_GetChangedState(const ZelDelayAligner* aligner, int32_t* changed);
// The GCC-PHAT estimator's jitter flag; 0 with the fingerprint estimator,
// -13 for null.
int32_t ZelDelayAligner_GetJitterState(const ZelDelayAligner* aligner);
// Forwarded to the GCC-PHAT estimator only.
void ZelDelayAligner_SetAiEchoMode(ZelDelayAligner* aligner, int32_t on);
void ZelDelayAligner_SetCompensationMode(ZelDelayAligner* aligner, int32_t mode);
void ZelDelayAligner_GetCompensationMode(const ZelDelayAligner* aligner, int32_t* mode);

#endif  // SRC_DELAY_DELAY_ALIGNER_H_
