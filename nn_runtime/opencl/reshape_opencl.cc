#include "nn_runtime/opencl/reshape_opencl.h"

#include <cstdint>

#include "gpu_runtime/opencl_reshape_layer_acc.h"
#include "nn_runtime/opencl/layer_param_translation.h"
#include "nn_runtime/opencl/opencl_shape_inference.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

std::shared_ptr<dvx::LayerAcc> Reshape_opencl::create_acc() {
  if (permute != 0) {
    vexa_log(kLogInfo, "Reshape_opencl: permute=%d not supported.", permute);
    return nullptr;
  }
  if (ndim < 1 || ndim > 3) {
    vexa_log(kLogInfo, "Reshape_opencl: ndim=%d not supported.", ndim);
    return nullptr;
  }
  return dvx::CreateOpenCLReshapeLayerAcc();
}

dvx::LayerParam* Reshape_opencl::build_layer_param(const std::vector<Mat>& input_shapes) {
  reshape_param.type = type;
  reshape_param.name = name;
  reshape_param.reshape_type = 0;
  reshape_param.axis = 0;
  reshape_param.num_axes = 4;
  reshape_param.shape = {1, 1, 1, 1};
  if (input_shapes.size() != 1) {
    vexa_log(kLogError, "Reshape_opencl: expected exactly 1 input shape, got %zu",
             input_shapes.size());
    return nullptr;
  }
  const std::vector<int> dims = mat_shape_to_dvx_dims(input_shapes[0]);
  if (dims.size() != 4) {
    vexa_log(kLogError, "Reshape_opencl: expected 4D input dims, got %zu", dims.size());
    return nullptr;
  }
  if (dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0 || dims[3] <= 0) {
    vexa_log(kLogError, "Reshape_opencl: invalid input dims, dims=[%d,%d,%d,%d]", dims[0], dims[1],
             dims[2], dims[3]);
    return nullptr;
  }
  // An explicit extent wins; 0 takes the input's.
  auto pick = [](int value, int input) { return value == 0 ? input : value; };
  int s1 = 1;
  int s2 = 1;
  int s3 = 1;
  if (ndim == 3) {
    s1 = pick(c, dims[1]);
    s2 = pick(h, dims[2]);
    s3 = pick(w, dims[3]);
  } else if (ndim == 2) {
    s2 = pick(h, dims[2]);
    s3 = pick(w, dims[3]);
  } else if (ndim == 1) {
    s3 = pick(w, dims[3]);
  }
  reshape_param.shape = {dims[0], s1, s2, s3};
  const int inferred = (s1 == -1) + (s2 == -1) + (s3 == -1);
  if (inferred >= 2) {
    vexa_log(kLogError,
             "Reshape_opencl: at most one inferred dim (-1) allowed, shape=[%d,%d,%d,%d] (vexa "
             "ndim=%d w=%d h=%d c=%d)",
             dims[0], s1, s2, s3, ndim, w, h, c);
    return nullptr;
  }
  if (inferred == 0) {
    int64_t in_count = 0;
    int64_t out_count = 0;
    if (!checked_element_count(dims, &in_count) ||
        !checked_element_count(reshape_param.shape, &out_count)) {
      vexa_log(kLogError,
               "Reshape_opencl: element count does not fit 64 bits, in[%d,%d,%d,%d] "
               "out[%d,%d,%d,%d]",
               dims[0], dims[1], dims[2], dims[3], dims[0], s1, s2, s3);
      return nullptr;
    }
    if (in_count != out_count) {
      vexa_log(kLogError,
               "Reshape_opencl: element count mismatch, in[%d,%d,%d,%d]=%lld vs "
               "out[%d,%d,%d,%d]=%lld (vexa ndim=%d w=%d h=%d c=%d)",
               dims[0], dims[1], dims[2], dims[3], static_cast<long long>(in_count), dims[0], s1,
               s2, s3, static_cast<long long>(out_count), ndim, w, h, c);
      return nullptr;
    }
  }
  return &reshape_param;
}

int Reshape_opencl::shape_infer(const DimsList& input_dims,
                                DimsList* output_dims,
                                dvx::LayerParam* param) {
  return shape_infer_reshape(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
