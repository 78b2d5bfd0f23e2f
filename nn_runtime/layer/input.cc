#include "nn_runtime/layer/input.h"

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

Input::Input() : shape_w(0), shape_h(0), shape_d(0), shape_c(0) {
  single_blob_io = true;
  supports_in_place = true;
  // The net may recreate the layer on the CPU after load_param when GPU
  // blobs are off.
  supports_gpu_blobs = true;
  supports_packing = true;
  supports_bf16_storage = true;
}

int Input::load_param(const ParamDict& pd) {
  shape_w = pd.get_int(0, 0);
  shape_h = pd.get_int(1, 0);
  shape_d = pd.get_int(11, 0);
  shape_c = pd.get_int(2, 0);
  return 0;
}

int Input::forward_in_place(Mat&, const NetOptions&) const {
  return 0;
}

}  // namespace vexa
}  // namespace mirava
