// The FFT engine's setup record, shared by the engine's instruction-set
// builds (zel_fft_engine.cc and x86/zel_fft_engine_pair_avx.cc). Private to
// the engine; how the tables are used is told in zel_fft_engine.cc.
#ifndef SRC_COMMON_INTERNAL_FFT_ENGINE_SETUP_H_
#define SRC_COMMON_INTERNAL_FFT_ENGINE_SETUP_H_

#include <stdint.h>

#include "src/common/zel_fft_engine.h"

struct ZelFftEngineSetup {
  int32_t size;          // N
  int32_t vector_count;  // n: four-lane complex vectors of a buffer (N/8 real, N/4 complex)
  // [0] = n, [1] = number of radix passes, [2..] = their radices in pass
  // order (at most 13).
  int32_t factors[15];
  int32_t kind;  // a ZelFftTransform
  // One block, 64-byte aligned, the allocation's own pointer stored in the
  // eight bytes below it; all tables below point into it.
  float* storage;
  // Per block of four k: for lanes j = 1, 2, 3 four cosines then four sines
  // of -2 pi j k / M (24 floats per block, 6n in all).
  float* lane_twiddles;
  // Per pass, per k < L, per q = 1 .. p-1: the cosine of -2 pi q k / (L p)
  // four times, then its sine four times (8 (n - 1) floats in all).
  float* pass_twiddles;
  // Real kind: per block of four k < N/4, four cosines then four sines of
  // -2 pi k / N (N/2 floats). Null for the complex kind.
  float* split_twiddles;
};

// The real kind's last forward step, in place on the ordered output of the
// complex transform (the baseline build's; the AVX pair build uses it too).
// The real kind's split step of the forward transform, in place on the
// interleaved DFT of the N/2 complex values, and its inverse (scaled by 2)
// from |in| to |out| (|in| may be |out|): the steps the per-ISA builds of the
// engine share with the baseline.
void ZelFftEngine_SplitForward(const ZelFftEngineSetup* setup, float* data);
void ZelFftEngine_SplitBackward(const ZelFftEngineSetup* setup, const float* in, float* out);
// Block 0 of either split step alone (its edge bins are gathered one by
// one): forward in place on |out| (|in| is |out|), backward from |in| to
// |out|.
void ZelFftEngine_SplitFirstBlock(const ZelFftEngineSetup* setup,
                                  const float* in,
                                  float* out,
                                  ZelFftDirection direction);

// ZelFftEngine_TransformOrdered on the baseline four-lane build alone,
// whatever the processor: the reference that the other builds must equal.
void ZelFftEngine_TransformOrderedBaseline(const ZelFftEngineSetup* setup,
                                           const float* input,
                                           float* output,
                                           float* work,
                                           ZelFftDirection direction);

#endif  // SRC_COMMON_INTERNAL_FFT_ENGINE_SETUP_H_
