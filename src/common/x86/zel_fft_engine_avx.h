// One transform of the FFT engine on AVX: each radix pass computes two of
// the baseline's butterflies at once, one in each 128-bit half, with the
// baseline's operations in the baseline's order, so every result equals the
// baseline's bit for bit. Compiled with -mavx; call it only when the
// processor has AVX and the transform has a multiple of eight vectors
// (ZelFftEngine_TransformOrdered in zel_fft_engine.h decides). Private to
// the FFT engine.
#ifndef SRC_COMMON_X86_ZEL_FFT_ENGINE_AVX_H_
#define SRC_COMMON_X86_ZEL_FFT_ENGINE_AVX_H_

#include "src/common/zel_fft_engine.h"

struct ZelFftEngineSetup;

namespace zel_fft_internal {
namespace avx {

// As ZelFftEngine_TransformOrdered, with |work| not null (16-byte aligned,
// the transform's size) and setup->vector_count a multiple of 8.
void TransformOrdered(const ZelFftEngineSetup* setup,
                      const float* input,
                      float* output,
                      float* work,
                      ZelFftDirection direction);

// The real kind's split steps (ZelFftEngine_SplitForward and
// ZelFftEngine_SplitBackward), two blocks of bins at a time; any vector
// count.
void SplitForward(const ZelFftEngineSetup* setup, float* data);
void SplitBackward(const ZelFftEngineSetup* setup, const float* in, float* out);

}  // namespace avx
}  // namespace zel_fft_internal

#endif  // SRC_COMMON_X86_ZEL_FFT_ENGINE_AVX_H_
