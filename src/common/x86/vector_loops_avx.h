// The DSP library's per-bin loops (internal/vector_loops.h) in the AVX
// build: eight lanes, bit for bit the baseline's values. Compiled with
// -mavx; call them only when ZelCpuHasAvx(). Each has the contract of the
// template of the same name. Private to the DSP library.
#ifndef SRC_COMMON_X86_VECTOR_LOOPS_AVX_H_
#define SRC_COMMON_X86_VECTOR_LOOPS_AVX_H_

#include <stdint.h>

#include "src/common/internal/vector_loops.h"
#include "src/common/spectrum_view.h"

namespace zel_vector_loops {
namespace avx {

void MultiplyAccumulate(const ZelSpectrumView* x_partitions,
                        const ZelSpectrumView* h_partitions,
                        int partitions,
                        int bins,
                        float* out_re,
                        float* out_im);
void PartitionStep(float* w_re,
                   float* w_im,
                   const float* x_re,
                   const float* x_im,
                   const float* e_re,
                   const float* e_im,
                   const float* rate,
                   float prop,
                   int bins);
void CrossSpectrum(float* out_re,
                   float* out_im,
                   const float* a_re,
                   const float* a_im,
                   const float* b_re,
                   const float* b_im,
                   int n);
void SmoothSpectrum(float* out_re,
                    float* out_im,
                    const float* a_re,
                    const float* a_im,
                    const float* b_re,
                    const float* b_im,
                    int n,
                    float x);
void PhaseTransform(float* out_re,
                    float* out_im,
                    const float* re,
                    const float* im,
                    int n,
                    float floor);
void MagnitudesOver(float* values, int n, float divisor);
void Multiply(float* out, const float* a, const float* b, int n);
void DeinterleaveScaled(float* re, float* im, const float* pairs, int n, float scale);
void Interleave(float* pairs, const float* re, const float* im, int n);
// SparseFir with the three-band filter bank's four taps.
void SparseFir4(float* out,
                const float* coefficients,
                const float* in,
                int from,
                int length,
                int sparsity,
                int offset);
void AddScaled(float* out, float scale, const float* in, int n);
void FloatToInt16Scaled(int16_t* dst, const float* src, int n, float scale);
void Int16ToFloatScaled(float* dst, const int16_t* src, int n, float scale);
// The smallest and the largest of values[from..count-1] (count - from >= 2,
// values[from] a number), non-numbers never chosen; and the first index in
// [from, count) holding |value|, |from| when none does (ZelArgMinMax's
// steps in numeric_routines.cc).
void MinMax(const float* values, int from, int count, float* smallest, float* largest);
int FirstIndexOf(const float* values, int from, int count, float value);
void CoherenceStep(const CoherenceState& state,
                   const CoherenceInput& in,
                   float far_floor,
                   float tiny,
                   int n,
                   float* coherence_ed,
                   float* coherence_xd);
void NoiseSmoothing(float* smoothed,
                    const float* ratio,
                    const float* frequency_smoothed,
                    float alpha,
                    float least_step,
                    int n);
void NoiseUpdate(float* noise_min,
                 float* ratio,
                 float* smoothed_noise,
                 float* output,
                 const float* smoothed,
                 float minimum_floor,
                 float absent_high,
                 float absent_span,
                 float noise_step,
                 float over_estimate,
                 float scale,
                 int n);
void WeightedCrossSpectrum(float* packed,
                           float* smoothed_re,
                           float* smoothed_im,
                           const float* near_packed,
                           const float* far_packed,
                           float length,
                           int used_bins,
                           int bins,
                           float keep,
                           float floor);
void Combine3(float* out,
              float a,
              const float* x,
              float b,
              const float* y,
              float c,
              const float* z,
              int n);

}  // namespace avx
}  // namespace zel_vector_loops

#endif  // SRC_COMMON_X86_VECTOR_LOOPS_AVX_H_
