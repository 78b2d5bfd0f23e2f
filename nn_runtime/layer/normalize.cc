/*
 * Divides a float blob by its L2 norm in place and multiplies it by loaded scale values.
 * load_param must run before load_model, which asks the model for as many values as the parameters
 * gave. forward_in_place then takes one of three paths by its two flags; in each, every sum of
 * squares is finished before the values it was built from are overwritten. Two of the paths keep
 * their sums in a scratch blob from the options' temporary allocator, obtained before the first
 * write.
 */
#include "nn_runtime/layer/normalize.h"

#include <algorithm>
#include <cmath>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Normalize::Normalize()
    : norm_over_spatial(0),
      norm_over_channels(1),
      shared_scale(0),
      epsilon(0.0001f),
      epsilon_mode(0),
      scale_count(0) {
  single_blob_io = true;
  supports_in_place = true;
}

Normalize::~Normalize() = default;

int Normalize::load_param(const ParamDict& pd) {
  norm_over_spatial = pd.get_int(0, 0);
  norm_over_channels = pd.get_int(4, 1);
  shared_scale = pd.get_int(1, 0);
  epsilon = pd.get_float(2, 0.0001f);
  epsilon_mode = pd.get_int(9, 0);
  scale_count = pd.get_int(3, 0);
  return 0;
}

int Normalize::load_model(ModelBin& mb) {
  // The count is not compared with a channel number here, because that is known only when a blob
  // arrives; forward_in_place makes that check.
  scale_data = mb.load(scale_count, 1);
  if (scale_data.empty() || scale_data.w < 1)
    return -100;
  return 0;
}

int Normalize::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  const Mat& m = bottom_top_blob;
  if (!norm_over_spatial && !norm_over_channels)
    return 0;
  const int channels = m.c;
  const int scales = scale_data.empty() ? 0 : scale_data.w;
  // This comes before any write, so a refused blob keeps its values. Three scales for four
  // channels are refused unless the scale is shared, when one is enough.
  if (scales < (shared_scale ? 1 : channels)) {
    vexa_log(kLogError, "Normalize has %d scale values for %d channels", scales, channels);
    return -1;
  }
  const float* scale = static_cast<const float*>(scale_data.data);
  auto scale_of = [&](int q) { return shared_scale ? scale[0] : scale[q]; };
  // For s = 0 and epsilon 0.0001, mode 0 gives 0.01, mode 1 gives 0.0001 and any other mode 0.01,
  // so a positive epsilon keeps the reciprocals below finite.
  auto norm = [&](float s) {
    if (epsilon_mode == 0)
      return std::sqrt(s + epsilon);
    if (epsilon_mode == 1)
      return std::max(std::sqrt(s), epsilon);
    return std::sqrt(std::max(s, epsilon));
  };
  const size_t size = static_cast<size_t>(m.w) * m.h * m.d;
  // Channels start cstep elements apart, which need not equal size, so loops over one channel stop
  // at size.
  auto channel = [&](int q) { return static_cast<float*>(m.data) + q * m.cstep; };
  // Eight running sums, so that the loop runs in vectors (the order of the
  // additions is free).
  auto sum_of_squares = [&](const float* x) {
    float partial[8] = {};
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      for (int k = 0; k < 8; k++)
        partial[k] += x[i + k] * x[i + k];
    }
    float s = 0.f;
    // The remainder after the groups of eight: with 19 values the loop above covers 0 to 15 and
    // this one adds 16 to 18.
    for (; i < size; i++)
      s += x[i] * x[i];
    for (int k = 0; k < 8; k++)
      s += partial[k];
    return s;
  };

  if (norm_over_spatial && norm_over_channels) {
    Mat partial;
    partial.create(channels, m.elemsize, opt.temp_alloc);
    if (partial.empty())
      return -100;
    float* sums = static_cast<float*>(partial.data);
    for (int q = 0; q < channels; q++)
      sums[q] = sum_of_squares(channel(q));
    float s = 0.f;
    for (int q = 0; q < channels; q++)
      s += sums[q];
    // One factor serves the whole blob. With epsilon 0, channel sums of 9 and 16 give s = 25 and a
    // = 0.2.
    const float a = 1.f / norm(s);
    for (int q = 0; q < channels; q++) {
      const float factor = a * scale_of(q);
      float* x = channel(q);
      for (size_t i = 0; i < size; i++)
        x[i] *= factor;
    }
    return 0;
  }
  if (norm_over_spatial) {
    for (int q = 0; q < channels; q++) {
      float* x = channel(q);
      // The norm has to be taken before the loop below, which overwrites the values it is computed
      // from.
      const float inverse = 1.f / norm(sum_of_squares(x));
      const float factor = scale_of(q);
      for (size_t i = 0; i < size; i++)
        x[i] = x[i] * factor * inverse;
    }
    return 0;
  }
  // One slot per position in a channel. It holds the running sum over the channels first and the
  // reciprocal of the norm afterwards.
  Mat inverse_norms;
  inverse_norms.create(static_cast<int>(size), m.elemsize, opt.temp_alloc);
  if (inverse_norms.empty())
    return -100;
  float* inverse = static_cast<float*>(inverse_norms.data);
  for (size_t i = 0; i < size; i++)
    inverse[i] = 0.f;
  for (int q = 0; q < channels; q++) {
    const float* x = channel(q);
    for (size_t i = 0; i < size; i++)
      inverse[i] += x[i] * x[i];
  }
  // A shared scale is folded in here, which saves a multiplication per value below: scale 20 and a
  // sum of 4 with epsilon 0 store 20 / 2 = 10.
  for (size_t i = 0; i < size; i++)
    inverse[i] = (shared_scale ? scale[0] : 1.f) / norm(inverse[i]);
  for (int q = 0; q < channels; q++) {
    float* x = channel(q);
    if (shared_scale) {
      for (size_t i = 0; i < size; i++)
        x[i] = inverse[i] * x[i];
    } else {
      const float factor = scale[q];
      for (size_t i = 0; i < size; i++)
        x[i] = x[i] * factor * inverse[i];
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
