/*
 * Creates zero-filled tensors and copies them whole, dimensions together with values.
 */
#include "third_party/pellan/pellan_tensor.h"

namespace pellan {

PellanTensor::PellanTensor(int32_t channels, int32_t height, int32_t width)
    : width(width), height(height), channels(channels) {
  // The cast makes the whole product size_t: 1 x 50000 x 50000 would overflow int32_t.
  if (width > 0 && height > 0 && channels > 0)
    data.assign(static_cast<size_t>(width) * height * channels, 0.0f);
}

void PellanTensor::CopyFrom(const PellanTensor& other) {
  width = other.width;
  height = other.height;
  channels = other.channels;
  data.assign(other.data.begin(), other.data.end());
}

}  // namespace pellan
