// MemoryData_opencl, the OpenCL class of MemoryData: it runs no kernel. Its
// top takes the constant's unpacked shape, and every reshape uploads the
// constant into the top's device memory (waiting for the upload), so a
// forward only reports whether that upload succeeded.
//
//   Layer* data = new_opencl_layer("MemoryData");
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the net
// owns the layer; the layer owns its converter; the context is the net's.
// Errors: 0 or -1; the converter logs its own failures.
#ifndef NN_RUNTIME_OPENCL_MEMORY_DATA_OPENCL_H_
#define NN_RUNTIME_OPENCL_MEMORY_DATA_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/opencl_mat_converter.h"
#include "nn_runtime/layer/memory_data.h"

namespace mirava {
namespace dvx {
class OpenCLContext;
}  // namespace dvx

namespace vexa {

class MemoryData_opencl : public MemoryData {
 public:
  MemoryData_opencl();
  ~MemoryData_opencl() override;

  // Another context than the stored one drops the converter and the upload.
  void bind_opencl_context(dvx::OpenCLContext* context) override;
  // One top of the constant's shape, unpacked, without data.
  int infer_output_shape_opencl(const std::vector<Mat>& bottom_shapes,
                                std::vector<Mat>& top_shapes) override;
  // Uploads the constant into tops[0] and waits for it.
  int reshape_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     std::vector<dvx::OpenCLMat>& tops,
                     const NetOptions& opt) override;
  // 0 after a successful upload into a present top; -1 otherwise.
  int forward_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     std::vector<dvx::OpenCLMat>& tops,
                     const NetOptions& opt) override;

 private:
  dvx::OpenCLContext* context_ = nullptr;
  std::unique_ptr<dvx::OpenCLMatConverter> converter_;
  bool uploaded_ = false;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_MEMORY_DATA_OPENCL_H_
