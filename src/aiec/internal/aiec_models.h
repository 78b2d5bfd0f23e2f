// The two shapes of AI echo network runner. GroupedModel runs a network in
// three stages, the middle one per frequency group (the 105m and 95m_amdf
// networks); FlatModel runs one graph with one extractor (95m_mdf, 140m,
// 80m). The class of each filter supplies the blob numbers and shapes as a
// constant layout; the runner binds, extracts, refreshes the states and
// checks every blob it reads (ModelRunner).
#ifndef SRC_AIEC_INTERNAL_AIEC_MODELS_H_
#define SRC_AIEC_INTERNAL_AIEC_MODELS_H_

#include <stdint.h>

#include "src/aiec/internal/aiec_model_runner.h"

namespace aiec {

struct StateSpec {
  int32_t input_blob;
  int32_t output_blob;
  Shape shape;
};

// Stage 1 takes the features (4 rows of |bins|, blob 0) and four states and
// hands five outputs and the group inputs on; stage 2 runs |kGroups| groups
// of 96 inputs with a 128-value state each; stage 3 takes the group outputs,
// the five passed outputs and its own states and answers the mask and v.
struct GroupedLayout {
  int32_t bins;
  StateSpec stage1[4];
  int32_t passed[5];
  int32_t group_inputs;     // blob of the 9 x 96 group inputs, bound under the same number
  int32_t group_state_in;   // a group's state row is bound as this blob
  int32_t group_output;     // a group's output, and stage 3's input of all of them
  int32_t group_state_out;  // a group's new state row
  StateSpec stage3[5];
  int32_t stage3_count;
  int32_t mask_blob;
  int32_t mask_values;
  int32_t value_blob;
};

class GroupedModel : public ModelRunner {
 public:
  static constexpr int kGroups = 9;
  static constexpr int kGroupInputs = 96;
  static constexpr int kGroupState = 128;

  GroupedModel(VexaInference* inference, const GroupedLayout* layout);

  // |features|: 4 x bins values, row after row. Writes mask_values values to
  // |mask| and the first value of the value blob to |value|.
  bool Run(const float* features, float* mask, float* value);

 protected:
  bool CreateTensors() override;

 private:
  bool RunStage1(const float* features);
  bool RunGroup(int group);
  bool RunStage3(float* mask, float* value);

  const GroupedLayout& layout_;
  VexaTensor* features_ = nullptr;
  StateTensor stage1_[4] = {};
  VexaTensor* passed_[5] = {};
  VexaTensor* group_inputs_ = nullptr;
  VexaTensor* group_state_ = nullptr;    // (128, 9): one row per group
  VexaTensor* group_outputs_ = nullptr;  // (128, 9)
  VexaTensor* group_input_ = nullptr;    // (96, 1)
  VexaTensor* group_state_step_ = nullptr;
  VexaTensor* group_output_step_ = nullptr;
  VexaTensor* group_state_out_step_ = nullptr;
  StateTensor stage3_[5] = {};
  VexaTensor* mask_ = nullptr;
  VexaTensor* value_ = nullptr;
  float scratch_[kGroupState] = {};
};

struct OutputSpec {
  int32_t blob;
  int32_t values;  // read into the caller's array
  bool at_least;   // a larger blob is fine (only the first values are read)
};

// Inputs are bound as blobs 0 .. input_count-1, then the states as their
// blobs; outputs are extracted before the states are refreshed, or after
// them when |states_first|.
struct FlatLayout {
  const Shape* inputs;
  int32_t input_count;
  const StateSpec* states;
  int32_t state_count;
  const OutputSpec* outputs;
  int32_t output_count;
  bool states_first;
};

class FlatModel : public ModelRunner {
 public:
  static constexpr int kMaxInputs = 6;
  static constexpr int kMaxStates = 35;
  static constexpr int kMaxOutputs = 3;

  enum class Result {
    kFailed,
    // Every output was read, then refreshing a state failed.
    kOutputsOnly,
    kOk,
  };

  FlatModel(VexaInference* inference, const FlatLayout* layout);

  // |inputs[i]| holds the values of input i; |outputs[i]| receives output i.
  Result Run(const float* const* inputs, float* const* outputs);

 protected:
  bool CreateTensors() override;

 private:
  bool ExtractOutputs(VexaExtractor* extractor, float* const* outputs);
  bool RefreshStates(VexaExtractor* extractor);

  const FlatLayout& layout_;
  VexaTensor* inputs_[kMaxInputs] = {};
  StateTensor states_[kMaxStates] = {};
  VexaTensor* outputs_[kMaxOutputs] = {};
};

}  // namespace aiec

#endif  // SRC_AIEC_INTERNAL_AIEC_MODELS_H_
