#include "src/delay/internal/linear_resampler.h"

#include <string.h>

#include "src/common/zel_log.h"

namespace {

int32_t GreatestCommonDivisor(int32_t a, int32_t b) {
  while (b != 0) {
    const int32_t rest = a % b;
    a = b;
    b = rest;
  }
  return a;
}

// Answers false when the pair needs more phases than the tables hold; the
// resampler then keeps its old tables and rates.
bool Rebuild(ZelLinearResampler* resampler, int32_t in_rate, int32_t out_rate) {
  const int32_t divisor = GreatestCommonDivisor(in_rate, out_rate);
  const int32_t phases = out_rate / divisor;
  if (phases > kZelLinearResamplerMaxPhases) {
    ZEL_LOG(kZelLogPlain, "[addr=%p] linear resampler: %d Hz -> %d Hz needs %d phases, at most %d",
            static_cast<void*>(resampler), in_rate, out_rate, phases, kZelLinearResamplerMaxPhases);
    return false;
  }
  // Output j of a period lies (j + 1) u input samples into it, u = input
  // samples per output sample, in single precision; steps[j] is how far the
  // integer part moved since output j - 1. (At 48 kHz 173 u comes out as
  // 1499.9999, so a period of 1500 input samples takes 1499: far and near
  // pass through the same tables and keep their lag.)
  const float u = static_cast<float>(in_rate / divisor) / static_cast<float>(phases);
  resampler->steps[0] = static_cast<int32_t>(u);
  resampler->fractions[0] = u - static_cast<float>(static_cast<int32_t>(u));
  for (int32_t j = 1; j < phases; ++j) {
    const float w = static_cast<float>(j + 1) * u;
    resampler->fractions[j] = w - static_cast<float>(static_cast<int32_t>(w));
    resampler->steps[j] = static_cast<int32_t>(w) - static_cast<int32_t>(static_cast<float>(j) * u);
  }
  resampler->in_rate = in_rate;
  resampler->out_rate = out_rate;
  resampler->phases = phases;
  resampler->phase = phases - 1;
  resampler->carry = 0;
  resampler->last_sample = 0;
  return true;
}

}  // namespace

void ZelLinearResampler_Init(ZelLinearResampler* resampler) {
  memset(resampler, 0, sizeof(*resampler));
}

int32_t ZelLinearResampler_Process(ZelLinearResampler* resampler,
                                   const int16_t* in,
                                   int32_t count,
                                   int32_t in_rate,
                                   int32_t out_rate,
                                   int16_t* out,
                                   int32_t capacity) {
  if (count < 1 || in_rate <= 0 || out_rate <= 0 || capacity < 1)
    return 0;
  if (in_rate == out_rate) {
    const int32_t copied = count < capacity ? count : capacity;
    memcpy(out, in, static_cast<size_t>(copied) * sizeof(int16_t));
    return copied;
  }
  if ((in_rate != resampler->in_rate || out_rate != resampler->out_rate) &&
      !Rebuild(resampler, in_rate, out_rate))
    return 0;
  int32_t position = resampler->carry;
  int32_t phase = resampler->phase;
  int32_t produced = 0;
  while (position < count && produced < capacity) {
    const float previous =
        position == 0 ? resampler->last_sample : static_cast<float>(in[position - 1]);
    const float value =
        previous + (static_cast<float>(in[position]) - previous) * resampler->fractions[phase];
    out[produced++] = static_cast<int16_t>(value);
    phase = (phase + 1) % resampler->phases;
    position += resampler->steps[phase];
  }
  // A full |out| stops early; the rest of the block is skipped rather than
  // carried, so the next block starts in step.
  resampler->carry = position >= count ? position - count : 0;
  resampler->phase = phase;
  resampler->last_sample = in[count - 1];
  return produced;
}
