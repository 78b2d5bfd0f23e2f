// The accelerator base on the machine's device (PoCL in CI): Init's context
// check, its "-DFORCE_FP32" option and its 3-D work-size rule by GPU (the
// test profile), Reshape's format and type resolution with its log lines,
// and Forward: skipped units, a failed enqueue, and the flush of every tenth
// Forward on a context. The units are copy kernels that each write their own
// 1x1 image, so an image tells whether its unit ran. clFlush is counted by
// the stand-in library opencl_flush_counter.c, which forwards to the
// machine's library (MIRAVA_TEST_OPENCL_STAND_IN, set by CTest).
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_layer_acc.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/gpu_runtime/gpu_profile.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::DeviceFixture;
using gpu_runtime_test::DeviceMemory;
using gpu_runtime_test::LogCapture;

// Opens the base's state to the test.
class ProbeAcc : public OpenCLLayerAcc {
 public:
  std::vector<OpenCLExecuteUnit>& units() { return execute_units; }
  const std::set<std::string>& options() const { return build_options; }
  bool three_d() const { return run_3d_ndrange; }
  void SetThreeD(bool value) { run_3d_ndrange = value; }
};

// The stand-in library's count of clFlush calls; 0 calls found when the
// loader loaded another library.
class FlushCounter {
 public:
  FlushCounter() {
    const char* path = gpu_runtime_test::UseStandInLibrary();
    handle_ = path != nullptr ? dlopen(path, RTLD_NOW) : nullptr;
    calls_ = handle_ != nullptr
                 ? reinterpret_cast<int (*)()>(dlsym(handle_, "opencl_flush_counter_calls"))
                 : nullptr;
  }
  ~FlushCounter() {
    if (handle_ != nullptr)
      dlclose(handle_);
  }
  bool loaded() const { return calls_ != nullptr; }
  int calls() const { return calls_(); }

 private:
  void* handle_ = nullptr;
  int (*calls_)() = nullptr;
};

class LayerAccTest : public DeviceFixture {
 protected:
  // A unit that copies `value` into a new 1x1 image (Written(index)).
  OpenCLExecuteUnit CopyUnit(float value) {
    OpenCLExecuteUnit unit;
    Status status = CreateExecuteUnit(unit, "copy_buffer_to_image2d", "CopyBufferToImage2d");
    EXPECT_TRUE(status.IsOk()) << status.description();
    const float texel[4] = {value, value, value, value};
    buffers_.push_back(Buffer(sizeof(texel), texel));
    images_.push_back(Image(1, 1));
    unit.kernel.setArg(0, sizeof(cl_mem), buffers_.back().address());
    unit.kernel.setArg(1, sizeof(cl_mem), images_.back().address());
    unit.kernel.setArg(2, 1);
    unit.kernel.setArg(3, 1);
    unit.global_work_size = {1, 1};
    return unit;
  }
  // What the index-th unit made by CopyUnit wrote (0: nothing).
  float Written(size_t index) { return ReadImage(images_[index], 1, 1)[0]; }

  // An accelerator on `context` whose units copy `values` in order.
  std::unique_ptr<ProbeAcc> Acc(OpenCLContext* context, const std::vector<float>& values) {
    auto acc = std::make_unique<ProbeAcc>();
    param_.name = "probe";
    Status status = acc->Init(context, &param_, nullptr, {}, {});
    EXPECT_TRUE(status.IsOk()) << status.description();
    acc->units().clear();
    for (float value : values)
      acc->units().push_back(CopyUnit(value));
    return acc;
  }

  LayerParam param_;
  std::vector<DeviceMemory> buffers_;
  std::vector<DeviceMemory> images_;
};

BlobDescriptor Descriptor(const char* name) {
  BlobDescriptor desc;
  desc.device_type = kDeviceOpenCL;
  desc.dims = {1, 4, 2, 2};
  desc.name = name;
  return desc;
}

// Not an OpenCL context.
class OtherContext : public Context {
 public:
  Status Init() override { return Status(); }
  Status GetCommandQueue(void**) override { return Status(); }
  Status ExtraHook2() override { return Status(); }
  Status FinishQueue() override { return Status(); }
};

TEST_F(LayerAccTest, InitNeedsAnOpenCLContext) {
  OtherContext other;
  for (Context* context : {static_cast<Context*>(nullptr), static_cast<Context*>(&other)}) {
    SCOPED_TRACE(context == nullptr ? "absent" : "another kind");
    Blob in(Descriptor("in"));
    Blob out(Descriptor("out"));
    ProbeAcc acc;
    const Status status = acc.Init(context, &param_, nullptr, {&in}, {&out});
    EXPECT_EQ(status.code(), 0x1004);
    EXPECT_EQ(status.message(), "OpenCL Context Convert failed");
    // The formats were resolved before the context was looked at.
    EXPECT_EQ(out.GetDescriptor().data_format, kDataFormatNHC4W4);
    EXPECT_EQ(in.GetDescriptor().data_format, kDataFormatNHC4W4);
  }
}

TEST_F(LayerAccTest, ForceFp32FlagAddsTheBuildOptionOnce) {
  LayerParam forced;
  forced.extra_flags = {"opencl_use_unoptimized_conv", "opencl_force_fp32"};
  LayerParam plain;
  plain.extra_flags = {"opencl_use_unoptimized_conv"};
  struct Case {
    const char* what;
    LayerParam* param;
    std::set<std::string> options;
  };
  const Case kCases[] = {
      {"flagged", &forced, {"-DFORCE_FP32"}},
      {"not flagged", &plain, {}},
      {"no parameter", nullptr, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ProbeAcc acc;
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(acc.Init(context_.get(), c.param, nullptr, {}, {}).IsOk());
      EXPECT_EQ(acc.options(), c.options);
    }
  }
}

TEST_F(LayerAccTest, ReshapeResolvesOutputsThenInputs) {
  constexpr int kKeep = -2;
  constexpr int kInt32 = 3;
  struct Case {
    const char* what;
    // Set after Init (types before Init with types_before_init); kKeep
    // leaves what Init made.
    int out_format, out_type, in_format, in_type;
    bool types_before_init;
    int code;
    const char* message;
    const char* line;
  };
  const Case kCases[] = {
      {"unset format and type", -1, -1, -1, -1, false, 0, "", nullptr},
      {"output in NCHW", kDataFormatNCHW, kKeep, kKeep, kKeep, false, 0x9004,
       "unsupported data format for device acc",
       "E/dvx: Resolve Layer(probe)-Output Blob(out) Data Format(0) failed"},
      {"int32 output, kept by Init", kKeep, kInt32, kKeep, kKeep, true, 0x9004,
       "unsupported data type for device acc",
       "E/dvx: Resolve Layer(probe)-Output Blob(out) Data Type(3) failed"},
      {"input in NCHW", kKeep, kKeep, kDataFormatNCHW, kKeep, false, 0x9004,
       "unsupported data format for device acc",
       "E/dvx: Resolve Layer(probe)-Input Blob(in) Data Format(0) failed"},
      {"int32 input, kept by Init", kKeep, kKeep, kKeep, kInt32, true, 0x9004,
       "unsupported data type for device acc",
       "E/dvx: Resolve Layer(probe)-Input Blob(in) Data Type(3) failed"},
      {"both in NCHW: the output fails first", kDataFormatNCHW, kKeep, kDataFormatNCHW, kKeep,
       false, 0x9004, "unsupported data format for device acc",
       "E/dvx: Resolve Layer(probe)-Output Blob(out) Data Format(0) failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Blob in(Descriptor("in"));
    Blob out(Descriptor("out"));
    auto set = [](Blob& blob, int format, int type) {
      BlobDescriptor desc = blob.GetDescriptor();
      if (format != kKeep)
        desc.data_format = format;
      if (type != kKeep)
        desc.data_type = type;
      blob.SetDescriptor(desc);
    };
    if (c.types_before_init) {
      set(out, kKeep, c.out_type);
      set(in, kKeep, c.in_type);
    }
    ProbeAcc acc;
    param_.name = "probe";
    ASSERT_TRUE(acc.Init(context_.get(), &param_, nullptr, {&in}, {&out}).IsOk());
    set(out, c.out_format, c.types_before_init ? kKeep : c.out_type);
    set(in, c.in_format, c.types_before_init ? kKeep : c.in_type);
    LogCapture log;
    const Status status = acc.Reshape({&in}, {&out});
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(log.Count("Resolve Layer("), c.line != nullptr ? 1 : 0);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Has(c.line));
    } else {
      // An unset format becomes NHC4W4 and an unset type float, the first
      // of each list.
      for (const Blob* blob : {&in, &out}) {
        EXPECT_EQ(blob->GetDescriptor().data_format, kDataFormatNHC4W4);
        EXPECT_EQ(blob->GetDescriptor().data_type, kFloat);
      }
    }
  }
}

TEST_F(LayerAccTest, SkippedUnitsAreNotEnqueued) {
  struct Case {
    const char* what;
    std::set<int> skipped;
    std::vector<float> written;
  };
  const Case kCases[] = {
      {"none", {}, {1, 2, 3}},
      {"the middle one: the last keeps its index", {1}, {1, 0, 3}},
      {"all", {0, 1, 2}, {0, 0, 0}},
      {"an index past the units", {3}, {1, 2, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t first = images_.size();
    std::unique_ptr<ProbeAcc> acc = Acc(context_.get(), {1, 2, 3});
    for (int index : c.skipped)
      acc->SkipExecuteUnit(index);
    ASSERT_TRUE(acc->Forward({}, {}).IsOk());
    for (size_t i = 0; i < c.written.size(); ++i)
      EXPECT_EQ(Written(first + i), c.written[i]) << "unit " << i;
  }
}

TEST_F(LayerAccTest, EveryTenthForwardOnAContextFlushesItsQueue) {
  FlushCounter flushes;
  if (!flushes.loaded())
    GTEST_SKIP() << "MIRAVA_TEST_OPENCL_STAND_IN names no flush-counting library";
  // Two accelerators and one whose only unit is skipped share the context's
  // count; a second context keeps its own.
  std::unique_ptr<ProbeAcc> first = Acc(context_.get(), {1});
  std::unique_ptr<ProbeAcc> second = Acc(context_.get(), {2});
  std::unique_ptr<ProbeAcc> skipping = Acc(context_.get(), {3});
  skipping->SkipExecuteUnit(0);
  OpenCLContext other;
  other.SetPrecision(1);
  ASSERT_TRUE(other.Init().IsOk());
  std::unique_ptr<ProbeAcc> elsewhere = Acc(&other, {4});
  ProbeAcc* const rotation[] = {first.get(), second.get(), skipping.get()};
  const int before = flushes.calls();
  for (int forward = 1; forward <= 30; ++forward) {
    ASSERT_TRUE(rotation[forward % 3]->Forward({}, {}).IsOk());
    EXPECT_EQ(flushes.calls() - before, forward / 10) << "forward " << forward;
    if (forward % 4 == 0) {
      // Seven of these in all: below ten on the other context.
      ASSERT_TRUE(elsewhere->Forward({}, {}).IsOk());
      EXPECT_EQ(flushes.calls() - before, forward / 10) << "after forward " << forward;
    }
  }
}

TEST_F(LayerAccTest, AFailedEnqueueStopsTheUnitsAndDoesNotFlush) {
  FlushCounter flushes;
  if (!flushes.loaded())
    GTEST_SKIP() << "MIRAVA_TEST_OPENCL_STAND_IN names no flush-counting library";
  std::unique_ptr<ProbeAcc> good = Acc(context_.get(), {1});
  const size_t first = images_.size();
  std::unique_ptr<ProbeAcc> failing = Acc(context_.get(), {1, 2, 3});
  // A local size of another length than the global size: refused.
  failing->units()[1].local_work_size = {1};
  const int before = flushes.calls();
  for (int forward = 0; forward < 9; ++forward)
    ASSERT_TRUE(good->Forward({}, {}).IsOk());
  LogCapture log;
  const Status status = failing->Forward({}, {});
  EXPECT_EQ(status.code(), 0xA001);
  EXPECT_EQ(status.message(), "OpenCL NDRange failed");
  EXPECT_TRUE(log.Has("E/dvx: code: 0xA001 msg: OpenCL NDRange failed"));
  EXPECT_EQ(Written(first), 1.f);
  EXPECT_EQ(Written(first + 2), 0.f) << "the unit after the failed one ran";
  EXPECT_EQ(flushes.calls(), before);
  // The failed Forward was not counted: the next one is the tenth.
  ASSERT_TRUE(good->Forward({}, {}).IsOk());
  EXPECT_EQ(flushes.calls() - before, 1);
}

// A new runtime per case, classified by the test profile: the base sets the
// 3-D work size for an Adreno of model 510 or above on OpenCL 2.0 or later
// and otherwise leaves what the subclass set.
TEST(LayerAccRun3DTest, SetOnlyForAdrenoFrom510OnOpenCL2) {
  struct Case {
    const char* profile;
    bool preset;
    bool expected;
  };
  const Case kCases[] = {
      {"adreno:510:2.0", false, true},  {"adreno:640:3.0", false, true},
      {"adreno:509:2.0", false, false}, {"adreno:510:1.2", false, false},
      {"mali-g:510:2.0", false, false}, {"mali-g:510:2.0", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.profile) + (c.preset ? ", set before Init" : ""));
    gpu_runtime_test::UseGpuProfile(c.profile);
    {
      OpenCLContext context;
      context.SetPrecision(1);
      ASSERT_TRUE(context.Init().IsOk());
      ProbeAcc acc;
      acc.SetThreeD(c.preset);
      ASSERT_TRUE(acc.Init(&context, nullptr, nullptr, {}, {}).IsOk());
      EXPECT_EQ(acc.three_d(), c.expected);
    }
    gpu_runtime_test::UseGpuProfile(nullptr);
  }
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
