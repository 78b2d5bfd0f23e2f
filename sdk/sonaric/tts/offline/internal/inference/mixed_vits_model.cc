/*
 * Loads the two graphs of an offline voice and runs each of them as one opened, fed, read and
 * closed extraction. Load must succeed before either run, since loaded_ is set as its last step
 * and both run methods refuse to work without it. RunEncoder turns token ids and duration noise
 * into the prior mean, log scale and log durations. RunFlowDecoder turns a latent built from those
 * into PCM. Between the two runs the model keeps no per-utterance state, so the caller carries the
 * tensors across.
 */
#include "sdk/sonaric/tts/offline/internal/inference/mixed_vits_model.h"

#include <string.h>

#include "sdk/sonaric/tts/offline/internal/inference/tts_custom_layers.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

using mirava::vexa::Mat;

constexpr char kEncdpParamFile[] = "encdp.vexa.miravaparams";
constexpr char kEncdpWeightFile[] = "encdp.vexa.miravabin";
constexpr char kFlowdecParamFile[] = "flowdec.vexa.miravaparams";
constexpr char kFlowdecWeightFile[] = "flowdec.vexa.miravabin";

// The input count must match exactly because RunEncoder binds these two and no more, while extra
// outputs are tolerated.
constexpr size_t kEncdpInputs = 2;
// mean, log scale, log durations; later outputs are not read.
constexpr size_t kEncdpReadOutputs = 3;
constexpr int kDurationNoiseRows = 2;

std::string GraphPath(const std::string& dir, const char* name, int variant) {
  return JoinPath(dir, ResourceFileName(name, variant));
}

}  // namespace

MixedVitsModel::MixedVitsModel() = default;

// The explicit resets fix the release order here, so reordering the members in the class would not
// change it.
MixedVitsModel::~MixedVitsModel() {
  flowdec_.reset();
  encdp_.reset();
}

// Builds the graph in a local and moves it out as the last step, so a failure in registration or
// loading leaves *graph null, even if it held a graph before.
int MixedVitsModel::LoadGraph(const std::string& param_path,
                              const std::string& weight_path,
                              const VexaExecutionOptions& options,
                              std::unique_ptr<VexaExecution>* graph) {
  if (graph == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa graph output must not be null");
    return -1;
  }
  graph->reset();
  auto execution = std::make_unique<VexaExecution>();
  // The custom layers are registered before the load, and a failed registration skips the load.
  if (execution->RegisterCustomLayers(RegisterTtsCustomLayers) != 0 ||
      execution->Load(param_path, weight_path, options) != 0)
    return -1;
  *graph = std::move(execution);
  return 0;
}

// A failed call may be repeated, because loaded_ is still false and LoadGraph drops a graph held
// from the earlier try before it loads again.
int MixedVitsModel::Load(const std::string& model_dir,
                         const ModelConfig& config,
                         int thread_count,
                         bool local_pools,
                         int sample_rate_variant) {
  if (loaded_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "mixed VITS model is already loaded");
    return -1;
  }
  if (thread_count <= 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "inference thread count must be positive");
    return -1;
  }
  VexaExecutionOptions options;
  options.num_threads = thread_count;
  options.release_intermediates = true;
  options.use_gpu_blobs = false;
  options.local_pools = local_pools;
  if (LoadGraph(GraphPath(model_dir, kEncdpParamFile, sample_rate_variant),
                GraphPath(model_dir, kEncdpWeightFile, sample_rate_variant), options, &encdp_) != 0)
    return -1;
  // Checked at load time so that RunEncoder can index inputs 0 and 1 and outputs 0 to 2 without
  // testing the counts on each call.
  if (encdp_->InputCount() != kEncdpInputs || encdp_->OutputCount() < kEncdpReadOutputs) {
    OFFLINE_TTS_LOG(kOfflineLogError, "unexpected encdp graph interface, inputs:%zu outputs:%zu",
                    encdp_->InputCount(), encdp_->OutputCount());
    return -1;
  }
  if (LoadGraph(GraphPath(model_dir, kFlowdecParamFile, sample_rate_variant),
                GraphPath(model_dir, kFlowdecWeightFile, sample_rate_variant), options,
                &flowdec_) != 0)
    return -1;
  if (flowdec_->InputCount() != 1 || flowdec_->OutputCount() != 1) {
    OFFLINE_TTS_LOG(kOfflineLogError, "unexpected flowdec graph interface, inputs:%zu outputs:%zu",
                    flowdec_->InputCount(), flowdec_->OutputCount());
    return -1;
  }
  // Set once both graphs have passed their checks, so SampleRate() and hidden_channels() stay 0
  // after a failed load.
  sample_rate_ = config.sample_rate;
  hidden_channels_ = config.hidden_channels;
  loaded_ = true;
  return 0;
}

// Clears the output before the other checks and again if the run fails, so a caller never sees a
// mix of fresh and stale tensors.
int MixedVitsModel::RunEncoder(const std::vector<int32_t>& token_ids,
                               const Mat& duration_noise,
                               EncoderOutputs* out) {
  if (out == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "encoder output must not be null");
    return -1;
  }
  *out = EncoderOutputs();
  if (!loaded_ || !encdp_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "encoder-duration-predictor is not loaded");
    return -1;
  }
  if (token_ids.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "encoder token input must not be empty");
    return -1;
  }
  // One noise column is needed for each token: 5 tokens require w = 5, h = 2 and c = 1.
  if (duration_noise.empty() || static_cast<size_t>(duration_noise.w) != token_ids.size() ||
      duration_noise.h != kDurationNoiseRows || duration_noise.c != 1) {
    OFFLINE_TTS_LOG(kOfflineLogError, "encoder duration noise shape must be [2, token_count]");
    return -1;
  }
  Mat tokens;
  tokens.create(static_cast<int>(token_ids.size()), sizeof(int32_t), nullptr);
  if (tokens.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to allocate an vexa input tensor");
    return -1;
  }
  // The ids go in as 32-bit integers; the graph's embedding reads them so.
  memcpy(tokens.data, token_ids.data(), token_ids.size() * sizeof(int32_t));

  ExtractionScope scope;
  scope.Open(*encdp_);
  // The array order must match the graph's output order, as output i is extracted into entry i.
  Mat* outputs[kEncdpReadOutputs] = {&out->mean, &out->log_scale, &out->log_duration};
  int code = scope.Input(encdp_->InputBlobIndex(0), tokens);
  if (code == 0)
    code = scope.Input(encdp_->InputBlobIndex(1), duration_noise);
  // A failed input leaves code non-zero, so the loop is then skipped; a failed extraction ends it.
  for (size_t i = 0; code == 0 && i < kEncdpReadOutputs; ++i)
    code = scope.Extract(encdp_->OutputBlobIndex(i), outputs[i]);
  // Closing comes before the code is examined, so success and failure both pass through it.
  scope.Close();
  if (code != 0) {
    *out = EncoderOutputs();
    return -1;
  }
  return 0;
}

// The shape of the latent is not checked here; DecodeLatentRange checks dimensions, packing and
// element size before it calls.
int MixedVitsModel::RunFlowDecoder(const Mat& latent, Mat* pcm) {
  if (!loaded_ || !flowdec_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "flow-decoder is not loaded");
    return -1;
  }
  if (pcm == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "vexa output must not be null");
    return -1;
  }
  ExtractionScope scope;
  scope.Open(*flowdec_);
  int code = scope.Input(flowdec_->InputBlobIndex(0), latent);
  if (code == 0)
    code = scope.Extract(flowdec_->OutputBlobIndex(0), pcm);
  scope.Close();
  return code == 0 ? 0 : -1;
}

}  // namespace sonaric
