// How an OpenCL layer runs on its dvx accelerator. Every OpenCL layer class
// implements OpenCLLayerAdapter beside Layer (which accelerator, which
// parameter record, which constants, which shape rule) and owns one
// OpenCLLayerAdapterCore, to which it forwards the net's
// infer_output_shape_opencl, reshape_opencl and forward_opencl. The core
// holds the accelerator in an OpenCLAccExecutor together with the dvx::Blob
// wrappers of the layer's input and output mats.
//
//   class SigmoidOpenCL : public Sigmoid, public OpenCLLayerAdapter { ...
//     OpenCLLayerAdapterCore adapter_{this}; };
//   adapter_.context = context;                      // bind_opencl_context
//   adapter_.infer_output_shape_opencl(bottom_shapes, &top_shapes);
//   adapter_.reshape_opencl(bottom_mats, top_mats);  // after memory is bound
//   adapter_.forward_opencl(bottom_mats, top_mats);  // per run
//
// Threads: the thread that runs the net's OpenCL pipeline; nothing locks.
// Ownership: the layer owns its core and its parameter record; the core owns
// the resource and the executor, which holds the accelerator (shared) and
// owns the blob wrappers. The context belongs to the net.
// Errors: 0 or -1 (a failing shape rule's own result is passed through),
// with the reason logged; the executor is made lazily, replaced when the
// input shapes change, and its Init runs once it has succeeded.
//
// Departures from the documented behaviour:
// - The record hook's result. Described: the registry's table of adapter
//   operations gives build_layer_param as returning an int, default 0. Here
//   it returns the layer's own record, null (the default) on failure, as the
//   layer classes' rules do. Why: the core hands that record to the shape
//   rule, the resource builder and the accelerator, which an int cannot
//   carry.
// - The hooks are reached through the second base only. Described: the five
//   hooks (layer to shape rule) are repeated as virtual operations of the
//   layer class after its fourteen Layer operations, preceded by one that
//   returns the object. Here the core calls them on OpenCLLayerAdapter.
//   Why: nothing here calls a layer through its table by slot number, so the
//   second copy would have no caller.
// - The blob rebuild's precision. Described:
//   OpenCLAccExecutor::rebuild_blobs takes the mats of one side, the prefix
//   and that side's blob vector, and each new descriptor's data type follows
//   the context's precision (0 for precision 1, else 1). Here it also takes
//   the precision that prepare_blobs read (-1 without a context). Why: the
//   executor keeps no context, so the described arguments alone cannot give
//   the data type of the description table.
#ifndef NN_RUNTIME_OPENCL_OPENCL_LAYER_ADAPTER_H_
#define NN_RUNTIME_OPENCL_OPENCL_LAYER_ADAPTER_H_

#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/blob.h"
#include "gpu_runtime/context.h"
#include "gpu_runtime/layer_acc.h"
#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_mat.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/opencl/opencl_shape_inference.h"

namespace mirava {
namespace vexa {

class OpenCLLayerAdapter {
 public:
  virtual ~OpenCLLayerAdapter() = default;
  // The layer carrying this interface (named in messages).
  virtual const Layer* layer() const = 0;
  // A new accelerator; empty by default.
  virtual std::shared_ptr<dvx::LayerAcc> create_acc() { return nullptr; }
  // The layer's own record filled for these input shapes; null (the layer
  // logs why) on failure.
  virtual dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) {
    (void)input_shapes;
    return nullptr;
  }
  // The layer's constants in dvx form; none by default.
  virtual std::unique_ptr<dvx::LayerResource> create_layer_resource() { return nullptr; }
  // The output-shape rule; shape_infer_identity by default.
  virtual int shape_infer(const DimsList& input_dims,
                          DimsList* output_dims,
                          dvx::LayerParam* param) {
    return shape_infer_identity(input_dims, output_dims, param);
  }
};

class OpenCLAccExecutor {
 public:
  OpenCLAccExecutor(std::shared_ptr<dvx::LayerAcc> acc, std::string name);
  ~OpenCLAccExecutor();
  OpenCLAccExecutor(const OpenCLAccExecutor&) = delete;
  OpenCLAccExecutor& operator=(const OpenCLAccExecutor&) = delete;

  int Init(dvx::Context* context, dvx::LayerParam* param, dvx::LayerResource* resource);
  // Rebuilds both sides' blobs when either side's no longer matches its
  // mats; false for mats of dims outside 1..3.
  bool prepare_blobs(const std::vector<dvx::OpenCLMat>& bottoms,
                     const std::vector<dvx::OpenCLMat>& tops,
                     dvx::Context* context);
  bool blobs_need_rebuild(const std::vector<dvx::OpenCLMat>& mats,
                          const std::vector<dvx::Blob*>& blobs,
                          int precision) const;
  void rebuild_blobs(const std::vector<dvx::OpenCLMat>& mats,
                     const char* prefix,
                     std::vector<dvx::Blob*>* blobs,
                     int precision);
  // Init (once it has succeeded, never again), then Reshape.
  int reshape_with_bound_blobs(dvx::Context* context,
                               dvx::LayerParam* param,
                               dvx::LayerResource* resource);
  int Forward();

  const std::shared_ptr<dvx::LayerAcc>& acc() const { return acc_; }
  const std::string& name() const { return name_; }
  bool initialized() const { return initialized_; }
  bool reshaped() const { return reshaped_; }
  const std::vector<dvx::Blob*>& input_blobs() const { return input_blobs_; }
  const std::vector<dvx::Blob*>& output_blobs() const { return output_blobs_; }

 private:
  void DeleteBlobs();

  std::shared_ptr<dvx::LayerAcc> acc_;
  std::string name_;
  bool initialized_ = false;
  bool reshaped_ = false;
  std::vector<dvx::Blob*> input_blobs_;
  std::vector<dvx::Blob*> output_blobs_;
};

class OpenCLLayerAdapterCore {
 public:
  explicit OpenCLLayerAdapterCore(OpenCLLayerAdapter* owner) : owner(owner) {}
  ~OpenCLLayerAdapterCore();
  OpenCLLayerAdapterCore(const OpenCLLayerAdapterCore&) = delete;
  OpenCLLayerAdapterCore& operator=(const OpenCLLayerAdapterCore&) = delete;

  // The top shapes from the layer's shape rule; unchanged on failure.
  int infer_output_shape_opencl(const std::vector<Mat>& bottom_shapes,
                                std::vector<Mat>* top_shapes);
  int reshape_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     const std::vector<dvx::OpenCLMat>& tops);
  // Reshapes first (logged) when the executor never was.
  int forward_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     const std::vector<dvx::OpenCLMat>& tops);
  OpenCLAccExecutor* get_or_create_executor();

  OpenCLLayerAdapter* owner;
  std::unique_ptr<OpenCLAccExecutor> executor;
  std::unique_ptr<dvx::LayerResource> resource;
  bool resource_ready = false;
  dvx::Context* context = nullptr;
  std::vector<Mat> input_shapes;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_OPENCL_LAYER_ADAPTER_H_
