/*
 * Folds two or more float bottoms of equal shape into one top. load_param validates the operation;
 * prepare_top, which forward calls first, checks the bottoms and creates the top. forward then
 * makes one pass per further bottom: the first combines bottoms 0 and 1, and later ones use the
 * top as the running result.
 */
#include "nn_runtime/layer/eltwise.h"

#include <algorithm>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

Eltwise::Eltwise() : operation(kProduct) {}

Eltwise::~Eltwise() = default;

int Eltwise::load_param(const ParamDict& pd) {
  operation = pd.get_int(0, kProduct);
  coefficients = pd.get_array(1, Mat());
  if (operation < kProduct || operation > kMaximum) {
    vexa_log(kLogError, "Eltwise operation %d is not 0, 1 or 2", operation);
    return -1;
  }
  return 0;
}

int Eltwise::prepare_top(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         const NetOptions& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty()) {
    vexa_log(kLogError, "Eltwise %s: %zu bottoms, at least two needed", name.c_str(),
             bottom_blobs.size());
    return -1;
  }
  // Width 0 means unweighted. Surplus coefficients are accepted and ignored, and the check also
  // applies to product and maximum, which do not use them.
  if (coefficients.w != 0 && static_cast<size_t>(coefficients.w) < bottom_blobs.size()) {
    vexa_log(kLogError, "Eltwise %s: %d coefficients for %zu bottoms", name.c_str(), coefficients.w,
             bottom_blobs.size());
    return -1;
  }
  const Mat& b0 = bottom_blobs[0];
  // cstep is not compared, which is why forward steps each blob by its own.
  for (size_t k = 1; k < bottom_blobs.size(); k++) {
    const Mat& b = bottom_blobs[k];
    if (b.dims != b0.dims || b.w != b0.w || b.h != b0.h || b.d != b0.d || b.c != b0.c ||
        b.packing != b0.packing || b.elemsize != b0.elemsize) {
      vexa_log(kLogError, "Eltwise %s: bottom %zu differs in shape from bottom 0", name.c_str(), k);
      return -1;
    }
  }
  Mat& top = top_blobs[0];
  top.create_same_shape(b0, opt.blob_alloc);
  if (top.data == nullptr || top.c * top.cstep == 0)
    return -100;
  return 0;
}

int Eltwise::forward(const std::vector<Mat>& bottom_blobs,
                     std::vector<Mat>& top_blobs,
                     const NetOptions& opt) const {
  const int ready = prepare_top(bottom_blobs, top_blobs, opt);
  if (ready != 0)
    return ready;
  Mat& top = top_blobs[0];
  const Mat& b0 = bottom_blobs[0];
  const size_t n = static_cast<size_t>(b0.w) * b0.h * b0.d;
  const float* c = static_cast<const float*>(coefficients.data);
  const bool weighted = operation == kSum && coefficients.w != 0;
  for (size_t k = 1; k < bottom_blobs.size(); k++) {
    const Mat& bk = bottom_blobs[k];
    for (int q = 0; q < b0.c; q++) {
      float* out = static_cast<float*>(top.data) + q * top.cstep;
      // From the second pass on, the left operand is what earlier passes wrote to the top, so
      // bottoms must be taken in order of k.
      const float* left = k == 1 ? static_cast<const float*>(b0.data) + q * b0.cstep : out;
      const float* right = static_cast<const float*>(bk.data) + q * bk.cstep;
      for (size_t i = 0; i < n; i++) {
        switch (operation) {
          case kProduct:
            out[i] = left[i] * right[i];
            break;
          // Bottom 0's weight enters only in the first pass, since the running result is already
          // weighted later. Weights 2, 3, 4 over values 1, 1, 1 give 5, then 9.
          case kSum:
            if (!weighted)
              out[i] = left[i] + right[i];
            else if (k == 1)
              out[i] = c[0] * left[i] + c[1] * right[i];
            else
              out[i] = left[i] + c[k] * right[i];
            break;
          // Only kMaximum gets here after a successful load_param, which refuses other values.
          default:
            out[i] = std::max(left[i], right[i]);
            break;
        }
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
