#include "nn_runtime/layer/noop.h"

namespace mirava {
namespace vexa {

Noop::Noop() {
  single_blob_io = false;
  supports_in_place = true;
  supports_packing = true;
  supports_bf16_storage = true;
  // Half-precision storage is an ARM feature; never on x86-64.
  supports_fp16_storage = false;
}

Noop::~Noop() = default;

int Noop::forward_in_place(std::vector<Mat>&, const NetOptions&) const {
  return 0;
}

}  // namespace vexa
}  // namespace mirava
