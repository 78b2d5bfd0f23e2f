#include "nn_runtime/layer/memory_data.h"

#include <cstring>

#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

MemoryData::MemoryData() : shape_w(0), shape_h(0), shape_d(0), shape_c(0), load_type(1) {}

MemoryData::~MemoryData() = default;

int MemoryData::load_param(const ParamDict& pd) {
  shape_w = pd.get_int(0, 0);
  shape_h = pd.get_int(1, 0);
  shape_d = pd.get_int(11, 0);
  shape_c = pd.get_int(2, 0);
  load_type = pd.get_int(21, 1);
  return 0;
}

int MemoryData::load_model(ModelBin& mb) {
  // The highest non-zero extent decides the dims.
  if (shape_d != 0) {
    stored_blob = mb.load(shape_w, shape_h, shape_d, shape_c, load_type);
  } else if (shape_c != 0) {
    stored_blob = mb.load(shape_w, shape_h, shape_c, load_type);
  } else if (shape_h != 0) {
    stored_blob = mb.load(shape_w, shape_h, load_type);
  } else if (shape_w != 0) {
    stored_blob = mb.load(shape_w, load_type);
  } else {
    // A blob of one value that no weight fills; zero rather than garbage.
    stored_blob.create(1, 4u);
    if (!stored_blob.empty())
      std::memset(stored_blob.data, 0, 4);
  }
  return stored_blob.empty() ? -100 : 0;
}

int MemoryData::forward(const std::vector<Mat>&,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  // The param file decides the top count; a MemoryData without a top has
  // nowhere to put its blob.
  if (top_blobs.empty())
    return -1;
  top_blobs[0] = stored_blob.clone(opt.blob_alloc);
  return top_blobs[0].empty() ? -100 : 0;
}

}  // namespace vexa
}  // namespace mirava
