// AinsFilterPercepnet: the AI noise-suppression filter of ans_level 6. It
// works on the 0-8 kHz band in hops of 160 samples with a 320-point
// transform: per hop a pitch analysis, a pitch-comb signal and 70 features
// go to a Pellan network (one model file), whose 34 band gains and 34
// pitch-filter strengths become bin gains for the resynthesis. Upper bands
// of 32 and 48 kHz frames are delayed like the low band and scaled by the
// mean gain of its top bins.
//
//   AinsFilter* filter = CreateAinsFilterPercepnet(nullptr);
//   filter->SetModelFilePath("/models/percepnet.pellan", "");   // 0 when loaded
//   filter->SetEnabled(1);
//   filter->Process32khz(frame, 640);                           // in place
//
// Latency: 320 samples at 16 kHz (20 ms), one hop of look-ahead and one of
// overlap-add, for the low band and the upper bands alike. Until a model is
// loaded every hop fails its inference (logged) and the output is the input
// delayed, with unit gains.
//
// Threads: none inside; the object belongs to the thread of its DSP
// instance.
// Ownership: the filter owns its engine (replaced on every new model path),
// transform, band splitter and delay rings.
// Errors: ZelAiFilterResult codes; load and inference failures are logged
// through zel_log_write (events kZelLogAiModelLoadFailed and
// kZelLogAiInferenceFailed).
//
// Departures from the documented behaviour:
// - Network outputs. Described: the first 34 values of the first output
//   tensor are the band gains and of the second the pitch-filter
//   strengths. Here fewer than two output tensors, or fewer than 34 values
//   in either, fail the hop (logged; unit gains). Why: the model is a
//   downloaded file, and a short tensor was read past its end.
// - Layouts. Described: bands = frame_length / band_length. Here
//   lowband_process does nothing unless the band length is 320 and the
//   frame a multiple of 320 of at most three bands, and Process32khz only
//   takes 640 samples. Why: a fourth band indexed past the two upper-band
//   rings and the splitter's buffer.
#ifndef SRC_AINS_PERCEPNET_AINS_FILTER_PERCEPNET_H_
#define SRC_AINS_PERCEPNET_AINS_FILTER_PERCEPNET_H_

#include <stdint.h>

#include <memory>

#include "nn_runtime/vexa_inference.h"
#include "src/ains/internal/ains_filter_base.h"
#include "src/common/zel_ai_processor.h"

struct ZelBandSplitter;
struct ZelFft;
struct ZelRingBuffer;
namespace pellan {
class PellanInferenceEngine;
}

// SetEnabled, IsEnabled and model_loaded() are those of AinsFilterBase.
class AinsFilterPercepnet : public AinsFilterBase {
 public:
  AinsFilterPercepnet();
  ~AinsFilterPercepnet() override;
  AinsFilterPercepnet(const AinsFilterPercepnet&) = delete;
  AinsFilterPercepnet& operator=(const AinsFilterPercepnet&) = delete;

  void Reset() override;
  // |frame_length| / |band_length| bands of |band_length| samples one after
  // another, the 16 kHz low band (320 samples) first.
  void Process(int16_t* low_band, int frame_length, int band_length) override;
  // A whole 32 kHz frame (640 samples); nothing while disabled.
  void Process32khz(int16_t* samples, int frame_length) override;
  // Only |model_file_path| is used: the Pellan model file. -13 without an
  // engine, 0 when loaded, -21 otherwise.
  int SetModelFilePath(const char* model_file_path, const char* proto_file_path) override;
  void SetMusicProbability(float probability) override;
  void SetLevelDbfs(float level) override;
  int SetWeakSuppress(int weak) override;
  int GetWeakSuppress(int* out) override;
  int GetPendingFrames() override;

 private:
  struct State;

  void FreeParts();
  void LowbandProcess(int16_t* low_band, int frame_length, int band_length);
  void ProcessHop(int16_t* low_band, int offset, int bands, int band_length);
  bool RunNetwork(const float* features, float* g, float* r);

  std::unique_ptr<pellan::PellanInferenceEngine> engine_;
  ZelFft* fft_ = nullptr;
  ZelBandSplitter* splitter_ = nullptr;
  ZelRingBuffer* upper_delay_[2] = {nullptr, nullptr};
  State* state_ = nullptr;
};

// The factory of the filter: ignores |inference_factory| (percepnet runs on
// Pellan, not on the neural-network runtime). Answers the object
// even when part of its construction failed (it then answers -13 to
// SetModelFilePath and leaves frames alone).
AinsFilter* CreateAinsFilterPercepnet(InferenceFactory inference_factory);

#endif  // SRC_AINS_PERCEPNET_AINS_FILTER_PERCEPNET_H_
