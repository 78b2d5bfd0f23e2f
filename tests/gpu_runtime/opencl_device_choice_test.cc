// The runtime's choice among the platform's GPU devices, its classification
// of the chosen one and what follows from it (the AMD option, the Adreno
// granularity), on a stand-in library whose platform reports a table of
// devices (fake_opencl_devices.c). Each case runs a new runtime's Init.
#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/opencl_symbol_loader.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::LogCapture;

// Both strings are borrowed pointers; the cases use literals, so they stay valid after the vectors
// that carry them are gone.
struct Device {
  const char* name;
  const char* version;
};

class DeviceChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The candidate list must be set before a runtime's Init loads OpenCL. Opening the same path
    // again yields the library instance already in the process, so the table written through
    // set_devices_ is the one the runtime reads.
    OpenCLSymbolLoader::GetInstance()->SetCandidatesForTesting({FAKE_OPENCL_DEVICES});
    library_ = dlopen(FAKE_OPENCL_DEVICES, RTLD_NOW);
    ASSERT_NE(library_, nullptr) << dlerror();
    set_devices_ = reinterpret_cast<void (*)(const char* const*, const char* const*, int)>(
        dlsym(library_, "fake_opencl_set_devices"));
    ASSERT_NE(set_devices_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
    if (library_)
      dlclose(library_);
  }

  // A new runtime initialised over `devices`; released by Release.
  OpenCLRuntime* InitOver(const std::vector<Device>& devices) {
    // The pointer arrays are members, so what the library receives stays valid until the next
    // InitOver.
    names_.clear();
    versions_.clear();
    for (const Device& device : devices) {
      names_.push_back(device.name);
      versions_.push_back(device.version);
    }
    // The table has to be in place before Init, which enumerates the devices.
    set_devices_(names_.data(), versions_.data(), static_cast<int>(devices.size()));
    OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
    OpenCLRuntime::IncreaseRef();
    // The result goes to status_ because the return value is the runtime; callers check it before
    // using the runtime.
    status_ = runtime->Init();
    return runtime;
  }
  static std::string ChosenName(OpenCLRuntime* runtime) {
    std::string name;
    if (runtime->Device())
      runtime->Device()->getInfo(CL_DEVICE_NAME, &name);
    // The string may keep the terminating NUL that OpenCL counts in the size. std::string compares
    // by length, so "gfx1030" with that NUL would differ from the expected name.
    while (!name.empty() && name.back() == '\0')
      name.pop_back();
    return name;
  }

  void* library_ = nullptr;
  void (*set_devices_)(const char* const*, const char* const*, int) = nullptr;
  std::vector<const char*> names_;
  std::vector<const char*> versions_;
  Status status_;
};

TEST_F(DeviceChoiceTest, CudaThenIntelThenTheSmallestType) {
  // Both Adreno devices report one name, so the model, 640 or 650, can come only from the version
  // string.
  const Device kAdreno640 = {"QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 640"};
  const Device kAdreno650 = {"QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 650"};
  const Device kIntel = {"Intel(R) UHD Graphics", "OpenCL 3.0 NEO"};
  // Here only the version string mentions CUDA, and for the AMD device below only the version
  // mentions AMD.
  const Device kCuda = {"GeForce RTX", "OpenCL 3.0 CUDA 12.0"};
  const Device kAmd = {"gfx1030", "OpenCL 2.0 AMD-APP (3513.0)"};
  // The Mali devices carry family and model in the name instead: "Mali-T860 MP2" must give 860,
  // not the 2 of MP2.
  const Device kMaliG = {"Mali-G76", "OpenCL 2.1 v1.r26p0"};
  const Device kMaliT = {"Mali-T860 MP2", "OpenCL 1.2 v1.r13p0"};
  const Device kOther = {"Other GPU", "OpenCL 1.2 vendor"};
  struct Case {
    const char* name;
    std::vector<Device> devices;
    const char* chosen;
    int type;
    int model;
    int granularity;
    bool check_input_coordinates;
  };
  const Case kCases[] = {
      {"Adreno 640 alone", {kAdreno640}, "QUALCOMM Adreno(TM)", kGpuAdreno, 640, 128, false},
      {"Adreno 650 is not listed", {kAdreno650}, "QUALCOMM Adreno(TM)", kGpuAdreno, 650, 0, false},
      {"CUDA over Intel", {kIntel, kCuda}, "GeForce RTX", kGpuCuda, 0, 0, false},
      {"Intel over smaller types",
       {kMaliG, kIntel, kAdreno640},
       "Intel(R) UHD Graphics",
       kGpuIntel,
       0,
       0,
       false},
      {"AMD alone", {kAmd}, "gfx1030", kGpuAmd, 0, 0, true},
      {"the smallest type", {kAmd, kMaliG, kMaliT}, "Mali-T860 MP2", kGpuMaliT, 860, 0, false},
      {"the first of the smallest type",
       {kMaliT, kOther, {"Second GPU", "OpenCL 1.2 x"}},
       "Other GPU",
       kGpuOther,
       0,
       0,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A capture per case keeps one case's errors out of the next one's check.
    LogCapture log;
    OpenCLRuntime* runtime = InitOver(c.devices);
    ASSERT_TRUE(status_.IsOk()) << status_.description();
    EXPECT_EQ(ChosenName(runtime), c.chosen);
    const GpuDescription gpu = runtime->GetGpuTypeAndModel();
    EXPECT_EQ(gpu.type, c.type);
    EXPECT_EQ(gpu.model, c.model);
    EXPECT_EQ(runtime->GetWorkGroupGranularity(), c.granularity);
    // The AMD option comes after the caller's options, before the defaults.
    const std::string expected = std::string(kHalfBuildOptions) + " -DA -DB" +
                                 (c.check_input_coordinates ? " -DCHECK_INPUT_COOR" : "") +
                                 kDefaultBuildOptions;
    // The options are passed as B, A and expected as A, B, so the caller's order must not show in
    // the text.
    EXPECT_EQ(runtime->BuildOptionText({"-DB", "-DA"}), expected);
    EXPECT_FALSE(log.Has("E/dvx:"));
    // Balances the IncreaseRef in InitOver, so that the next case starts from a new runtime
    // instead of one already classified.
    OpenCLRuntime::DecreaseRef();
  }
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
