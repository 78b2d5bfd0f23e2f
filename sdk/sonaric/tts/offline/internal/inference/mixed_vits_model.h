// MixedVitsModel: an offline voice's two graphs on the neural-network
// runtime, the encoder with its duration predictor ("encdp") and the flow
// with the waveform decoder ("flowdec"), loaded from the voice folder and run
// once per call, plus the synthesis metadata the synthesizer keeps in it.
//
//   MixedVitsModel model;
//   model.Load(voice_dir, config, /*thread_count=*/1, /*local_pools=*/false, 22050);
//   EncoderOutputs encoded;
//   model.RunEncoder(token_ids, noise, &encoded);   // noise: w = T, h = 2
//   model.RunFlowDecoder(latent, &pcm);             // latent: w = frames, h = C
//
// Files: "encdp.vexa.miravaparams"/".miravabin" and "flowdec..." in the
// folder, named for the variant (16000: "encdp_16k...", 22050: "_22k").
// Graph interfaces: encdp takes the token ids (1-D, T int32 values, not
// converted) and the duration noise (2-D float, w = T, h = 2) and yields the
// prior mean, the prior log scale (each hidden_channels x T) and the log
// durations (at least T values) as its first three outputs; flowdec takes
// the latent and yields float PCM, hop_length samples per frame.
//
// Threads: the offline synthesis thread only.
// Ownership: owned by MixedVitsSynthesizer; the model owns both graphs.
// Errors: 0 or -1, each failure logged once at error level; a failed run
// leaves its outputs empty.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_MODEL_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_MODEL_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "nn_runtime/mat.h"
#include "sdk/sonaric/tts/offline/internal/inference/vexa_execution.h"

namespace sonaric {

struct ModelConfig;

struct EncoderOutputs {
  mirava::vexa::Mat mean;          // hidden_channels x T
  mirava::vexa::Mat log_scale;     // hidden_channels x T
  mirava::vexa::Mat log_duration;  // at least T values
};

class MixedVitsModel {
 public:
  MixedVitsModel();
  ~MixedVitsModel();  // releases flowdec, then encdp
  MixedVitsModel(const MixedVitsModel&) = delete;
  MixedVitsModel& operator=(const MixedVitsModel&) = delete;

  // Once. A graph loaded before a later step failed stays held, but the
  // model stays unloaded and refuses every run.
  int Load(const std::string& model_dir,
           const ModelConfig& config,
           int thread_count,
           bool local_pools,
           int sample_rate_variant);

  int RunEncoder(const std::vector<int32_t>& token_ids,
                 const mirava::vexa::Mat& duration_noise,
                 EncoderOutputs* out);
  int RunFlowDecoder(const mirava::vexa::Mat& latent, mirava::vexa::Mat* pcm);

  int SampleRate() const { return sample_rate_; }
  bool IsLoaded() const { return loaded_; }
  int32_t hidden_channels() const { return hidden_channels_; }

  // Synthesis metadata, written by the synthesizer after a successful load.
  float inverse_length_scale = 1.0f;
  float noise_scale = 0.0f;
  float noise_w = 0.0f;
  int32_t hop_length = 0;  // PCM samples per latent frame

 private:
  static int LoadGraph(const std::string& param_path,
                       const std::string& weight_path,
                       const VexaExecutionOptions& options,
                       std::unique_ptr<VexaExecution>* graph);

  std::unique_ptr<VexaExecution> encdp_;
  std::unique_ptr<VexaExecution> flowdec_;
  int32_t sample_rate_ = 0;
  int32_t hidden_channels_ = 0;
  bool loaded_ = false;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_MODEL_H_
