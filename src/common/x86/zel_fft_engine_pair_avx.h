// Two forward real transforms of the FFT engine at once on AVX: transform A
// runs in the low 128-bit half of every vector and transform B in the high
// half, through the same passes as the baseline build, so each result equals
// the baseline's bit for bit. Compiled with -mavx; call it only when the
// processor has AVX (ZelFftEngine_TransformPairForward in zel_fft_engine.h
// decides). Private to the FFT engine.
#ifndef SRC_COMMON_X86_ZEL_FFT_ENGINE_PAIR_AVX_H_
#define SRC_COMMON_X86_ZEL_FFT_ENGINE_PAIR_AVX_H_

struct ZelFftEngineSetup;

namespace zel_fft_internal {
namespace avx {

// |setup| of the real kind. |input_a|, |input_b|: N floats each;
// |output_a|, |output_b|: N floats each, ordered layout; |work|: 4N floats;
// all 32-byte aligned and distinct.
void TransformPairForward(const ZelFftEngineSetup* setup,
                          const float* input_a,
                          const float* input_b,
                          float* output_a,
                          float* output_b,
                          float* work);

}  // namespace avx
}  // namespace zel_fft_internal

#endif  // SRC_COMMON_X86_ZEL_FFT_ENGINE_PAIR_AVX_H_
