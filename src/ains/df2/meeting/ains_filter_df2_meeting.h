// AinsFilterDf2Meeting ("MeetingNS" in its log lines): the AI
// noise-suppression filter of ans_level 8 (model kModelAiNsDf2Meeting32K) on
// the full 32 kHz band, in hops of 640 samples with a 1280-point transform.
// A df2 network gives 32 band gains and, for the lowest 200 bins, three
// complex deep-filter coefficients applied across three consecutive spectra.
// In weak-suppress mode it runs only once the caller has reported a level
// within -40..0 dBFS for 25 frames, passes speech-dominated audio through
// unprocessed unless the long-term SNR is low, and suppresses at most 17 dB.
//
//   AinsFilter* filter = CreateAinsFilterDf2Meeting(CreateVexaInference);
//   filter->SetModelFilePath("/models/meeting.bin", "/models/meeting.param");
//   filter->SetEnabled(1);
//   filter->SetLevelDbfs(level);      // before each frame
//   filter->Process32khz(frame, 640);  // exactly 640 samples, in place
//
// Latency: 1920 samples (60 ms) on the processed path; the delay ring of
// weak-suppress mode gives the unprocessed path the same once full. After
// a disabled filter stops processing, the frames still held in the ring
// come out first (one per call, in place of the input given), then frames
// pass undelayed, so the output never stays silent; GetPendingFrames
// counts the held frames for a caller that keeps calling while it is
// above 0. Leaving weak-suppress mode while processing empties the ring.
//
// Departures from the documented behaviour:
// - Without processing. Described: the frame is the ring's oldest 640
//   samples when the ring holds more than 2559, else 640 zeros, and only
//   weak-suppress mode writes the ring (what should become of samples left
//   in it was left open). So once weak suppress is switched off, or
//   processing stops, with fewer samples held (1920 between weak-mode
//   frames), every later frame is silence while GetPendingFrames keeps
//   answering 3. Here a disabled filter plays out what the ring holds and
//   then passes frames undelayed; the input given during that drain (up to
//   60 ms) is dropped. Leaving weak-suppress mode while processing
//   discards the ring. Why: a caller that drives the filter while frames
//   are pending, as the core does, received silence for good.
// - Network outputs. Described: the gains, coefficients and cache are
//   copied out of their blobs as given. Here a blob holding fewer than 32,
//   1200 or 12800 values, or any value that is not finite, fails the hop
//   (logged; the hop outputs its current spectrum) and a not-finite cache
//   is not taken. Why: the networks are downloaded files: a short blob was
//   read past its end, and a NaN cache fed back kept every later answer NaN,
//   so the output stayed silent.
//
// Threads: none inside; the object belongs to the thread of its DSP
// instance.
// Ownership: the filter owns its inference object (from the factory), its
// transform and its delay ring.
// Errors: ZelAiFilterResult codes; load and inference failures are logged
// through zel_log_write (kZelLogAiModelLoadFailed, kZelLogAiInferenceFailed).
#ifndef SRC_AINS_DF2_MEETING_AINS_FILTER_DF2_MEETING_H_
#define SRC_AINS_DF2_MEETING_AINS_FILTER_DF2_MEETING_H_

#include <stdint.h>

#include "nn_runtime/vexa_inference.h"
#include "src/ains/internal/ains_filter_base.h"
#include "src/common/zel_ai_processor.h"

struct ZelDf2Features;
struct ZelFft;
struct ZelRingBuffer;

// SetEnabled, IsEnabled and model_loaded() are those of AinsFilterBase.
class AinsFilterDf2Meeting : public AinsFilterBase {
 public:
  explicit AinsFilterDf2Meeting(InferenceFactory inference_factory);
  ~AinsFilterDf2Meeting() override;
  AinsFilterDf2Meeting(const AinsFilterDf2Meeting&) = delete;
  AinsFilterDf2Meeting& operator=(const AinsFilterDf2Meeting&) = delete;

  // Signal state only: model, paths, enabling and weak suppress stay.
  void Reset() override;
  // The 16 kHz path is not used by this filter: does nothing.
  void Process(int16_t* low_band, int frame_length, int band_length) override;
  // Exactly 640 samples at 32 kHz in place, whatever |frame_length| says.
  void Process32khz(int16_t* samples, int frame_length) override;
  // |proto_file_path| is the network description, |model_file_path| its
  // weights. -13 without an inference object, 0 when loaded, -21 otherwise.
  int SetModelFilePath(const char* model_file_path, const char* proto_file_path) override;
  // Both stored for the next frame.
  void SetMusicProbability(float probability) override;
  void SetLevelDbfs(float level) override;
  // 0; GetWeakSuppress answers -13 for a null |out|.
  int SetWeakSuppress(int weak) override;
  int GetWeakSuppress(int* out) override;
  // Samples held in the delay ring / 640; 0 without a ring.
  int GetPendingFrames() override;

 private:
  struct State;
  class ModelRunner;

  void FreeParts();
  bool ShouldProcess();
  void PassThrough(int16_t* samples);
  void ProcessFrame(int16_t* samples);
  void WeakSuppressStage();
  void UpdateStatistics(float ratio);

  int weak_suppress_ = 0;
  ModelRunner* runner_ = nullptr;
  ZelFft* fft_ = nullptr;
  ZelRingBuffer* delay_ = nullptr;
  ZelDf2Features* features_ = nullptr;
  State* state_ = nullptr;
};

// The factory of the meeting filter. A null factory, or one that answers
// null, leaves the filter without a model (SetModelFilePath answers -13).
// Answers the object even when part of its construction failed (it then
// answers -13 and leaves frames alone); null only when memory runs out.
AinsFilter* CreateAinsFilterDf2Meeting(InferenceFactory inference_factory);

#endif  // SRC_AINS_DF2_MEETING_AINS_FILTER_DF2_MEETING_H_
