/*
 * Fills float buffers with low-level noise from an integer recurrence whose state lives in the
 * generator, so consecutive Generate calls continue one sequence.
 */
#include "src/common/dither_noise.h"

#include <stdlib.h>

#include "src/common/audio_utils.h"

namespace {

constexpr int32_t kInitialState = 13579;
constexpr float kDitherLevelDbfs = -85.0f;

}  // namespace

ZelDitherNoise* ZelDitherNoise_Create() {
  ZelDitherNoise* generator = static_cast<ZelDitherNoise*>(calloc(1, sizeof(ZelDitherNoise)));
  if (!generator)
    return nullptr;
  generator->state = kInitialState;
  generator->amplitude = dbfs_to_int16_amplitude(kDitherLevelDbfs);
  return generator;
}

void ZelDitherNoise_Free(ZelDitherNoise* generator) {
  free(generator);
}

void ZelDitherNoise_Reset(ZelDitherNoise* generator) {
  if (generator)
    generator->state = kInitialState;
}

void ZelDitherNoise_Generate(ZelDitherNoise* generator, float* out, int count) {
  if (!generator || !out)
    return;
  // The state stays below 2^20, so the product stays below 2^31.
  uint32_t state = static_cast<uint32_t>(generator->state);
  for (int i = 0; i < count; ++i) {
    // A multiplier that is 1 mod 4 and an odd increment give the full period of 2^20 from any
    // state, zero included.
    state = (state * 2045u + 1u) & 0xfffffu;
    // From 13579 the first new state is 506080: 506080 / 524288 - 1 = -0.0347, about -0.064 after
    // scaling.
    out[i] = (static_cast<float>(state) * (1.0f / 524288.0f) - 1.0f) * generator->amplitude;
  }
  generator->state = static_cast<int32_t>(state);
}
