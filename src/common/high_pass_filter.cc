#include "src/common/high_pass_filter.h"

#include <stdlib.h>

namespace {

// Clipped outputs tolerated before the input gain and the pole change.
constexpr int32_t kMaxClipEvents = 10;
constexpr float kReducedInputGain = 0.95f;

// The pole a rate starts with, and the one it moves to after the clip
// events; false for rates without a table entry.
bool PolesForRate(int32_t sample_rate, float* initial, float* after_clipping) {
  switch (sample_rate) {
    case 8000:
      *initial = 0.91f;
      *after_clipping = 0.9f;
      return true;
    case 16000:
      *initial = 0.982f;
      *after_clipping = 0.998f;
      return true;
    case 32000:
      *initial = 0.992f;
      *after_clipping = 0.999f;
      return true;
    default:
      return false;
  }
}

void SetPole(ZelHighPassFilter* filter, float pole) {
  filter->pole = pole;
  filter->coefficient = (1.0f - pole) * (1.0f - pole) * 0.7f + pole * pole;
}

}  // namespace

ZelHighPassFilter* ZelHighPassFilter_Create(int32_t sample_rate) {
  ZelHighPassFilter* filter = static_cast<ZelHighPassFilter*>(calloc(1, sizeof(ZelHighPassFilter)));
  if (!filter)
    return nullptr;
  filter->sample_rate = sample_rate;
  filter->input_gain = 1.0f;
  float initial = 0.0f;
  float after_clipping = 0.0f;
  PolesForRate(sample_rate, &initial, &after_clipping);
  SetPole(filter, initial);
  return filter;
}

void ZelHighPassFilter_Free(ZelHighPassFilter* filter) {
  free(filter);
}

void ZelHighPassFilter_Reset(ZelHighPassFilter* filter) {
  if (!filter)
    return;
  filter->input_gain = 1.0f;
  filter->clip_events = 0;
  float initial = filter->pole;
  float after_clipping = 0.0f;
  PolesForRate(filter->sample_rate, &initial, &after_clipping);
  SetPole(filter, initial);
}

void ZelHighPassFilter_Process(ZelHighPassFilter* filter,
                               const float* input,
                               int count,
                               float* output) {
  if (!filter || !input || !output || count <= 0)
    return;
  // The recursion's state and constants in locals: the output stores might
  // otherwise alias them, and each sample would wait on a store and a load.
  float state1 = filter->state1;
  float state2 = filter->state2;
  float input_gain = filter->input_gain;
  float pole = filter->pole;
  float coefficient = filter->coefficient;
  for (int i = 0; i < count; ++i) {
    const float scaled = input_gain * input[i];
    const float old_state1 = state1;
    const float y = pole * (old_state1 + scaled);
    state1 = 2.0f * (y - scaled) + state2;
    state2 = scaled - (old_state1 + scaled) * coefficient;
    output[i] = y;
    if (filter->clip_events < kMaxClipEvents &&
        ((y <= -32768.0f && scaled > -32768.0f) || (y >= 32767.0f && scaled < 32767.0f))) {
      if (++filter->clip_events == kMaxClipEvents) {
        float initial = 0.0f;
        float after_clipping = filter->pole;
        PolesForRate(filter->sample_rate, &initial, &after_clipping);
        filter->input_gain = kReducedInputGain;
        SetPole(filter, after_clipping);
        input_gain = filter->input_gain;
        pole = filter->pole;
        coefficient = filter->coefficient;
      }
    }
  }
  filter->state1 = state1;
  filter->state2 = state2;
}
