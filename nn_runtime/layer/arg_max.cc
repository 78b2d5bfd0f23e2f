#include "nn_runtime/layer/arg_max.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// (value, position) ranked by value, then position, higher first. A NaN
// ranks below every number (and among NaNs by position), so the order stays
// total and the selection well defined.
bool arg_max_ranks_above(const std::pair<float, int>& a, const std::pair<float, int>& b) {
  const bool a_nan = std::isnan(a.first);
  const bool b_nan = std::isnan(b.first);
  if (a_nan != b_nan)
    return b_nan;
  if (!a_nan && a.first != b.first)
    return a.first > b.first;
  return a.second > b.second;
}

}  // namespace

ArgMax::ArgMax() : output_values(0), top_count(1) {
  single_blob_io = true;
}

ArgMax::~ArgMax() = default;

int ArgMax::load_param(const ParamDict& pd) {
  output_values = pd.get_int(0, 0);
  top_count = pd.get_int(1, 1);
  return 0;
}

int ArgMax::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const Mat bottom = bottom_blob;  // kept alive if the top is the bottom
  const size_t per_channel = static_cast<size_t>(bottom.w) * bottom.h * bottom.d;
  const int64_t n = bottom.data ? static_cast<int64_t>(per_channel) * bottom.c : 0;
  const int k = top_count;
  if (k < 0 || k > n || n > INT32_MAX) {
    vexa_log(kLogError, "ArgMax of the %d largest of %lld values", k, static_cast<long long>(n));
    return -1;
  }
  if (n > 0 && (bottom.elemsize != 4 || bottom.packing != 1)) {
    vexa_log(kLogError, "ArgMax takes fp32 values, not %zu-byte elements", bottom.elemsize);
    return -1;
  }
  Mat out;
  out.create(k, output_values != 0 ? 2 : 1, 4u, opt.blob_alloc);
  if (out.empty())
    return -100;
  std::vector<std::pair<float, int>> pairs;
  pairs.reserve(static_cast<size_t>(n));
  for (int q = 0; q < bottom.c; q++) {
    const float* values = static_cast<const float*>(bottom.data) + q * bottom.cstep;
    for (size_t i = 0; i < per_channel; i++)
      pairs.emplace_back(values[i], static_cast<int>(pairs.size()));
  }
  // A heap of k: about n·log k comparisons.
  std::partial_sort(pairs.begin(), pairs.begin() + k, pairs.end(), arg_max_ranks_above);
  float* top = static_cast<float*>(out.data);
  float* positions = output_values != 0 ? top + k : top;
  for (int j = 0; j < k; j++) {
    if (output_values != 0)
      top[j] = pairs[j].first;
    positions[j] = static_cast<float>(pairs[j].second);
  }
  top_blob = out;
  return 0;
}

}  // namespace vexa
}  // namespace mirava
