// ZelPostProcessor: the echo and noise post-processor that follows the
// adaptive linear echo filter inside an echo and noise suppression core.
// Once per 20 ms frame it takes four blocks of the processed band (capture,
// the linear filter's error, the delay-aligned far end and the linear
// filter's echo estimate), transforms them with a windowed FFT, estimates
// noise and residual echo, computes one suppression gain per bin (classic
// gain, DCCRN noise filter or an AI echo filter), optionally limits the
// bandwidth and fills with comfort noise, and resynthesises the error
// signal by overlap-add. It also processes the middle band of the 48 kHz
// mode, feeds the music and keyword detectors and exposes levels and
// spectra for the DSP status record.
//
//   ZelPostProcessor* post = ZelPostProcessor_Create(320, 16000, 0);
//   ZelPostProcessor_SetNlpLevel(post, 1);          // echo suppression
//   ZelPostProcessor_SetClassicNsLevel(post, 2);    // noise suppression
//   ZelPostProcessor_Process(post, capture, error, far, echo, out, 320);  // per frame
//   ZelPostProcessor_Free(post);
//
// Geometry, fixed at creation: 16000 Hz processes frames of 320 samples with
// a 512-point FFT (257 bins), 32000 Hz frames of 640 with 1024 points (513
// bins); frames overlap by FFT size - frame, so the output lags the error
// block by that many samples. Blocks are floats on the 16-bit scale.
// With nlp level -1, noise level -1 and AI noise type -1 (after creation) the
// output is the windowed resynthesis of the error block. Noise suppression
// alone runs with the capture as error block and silent far end and echo.
//
// The status spectra hold 513 entries at both rates: at 16000 Hz the middle
// band of the 48 kHz mode stores its bins above the low band's 257, so
// ZelPostProcessor_GetNearPowerSpectrum always copies 513 floats.
//
// Departures from the described behaviour:
// - The per-bin gain is described as min(DCCRN gain, AI echo gain, classic
//   gains) clamped to [0, 1], which leaves a NaN open. Here a NaN operand of
//   a min drops out (the other gains decide) and a NaN clamped alone gives
//   1, the unit gain of a failed AI frame; finite gains are unchanged. The
//   AI gains come from downloaded models, and a NaN let through would reach
//   the audio. A NaN per-frame AI echo value becomes 0, the value of a
//   failed AI frame, so that it does not pull the echo blend to its top.
//
// Threads: none inside; a post-processor and the AI filters installed into
// it belong to the thread that runs its DSP instance.
// Ownership: Create allocates, Free releases everything, installed AI
// filters included (null accepted). No pointer to the caller's arrays is
// kept.
// Errors: none reported. Create answers null for a rate other than 16000 or
// 32000 Hz, a frame other than rate / 50, or when memory runs out.
// Operations on a null post-processor do nothing (readers of flags answer -1),
// and Process does nothing for a block length other than the frame. An AI
// filter that is not ready is skipped by its handle, which logs.
#ifndef SRC_AECNS_ZEL_POST_PROCESSOR_H_
#define SRC_AECNS_ZEL_POST_PROCESSOR_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

class ZelAiFilter;
struct ZelAiProcessor;
struct ZelComfortNoise;
struct ZelFft;
struct ZelNoiseEstimator;
struct ZelResidualEchoEstimator;
struct ZelSpectralActivity;
struct ZelSuppressionGain;
struct ZelVoiceProbability;

constexpr int32_t kZelPostMaxBins = 513;
constexpr int32_t kZelPostMaxFft = 1024;
constexpr int32_t kZelPostMaxFrame = 640;
constexpr int32_t kZelPostAiecSlots = 7;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelPostProcessor {
  int32_t frame_count;
  int32_t rate;
  int32_t frame;  // n
  int32_t fft_size;
  int32_t bins;
  float near_buf[kZelPostMaxFft];  // analysis histories: the last fft_size samples
  float error_buf[kZelPostMaxFft];
  float echo_buf[kZelPostMaxFft];
  float far_buf[kZelPostMaxFft];
  float output_acc[kZelPostMaxFft];
  float near_copy[kZelPostMaxFrame];
  int32_t near_copy_count;
  int32_t linear_filter_type;
  // Per-bin status, 513 entries at either rate (see the header comment).
  float status_near_power[kZelPostMaxBins];
  float status_output_power[kZelPostMaxBins];
  float status_ratio[kZelPostMaxBins];
  float status_echo_power[kZelPostMaxBins];
  float detector_acc[kZelPostMaxFft];
  int32_t detector_count;
  float middle_buf[kZelPostMaxFft];  // middle band of the 48 kHz mode
  float middle_acc[kZelPostMaxFft];
  float* kth_scratch;
  ZelFft* fft;
  ZelSpectralActivity* echo_meter;
  ZelSpectralActivity* far_meter;
  ZelSpectralActivity* near_meter;
  int32_t echo_hang;
  int32_t echo_recent;  // 1 until 50 frames after the echo meter last reached 0.5
  float band_threshold;
  int32_t low_count_state;
  int32_t low_count_timer;
  int32_t bandlimit_on;
  int32_t band_edge;
  ZelResidualEchoEstimator* residual;
  ZelSuppressionGain* gain1;  // classic path
  ZelSuppressionGain* gain2;  // noise-only gain of the AI echo path
  ZelNoiseEstimator* noise1;
  ZelNoiseEstimator* noise2;  // type 2; supplies the noise level reader
  ZelVoiceProbability* vad;
  float lf_ratio[kZelPostMaxBins];
  float gains[kZelPostMaxBins];
  int32_t nlp_level;
  int32_t ai_ns_type;
  int32_t adaptive_ans;
  int32_t weak_suppress;
  int32_t convergence_mute;
  int32_t early_phase;
  int32_t jitter;
  int32_t aiec_version;
  float aiec_time;
  ZelAiProcessor* aiec_slots[kZelPostAiecSlots];
  ZelAiProcessor* dccrn;
  int32_t post_option;
  int32_t ai_path_off;
  ZelComfortNoise* comfort;
  float echo_level;
  float low_level;
  float high_level;
  float erle_smooth[2];  // error, capture
  float aiec_value;
  int32_t far_active;
  int32_t near_active;
  int32_t echo_active;
  int32_t hf_shape_count;
  int32_t hf_shape_on;
  float hf_shape[kZelPostMaxBins];
  ZelSpectrumView S;         // middle band
  ZelSpectrumView D;         // capture
  ZelSpectrumView E;         // error
  ZelSpectrumView Y;         // echo estimate
  ZelSpectrumView X;         // far end
  ZelSpectrumView detector;  // detector feed
  ZelSpectrumView C1;        // shaped comfort noise
  ZelSpectrumView C2;        // flat comfort noise
  int32_t b200, b300, b1000, b2800, b4000, b6000, b8000, b15;
  // Per-frame scratch.
  float Pd[kZelPostMaxBins];
  float Pe[kZelPostMaxBins];
  float Px[kZelPostMaxBins];
  float Py[kZelPostMaxBins];
  float N1[kZelPostMaxBins];
  float N2[kZelPostMaxBins];
  float R[kZelPostMaxBins];
  float G[kZelPostMaxBins];
  float Ge[kZelPostMaxBins];
  float dccrn_gains[kZelPostMaxBins];
  float work[kZelPostMaxBins];
  float time_work[kZelPostMaxFft];
};

ZelPostProcessor* ZelPostProcessor_Create(int32_t frame, int32_t rate, int32_t linear_filter_type);
void ZelPostProcessor_Free(ZelPostProcessor* post);
// Clears the signal state; settings, installed filters, echo_recent,
// band_edge and echo_level stay.
void ZelPostProcessor_Reset(ZelPostProcessor* post);

// Echo suppression level -1 (off) to 3 (AI echo filter).
void ZelPostProcessor_SetNlpLevel(ZelPostProcessor* post, int32_t level);
// The type of the first noise estimator and both suppression gains.
void ZelPostProcessor_SetClassicNsLevel(ZelPostProcessor* post, int32_t level);
// 5 selects the DCCRN gains.
void ZelPostProcessor_SetAiNsType(ZelPostProcessor* post, int32_t type);
void ZelPostProcessor_SetAdaptiveAnsMode(ZelPostProcessor* post, int32_t mode);
void ZelPostProcessor_SetMusicResult(ZelPostProcessor* post, float value);
void ZelPostProcessor_SetGainOffset(ZelPostProcessor* post, float value);
void ZelPostProcessor_SetDccrnModelPaths(ZelPostProcessor* post,
                                         const char* model_file_path,
                                         const char* proto_file_path);
void ZelPostProcessor_SetFarFieldThreshold(ZelPostProcessor* post, float value);
void ZelPostProcessor_GetFarFieldThreshold(ZelPostProcessor* post, float* out);
void ZelPostProcessor_SetWeakSuppress(ZelPostProcessor* post, int32_t flag);
// The paths go to the AI echo slot of |version|.
void ZelPostProcessor_SetAiEchoModelPaths(ZelPostProcessor* post,
                                          const char* model_file_path,
                                          const char* proto_file_path,
                                          int32_t version);
// 1 turns comfort-noise filling on.
void ZelPostProcessor_SetPostOption(ZelPostProcessor* post, int32_t value);
void ZelPostProcessor_GetPostOption(const ZelPostProcessor* post, int32_t* out);
// Non-zero keeps the AI echo path and the DCCRN filter from running.
void ZelPostProcessor_SetAiPathOff(ZelPostProcessor* post, int32_t value);
// The post-processor takes the filter over (slot 1 to 7; other slots: the
// caller keeps it).
void ZelPostProcessor_InstallAiecFilter(ZelPostProcessor* post, int32_t slot, ZelAiFilter* filter);
void ZelPostProcessor_InstallDccrnFilter(ZelPostProcessor* post, ZelAiFilter* filter);

// Per-frame flags from the core, set before Process.
void ZelPostProcessor_SetConvergenceMute(ZelPostProcessor* post, int32_t flag);
void ZelPostProcessor_SetEarlyPhase(ZelPostProcessor* post, int32_t flag);
void ZelPostProcessor_SetJitter(ZelPostProcessor* post, int32_t flag);

// One frame of |n| samples of each block; writes |n| samples to |out|.
void ZelPostProcessor_Process(ZelPostProcessor* post,
                              const float* capture,
                              const float* error,
                              const float* far,
                              const float* echo,
                              float* out,
                              int32_t n);
// The 8-16 kHz band of the 48 kHz mode (delivered mirrored in frequency),
// scaled by |gain|; 16000 Hz processing only.
void ZelPostProcessor_ProcessMiddleBand(ZelPostProcessor* post,
                                        const int16_t* in,
                                        int16_t* out,
                                        int32_t n,
                                        float gain);
float ZelPostProcessor_GetHighBandGain(ZelPostProcessor* post);

int32_t ZelPostProcessor_GetFarActive(const ZelPostProcessor* post);
int32_t ZelPostProcessor_GetNearActive(const ZelPostProcessor* post);
int32_t ZelPostProcessor_GetEchoActive(const ZelPostProcessor* post);
// Milliseconds of the last AI echo filter call, -1 when none ran.
void ZelPostProcessor_GetAiecTime(const ZelPostProcessor* post, float* out);
void ZelPostProcessor_GetSuppressionRatio(const ZelPostProcessor* post, float* out);
void ZelPostProcessor_GetEchoPowerMean(const ZelPostProcessor* post, float* out);
// 513 floats each.
void ZelPostProcessor_GetNearPowerSpectrum(const ZelPostProcessor* post, float* out);
void ZelPostProcessor_GetOutputPowerSpectrum(const ZelPostProcessor* post, float* out);
void ZelPostProcessor_GetNoiseLevel(const ZelPostProcessor* post, float* out);
void ZelPostProcessor_GetDccrnNoiseLevel(const ZelPostProcessor* post, float* out);
void ZelPostProcessor_GetDccrnSpeechLevel(const ZelPostProcessor* post, float* out);
void ZelPostProcessor_GetEchoLevelDb(const ZelPostProcessor* post, float* out);
// Highest frequency (Hz) with capture power, capped at |limit| / 2 when
// |limit| > 0.
void ZelPostProcessor_GetBandwidth(const ZelPostProcessor* post, int32_t limit, int32_t* out);
// The detector's view of the last frame: the capture while echo suppression
// is off, else the suppressed signal resynthesised; |out| takes the frame.
void ZelPostProcessor_GetDetectorFeed(ZelPostProcessor* post,
                                      int16_t* out,
                                      int32_t* count,
                                      int32_t* rate);

#endif  // SRC_AECNS_ZEL_POST_PROCESSOR_H_
