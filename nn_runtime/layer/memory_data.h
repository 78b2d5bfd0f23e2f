// MemoryData: a constant blob read from the weights, handed out as a fresh
// copy on every run (so in-place layers after it never change the stored
// blob).
//
// Threads: forward only reads the stored blob; extractors may share it.
// Errors: load_model -100 when the blob cannot be read (short weights, a
// zero extent); forward -100 when the copy fails and -1 for a layer declared
// without a top.
#ifndef NN_RUNTIME_LAYER_MEMORY_DATA_H_
#define NN_RUNTIME_LAYER_MEMORY_DATA_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class MemoryData : public Layer {
 public:
  MemoryData();
  ~MemoryData() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int shape_w;
  int shape_h;
  int shape_d;
  int shape_c;
  // The ModelBin type of the stored blob (1: raw floats; 0: tagged).
  int load_type;
  Mat stored_blob;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_MEMORY_DATA_H_
