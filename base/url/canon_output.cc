#include "base/url/canon_output.h"

#include <algorithm>
#include <limits>

namespace base {

namespace {

constexpr int32_t kInitialCapacity = 16;
// Buffers stop growing below this size.
constexpr int32_t kCapacityLimit = 1 << 30;

}  // namespace

CanonOutput::~CanonOutput() = default;

bool CanonOutput::Grow() {
  int32_t new_capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
  while (new_capacity <= capacity_) {
    if (new_capacity >= kCapacityLimit / 2)
      return false;
    new_capacity *= 2;
  }
  Resize(new_capacity);
  return true;
}

StringCanonOutput::StringCanonOutput(std::string* output) : output_(output) {
  // A string beyond the int32 range offers only what capacity_ can count.
  const size_t usable =
      std::min(output->size(), static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  buffer_ = output->data();
  capacity_ = static_cast<int32_t>(usable);
}

StringCanonOutput::~StringCanonOutput() = default;

void StringCanonOutput::Resize(int32_t size) {
  output_->resize(static_cast<size_t>(size));
  buffer_ = output_->data();
  capacity_ = size;
}

void StringCanonOutput::Complete() {
  Resize(length_);
}

}  // namespace base
