// The OpenCL layer classes: Input_opencl, which marks a net input and runs
// nothing, OpenCLLayerBase, the frame of the classes that run an
// accelerator through the layer adapter, and Sigmoid_opencl, which runs the
// unary Sigmoid accelerator in that frame; and opencl_layer_creators, the
// backend's creators of all OpenCL classes, which install_opencl_backend
// puts into the OpenCL registry.
//
//   install_opencl_backend();
//   Layer* layer = new_opencl_layer("Sigmoid");   // a Sigmoid_opencl
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the net
// owns the layers; a layer owns its adapter core and parameter record.
// Errors: the adapter core's (0 or -1, logged).
#ifndef NN_RUNTIME_OPENCL_OPENCL_LAYERS_H_
#define NN_RUNTIME_OPENCL_OPENCL_LAYERS_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/input.h"
#include "nn_runtime/layer/sigmoid.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/opencl/opencl_layer_adapter.h"

namespace mirava {
namespace vexa {

class Input_opencl : public Input {
 public:
  Input_opencl();
  // Nothing to prepare or run: the input's device mat is filled by the
  // extractor.
  int reshape_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     std::vector<dvx::OpenCLMat>& tops,
                     const NetOptions& opt) override;
  int forward_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     std::vector<dvx::OpenCLMat>& tops,
                     const NetOptions& opt) override;
};

// The adapter stage: the layer's adapter core, to which OpenCLLayerBase
// sends the four OpenCL operations.
class OpenCLAdaptedLayer : public OpenCLLayerAdapter {
 public:
  explicit OpenCLAdaptedLayer(Layer* self) : self_(self), core(this) {}
  const Layer* layer() const override { return self_; }

 private:
  Layer* self_;

 public:
  OpenCLLayerAdapterCore core;
};

// The frame of an OpenCL layer class: the CPU class (its parameters,
// weights and CPU forward) with the adapter stage, marked as running on
// OpenCL, the net's four OpenCL operations going to the core. A layer class
// derives from OpenCLLayerBase<ItsCpuClass> and adds only its own hooks
// (create_acc, build_layer_param, create_layer_resource, shape_infer) and
// records.
template <typename CpuLayer>
class OpenCLLayerBase : public CpuLayer, public OpenCLAdaptedLayer {
 public:
  OpenCLLayerBase() : OpenCLAdaptedLayer(this) { this->supports_opencl = true; }

  void bind_opencl_context(dvx::OpenCLContext* context) override { core.context = context; }
  int infer_output_shape_opencl(const std::vector<Mat>& bottom_shapes,
                                std::vector<Mat>& top_shapes) override {
    return core.infer_output_shape_opencl(bottom_shapes, &top_shapes);
  }
  int reshape_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     std::vector<dvx::OpenCLMat>& tops,
                     const NetOptions&) override {
    return core.reshape_opencl(bottoms, tops);
  }
  int forward_opencl(const std::vector<dvx::OpenCLMat>& bottoms,
                     std::vector<dvx::OpenCLMat>& tops,
                     const NetOptions&) override {
    return core.forward_opencl(bottoms, tops);
  }
};

class Sigmoid_opencl : public OpenCLLayerBase<Sigmoid> {
 public:
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // Refills the record's type and name; never null.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;

  dvx::LayerParam sigmoid_param;
};

// The creators of the OpenCL classes in LayerType order, null where a type
// has none: the content of the OpenCL registry (nn_runtime/layer_registry.h).
extern const LayerCreator opencl_layer_creators[kLayerTypeCount];

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_OPENCL_LAYERS_H_
