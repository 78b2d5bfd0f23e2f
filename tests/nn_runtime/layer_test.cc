/*
 * Checks the base layer's default forwards, the scalar activation rules, the registry tables with
 * the factories that index them, the one-shot layer run and the wrapper around an inner layer.
 * Small 1-D float blobs built by one helper feed most of the numeric checks. The registry tests
 * treat a type's position as its identity, compare names across tables by index, and tell classes
 * apart by their runtime type. The wrapper tests follow two flows: fields pushed from wrapper to
 * inner layer, and flags pulled back from it. The failing-allocation test shares global counters
 * with its hook functions and restores malloc and free after each round.
 */
#include "nn_runtime/layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/runtime_test_util.h"

namespace mirava {
namespace vexa {
namespace {

// Adds one to every value, in place.
class AddOne : public Layer {
 public:
  // supports_in_place is what separates this class from a plain Layer below: with it the default
  // forward produces a result, while the plain one returns -1.
  AddOne() {
    single_blob_io = true;
    supports_in_place = true;
  }
  // Both overloads are overridden here because overriding just one would hide the other from calls
  // made on an AddOne.
  int forward_in_place(std::vector<Mat>& blobs, const NetOptions& opt) const override {
    for (Mat& blob : blobs)
      forward_in_place(blob, opt);
    return 0;
  }
  // Only the first blob.w values are touched, which covers the 1-D blobs that floats() makes; a
  // blob with more rows would keep the rest unchanged.
  int forward_in_place(Mat& blob, const NetOptions&) const override {
    float* values = static_cast<float*>(blob.data);
    for (int i = 0; i < blob.w; i++)
      values[i] += 1.f;
    return 0;
  }
};

// Builds a 1-D blob of 4-byte elements, one per listed value: floats({1, 2, 3}) has w = 3.
Mat floats(std::initializer_list<float> values) {
  Mat m;
  m.create(static_cast<int>(values.size()), 4u);
  float* out = static_cast<float*>(m.data);
  for (float v : values)
    *out++ = v;
  return m;
}

TEST(LayerTest, DefaultsAndTheirForwards) {
  NetOptions opt;
  Layer plain;
  EXPECT_FALSE(plain.single_blob_io || plain.supports_in_place || plain.supports_packing ||
               plain.supports_gpu_blobs || plain.supports_opencl);
  EXPECT_EQ(plain.typeindex, -1);
  EXPECT_EQ(plain.userdata, nullptr);
  Mat in = floats({1, 2, 3});
  Mat out;
  std::vector<Mat> ins{in};
  std::vector<Mat> outs;
  EXPECT_EQ(plain.forward(in, out, opt), -1);
  EXPECT_EQ(plain.forward(ins, outs, opt), -1);
  EXPECT_EQ(plain.forward_in_place(in, opt), -1);

  // An in-place layer's default forward works on its own clone.
  AddOne add;
  // The input must stay as it was: in[0] is still 1 afterwards, while out[2] is 3 + 1 = 4. The
  // separate data pointers show that no storage is shared.
  ASSERT_EQ(add.forward(in, out, opt), 0);
  EXPECT_NE(out.data, in.data);
  EXPECT_EQ(static_cast<float*>(in.data)[0], 1.f);
  EXPECT_EQ(static_cast<float*>(out.data)[2], 4.f);
  // outs starts empty, so the default vector forward has to size it itself; the size is asserted
  // before outs[0] is read.
  ASSERT_EQ(add.forward(ins, outs, opt), 0);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(static_cast<float*>(outs[0].data)[1], 3.f);

  // An empty bottom clones to nothing: -100.
  EXPECT_EQ(add.forward(Mat(), out, opt), -100);
}

TEST(LayerTest, LayersComeFromTheAllocationHook) {
  test::CountingHeap heap;
  Layer* layer = new_cpu_layer(LayerType::Flatten);
  ASSERT_NE(layer, nullptr);
  // The layer must be the last block the hook handed out, at the very address returned, so a
  // further hooked allocation during construction would fail this check.
  EXPECT_EQ(heap.last_block(), static_cast<void*>(layer));
  delete layer;
  EXPECT_EQ(heap.last_freed(), static_cast<void*>(layer));
}

TEST(ActivationTest, ScalarRules) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const Mat slope = floats({0.1f});
  const Mat clip = floats({0.f, 6.f});
  const Mat hard_swish = floats({1.f / 6.f, 0.5f});
  // One call of the scalar activation; a null params stands for an empty Mat.
  struct Case {
    const char* what;
    int type;
    const Mat* params;
    float in;
    float expected;
  };
  // EXPECT_FLOAT_EQ never accepts NaN, so the two NaN rows demand a real 0: relu's floor and the
  // clip's lower limit. The hard swish rows sit on the edges of its ramp: with 1/6 and 0.5, input
  // -3 gives -3 * (-0.5 + 0.5) = 0 and input 3 gives 3 * (0.5 + 0.5) = 3. Types 0 and 9 return the
  // input unchanged.
  const Case kCases[] = {
      {"relu", 1, nullptr, -2.f, 0.f},
      {"relu of NaN", 1, nullptr, kNaN, 0.f},
      {"leaky", 2, &slope, -2.f, -0.2f},
      {"leaky positive", 2, &slope, 3.f, 3.f},
      {"clip high", 3, &clip, 7.f, 6.f},
      {"clip NaN", 3, &clip, kNaN, 0.f},
      {"sigmoid high", 4, nullptr, 100.f, 1.f / (1.f + std::exp(-88.37626f))},
      {"sigmoid low", 4, nullptr, -100.f, 1.f / (1.f + std::exp(88.37626f))},
      {"mish", 5, nullptr, 1.f, 1.f * std::tanh(std::log(std::exp(1.f) + 1.f))},
      {"hard swish low", 6, &hard_swish, -3.f, 0.f},
      {"hard swish high", 6, &hard_swish, 3.f, 3.f},
      {"hard swish zero", 6, &hard_swish, 0.f, 0.f},
      {"hard swish one", 6, &hard_swish, 1.f, 1.f * (1.f / 6.f + 0.5f)},
      {"none", 0, nullptr, -5.f, -5.f},
      {"unknown", 9, nullptr, -5.f, -5.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const float got = apply_activation_scalar(c.in, c.type, c.params ? *c.params : Mat());
    EXPECT_FLOAT_EQ(got, c.expected);
  }
  // Without the limit of 88.37626 on the input, exp(100) would overflow a float to infinity and
  // the result would be exactly 0. With it the result is about 4.2e-39, tiny but still positive.
  EXPECT_GT(apply_activation_scalar(-100.f, 4, Mat()), 0.f);
  // Callers must expect null both for type 0 and for a number with no activation behind it.
  EXPECT_EQ(new_activation_layer(0, Mat(), NetOptions()), nullptr);
  EXPECT_EQ(new_activation_layer(7, Mat(), NetOptions()), nullptr);
}

TEST(LayerRegistryTest, NamesIndexesAndSelection) {
  struct Case {
    const char* name;
    int index;
  };
  // The lookup is case-sensitive: "Convolution" is 6 but "convolution" is -1, as is the empty
  // name.
  const Case kCases[] = {{"AbsVal", 0},   {"Convolution", 6},  {"Input", 16}, {"Packing", 62},
                         {"Shrink", 103}, {"convolution", -1}, {"", -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer_type_index(c.name), c.index);
  }
  // All six tables name the same type at every position.
  for (int i = 0; i < kLayerTypeCount; i++) {
    SCOPED_TRACE(i);
    for (const LayerRegistryEntry* table :
         {layer_registry_sse2, layer_registry_avx, layer_registry_fma, layer_registry_avx512,
          layer_registry_opencl}) {
      EXPECT_STREQ(table[i].name, layer_registry[i].name);
    }
    // The round trip also proves that names are unique: if two positions shared a name, the lookup
    // could return only one of them and the other would fail here.
    EXPECT_EQ(layer_type_index(layer_registry[i].name), i);
    std::unique_ptr<Layer> layer(new_cpu_layer(i));
    if (layer) {
      EXPECT_EQ(layer->typeindex, i);
    }
  }
  // kLayerTypeCount is the first index past the tables, so this and -1 test both ends of the range
  // check.
  EXPECT_EQ(new_cpu_layer(kLayerTypeCount), nullptr);
  EXPECT_EQ(new_cpu_layer(-1), nullptr);
  EXPECT_EQ(new_cpu_layer_by_name("NoSuchLayer"), nullptr);
  EXPECT_EQ(new_opencl_layer("AbsVal"), nullptr);
  EXPECT_STREQ(vexa_version(), "1.0.20260908.26.1e758fd7");

  // The loop above tolerates a null layer; these types must really yield one when looked up by
  // name.
  for (int index : {LayerType::Input, LayerType::MemoryData, LayerType::Packing, LayerType::Padding,
                    LayerType::Crop, LayerType::Flatten, LayerType::Cast}) {
    SCOPED_TRACE(index);
    std::unique_ptr<Layer> layer(new_cpu_layer_by_name(layer_registry[index].name));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->typeindex, index);
  }
}

// The types with a class per x86 instruction set; every other type has one
// CPU class for all levels.
constexpr char kTypesWithX86Classes[] =
    "BatchNorm Bias BNLL Crop Deconvolution Dropout Eltwise ELU Flatten InnerProduct LRN Scale "
    "Slice Softmax TanH LSTM UnaryOp Padding DeconvolutionDepthWise ShuffleChannel Clip Quantize "
    "Dequantize Yolov3DetectionOutput ROIAlign Packing Requantize Cast SELU Mish Swish Gemm "
    "GroupNorm LayerNorm MultiHeadAttention GELU Convolution1D MatMul DeformableConv2D GridSample "
    "Concat Convolution Pooling PReLU ReLU Reshape Sigmoid BinaryOp ConvolutionDepthWise Interp "
    "HardSigmoid HardSwish";

TEST(LayerRegistryTest, EveryLevelHasACreatorAtEveryPosition) {
  std::istringstream names(kTypesWithX86Classes);
  const std::set<std::string> x86_types{std::istream_iterator<std::string>(names),
                                        std::istream_iterator<std::string>()};
  // Adjacent literals are joined before the split, so each line but the last needs its trailing
  // space. Losing the one after "Scale" would fuse it with "Slice" and leave 51 names. A misspelt
  // name keeps the count, but its type then fails the SSE2 check below.
  ASSERT_EQ(x86_types.size(), 52u);
  for (int i = 0; i < kLayerTypeCount; i++) {
    const std::string name = layer_registry[i].name;
    SCOPED_TRACE(name);
    const bool has_x86_classes = x86_types.count(name) == 1;
    ASSERT_NE(layer_registry[i].creator, nullptr);
    std::unique_ptr<Layer> generic(layer_registry[i].creator(nullptr));
    // typeid reports the object's actual class only through a reference or dereferenced pointer to
    // a polymorphic type; applied to the pointer itself it would give the same static type for all
    // layers.
    const Layer& generic_layer = *generic;
    const std::type_info& generic_class = typeid(generic_layer);
    // SSE2: a class of its own, or null (the factory takes the generic one).
    ASSERT_EQ(layer_registry_sse2[i].creator != nullptr, has_x86_classes);
    if (has_x86_classes) {
      std::unique_ptr<Layer> sse2(layer_registry_sse2[i].creator(nullptr));
      const Layer& sse2_layer = *sse2;
      EXPECT_NE(typeid(sse2_layer), generic_class);
    }
    // AVX, FMA, AVX-512: a class of the level, or the generic class itself.
    for (const LayerRegistryEntry* table :
         {layer_registry_avx, layer_registry_fma, layer_registry_avx512}) {
      ASSERT_NE(table[i].creator, nullptr);
      std::unique_ptr<Layer> layer(table[i].creator(nullptr));
      const Layer& level_layer = *layer;
      // Both directions are checked: a listed type must differ from the generic class at each of
      // these levels, and an unlisted one must be exactly that class.
      EXPECT_EQ(typeid(level_layer) == generic_class, !has_x86_classes);
    }
  }
}

TEST(LayerTest, RunLayerOncePassesOnTheFirstFailingStep) {
  // InnerProduct of one output over three inputs, weights all one.
  ParamDict dot;
  dot.set_int(0, 1);
  dot.set_int(2, 3);
  // A stride of 0 fails load_param.
  ParamDict bad_stride;
  bad_stride.set_int(0, 1);
  bad_stride.set_int(1, 1);
  bad_stride.set_int(3, 0);
  bad_stride.set_int(6, 1);
  const Mat weights[2] = {floats({1.f, 1.f, 1.f}), Mat()};
  struct Case {
    const char* what;
    int index;
    const ParamDict* pd;
    int code;
  };
  // The two failures have distinct codes, -100 when no layer can be made and -1 from load_param,
  // so the caller can tell which step stopped the run.
  const Case kCases[] = {
      {"runs", LayerType::InnerProduct, &dot, 0},
      {"no such layer", kLayerTypeCount, &dot, -100},
      {"load_param fails", LayerType::Deconvolution, &bad_stride, -1},
  };
  NetOptions opt;
  opt.num_threads = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh top for each case keeps an earlier result from hiding a failure that should leave it
    // empty.
    Mat top;
    EXPECT_EQ(run_layer_once(c.index, *c.pd, weights, floats({1.f, 2.f, 3.f}), top, opt), c.code);
    if (c.code == 0) {
      ASSERT_EQ(top.total(), 1u);
      // 1 * 1 + 2 * 1 + 3 * 1 = 6.
      EXPECT_FLOAT_EQ(static_cast<const float*>(top.data)[0], 6.f);
    } else {
      EXPECT_TRUE(top.empty());
    }
  }
}

TEST(LayerWrapperTest, WrapsTheCpuClassAndItsFlags) {
  EXPECT_EQ(new_layer_wrapped(kLayerTypeCount), nullptr);
  std::unique_ptr<LayerWrapper> input(new_layer_wrapped(LayerType::Input));
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->typeindex, LayerType::Input);
  EXPECT_EQ(input->inner->typeindex, LayerType::Input);
  EXPECT_TRUE(input->single_blob_io);
  EXPECT_TRUE(input->supports_in_place);
  EXPECT_TRUE(input->supports_packing);
  EXPECT_TRUE(input->supports_bf16_storage);
  // The GPU and image flags stay with the inner layer.
  EXPECT_TRUE(input->inner->supports_gpu_blobs);
  EXPECT_FALSE(input->supports_gpu_blobs);
  EXPECT_FALSE(input->supports_image_blobs);
  EXPECT_FALSE(input->supports_opencl);

  // Set on the wrapper only; load_param must copy them to the inner layer, which the checks below
  // read back. The userdata address serves just as a recognisable pointer.
  input->feature_mask = 16;
  input->bottoms = {3};
  input->tops = {4, 5};
  input->userdata = &input;
  ParamDict pd;
  ASSERT_EQ(input->load_param(pd), 0);
  EXPECT_EQ(input->inner->feature_mask, 16);
  EXPECT_EQ(input->inner->bottoms, std::vector<int>{3});
  EXPECT_EQ(input->inner->tops, (std::vector<int>{4, 5}));
  EXPECT_EQ(input->inner->userdata, &input);
  EXPECT_TRUE(input->inner->name.empty());
}

// Fails the hooked allocation numbered g_fail_at (from 0) and counts the
// hooked blocks still held.
int g_allocation_number = 0;
// -1 matches no allocation number, so nothing fails until a test sets it.
int g_fail_at = -1;
int g_held_blocks = 0;
// The counter advances even when the allocation fails, so after failing number n it stands at n +
// 1 or more. The test relies on this to tell whether the failure was reached.
void* FailingMalloc(size_t size) {
  if (g_allocation_number++ == g_fail_at)
    return nullptr;
  void* block = std::malloc(size);
  g_held_blocks += block != nullptr;
  return block;
}
// Freeing null leaves the count alone, mirroring FailingMalloc, which counts only blocks it really
// got.
void CountedFree(void* block) {
  g_held_blocks -= block != nullptr;
  std::free(block);
}

// Each of the wrapping's allocations failing in turn (the inner layer, then
// the wrapper): std::bad_alloc with nothing kept; then it succeeds.
TEST(LayerWrapperTest, FailedAllocationKeepsNothing) {
  bool succeeded = false;
  // With two allocations, rounds 0 and 1 fail and round 2 succeeds and ends the loop. The limit of
  // 8 stops it if wrapping never succeeds.
  for (int fail_at = 0; fail_at < 8 && !succeeded; fail_at++) {
    SCOPED_TRACE(testing::Message() << "allocation " << fail_at << " fails");
    g_allocation_number = 0;
    g_fail_at = fail_at;
    g_held_blocks = 0;
    ASSERT_EQ(set_malloc_free_hook(&FailingMalloc, &CountedFree), 0);
    try {
      // The wrapper lives only inside the try block, so it is destroyed while CountedFree is still
      // installed. Declared outside, it would still count as held at the check below and be freed
      // past the counter.
      std::unique_ptr<LayerWrapper> wrapped(new_layer_wrapped(LayerType::Packing));
      succeeded = wrapped != nullptr;
      EXPECT_LE(g_allocation_number, fail_at) << "an allocation failed yet a wrapper came back";
    } catch (const std::bad_alloc&) {
      EXPECT_GT(g_allocation_number, fail_at);
    }
    set_malloc_free_hook(&std::malloc, &std::free);
    EXPECT_EQ(g_held_blocks, 0);
  }
  EXPECT_TRUE(succeeded);
}

// The last registry type wraps its layer: Shrink, with 0 = bias and
// 1 = threshold (1 and 1 here).
TEST(LayerWrapperTest, LastTypeWrapsShrink) {
  std::unique_ptr<LayerWrapper> shrink(new_layer_wrapped(LayerType::Shrink));
  ASSERT_NE(shrink, nullptr);
  EXPECT_EQ(shrink->typeindex, 103);
  EXPECT_EQ(shrink->inner->typeindex, 103);
  ParamDict pd;
  pd.set_float(0, 1.f);
  pd.set_float(1, 1.f);
  ASSERT_EQ(shrink->load_param(pd), 0);
  ASSERT_EQ(shrink->create_pipeline(NetOptions()), 0);
  Mat blob;
  blob.create(4, 4u);
  // Values beyond the threshold of 1 move towards zero by the bias, the others stay: -3 becomes
  // -2, 2.5 becomes 1.5, -0.5 is kept, and 1, exactly on the threshold, is kept too.
  const float in[4] = {-3.f, -0.5f, 1.f, 2.5f};
  std::copy(in, in + 4, static_cast<float*>(blob.data));
  ASSERT_EQ(shrink->forward_in_place(blob, NetOptions()), 0);
  const float* out = static_cast<const float*>(blob.data);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{-2.f, -0.5f, 1.f, 1.5f}));
}

// load_model forwards without syncing and refreshes the flags from the
// inner layer; create_pipeline syncs the wrapper's fields first and then
// refreshes the flags too.
TEST(LayerWrapperTest, LoadModelAndCreatePipelineRefreshTheFlags) {
  std::unique_ptr<LayerWrapper> wrapped(new_layer_wrapped(LayerType::ReLU));
  ASSERT_NE(wrapped, nullptr);
  wrapped->bottoms = {7};
  wrapped->feature_mask = 32;
  // Changing the inner flags after wrapping leaves the wrapper's own copies out of date until the
  // next refresh.
  wrapped->inner->supports_int8_storage = true;
  wrapped->inner->supports_bf16_storage = true;
  wrapped->inner->supports_gpu_blobs = true;
  MatArrayModelBin no_weights(nullptr);
  ASSERT_EQ(wrapped->load_model(no_weights), 0);
  EXPECT_TRUE(wrapped->supports_int8_storage);
  EXPECT_TRUE(wrapped->supports_bf16_storage);
  EXPECT_FALSE(wrapped->supports_gpu_blobs);
  // The wrapper's bottoms and mask have not reached the inner layer yet, since load_model does not
  // push them.
  EXPECT_TRUE(wrapped->inner->bottoms.empty());
  EXPECT_EQ(wrapped->inner->feature_mask, 0);

  // Clearing flags that were set shows that the refresh overwrites the wrapper's copies; merely
  // adding newly set flags would leave these true.
  wrapped->inner->supports_int8_storage = false;
  wrapped->inner->supports_packing = false;
  ASSERT_EQ(wrapped->create_pipeline(NetOptions()), 0);
  EXPECT_EQ(wrapped->inner->bottoms, std::vector<int>{7});
  EXPECT_EQ(wrapped->inner->feature_mask, 32);
  EXPECT_FALSE(wrapped->supports_int8_storage);
  EXPECT_FALSE(wrapped->supports_packing);
  EXPECT_FALSE(wrapped->supports_gpu_blobs);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
