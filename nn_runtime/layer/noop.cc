#include "nn_runtime/layer/noop.h"

#include "nn_runtime/cpu.h"

namespace mirava {
namespace vexa {

Noop::Noop() {
  single_blob_io = false;
  supports_in_place = true;
  supports_packing = true;
  supports_bf16_storage = true;
  // Half-precision storage is an ARM feature: the query answers no on x86-64.
  supports_fp16_storage = cpu_feature_query_off() != 0;
}

Noop::~Noop() = default;

int Noop::forward_in_place(std::vector<Mat>&, const NetOptions&) const {
  return 0;
}

}  // namespace vexa
}  // namespace mirava
