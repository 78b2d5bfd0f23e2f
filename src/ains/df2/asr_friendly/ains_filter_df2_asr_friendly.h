// AinsFilterDf2AsrFriendly: the AI noise-suppression filter of ans_level 7
// (model kModelAiNsAsrFriendly) that keeps speech unchanged for a
// recogniser. It works on the 0-8 kHz band in hops of 160 samples with a
// 320-point transform: a df2 network turns ERB-band levels and the lowest 64
// bins into 24 band gains, which suppress the noise in a reference path. The
// output is the raw low band delayed to the same time and, in hops judged
// noise, scaled down to the level of that reference; upper bands are
// delayed the same way and scaled by the mean gain of the top bins.
//
//   AinsFilter* filter = CreateAinsFilterDf2AsrFriendly(CreateVexaInference);
//   filter->SetModelFilePath("/models/df2.bin", "/models/df2.param");  // 0 when loaded
//   filter->SetEnabled(1);
//   filter->Process32khz(frame, 640);                                   // in place
//
// Latency: 480 samples at 16 kHz (30 ms) for the low band and the upper
// bands alike; the first 480 samples after Reset are silence. Without a
// loaded model every gain is 1.0 and the level guard still runs.
//
// Threads: none inside; the object belongs to the thread of its DSP
// instance.
// Ownership: the filter owns its inference object (from the factory), its
// transform, band splitter, high-pass filter and delay rings.
// Errors: ZelAiFilterResult codes; load and inference failures are logged
// through zel_log_write (kZelLogAiModelLoadFailed, kZelLogAiInferenceFailed).
//
// Departures from the documented behaviour:
// - The low-band delay ring. Described: 640 samples, prefilled with 480
//   and written 320 per frame before its two reads. Here it holds 800.
//   Why: with 640 the first frame after Reset could write only 160 of its
//   320 samples; those were lost and the raw path ran 20 ms instead of
//   30 ms, so the level guard compared hops with raw audio of another time.
// - Network outputs. Described: the first 24 values of the gains blob are
//   copied as the band gains. Here a gains blob with fewer than 24 values
//   in its first channel, a gain that is not finite or a state left empty
//   fails the run (logged; unit gains for the hop). Why: the networks are
//   downloaded files: a short blob was read past its end, and one NaN hop
//   left the high-pass and overlap-add states NaN, so the level guard
//   scaled every later hop to silence until Reset.
// - Layouts. Described: bands = frame_length / band_length for any length
//   the caller passes. Here lowband_process does nothing unless the band
//   length is 320, the frame at least 320 and at most three bands long,
//   and Process32khz only takes 640 samples. Why: a fourth band indexed a
//   third upper-band ring that does not exist, past the splitter's
//   640-sample buffer.
#ifndef SRC_AINS_DF2_ASR_FRIENDLY_AINS_FILTER_DF2_ASR_FRIENDLY_H_
#define SRC_AINS_DF2_ASR_FRIENDLY_AINS_FILTER_DF2_ASR_FRIENDLY_H_

#include <stdint.h>

#include "nn_runtime/vexa_inference.h"
#include "src/ains/internal/ains_filter_base.h"
#include "src/common/zel_ai_processor.h"

struct ZelBandSplitter;
struct ZelDf2Features;
struct ZelFft;
struct ZelHighPassFilter;
struct ZelRingBuffer;

// SetEnabled, IsEnabled and model_loaded() are those of AinsFilterBase.
class AinsFilterDf2AsrFriendly : public AinsFilterBase {
 public:
  explicit AinsFilterDf2AsrFriendly(InferenceFactory inference_factory);
  ~AinsFilterDf2AsrFriendly() override;
  AinsFilterDf2AsrFriendly(const AinsFilterDf2AsrFriendly&) = delete;
  AinsFilterDf2AsrFriendly& operator=(const AinsFilterDf2AsrFriendly&) = delete;

  // Signal state only: model, paths and enabling stay.
  void Reset() override;
  // |frame_length| / |band_length| bands of |band_length| samples one after
  // another, the 16 kHz low band (320 samples) first; nothing while
  // disabled.
  void Process(int16_t* low_band, int frame_length, int band_length) override;
  // A whole 32 kHz frame, split into bands of 320; nothing while disabled.
  void Process32khz(int16_t* samples, int frame_length) override;
  // |proto_file_path| is the network description, |model_file_path| its
  // weights; loads when either differs from the last paths. -13 without an
  // inference object, 0 when loaded, -21 otherwise.
  int SetModelFilePath(const char* model_file_path, const char* proto_file_path) override;
  void SetMusicProbability(float probability) override;
  void SetLevelDbfs(float level) override;
  // Not supported: -1.
  int SetWeakSuppress(int weak) override;
  int GetWeakSuppress(int* out) override;
  // Always 0: the delay is fixed.
  int GetPendingFrames() override;

 private:
  struct State;
  class ModelRunner;

  void FreeParts();
  void LowbandProcess(int16_t* low_band, int frame_length, int band_length);
  void ProcessHop(int16_t* low_band, int offset, int bands, int band_length);
  void LevelGuard(int16_t* hop);

  ModelRunner* runner_ = nullptr;
  ZelFft* fft_ = nullptr;
  ZelBandSplitter* splitter_ = nullptr;
  ZelHighPassFilter* high_pass_ = nullptr;
  ZelRingBuffer* upper_delay_[2] = {nullptr, nullptr};
  ZelRingBuffer* low_delay_ = nullptr;
  ZelDf2Features* features_ = nullptr;
  State* state_ = nullptr;
};

// The factory of the ASR-friendly filter. A null factory, or one that
// answers null, leaves the filter without a model (SetModelFilePath answers
// -13) but still delaying the audio. Null only when memory runs out.
AinsFilter* CreateAinsFilterDf2AsrFriendly(InferenceFactory inference_factory);

#endif  // SRC_AINS_DF2_ASR_FRIENDLY_AINS_FILTER_DF2_ASR_FRIENDLY_H_
