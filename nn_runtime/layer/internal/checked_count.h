// Element counts and extents made from sizes read from model files.
//
// checked_count: each size fits an int, but three or more of them can
// overflow even 64 bits, so the product is taken with overflow checks: -1
// for an overflow or a negative factor, which no stored count equals and
// which every "at least" test refuses.
//
// checked_extent: an extent with what a layer adds to it (pads, the tail a
// stride needs, an output pad), the terms ints or products of two: the sum
// when it fits an int, -1 when it is negative or passes an int. Every layer
// that adds a pad to an extent refuses a -1 (its forward returns -1), so no
// padded size wraps round into a small or negative one.
#ifndef NN_RUNTIME_LAYER_INTERNAL_CHECKED_COUNT_H_
#define NN_RUNTIME_LAYER_INTERNAL_CHECKED_COUNT_H_

#include <climits>
#include <initializer_list>

namespace mirava {
namespace vexa {

inline long long checked_count(std::initializer_list<long long> factors) {
  long long product = 1;
  for (long long factor : factors) {
    if (factor < 0 || __builtin_mul_overflow(product, factor, &product))
      return -1;
  }
  return product;
}

inline int checked_extent(std::initializer_list<long long> terms) {
  long long sum = 0;
  for (long long term : terms) {
    if (__builtin_add_overflow(sum, term, &sum))
      return -1;
  }
  return sum < 0 || sum > INT_MAX ? -1 : static_cast<int>(sum);
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_CHECKED_COUNT_H_
