// The OpenCL layer registry once the backend is installed: the OpenCL class
// of each type that has one, null for every other type. Making the classes
// touches no device.
#include "nn_runtime/opencl/opencl_layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_context.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/opencl/binary_op_opencl.h"
#include "nn_runtime/opencl/concat_opencl.h"
#include "nn_runtime/opencl/convolution_depthwise_opencl.h"
#include "nn_runtime/opencl/convolution_opencl.h"
#include "nn_runtime/opencl/hard_activation_opencl.h"
#include "nn_runtime/opencl/interp_opencl.h"
#include "nn_runtime/opencl/memory_data_opencl.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "nn_runtime/opencl/pixel_shuffle_opencl.h"
#include "nn_runtime/opencl/pooling_opencl.h"
#include "nn_runtime/opencl/prelu_opencl.h"
#include "nn_runtime/opencl/reorg_opencl.h"
#include "nn_runtime/opencl/reshape_opencl.h"
#include "nn_runtime/opencl/split_opencl.h"
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {
namespace {

template <typename T>
bool is_a(const Layer* layer) {
  return dynamic_cast<const T*>(layer) != nullptr;
}

TEST(OpenCLLayerRegistryTest, TheOpenCLClassOfEachTypeThatHasOne) {
  install_opencl_backend();
  // A second installation changes nothing.
  install_opencl_backend();
  struct Case {
    const char* type;
    bool (*is_its_class)(const Layer*);
  };
  const Case kCases[] = {
      {"Input", &is_a<Input_opencl>},
      {"MemoryData", &is_a<MemoryData_opencl>},
      {"Concat", &is_a<Concat_opencl>},
      {"Convolution", &is_a<Convolution_opencl>},
      {"ConvolutionDepthWise", &is_a<ConvolutionDepthWise_opencl>},
      {"Pooling", &is_a<Pooling_opencl>},
      {"PReLU", &is_a<PReLU_opencl>},
      {"ReLU", &is_a<ReLU_opencl>},
      {"Reorg", &is_a<Reorg_opencl>},
      {"Sigmoid", &is_a<Sigmoid_opencl>},
      {"Split", &is_a<Split_opencl>},
      {"Reshape", &is_a<Reshape_opencl>},
      {"BinaryOp", &is_a<BinaryOp_opencl>},
      {"Interp", &is_a<Interp_opencl>},
      {"HardSigmoid", &is_a<HardSigmoid_opencl>},
      {"HardSwish", &is_a<HardSwish_opencl>},
      {"PixelShuffle", &is_a<PixelShuffle_opencl>},
  };
  for (int i = 0; i < kLayerTypeCount; i++) {
    const std::string name = layer_registry[i].name;
    SCOPED_TRACE(name);
    EXPECT_EQ(name, layer_registry_opencl[i].name);
    const Case* expected = nullptr;
    for (const Case& c : kCases) {
      if (name == c.type)
        expected = &c;
    }
    std::unique_ptr<Layer> layer(new_opencl_layer(name.c_str()));
    EXPECT_EQ(layer_registry_opencl[i].creator != nullptr, expected != nullptr);
    if (!expected) {
      EXPECT_EQ(layer, nullptr);
      continue;
    }
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(expected->is_its_class(layer.get()));
    EXPECT_EQ(layer->typeindex, i);
    EXPECT_TRUE(layer->supports_opencl);
  }

  std::unique_ptr<Layer> split(new_opencl_layer("Split"));
  ASSERT_NE(split, nullptr);
  EXPECT_TRUE(is_a<Split_opencl>(split.get()));
  EXPECT_TRUE(split->supports_opencl);
  EXPECT_EQ(split->typeindex, LayerType::Split);
  EXPECT_EQ(new_opencl_layer("AbsVal"), nullptr);
  EXPECT_EQ(new_opencl_layer("split"), nullptr);
  // The input stays what it is after load_param: the net must not swap it
  // for the CPU class.
  std::unique_ptr<Layer> input(new_opencl_layer("Input"));
  EXPECT_FALSE(input->supports_gpu_blobs);
  // Nothing to prepare or run, for any blob.
  std::vector<dvx::OpenCLMat> bottoms(2), tops(1);
  EXPECT_EQ(input->reshape_opencl(bottoms, tops, NetOptions()), 0);
  EXPECT_EQ(input->forward_opencl(bottoms, tops, NetOptions()), 0);
}

// ReLU's accelerator record and resource: the plain rule (slope 0, or a
// slope that is not a number) has no resource, a slope gives one shared
// slope of 4 bytes without dims.
TEST(OpenCLLayerRegistryTest, ReLUSlopeRecordAndResource) {
  for (const float slope : {0.f, std::nanf(""), 0.25f}) {
    SCOPED_TRACE(slope);
    ReLU_opencl layer;
    ParamDict pd;
    pd.set_float(0, slope);
    ASSERT_EQ(layer.load_param(pd), 0);
    layer.name = "r";
    dvx::LayerParam* param = layer.build_layer_param({});
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->name, "r");
    std::unique_ptr<dvx::LayerResource> resource = layer.create_layer_resource();
    if (slope != 0.25f) {
      EXPECT_EQ(param, &layer.relu_param);
      EXPECT_EQ(resource, nullptr);
      continue;
    }
    ASSERT_EQ(param, &layer.prelu_param);
    EXPECT_EQ(layer.prelu_param.channel_shared, 1);
    auto* prelu = dynamic_cast<dvx::PReluLayerResource*>(resource.get());
    ASSERT_NE(prelu, nullptr);
    ASSERT_EQ(prelu->slope_handle.GetBytesSize(), 4);
    EXPECT_TRUE(prelu->slope_handle.GetBufferDims().empty());
    EXPECT_EQ(prelu->slope_handle.GetDataType(), dvx::kFloat);
    float stored = 0.f;
    std::memcpy(&stored, prelu->slope_handle.data(), 4);
    EXPECT_EQ(stored, 0.25f);
  }
}

// An OpenCL class is torn down adapter core first: the core's resource (and
// the accelerator that may still read the layer's weights) goes before the
// generic class's destructor releases those weights.
std::vector<std::string> g_teardown;

class RecordingResource : public dvx::LayerResource {
 public:
  ~RecordingResource() override { g_teardown.push_back("core resource"); }
};

class RecordingLayer : public Layer {
 public:
  ~RecordingLayer() override { g_teardown.push_back("generic class"); }
};

class RecordingLayer_opencl : public OpenCLLayerBase<RecordingLayer> {};

TEST(OpenCLLayerRegistryTest, DeletingRunsTheCoreBeforeTheGenericClass) {
  g_teardown.clear();
  auto* opencl = new RecordingLayer_opencl();
  opencl->core.resource = std::make_unique<RecordingResource>();
  Layer* layer = opencl;
  delete layer;
  EXPECT_EQ(g_teardown, (std::vector<std::string>{"core resource", "generic class"}));
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
