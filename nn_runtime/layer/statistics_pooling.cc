#include "nn_runtime/layer/statistics_pooling.h"

#include <cmath>
#include <cstring>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {
namespace {

// Σ x (or Σ (x − mean)² with `squares`) over n values, in eight partial
// sums added at the end: independent chains the compiler keeps in vector
// registers, where one running sum waits on every addition.
template <bool kSquares>
float statistics_pooling_sum(const float* in, long long n, float mean) {
  float s0 = 0.f, s1 = 0.f, s2 = 0.f, s3 = 0.f, s4 = 0.f, s5 = 0.f, s6 = 0.f, s7 = 0.f;
  auto term = [mean](float v) { return kSquares ? (v - mean) * (v - mean) : v; };
  long long i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 += term(in[i]);
    s1 += term(in[i + 1]);
    s2 += term(in[i + 2]);
    s3 += term(in[i + 3]);
    s4 += term(in[i + 4]);
    s5 += term(in[i + 5]);
    s6 += term(in[i + 6]);
    s7 += term(in[i + 7]);
  }
  for (; i < n; i++)
    s0 += term(in[i]);
  return ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7));
}

}  // namespace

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
    const float mean = statistics_pooling_sum<false>(in, n, 0.f) * inv;
    out[k] = mean;
    if (include_stddev)
      out[c + k] = std::sqrt(statistics_pooling_sum<true>(in, n, mean) * inv);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
