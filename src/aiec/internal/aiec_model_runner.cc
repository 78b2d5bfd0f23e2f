/*
 * Loads a network, owns the tensors bound to it and moves floats between flat arrays and tensor
 * memory. Load has the subclass create its tensors; on each frame the subclass then makes an
 * extractor, binds inputs and states, and pulls results out through Refresh and ExtractValues.
 * Subclasses hold plain pointers into the owned list, so they may use them for a run only while
 * ready() is true; whatever drops the tensors clears that flag too.
 */
#include "src/aiec/internal/aiec_model_runner.h"

#include <string.h>

#include <new>

namespace aiec {

int64_t ValueCount(const VexaTensor* tensor) {
  if (tensor == nullptr || tensor->Empty())
    return 0;
  const int64_t w = tensor->Width(), h = tensor->Height(), c = tensor->Channels();
  if (w <= 0 || h <= 0 || c <= 0)
    return 0;
  return w * h * c;
}

// An empty tensor matches no shape. As c = 0 is compared as one channel, {128, 9, 0} and {128, 9,
// 1} accept the same tensor.
bool HasShape(const VexaTensor* tensor, Shape shape) {
  return ValueCount(tensor) > 0 && tensor->Width() == shape.w && tensor->Height() == shape.h &&
         tensor->Channels() == (shape.c == 0 ? 1 : shape.c);
}

namespace {

// Calls |copy|(tensor memory, logical offset, run length) for each
// channel-contiguous run of [first, first + count).
template <typename Copy>
bool ForEachRun(VexaTensor* tensor, int64_t first, int64_t count, Copy copy) {
  const int64_t total = ValueCount(tensor);
  if (first < 0 || count < 0 || first + count > total)
    return false;
  const int64_t per_channel = static_cast<int64_t>(tensor->Width()) * tensor->Height();
  int64_t done = 0;
  while (done < count) {
    // With 6 values per channel, first = 4 and count = 5, the first pass copies 2 values from
    // position 4 of channel 0 and the second 3 values from the start of channel 1.
    const int64_t at = first + done;
    const int64_t channel = at / per_channel;
    const int64_t within = at % per_channel;
    const int64_t run = per_channel - within < count - done ? per_channel - within : count - done;
    float* base = tensor->Channel(static_cast<int32_t>(channel));
    // Unlike the range check above, this can fail after earlier channels were already copied.
    if (base == nullptr)
      return false;
    copy(base + within, done, run);
    done += run;
  }
  return true;
}

}  // namespace

bool ReadValues(VexaTensor* tensor, int64_t first, int64_t count, float* out) {
  return ForEachRun(tensor, first, count, [out](float* data, int64_t offset, int64_t run) {
    memcpy(out + offset, data, sizeof(float) * run);
  });
}

bool WriteValues(VexaTensor* tensor, int64_t first, int64_t count, const float* in) {
  return ForEachRun(tensor, first, count, [in](float* data, int64_t offset, int64_t run) {
    memcpy(data, in + offset, sizeof(float) * run);
  });
}

ModelRunner::ModelRunner(VexaInference* inference) : inference_(inference) {}

ModelRunner::~ModelRunner() {
  // Members are destroyed in reverse order of declaration, which would delete the tensors before
  // the extractors; dropping them here keeps extractors first.
  DropTensors();
}

void ModelRunner::DropTensors() {
  // Extractors may refer to the tensors bound to them.
  for (auto& extractor : extractors_)
    extractor.reset();
  tensors_.clear();
  ready_ = false;
}

bool ModelRunner::Load(const char* model_file_path, const char* proto_file_path) {
  DropTensors();
  // LoadModel takes the description before the weights, the reverse of this method's own
  // parameters.
  if (inference_ == nullptr || inference_->LoadModel(proto_file_path, model_file_path) != 0)
    return false;
  if (!CreateTensors()) {
    // Some tensors may exist by now; a partial set is never kept.
    DropTensors();
    return false;
  }
  ready_ = true;
  Reset();
  return true;
}

void ModelRunner::Reset() {
  for (auto& tensor : tensors_)
    tensor->Fill(0.0f);
}

// Finds the owning slot by pointer and swaps the new tensor in, so ownership and the state's
// pointer change together. If no usable tensor can be made, everything is dropped and only another
// Load makes the runner ready again.
void ModelRunner::Remake(StateTensor* state) {
  std::unique_ptr<VexaTensor> fresh(NewTensor(state->shape));
  for (auto& tensor : tensors_) {
    if (tensor.get() != state->tensor)
      continue;
    if (fresh == nullptr || !HasShape(fresh.get(), state->shape))
      break;
    // The frame's extractors may refer to the tensor being replaced.
    for (auto& extractor : extractors_)
      extractor.reset();
    fresh->Fill(0.0f);
    tensor = std::move(fresh);
    state->tensor = tensor.get();
    return;
  }
  // Without a tensor of the state's shape the network cannot run again.
  DropTensors();
}

VexaTensor* ModelRunner::NewTensor(Shape shape) {
  return shape.c == 0 ? inference_->CreateTensor(shape.w, shape.h)
                      : inference_->CreateTensor(shape.w, shape.h, shape.c);
}

VexaTensor* ModelRunner::MakeTensor(Shape shape) {
  VexaTensor* tensor = NewTensor(shape);
  if (tensor == nullptr)
    return nullptr;
  // Owned before the shape is checked, so a tensor of the wrong shape is still freed with the
  // others.
  tensors_.emplace_back(tensor);
  return HasShape(tensor, shape) ? tensor : nullptr;
}

VexaTensor* ModelRunner::MakeEmpty() {
  VexaTensor* tensor = inference_->CreateTensor();
  if (tensor != nullptr)
    tensors_.emplace_back(tensor);
  return tensor;
}

bool ModelRunner::MakeState(StateTensor* state) {
  state->tensor = MakeTensor(state->shape);
  return state->tensor != nullptr;
}

// The returned pointer lasts until the next call for the same role, or until Remake or DropTensors
// clears all roles.
VexaExtractor* ModelRunner::NewExtractor(int role) {
  extractors_[role].reset();
  extractors_[role].reset(inference_->CreateExtractor());
  return extractors_[role].get();
}

bool ModelRunner::Bind(VexaExtractor* extractor, int32_t blob, VexaTensor* tensor) {
  return extractor != nullptr && extractor->Input(blob, tensor) == 0;
}

bool ModelRunner::Bind(VexaExtractor* extractor, const StateTensor& state) {
  return Bind(extractor, state.input_blob, state.tensor);
}

bool ModelRunner::Refresh(VexaExtractor* extractor, StateTensor* state) {
  if (extractor == nullptr || extractor->Extract(state->output_blob, state->tensor) != 0)
    return false;
  if (HasShape(state->tensor, state->shape))
    return true;
  // This deletes the extractors, including the one passed in, so after false the caller must not
  // use its extractor again.
  Remake(state);
  return false;
}

bool ModelRunner::ExtractValues(VexaExtractor* extractor,
                                int32_t blob,
                                VexaTensor* tensor,
                                int64_t values,
                                bool at_least) {
  if (extractor == nullptr || extractor->Extract(blob, tensor) != 0)
    return false;
  // Only the number of values is compared: 864 values pass as 96 x 9 or as 864 x 1.
  const int64_t held = ValueCount(tensor);
  return at_least ? held >= values : held == values;
}

}  // namespace aiec
