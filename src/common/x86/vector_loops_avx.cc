#include "src/common/x86/vector_loops_avx.h"

#include "src/common/internal/vector_loops.h"

namespace zel_vector_loops {
namespace avx {
namespace {

struct Avx {
  static constexpr int kLanes = 8;
  typedef float V __attribute__((vector_size(32)));
};

}  // namespace

void MultiplyAccumulate(const ZelSpectrumView* x_partitions,
                        const ZelSpectrumView* h_partitions,
                        int partitions,
                        int bins,
                        float* out_re,
                        float* out_im) {
  zel_vector_loops::MultiplyAccumulate<Avx>(x_partitions, h_partitions, partitions, bins, out_re,
                                            out_im);
}

void PartitionStep(float* w_re,
                   float* w_im,
                   const float* x_re,
                   const float* x_im,
                   const float* e_re,
                   const float* e_im,
                   const float* rate,
                   float prop,
                   int bins) {
  zel_vector_loops::PartitionStep<Avx>(w_re, w_im, x_re, x_im, e_re, e_im, rate, prop, bins);
}

void CrossSpectrum(float* out_re,
                   float* out_im,
                   const float* a_re,
                   const float* a_im,
                   const float* b_re,
                   const float* b_im,
                   int n) {
  zel_vector_loops::CrossSpectrum<Avx>(out_re, out_im, a_re, a_im, b_re, b_im, n);
}

void SmoothSpectrum(float* out_re,
                    float* out_im,
                    const float* a_re,
                    const float* a_im,
                    const float* b_re,
                    const float* b_im,
                    int n,
                    float x) {
  zel_vector_loops::SmoothSpectrum<Avx>(out_re, out_im, a_re, a_im, b_re, b_im, n, x);
}

void PhaseTransform(float* out_re,
                    float* out_im,
                    const float* re,
                    const float* im,
                    int n,
                    float floor) {
  zel_vector_loops::PhaseTransform<Avx>(out_re, out_im, re, im, n, floor);
}

void MagnitudesOver(float* values, int n, float divisor) {
  zel_vector_loops::MagnitudesOver<Avx>(values, n, divisor);
}

void Multiply(float* out, const float* a, const float* b, int n) {
  zel_vector_loops::Multiply<Avx>(out, a, b, n);
}

void DeinterleaveScaled(float* re, float* im, const float* pairs, int n, float scale) {
  zel_vector_loops::DeinterleaveScaled<Avx>(re, im, pairs, n, scale);
}

void Interleave(float* pairs, const float* re, const float* im, int n) {
  zel_vector_loops::Interleave<Avx>(pairs, re, im, n);
}

void SparseFir4(float* out,
                const float* coefficients,
                const float* in,
                int from,
                int length,
                int sparsity,
                int offset) {
  zel_vector_loops::SparseFir<Avx, 4>(out, coefficients, in, from, length, sparsity, offset);
}

void AddScaled(float* out, float scale, const float* in, int n) {
  zel_vector_loops::AddScaled<Avx>(out, scale, in, n);
}

void Combine3(float* out,
              float a,
              const float* x,
              float b,
              const float* y,
              float c,
              const float* z,
              int n) {
  zel_vector_loops::Combine3<Avx>(out, a, x, b, y, c, z, n);
}

}  // namespace avx
}  // namespace zel_vector_loops
