/*
 * Adds one loaded constant per channel to a blob in place; load_param sets the count that
 * load_model reads, and check_blob runs before the loop so that a refused blob is left unchanged.
 */
#include "nn_runtime/layer/bias.h"

#include "nn_runtime/model_bin.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Bias::Bias() : bias_count(0) {
  single_blob_io = true;
  supports_in_place = true;
}

Bias::~Bias() = default;

int Bias::load_param(const ParamDict& pd) {
  bias_count = pd.get_int(0, 0);
  return 0;
}

int Bias::load_model(ModelBin& mb) {
  bias_values = mb.load(bias_count, 1);
  return bias_values.empty() ? -100 : 0;
}

int Bias::check_blob(const Mat& blob) const {
  // Fewer channels than biases is accepted; the biases past blob.c are not read.
  if (blob.c > bias_count) {
    vexa_log(kLogError, "Bias %s: a blob of %d channels, %d biases", name.c_str(), blob.c,
             bias_count);
    return -1;
  }
  return 0;
}

int Bias::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  if (check_blob(m) != 0)
    return -1;
  const float* bias = static_cast<const float*>(bias_values.data);
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    // Steps by cstep, not n, because a channel may have room past its w·h·d values.
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++)
      x[i] = x[i] + bias[q];
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
