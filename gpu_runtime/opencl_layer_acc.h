// OpenCLLayerAcc, the OpenCL base of every layer accelerator: it keeps the
// context, the execute units (compiled kernels with their work sizes), the
// GPU description and the extra build options, resolves the blobs' data
// formats and types, and enqueues the units on the context's command queue.
// A concrete accelerator overrides Init (and usually Reshape), calls the
// base first, then creates its kernels and sets their arguments.
//
//   Status status = OpenCLLayerAcc::Init(context, param, resource, in, out);
//   CreateExecuteUnit(execute_units[0], "unary", "Unary", options);
//
// Threads: the thread that runs the net. The context's flush counter is
// shared by every accelerator on it and is not locked.
// Ownership: context, parameter and resource are borrowed; the execute
// units (and their kernels) are owned.
// Errors: dvx::Status; Init without a context gives 0x1004 "OpenCL Context
// Convert failed", an unsupported format or type 0x9004, a failed enqueue
// the enqueue's status (logged "E/dvx: %s").
#ifndef GPU_RUNTIME_OPENCL_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_LAYER_ACC_H_

#include <set>
#include <string>
#include <vector>

#include "gpu_runtime/layer_acc.h"
#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_execute_unit.h"

namespace mirava {
namespace dvx {

class OpenCLLayerAcc : public LayerAcc {
 public:
  ~OpenCLLayerAcc() override = default;

  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Resolves every output's, then every input's, data format and type.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  // Enqueues every unit not skipped; every tenth Forward on a context
  // flushes its queue. Never waits.
  Status Forward(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  // {8} (the NHC4W4 image layout).
  std::vector<int> SupportedDataFormats(int data_type, int dims_size, int role) override;
  // Counts the Forward on the context; true every tenth.
  virtual bool NeedFlushQueue();
  // {0, 1}: float and half.
  virtual std::vector<int> SupportedDataTypes(int dims_size, int role);
  virtual Status ResolveBlobDataType(Blob* blob, int role);

  void SkipExecuteUnit(int index) { skipped_units.insert(index); }

 protected:
  OpenCLContext* context = nullptr;
  std::vector<OpenCLExecuteUnit> execute_units;
  LayerParam* param = nullptr;
  LayerResource* resource = nullptr;
  std::string op_name;
  std::string layer_name;
  DimsVector input_dims;
  DimsVector output_dims;
  std::set<std::string> build_options;
  int gpu_type = 0;
  int gpu_model = 0;
  float opencl_version = 0.f;
  bool run_3d_ndrange = false;
  bool use_buffer = false;
  std::set<int> skipped_units;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_LAYER_ACC_H_
