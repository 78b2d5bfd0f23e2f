// ZelLinearResampler: a cheap rate converter by linear interpolation between
// neighbouring input samples, for signals whose fine detail does not matter
// (the fingerprints of the low-power delay estimator). Consecutive blocks
// form one continuous stream: the phase, the start position in the next
// block and the last input sample carry over. Plain data, embedded in its
// owner.
//
// Threads: none inside.
#ifndef SRC_DELAY_INTERNAL_LINEAR_RESAMPLER_H_
#define SRC_DELAY_INTERNAL_LINEAR_RESAMPLER_H_

#include <stdint.h>

// The most output phases the tables hold: out_rate / gcd(in_rate, out_rate)
// may not exceed it (48, 32 and 16 kHz to 5536 Hz need 173).
constexpr int32_t kZelLinearResamplerMaxPhases = 500;

struct ZelLinearResampler {
  int32_t in_rate;  // rates the tables were built for; 0 before the first block
  int32_t out_rate;
  int32_t phase;        // index into the tables of the last output
  int32_t carry;        // input position of the next output, relative to the next block
  int16_t last_sample;  // last input sample of the previous block
  int32_t phases;       // t: output samples per period of the rate ratio
  int32_t steps[kZelLinearResamplerMaxPhases];    // input advance before each phase
  float fractions[kZelLinearResamplerMaxPhases];  // position between two inputs
};

// All zero: tables are built on the first block.
void ZelLinearResampler_Init(ZelLinearResampler* resampler);

// Converts |count| samples at |in_rate| to |out_rate| into |out|, at most
// |capacity| samples; answers the samples written. Equal rates copy.
// Rates of 0 or below, and a rate pair that needs more phases than the
// tables hold, produce nothing; the latter logs "[addr=%p] linear
// resampler: %d Hz -> %d Hz needs %d phases, at most %d" (kZelLogPlain)
// each time. A full |out| stops the block early: the rest of it is skipped,
// not carried.
int32_t ZelLinearResampler_Process(ZelLinearResampler* resampler,
                                   const int16_t* in,
                                   int32_t count,
                                   int32_t in_rate,
                                   int32_t out_rate,
                                   int16_t* out,
                                   int32_t capacity);

#endif  // SRC_DELAY_INTERNAL_LINEAR_RESAMPLER_H_
