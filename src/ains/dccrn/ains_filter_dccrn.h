// AinsFilterDccrn: the AI noise-suppression filter of ans_level 5 (model ids
// 4 and 5). It does not touch audio: each frame the post-processor hands it
// the near-end power spectrum of 257 bins and applies the gains it answers.
// A recurrent network maps 72 triangular-band magnitudes to 72 band gains;
// around it the filter interpolates them to bins, shapes them (a power law
// per bin, or a -17 dB floor in weak-suppress mode), can damp distant
// talkers (far-field mode) and keeps five frames of speech and noise
// statistics for the DSP status.
//
//   AinsDccrnFilter* filter = CreateAinsFilterDccrn(CreateVexaInference);
//   filter->SetModelFilePath("/models/dccrn.bin", "/models/dccrn.param");  // 0 when loaded
//   filter->SetActive(1);
//   filter->Process(power_spectrum, gains, 257);                           // 0, -21 or -22
//
// Network contract (blob indices of the model files): inputs 0 (features
// 72x1x1), 1 (the two previous hops' features, 72x2), 2-9 (recurrent
// states, fed back from outputs 15, 22, 29, 44, 50, 58, 67 and 77); the 72
// band gains come from output 78.
//
// Departures from the described behaviour:
// - Network outputs are described as copied out as they come. Here a gains
//   blob that does not hold exactly 72 values, or whose gains are not all
//   finite, fails the inference (-22, unit gains) before any state is taken
//   back, and a state of another shape is made anew, zeroed, and fails the
//   inference. A downloaded model's blobs were otherwise read out of bounds,
//   and a NaN fed back through the states poisoned every later frame.
// - The speech and noise levels are described as -90.3 when their
//   amplitude is 0. Here every amplitude that is not above 0 reads -90.3.
//   With band gains above 1 the noise sum is negative, and its level was
//   NaN in the DSP status.
// - Null arrays. Process answers -13 for a null gains or power array, and
//   GetFarFieldThreshold and GetWeakSuppress -13 for a null output, where
//   they are described as answering 0, -21 or -22 and 0; the call would
//   otherwise write through the null pointer.
// - Gain shaping is described on the bin gains as the network makes them.
//   We clamp them to [0, 1] first, in both modes (the statistics of the
//   frame still see them unclamped), and log "ains dccrn model gains out of
//   [0, 1], clamped" (kZelLogPlain) once per loaded model. A downloaded
//   model's finite negative gain passes the finiteness check, and its power
//   law would be NaN in the audio; [0, 1] is the range the post-processor
//   applies gains in, so a model that keeps to it is not affected.
//
// Threads: none inside; the object belongs to the thread of its DSP
// instance.
// Ownership: the filter owns the inference object its factory made, the
// tensors and extractor made from it, its noise generator and transform.
// Errors: ZelAiFilterResult codes; load and inference failures are logged
// through zel_log_write (events kZelLogAiModelLoadFailed and
// kZelLogAiInferenceFailed).
#ifndef SRC_AINS_DCCRN_AINS_FILTER_DCCRN_H_
#define SRC_AINS_DCCRN_AINS_FILTER_DCCRN_H_

#include <stdint.h>

#include <memory>

#include "src/common/zel_ai_processor.h"

struct ZelDitherNoise;
struct ZelFft;

// The host's maker of inference objects (sdk/common/vexa_inference/
// inference_impl.h declares the same alias).
class VexaInference;
using InferenceFactory = VexaInference* (*)();

class AinsFilterDccrn : public AinsDccrnFilter {
 public:
  static constexpr int kFftSize = 512;
  static constexpr int kBins = 257;
  static constexpr int kBands = 72;
  // Frames of statistics behind the level queries.
  static constexpr int kRecordCount = 5;

  // Calls |inference_factory| once (a null factory or a null answer leaves
  // the filter without a model object: SetModelFilePath answers -13).
  explicit AinsFilterDccrn(InferenceFactory inference_factory);
  ~AinsFilterDccrn() override;
  AinsFilterDccrn(const AinsFilterDccrn&) = delete;
  AinsFilterDccrn& operator=(const AinsFilterDccrn&) = delete;

  // Clears the network's recurrent state and the far-field states; the
  // statistics, settings and model stay.
  void Reset() override;
  // Reads power_spectrum[0..256]; writes gains[0..256] always and, on
  // success, gains[257..gain_count-1] (|gains| holds at least 257 values).
  // 0 (unit gains when inactive), -21 not loaded (unit gains), -22 failed
  // inference (unit gains over 0..256, logged), -13 for a null array.
  int Process(const float* power_spectrum, float* gains, int gain_count) override;
  int SetActive(int active) override;
  int IsActive() override;
  // Reloads when either path differs from the last pair (each kept in 2048
  // bytes, cut to fit); -13 without a model object, else 0 when loaded and
  // -21 when not.
  int SetModelFilePath(const char* model_file_path, const char* proto_file_path) override;
  // Far-field mode is on for 0.01 <= threshold <= 1.0; otherwise off with
  // the threshold read back as -1.0. Takes effect from the next Process.
  int SetFarFieldThreshold(float threshold) override;
  // -13 for a null |out|.
  int GetFarFieldThreshold(float* out) override;
  int SetWeakSuppress(int weak) override;
  // -13 for a null |out|.
  int GetWeakSuppress(int* out) override;
  // The oldest of five records' levels in dBFS once it is flagged noise /
  // speech; 0.0 before.
  float GetNoiseLevel() override;
  float GetSpeechLevel() override;

  bool model_loaded() const { return model_loaded_; }

 private:
  struct ModelRunner;
  struct FrameRecord {
    bool noise;
    bool speech;
    float speech_ratio;
    float speech_level_dbfs;
    float noise_level_dbfs;
  };

  void UpdateRecords(const float* power_spectrum, const float* gains);

  int active_ = 0;
  bool model_loaded_ = false;
  char model_file_path_[2048] = {0};
  char proto_file_path_[2048] = {0};
  int far_field_enabled_ = 0;
  float far_field_threshold_ = -1.0f;
  float far_field_noise_power_[kBins] = {0};
  // Far-field smoothing (a) and level (b) states.
  float far_field_smoothing_ = 0.0f;
  float far_field_level_ = 0.0f;
  int weak_suppress_ = 0;
  // The clamping of out-of-range gains was logged for the model loaded.
  bool clamp_logged_ = false;
  std::unique_ptr<ModelRunner> runner_;
  ZelDitherNoise* noise_generator_ = nullptr;
  ZelFft* fft_ = nullptr;
  // Oldest first; record_count_ of them are valid.
  FrameRecord records_[kRecordCount] = {};
  int record_count_ = 0;
};

// The factory of the DSP's AI noise-suppression handles. Answers the object
// even when part of its construction failed.
AinsDccrnFilter* CreateAinsFilterDccrn(InferenceFactory inference_factory);

#endif  // SRC_AINS_DCCRN_AINS_FILTER_DCCRN_H_
