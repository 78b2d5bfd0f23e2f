// ZelDitherNoise: a uniform dither generator of about -85 dBFS.
//
// A 20-bit congruential sequence: state = (state * 2045 + 1) mod 2^20, value
// = (state * 2^-19 - 1) * amplitude, uniform in [-amplitude, amplitude). The
// same state gives the same sequence every time.
//
// Threads: none inside; a generator belongs to one owner thread.
// Ownership: ZelDitherNoise_Create allocates, ZelDitherNoise_Free releases;
// both Free and Reset accept null.
#ifndef SRC_COMMON_DITHER_NOISE_H_
#define SRC_COMMON_DITHER_NOISE_H_

#include <stdint.h>

struct ZelDitherNoise {
  int32_t state;
  float amplitude;  // on the 16-bit scale
};

// State 13579, amplitude dbfs_to_int16_amplitude(-85) (about 1.8427); null
// when memory runs out.
ZelDitherNoise* ZelDitherNoise_Create();
void ZelDitherNoise_Free(ZelDitherNoise* generator);
// Back to state 13579.
void ZelDitherNoise_Reset(ZelDitherNoise* generator);
// Fills |count| floats; nothing for count < 1.
void ZelDitherNoise_Generate(ZelDitherNoise* generator, float* out, int count);

#endif  // SRC_COMMON_DITHER_NOISE_H_
