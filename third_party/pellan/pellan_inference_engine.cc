/*
 * Loads one model from disk and then runs its layers in file order, once per Inference call.
 * LoadModel only opens the file; LoadModelInternal fills layers_ and output_indices_ and sets
 * loaded_ as its last step, and Inference refuses to run without that flag. PrepareLayerInput
 * gathers each layer's input from the outputs of earlier layers, creating the tensors during the
 * first run and refilling them in later ones.
 */
#include "third_party/pellan/pellan_inference_engine.h"

#include <stdio.h>
#include <string.h>

#include <chrono>

#include "third_party/pellan/binary_reader.h"
#include "third_party/pellan/pellan_log.h"
#include "third_party/pellan/pellan_model_format.h"

namespace pellan {
namespace {

// Steady time, so a change of the system's wall clock cannot stretch or shorten the log interval.
int64_t SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The layers are portable C++ with stack arrays and no intrinsics, so every
// processor the library builds for can run them.
bool InstructionSetSupported() {
  return true;
}

}  // namespace

PellanInferenceEngine::PellanInferenceEngine(Clock clock)
    : clock_(clock ? clock : &SteadyClockMs) {}

PellanInferenceEngine::~PellanInferenceEngine() = default;

// Callers ask this only once a failure is at hand, so the clock is not read for frames that
// succeed.
bool PellanInferenceEngine::AllowFailureLog() {
  return failure_log_throttle_.Allow(clock_());
}

bool PellanInferenceEngine::LoadModel(const char* path) {
  if (!InstructionSetSupported()) {
    PELLAN_LOG("unsupported cpu for instruction");
    return false;
  }
  // Checked before the lists are cleared, so a refused second load leaves the running model
  // intact.
  if (loaded_.load()) {
    PELLAN_LOG("repeated loading is not allowed");
    return false;
  }
  if (!path) {
    PELLAN_LOG("filename is null");
    return false;
  }
  FILE* file = fopen(path, "rb");
  if (!file) {
    PELLAN_LOG("open [%s] failed, please check model file path", path);
    return false;
  }
  // What an earlier failed load left behind must not mix with this model.
  output_indices_.clear();
  layers_.clear();
  layer_inputs_.clear();
  FileModelInputStream stream(file);
  BinaryReader reader(&stream);
  const bool loaded = LoadModelInternal(this, &reader);
  // The result is held in a variable so that the file is closed after a failed load too.
  fclose(file);
  return loaded;
}

// Several sources are laid end to end in index order: outputs of 64 and 32 values make a (1, 1,
// 96) tensor in which the second starts at offset 64. The returned pointer stays owned by
// layer_inputs_.
PellanTensor* PellanInferenceEngine::PrepareLayerInput(size_t position,
                                                       const PellanTensor& model_input) {
  const std::vector<int32_t>& indices = layers_[position]->input_indices();
  // Inference visits positions upwards from 0 and this adds one tensor per new position, so the
  // size equals |position| here, even when an earlier run stopped at a failing layer.
  if (layer_inputs_.size() <= position) {
    // First call: the layers before |position| have run, so their outputs
    // give the sizes.
    auto tensor = std::make_unique<PellanTensor>();
    // A single source keeps its three dimensions. For the model input the tensor stays empty here,
    // as CopyFrom below gives it its shape.
    if (indices.size() == 1) {
      if (indices[0] >= 0) {
        if (const PellanTensor* source = layers_[indices[0]]->output())
          tensor = std::make_unique<PellanTensor>(source->channels, source->height, source->width);
      }
    } else {
      size_t total = 0;
      for (int32_t index : indices) {
        if (index < 0)
          continue;
        if (const PellanTensor* source = layers_[index]->output())
          total += source->data.size();
      }
      tensor = std::make_unique<PellanTensor>(1, 1, static_cast<int32_t>(total));
    }
    layer_inputs_.push_back(std::move(tensor));
  }

  PellanTensor* tensor = layer_inputs_[position].get();
  size_t offset = 0;
  for (int32_t index : indices) {
    if (index < 0) {
      // The model input, in its own shape on every call; later indices are
      // not looked at.
      tensor->CopyFrom(model_input);
      break;
    }
    // Loading made sure |index| names an earlier layer.
    const PellanTensor* source = layers_[index]->output();
    // Sizes were fixed on the first call, so a source that would run past the end of the tensor is
    // skipped, not written.
    if (!source || offset + source->data.size() > tensor->data.size())
      continue;
    // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (!source->data.empty())
      memcpy(tensor->data.data() + offset, source->data.data(),
             sizeof(float) * source->data.size());
    offset += source->data.size();
  }
  return tensor;
}

bool PellanInferenceEngine::Inference(const PellanTensor& input,
                                      std::vector<std::unique_ptr<PellanTensor>>* outputs) {
  if (!outputs)
    return false;
  if (!loaded_.load()) {
    if (AllowFailureLog())
      PELLAN_LOG("pellan inference failed, model is not loaded");
    return false;
  }
  for (size_t position = 0; position < layers_.size(); ++position) {
    BaseLayer* layer = layers_[position].get();
    if (layer->input_indices().empty()) {
      if (AllowFailureLog())
        PELLAN_LOG("pellan inference failed, layer_index[%d] input_io_nums[%d]",
                   static_cast<int>(position), 0);
      return false;
    }
    if (!layer->Forward(PrepareLayerInput(position, input))) {
      if (AllowFailureLog())
        PELLAN_LOG("pellan inference failed, layer_index[%d]", static_cast<int>(position));
      return false;
    }
  }
  // Reached only after the last layer succeeded, which is why a failed run leaves |outputs|
  // untouched.
  for (int32_t index : output_indices_) {
    // A layer without an output still gets an empty tensor, so the appended tensors line up with
    // output_indices_.
    auto copy = std::make_unique<PellanTensor>();
    if (const PellanTensor* output = layers_[index]->output())
      copy->CopyFrom(*output);
    outputs->push_back(std::move(copy));
  }
  return true;
}

}  // namespace pellan
