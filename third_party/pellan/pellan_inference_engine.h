// PellanInferenceEngine: a small streaming neural-network engine for
// frame-by-frame audio models: a chain of causal conv1d, linear and GRU
// layers, loaded once from a Pellan model file (pellan_model_format.h) and
// run once per frame. Convolution histories and GRU states carry over from
// call to call; a fresh state takes a fresh engine.
//
//   PellanInferenceEngine engine;
//   if (!engine.LoadModel(path)) ...               // discard the engine
//   PellanTensor features(1, 1, 70);
//   std::vector<std::unique_ptr<PellanTensor>> outputs;
//   if (engine.Inference(features, &outputs)) ...  // one tensor per output layer
//
// Threads: no lock; one thread at a time loads and runs the engine (the
// loaded flag alone is atomic).
// Ownership: the engine owns its layers and their tensors; the caller owns
// the tensors Inference appends.
// Errors: false, with a line through PellanLog. Load lines are all printed;
// the inference-failure lines pass at most once per 5000 ms.
//
// Departures from the documented behaviour:
// - A load that failed was described as leaving the output indices and
//   layers it had read in the engine's lists, which the next LoadModel (not
//   refused, as the engine is not loaded) appends to. LoadModel empties the
//   lists before it reads. Why: the second model's layers landed behind the
//   stale ones, so its layer positions and output list were wrong, and it
//   ran and answered the stale layers as its own.
// - A layer was described as reading the first C_in (conv1d) or N_in
//   (linear, gru) values of its input, the model keeping the rule that it
//   receives at least that many. Each layer's Forward refuses a shorter
//   input, so Inference fails at that layer with "pellan inference failed,
//   layer_index[%d]". Why: the model input comes from the caller and a
//   layer's input from the model file; a short one was read past its end.
#ifndef THIRD_PARTY_PELLAN_PELLAN_INFERENCE_ENGINE_H_
#define THIRD_PARTY_PELLAN_PELLAN_INFERENCE_ENGINE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "third_party/pellan/internal/failure_log_throttle.h"
#include "third_party/pellan/layer/base_layer.h"
#include "third_party/pellan/pellan_tensor.h"

namespace pellan {

class BinaryReader;

class PellanInferenceEngine {
 public:
  // Milliseconds of a monotonic clock, for the failure-log throttle.
  using Clock = int64_t (*)();
  static constexpr int64_t kFailureLogIntervalMs = 5000;

  // |clock| defaults to the steady clock; tests hand in their own.
  explicit PellanInferenceEngine(Clock clock = nullptr);
  PellanInferenceEngine(const PellanInferenceEngine&) = delete;
  PellanInferenceEngine& operator=(const PellanInferenceEngine&) = delete;
  ~PellanInferenceEngine();

  // Loads the model file at |path| once. A call after a success is refused
  // and keeps the model loaded first; after a failure the engine is not
  // loaded, and a later call starts again from empty lists.
  bool LoadModel(const char* path);

  // Runs every layer once, in file order, on |input| and appends a copy of
  // each output layer's output, in the model's order, to |outputs| (what it
  // held stays in front). On false nothing is appended; layers before the
  // failing one have advanced their state.
  bool Inference(const PellanTensor& input, std::vector<std::unique_ptr<PellanTensor>>* outputs);

  bool loaded() const { return loaded_.load(); }

 private:
  friend bool LoadModelInternal(PellanInferenceEngine* engine, BinaryReader* reader);

  // Whether an inference-failure line may pass now (FailureLogThrottle).
  bool AllowFailureLog();
  // Makes (first call) and fills the input tensor of the layer at |position|.
  PellanTensor* PrepareLayerInput(size_t position, const PellanTensor& model_input);

  std::atomic<bool> loaded_{false};
  std::vector<int32_t> output_indices_;
  std::vector<std::unique_ptr<BaseLayer>> layers_;
  std::vector<std::unique_ptr<PellanTensor>> layer_inputs_;
  FailureLogThrottle failure_log_throttle_{kFailureLogIntervalMs};
  Clock clock_;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_PELLAN_INFERENCE_ENGINE_H_
