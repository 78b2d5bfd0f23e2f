/*
 * Multiplies a blob by per-line factors and optionally adds biases, in place. load_param settles
 * whether the layer takes one blob or a list of two, and load_model then reads the weights or,
 * with factors from a bottom, nothing. The single-blob forward pairs its blob with the stored
 * factors and calls the list forward, so both routes share one length check and one loop. The bias
 * list is a layer weight on either route.
 */
#include "nn_runtime/layer/scale.h"

#include "nn_runtime/model_bin.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// The floats a list Mat holds from its start without a gap.
long long list_length(const Mat& m) {
  if (m.data == nullptr || m.dims < 1 || m.dims > 4)
    return 0;
  // With a single channel, cstep may include room past the last value, so the values themselves
  // are counted instead.
  const long long run = static_cast<long long>(m.c == 1 ? 1LL * m.w * m.h * m.d : m.c * m.cstep);
  return run * m.packing;
}

}  // namespace

Scale::Scale() : scale_data_size(0), bias_term(0) {
  single_blob_io = true;
  supports_in_place = true;
}

Scale::~Scale() = default;

int Scale::load_param(const ParamDict& pd) {
  scale_data_size = pd.get_int(0, 0);
  bias_term = pd.get_int(1, 0);
  if (scale_data_size == kFactorsFromBottom)
    single_blob_io = false;
  return 0;
}

int Scale::load_model(ModelBin& mb) {
  if (scale_data_size == kFactorsFromBottom) {
    if (bias_term != 0) {
      // The factors come from a bottom and no bias is loaded, so a bias
      // term has nothing to add.
      vexa_log(kLogError, "Scale %s: a bias term needs the factors as weights", name.c_str());
      return -1;
    }
    return 0;
  }
  // Factors come before biases in the model data, so these two loads must keep their order.
  scale_data = mb.load(scale_data_size, 1);
  if (scale_data.empty())
    return -100;
  if (bias_term != 0) {
    bias_data = mb.load(scale_data_size, 1);
    if (bias_data.empty())
      return -100;
  }
  return 0;
}

int Scale::check_lists(const Mat& blob, const Mat& factors) const {
  if (blob.dims < 1 || blob.dims > 4)
    return 0;
  const long long extent = blob.dims == 1 ? blob.w : blob.dims == 2 ? blob.h : blob.c;
  // A packed line needs one entry per lane: 8 channels at packing 4 need 32 factors, and 32 biases
  // when bias_term is set.
  const long long needed = extent * blob.packing;
  if (list_length(factors) < needed || (bias_term != 0 && list_length(bias_data) < needed)) {
    vexa_log(kLogError, "Scale %s: a blob of %lld lines, %lld factors", name.c_str(), needed,
             list_length(factors));
    return -1;
  }
  return 0;
}

int Scale::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  std::vector<Mat> blobs(2);
  blobs[0] = bottom_top_blob;
  blobs[1] = scale_data;
  // Relies on the Mat copy in blobs[0] referring to the caller's data; the result reaches
  // bottom_top_blob that way, as nothing is copied back.
  return forward_in_place(blobs, opt);
}

int Scale::forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions&) const {
  if (bottom_top_blobs.size() < 2) {
    vexa_log(kLogError, "Scale %s: no factor list", name.c_str());
    return -1;
  }
  Mat& m = bottom_top_blobs[0];
  // Must come before the raw pointers are indexed, since the loops below do no bounds checks. Dims
  // outside 1 to 4 pass it and reach the default case, which changes nothing.
  if (check_lists(m, bottom_top_blobs[1]) != 0)
    return -1;
  const float* s = static_cast<const float*>(bottom_top_blobs[1].data);
  const float* b = bias_term != 0 ? static_cast<const float*>(bias_data.data) : nullptr;
  float* data = static_cast<float*>(m.data);
  // The product is rounded before the bias is added.
  auto apply = [b](float* x, size_t n, float factor, int line) {
    if (b) {
      for (size_t i = 0; i < n; i++) {
        const float product = x[i] * factor;
        x[i] = product + b[line];
      }
    } else {
      for (size_t i = 0; i < n; i++)
        x[i] *= factor;
    }
  };
  switch (m.dims) {
    case 1:
      for (int i = 0; i < m.w; i++)
        apply(data + i, 1, s[i], i);
      break;
    case 2:
      for (int y = 0; y < m.h; y++)
        apply(data + static_cast<size_t>(y) * m.w, m.w, s[y], y);
      break;
    case 3:
    case 4:
      // Channels start cstep floats apart, while only their w·h·d values are scaled.
      for (int q = 0; q < m.c; q++)
        apply(data + q * m.cstep, static_cast<size_t>(m.w) * m.h * m.d, s[q], q);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
