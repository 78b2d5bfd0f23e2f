// Element counts made from sizes read from model files. Each size fits an
// int, but three or more of them can overflow even 64 bits, so the product
// is taken with overflow checks: -1 for an overflow or a negative factor,
// which no stored count equals and which every "at least" test refuses.
#ifndef NN_RUNTIME_LAYER_INTERNAL_CHECKED_COUNT_H_
#define NN_RUNTIME_LAYER_INTERNAL_CHECKED_COUNT_H_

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

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_CHECKED_COUNT_H_
