// The FFT engine's setup record and the steps its instruction-set builds
// share with the baseline build (zel_fft_engine.cc). Private to the engine;
// how the tables are used is told in fft_engine_passes.h.
#ifndef SRC_COMMON_INTERNAL_FFT_ENGINE_SETUP_H_
#define SRC_COMMON_INTERNAL_FFT_ENGINE_SETUP_H_

#include <stdint.h>

#include "src/common/zel_fft_engine.h"

struct ZelFftEngineSetup {
  int32_t size;  // N
  // Four-lane complex vectors of a buffer: N/8 for the real kind, N/4 for
  // the complex kind (a buffer holds 8 * vector_count floats either way).
  int32_t vector_count;
  // [0] = n = N/4, the length each lane transforms; [1] = the number of
  // radix factors of n; [2..] = the factors in pass order (at most 13).
  int32_t factors[15];
  int32_t kind;  // a ZelFftTransform
  // One block of 2 * vector_count four-float vectors, 64-byte aligned, the
  // allocation's own pointer stored in the eight bytes below it.
  float* storage;
  // Start of storage, 6 * vector_count floats: for the four bins
  // k = 4i .. 4i+3 of lane-combination block i and m = 0, 1, 2, the cosines
  // of -2 pi (m+1) k / N at 24i + 8m + (k mod 4) and their sines four floats
  // later.
  float* lane_twiddles;
  // storage + 6 * vector_count: the mixed-radix twiddles of length n, one
  // cosine and sine pair per entry (n floats for the real kind, 2n for the
  // complex kind).
  float* pass_twiddles;
};

// The engine on the baseline four-lane build alone, whatever the
// processor: the reference that the other builds must equal. |work| as
// for ZelFftEngine_TransformOrdered, but not null.
void ZelFftEngine_TransformOrderedBaseline(const ZelFftEngineSetup* setup,
                                           const float* input,
                                           float* output,
                                           float* work,
                                           ZelFftDirection direction);

// The complex kind's layout steps, distinct buffers: forward, interleaved
// (re, im) values to vectors of four real parts and four imaginary parts;
// backward, the inverse.
void ZelFftEngine_ComplexLayout(const ZelFftEngineSetup* setup,
                                const float* input,
                                float* output,
                                ZelFftDirection direction);

// The real kind's first lane-combination column (bins 0, N/8, N/4, 3N/8
// and N/2), from the four lanes' DC terms |dc| and Nyquist terms
// |nyquist| to |column|: re, im of the block's four slots (the DC and
// Nyquist bins share slot 0). Scalar, so that every build computes it the
// same way.
void ZelFftEngine_FirstColumnForward(const float* dc, const float* nyquist, float* column);
// Its inverse, scaled by 4: |column| as above to the lanes' |dc| and
// |nyquist| terms.
void ZelFftEngine_FirstColumnBackward(const float* column, float* dc, float* nyquist);

#endif  // SRC_COMMON_INTERNAL_FFT_ENGINE_SETUP_H_
