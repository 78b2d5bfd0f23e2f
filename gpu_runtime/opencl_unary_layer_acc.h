// The unary activation accelerators: one 3-D kernel ("Unary" of program
// "unary") applies an element-wise expression, compiled in as OPERATOR, to
// every texel of input 0 and writes output 0. Sigmoid and Relu contribute
// only their expression and op_name.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLSigmoidLayerAcc();
//
// Departure from the described behaviour: Reshape set its arguments from
// input 0 and output 0 unchecked; without either it returns 0x1000 "unary
// acc needs one input and one output" (an index past an empty list).
//
// Threads, ownership and errors: as OpenCLLayerAcc; a base failure is logged
// "E/dvx: %s" by each level that passes it on, a failed kernel build also
// "E/dvx: create execute unit failed!".
#ifndef GPU_RUNTIME_OPENCL_UNARY_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_UNARY_LAYER_ACC_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLUnaryLayerAcc : public OpenCLLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Work size from output 0's dims; arguments: input image, output image.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  // {8} for 2 to 6 dims; none otherwise.
  std::vector<int> SupportedDataFormats(int data_type, int dims_size, int role) override;
  // {" -DOPERATOR=<expression>"}.
  virtual std::set<std::string> GetOperatorBuildOptions() = 0;
};

class OpenCLSigmoidLayerAcc : public OpenCLUnaryLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  std::set<std::string> GetOperatorBuildOptions() override;
};

class OpenCLReluLayerAcc : public OpenCLUnaryLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  std::set<std::string> GetOperatorBuildOptions() override;
};

std::shared_ptr<LayerAcc> CreateOpenCLSigmoidLayerAcc();
std::shared_ptr<LayerAcc> CreateOpenCLReluLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_UNARY_LAYER_ACC_H_
