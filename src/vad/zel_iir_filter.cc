#include "src/vad/zel_iir_filter.h"

#include <stdlib.h>
#include <string.h>

namespace {
constexpr int32_t kMaxOrder = 24;
}  // namespace

ZelIirFilter* ZelIirFilter_Create(const float* numerator,
                                  int32_t numerator_order,
                                  const float* denominator,
                                  int32_t denominator_order) {
  if (!numerator || !denominator || numerator_order < 0 || denominator_order < 0 ||
      numerator_order > kMaxOrder || denominator_order > kMaxOrder || denominator[0] == 0.0f)
    return nullptr;
  ZelIirFilter* f = static_cast<ZelIirFilter*>(calloc(1, sizeof(ZelIirFilter)));
  if (!f)
    return nullptr;
  f->numerator_order = numerator_order;
  f->denominator_order = denominator_order;
  f->highest_order = numerator_order > denominator_order ? numerator_order : denominator_order;
  const float scale = denominator[0];
  for (int32_t k = 0; k <= numerator_order; ++k)
    f->numerator[k] = scale == 1.0f ? numerator[k] : numerator[k] / scale;
  for (int32_t k = 0; k <= denominator_order; ++k)
    f->denominator[k] = scale == 1.0f ? denominator[k] : denominator[k] / scale;
  return f;
}

int32_t ZelIirFilter_Filter(ZelIirFilter* f, const int16_t* input, int32_t count, float* output) {
  if (!f || !input || !output)
    return -1;
  const int32_t history = f->highest_order;
  for (int32_t n = 0; n < count; ++n) {
    float y = f->numerator[0] * input[n];
    for (int32_t k = 1; k <= f->numerator_order; ++k)
      y += f->numerator[k] * f->input_history[k - 1];
    for (int32_t k = 1; k <= f->denominator_order; ++k)
      y -= f->denominator[k] * f->output_history[k - 1];
    output[n] = y;
    if (history > 0) {
      memmove(f->input_history + 1, f->input_history, (history - 1) * sizeof(int16_t));
      memmove(f->output_history + 1, f->output_history, (history - 1) * sizeof(float));
      f->input_history[0] = input[n];
      f->output_history[0] = y;
    }
  }
  return 0;
}
