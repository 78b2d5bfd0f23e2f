// The dot-product algorithm once for every level, over a traits struct:
//   Vec, kLanes, Zero(), Load(p), MulAdd(a, b, acc), Sum(acc).
// Include it only from an ISA file, after <immintrin.h>, and instantiate it
// with that file's traits, which live in the file's ISA-named namespace; the
// instantiation's name then carries the namespace, so the linker never
// mixes levels.
#ifndef NN_RUNTIME_KERNELS_INTERNAL_DOT_PRODUCT_KERNEL_H_
#define NN_RUNTIME_KERNELS_INTERNAL_DOT_PRODUCT_KERNEL_H_

namespace mirava {
namespace vexa {

template <typename Traits>
float DotProductKernel(const float* a, const float* b, int n) {
  typename Traits::Vec acc0 = Traits::Zero();
  typename Traits::Vec acc1 = Traits::Zero();
  int i = 0;
  // Two accumulators hide the latency of the add chain.
  for (; i + 2 * Traits::kLanes <= n; i += 2 * Traits::kLanes) {
    acc0 = Traits::MulAdd(Traits::Load(a + i), Traits::Load(b + i), acc0);
    acc1 = Traits::MulAdd(Traits::Load(a + i + Traits::kLanes),
                          Traits::Load(b + i + Traits::kLanes), acc1);
  }
  for (; i + Traits::kLanes <= n; i += Traits::kLanes) {
    acc0 = Traits::MulAdd(Traits::Load(a + i), Traits::Load(b + i), acc0);
  }
  float sum = Traits::Sum(Traits::Add(acc0, acc1));
  for (; i < n; ++i)
    sum += a[i] * b[i];
  return sum;
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_KERNELS_INTERNAL_DOT_PRODUCT_KERNEL_H_
