// PellanTensor: a block of floats with three dimensions, the unit that
// Pellan layers exchange. Every tensor a layer makes is (1, 1, n): one row of
// n values.
//
// Threads: a plain value; no synchronisation.
#ifndef THIRD_PARTY_PELLAN_PELLAN_TENSOR_H_
#define THIRD_PARTY_PELLAN_PELLAN_TENSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace pellan {

struct PellanTensor {
  PellanTensor() = default;
  // width x height x channels values, all zero. A negative dimension makes
  // an empty tensor (its dimensions are kept as given).
  PellanTensor(int32_t channels, int32_t height, int32_t width);

  // Takes over the dimensions and the values of |other|, reusing this
  // tensor's storage when it is large enough.
  void CopyFrom(const PellanTensor& other);

  int32_t width = 0;  // innermost: values per row
  int32_t height = 0;
  int32_t channels = 0;
  std::vector<float> data;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_PELLAN_TENSOR_H_
