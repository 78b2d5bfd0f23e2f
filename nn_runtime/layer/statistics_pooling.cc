#include "nn_runtime/layer/statistics_pooling.h"

#include <cmath>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

StatisticsPooling::StatisticsPooling() : include_stddev(0) {
  single_blob_io = true;
}

StatisticsPooling::~StatisticsPooling() = default;

int StatisticsPooling::load_param(const ParamDict& pd) {
  include_stddev = pd.get_int(0, 0);
  return 0;
}

int StatisticsPooling::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  const int c = bottom_blob.c;
  const int outw = include_stddev ? 2 * c : c;
  if (outw <= 0) {
    top_blob.release();
    return 0;
  }
  top_blob.create(outw, bottom_blob.elemsize, opt.blob_alloc);
  if (top_blob.data == nullptr || top_blob.total() == 0)
    return -100;
  float* out = static_cast<float*>(top_blob.data);

  // A 4-D channel holds w·h·d values; all of them are pooled.
  const long long n = static_cast<long long>(bottom_blob.w) * bottom_blob.h * bottom_blob.d;
  if (n <= 0) {
    std::memset(out, 0, static_cast<size_t>(outw) * sizeof(float));
    return 0;
  }
  const float inv = 1.f / (static_cast<float>(bottom_blob.w) * static_cast<float>(bottom_blob.h) *
                           static_cast<float>(bottom_blob.d));
  for (int k = 0; k < c; k++) {
    const float* in = static_cast<const float*>(bottom_blob.data) + k * bottom_blob.cstep;
    float sum = 0.f;
    for (long long i = 0; i < n; i++)
      sum += in[i];
    const float mean = sum * inv;
    out[k] = mean;
    if (include_stddev) {
      float squares = 0.f;
      for (long long i = 0; i < n; i++)
        squares += (in[i] - mean) * (in[i] - mean);
      out[c + k] = std::sqrt(squares * inv);
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
