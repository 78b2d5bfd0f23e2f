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
  // The histories and the block laid out in time order, oldest first, so
  // that x(n - k) and y(n - k) are plain reads: past[kMaxOrder + n - k].
  // The sums keep their order (numerator, then denominator, k rising).
  constexpr int32_t kChunk = 256;
  float past_in[kMaxOrder + kChunk];
  float past_out[kMaxOrder + kChunk];
  for (int32_t k = 1; k <= history; ++k) {
    past_in[kMaxOrder - k] = f->input_history[k - 1];
    past_out[kMaxOrder - k] = f->output_history[k - 1];
  }
  for (int32_t start = 0; start < count; start += kChunk) {
    const int32_t length = count - start < kChunk ? count - start : kChunk;
    for (int32_t n = 0; n < length; ++n) {
      const int16_t x = input[start + n];
      float y = f->numerator[0] * x;
      for (int32_t k = 1; k <= f->numerator_order; ++k)
        y += f->numerator[k] * past_in[kMaxOrder + n - k];
      for (int32_t k = 1; k <= f->denominator_order; ++k)
        y -= f->denominator[k] * past_out[kMaxOrder + n - k];
      output[start + n] = y;
      past_in[kMaxOrder + n] = x;
      past_out[kMaxOrder + n] = y;
    }
    // The newest samples become the history of what follows; oldest first,
    // so that a block shorter than the history reads no overwritten value.
    for (int32_t k = history; k >= 1; --k) {
      past_in[kMaxOrder - k] = past_in[kMaxOrder + length - k];
      past_out[kMaxOrder - k] = past_out[kMaxOrder + length - k];
    }
  }
  for (int32_t k = 1; k <= history; ++k) {
    f->input_history[k - 1] = static_cast<int16_t>(past_in[kMaxOrder - k]);
    f->output_history[k - 1] = past_out[kMaxOrder - k];
  }
  return 0;
}
