// The pitch estimator's correlation sums in the AVX build: four lags side by
// side in one vector of doubles, each lag's sum in the order of n as in the
// baseline, so the same values bit for bit. Compiled with -mavx; call them
// only when ZelCpuHasAvx(). Private to the DSP library.
#ifndef SRC_VAD_X86_PITCH_CORRELATIONS_AVX_H_
#define SRC_VAD_X86_PITCH_CORRELATIONS_AVX_H_

#include <stdint.h>

namespace zel_pitch {
namespace avx {

// ZelAutocorrelation: out[i] = sum over n < length - i of x[n] x[n + i],
// from n = 0, for i = 0 to order.
void Autocorrelation(double* out, const double* x, int32_t length, int32_t order);

// For l = 0 to 3, from n = 0 to count - 1 in order:
//   product[l] = sum current[n] delayed[n - l],
//   energy[l] = sum delayed[n - l]^2
// (delayed[-3] to delayed[count - 1] are read).
void LagFourSums(const double* current,
                 const double* delayed,
                 int count,
                 double* product,
                 double* energy);

// The gain fit's filter over one run of outputs that read only samples
// before the run, four outputs side by side, each sum in the order of its
// taps from +0 as in the baseline:
//   out[n] = sum over t < 9 of taps[t] signal[n + t]  (TappedRun),
//   out[n] = sum over j < 5 of damper[j] line[n - j]  (DampedRun),
// for n < count.
void TappedRun(const double* taps, const double* signal, int count, double* out);
void DampedRun(const double* damper, const double* line, int count, double* out);

}  // namespace avx
}  // namespace zel_pitch

#endif  // SRC_VAD_X86_PITCH_CORRELATIONS_AVX_H_
