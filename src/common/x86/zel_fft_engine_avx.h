// One transform of the FFT engine on AVX: each step computes two of the
// baseline's butterflies (or lane-combination blocks) at once, one in each
// 128-bit half, with the baseline's operations in the baseline's order, so
// every result equals the baseline's bit for bit. Compiled with -mavx; call
// it only when the processor has AVX (ZelFftEngine_TransformOrdered in
// zel_fft_engine.h decides). Private to the FFT engine.
#ifndef SRC_COMMON_X86_ZEL_FFT_ENGINE_AVX_H_
#define SRC_COMMON_X86_ZEL_FFT_ENGINE_AVX_H_

#include "src/common/zel_fft_engine.h"

struct ZelFftEngineSetup;

namespace zel_fft_internal {
namespace avx {

// As ZelFftEngine_TransformOrdered, with |work| not null (16-byte aligned,
// the transform's size).
void TransformOrdered(const ZelFftEngineSetup* setup,
                      const float* input,
                      float* output,
                      float* work,
                      ZelFftDirection direction);

}  // namespace avx
}  // namespace zel_fft_internal

#endif  // SRC_COMMON_X86_ZEL_FFT_ENGINE_AVX_H_
