/*
 * Runs a network on one frame as a series of bind and extract calls whose blob numbers come from a
 * constant layout. GroupedModel feeds the features through a first stage, steps the groups one at
 * a time through the middle stage and gathers their outputs for the last; FlatModel does
 * everything with one extractor. The states stay in the tensors between frames, so each result
 * depends on the runs since the last Reset or Load. A run stops at its first failure without
 * rolling back, so states updated before that point keep their new values.
 */
#include "src/aiec/internal/aiec_models.h"

namespace aiec {

namespace {

// Extractor roles of the grouped runner.
constexpr int kStage1 = 0;
// All groups share this slot, so each step deletes the extractor of the group before it, while
// stage 1's extractor stays in its own slot.
constexpr int kGroupStep = 1;
constexpr int kStage3 = 2;

}  // namespace

// The layout is kept by reference, not copied, so it must be non-null and outlive the model.
GroupedModel::GroupedModel(VexaInference* inference, const GroupedLayout* layout)
    : ModelRunner(inference), layout_(*layout) {}

bool GroupedModel::CreateTensors() {
  features_ = MakeTensor({layout_.bins, 4, 1});
  // Each creation stands to the left of "&& made", so one failure does not skip the rest and every
  // pointer is overwritten, leaving none from a previously loaded model.
  bool made = features_ != nullptr;
  for (int i = 0; i < 4; ++i) {
    stage1_[i] = {layout_.stage1[i].input_blob, layout_.stage1[i].output_blob,
                  layout_.stage1[i].shape, nullptr};
    made = MakeState(&stage1_[i]) && made;
  }
  for (VexaTensor*& passed : passed_)
    made = (passed = MakeEmpty()) != nullptr && made;
  made = (group_inputs_ = MakeEmpty()) != nullptr && made;
  // These two tables hold a row for each group; the step tensors made below hold the single row
  // that one group step works on.
  made = (group_state_ = MakeTensor({kGroupState, kGroups, 0})) != nullptr && made;
  made = (group_outputs_ = MakeTensor({kGroupState, kGroups, 0})) != nullptr && made;
  made = (group_input_ = MakeTensor({kGroupInputs, 1, 0})) != nullptr && made;
  made = (group_state_step_ = MakeTensor({kGroupState, 1, 0})) != nullptr && made;
  made = (group_output_step_ = MakeEmpty()) != nullptr && made;
  made = (group_state_out_step_ = MakeEmpty()) != nullptr && made;
  for (int i = 0; i < layout_.stage3_count; ++i) {
    stage3_[i] = {layout_.stage3[i].input_blob, layout_.stage3[i].output_blob,
                  layout_.stage3[i].shape, nullptr};
    made = MakeState(&stage3_[i]) && made;
  }
  made = (mask_ = MakeEmpty()) != nullptr && made;
  made = (value_ = MakeEmpty()) != nullptr && made;
  return made;
}

bool GroupedModel::Run(const float* features, float* mask, float* value) {
  if (!ready() || !RunStage1(features))
    return false;
  for (int group = 0; group < kGroups; ++group) {
    // A failure at group 4 leaves groups 0 to 3 with this frame's state and the others with the
    // previous one.
    if (!RunGroup(group))
      return false;
  }
  return RunStage3(mask, value);
}

bool GroupedModel::RunStage1(const float* features) {
  if (!WriteValues(features_, 0, 4 * layout_.bins, features))
    return false;
  VexaExtractor* extractor = NewExtractor(kStage1);
  if (!Bind(extractor, 0, features_))
    return false;
  for (const StateTensor& state : stage1_) {
    if (!Bind(extractor, state))
      return false;
  }
  // Each state is followed by the output passed on beside it, then the
  // last passed output and the group inputs.
  for (int i = 0; i < 4; ++i) {
    // The passed outputs only have to be non-empty, because they are never read here but bound
    // whole in stage 3. The loop must stop on a failed Refresh, which may have deleted the
    // extractor.
    if (!Refresh(extractor, &stage1_[i]) ||
        !ExtractValues(extractor, layout_.passed[i], passed_[i], 1, true))
      return false;
  }
  return ExtractValues(extractor, layout_.passed[4], passed_[4], 1, true) &&
         ExtractValues(extractor, layout_.group_inputs, group_inputs_, kGroups * kGroupInputs);
}

bool GroupedModel::RunGroup(int group) {
  VexaExtractor* extractor = NewExtractor(kGroupStep);
  // Group 2 takes input values 192 to 287 and state values 256 to 383. Every copy goes through
  // scratch_, so each read must be followed by its write before the next read; its 128 values also
  // hold the 96 inputs.
  if (!ReadValues(group_inputs_, group * kGroupInputs, kGroupInputs, scratch_) ||
      !WriteValues(group_input_, 0, kGroupInputs, scratch_) ||
      !ReadValues(group_state_, group * kGroupState, kGroupState, scratch_) ||
      !WriteValues(group_state_step_, 0, kGroupState, scratch_) ||
      !Bind(extractor, layout_.group_inputs, group_input_) ||
      !Bind(extractor, layout_.group_state_in, group_state_step_))
    return false;
  if (!ExtractValues(extractor, layout_.group_output, group_output_step_, kGroupState) ||
      !ReadValues(group_output_step_, 0, kGroupState, scratch_) ||
      !WriteValues(group_outputs_, group * kGroupState, kGroupState, scratch_))
    return false;
  // The new state arrives in a separate tensor and is copied back into the group's row, where the
  // next frame's step reads it.
  return ExtractValues(extractor, layout_.group_state_out, group_state_out_step_, kGroupState) &&
         ReadValues(group_state_out_step_, 0, kGroupState, scratch_) &&
         WriteValues(group_state_, group * kGroupState, kGroupState, scratch_);
}

bool GroupedModel::RunStage3(float* mask, float* value) {
  VexaExtractor* extractor = NewExtractor(kStage3);
  if (!Bind(extractor, layout_.group_output, group_outputs_))
    return false;
  for (int i = 0; i < 5; ++i) {
    if (!Bind(extractor, layout_.passed[i], passed_[i]))
      return false;
  }
  for (int i = 0; i < layout_.stage3_count; ++i) {
    if (!Bind(extractor, stage3_[i]))
      return false;
  }
  // All states are bound above before any is refreshed, since Refresh overwrites the very tensor
  // that was bound.
  for (int i = 0; i < layout_.stage3_count; ++i) {
    if (!Refresh(extractor, &stage3_[i]))
      return false;
  }
  // The mask is copied out before the value is extracted, so a false result can still leave |mask|
  // overwritten.
  return ExtractValues(extractor, layout_.mask_blob, mask_, layout_.mask_values) &&
         ReadValues(mask_, 0, layout_.mask_values, mask) &&
         ExtractValues(extractor, layout_.value_blob, value_, 1, true) &&
         ReadValues(value_, 0, 1, value);
}

FlatModel::FlatModel(VexaInference* inference, const FlatLayout* layout)
    : ModelRunner(inference), layout_(*layout) {}

bool FlatModel::CreateTensors() {
  bool made = true;
  // The layout's counts must not exceed kMaxInputs, kMaxStates and kMaxOutputs, the sizes of the
  // arrays filled here.
  for (int i = 0; i < layout_.input_count; ++i)
    made = (inputs_[i] = MakeTensor(layout_.inputs[i])) != nullptr && made;
  for (int i = 0; i < layout_.state_count; ++i) {
    states_[i] = {layout_.states[i].input_blob, layout_.states[i].output_blob,
                  layout_.states[i].shape, nullptr};
    made = MakeState(&states_[i]) && made;
  }
  for (int i = 0; i < layout_.output_count; ++i)
    made = (outputs_[i] = MakeEmpty()) != nullptr && made;
  return made;
}

FlatModel::Result FlatModel::Run(const float* const* inputs, float* const* outputs) {
  if (!ready())
    return Result::kFailed;
  for (int i = 0; i < layout_.input_count; ++i) {
    const Shape& shape = layout_.inputs[i];
    // A shape of {1, 512, 0} gives 512 values, which is how many the caller's array must hold.
    const int64_t values = static_cast<int64_t>(shape.w) * shape.h * (shape.c == 0 ? 1 : shape.c);
    if (!WriteValues(inputs_[i], 0, values, inputs[i]))
      return Result::kFailed;
  }
  VexaExtractor* extractor = NewExtractor(0);
  for (int i = 0; i < layout_.input_count; ++i) {
    if (!Bind(extractor, i, inputs_[i]))
      return Result::kFailed;
  }
  for (int i = 0; i < layout_.state_count; ++i) {
    if (!Bind(extractor, states_[i]))
      return Result::kFailed;
  }
  // With the states first, a failed state ends the run before any output is read, so kOutputsOnly
  // cannot result.
  if (layout_.states_first)
    return RefreshStates(extractor) && ExtractOutputs(extractor, outputs) ? Result::kOk
                                                                          : Result::kFailed;
  if (!ExtractOutputs(extractor, outputs))
    return Result::kFailed;
  // The caller's outputs are complete at this point, so a state failure is reported apart from a
  // run that gave nothing usable.
  return RefreshStates(extractor) ? Result::kOk : Result::kOutputsOnly;
}

bool FlatModel::ExtractOutputs(VexaExtractor* extractor, float* const* outputs) {
  for (int i = 0; i < layout_.output_count; ++i) {
    const OutputSpec& spec = layout_.outputs[i];
    if (!ExtractValues(extractor, spec.blob, outputs_[i], spec.values, spec.at_least) ||
        !ReadValues(outputs_[i], 0, spec.values, outputs[i]))
      return false;
  }
  return true;
}

bool FlatModel::RefreshStates(VexaExtractor* extractor) {
  for (int i = 0; i < layout_.state_count; ++i) {
    // Going on after a failure could use an extractor that Refresh has deleted; the states after
    // the failed one keep their old values.
    if (!Refresh(extractor, &states_[i]))
      return false;
  }
  return true;
}

}  // namespace aiec
