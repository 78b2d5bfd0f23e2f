/*
 * Tests the OpenCL runtime from device classification up to a kernel run on a real device. The
 * first two tests call static functions and need no device. The fixture tests create and
 * initialise a context, then fetch the shared runtime and go through its device data, build
 * options, program cache and kernel enqueueing. The last test creates and drops contexts itself,
 * because the runtime's lifetime depends on how many exist, and sets a profile before creating the
 * context that should see it.
 */
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_execute_unit.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/opencl_symbol_loader.h"
#include "tests/gpu_runtime/gpu_profile.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::LogCapture;

TEST(OpenCLRuntimeTest, ParseGpuDescription) {
  struct Case {
    const char* name;
    const char* version;
    int type;
    int model;
    float opencl_version;
  };
  // Near misses matter as much as matches here. One trailing space turns the Adreno name into
  // kGpuOther, and "ARM Mali-G52" keeps its type but gets model 0. Adreno takes its model from the
  // version text (640), Mali from the name (76). "Intel CUDA" pins precedence: Intel wins over
  // CUDA. AMD is recognised from either text, and an empty version text parses as 0.
  const Case kCases[] = {
      {"QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 640", kGpuAdreno, 640, 2.0f},
      {"QUALCOMM Adreno(TM) ", "OpenCL 2.0 Adreno(TM) 640", kGpuOther, 0, 2.0f},
      {"Mali-G76", "OpenCL 2.1 v1.r26p0", kGpuMaliG, 76, 2.1f},
      {"Mali-T860 MP2", "OpenCL 1.2 v1.r13p0", kGpuMaliT, 860, 1.2f},
      {"ARM Mali-G52", "OpenCL 2.0 v1", kGpuMaliG, 0, 2.0f},
      {"Mali-400", "OpenCL 1.1 x", kGpuMali, 0, 1.1f},
      {"Intel(R) UHD Graphics", "OpenCL 3.0 NEO", kGpuIntel, 0, 3.0f},
      {"GeForce", "OpenCL 3.0 CUDA 12.0", kGpuCuda, 0, 3.0f},
      {"Intel CUDA", "OpenCL 3.0 CUDA", kGpuIntel, 0, 3.0f},
      {"gfx1030", "OpenCL 2.0 AMD-APP (3513.0)", kGpuAmd, 0, 2.0f},
      {"pthread-skylake-AMD EPYC", "OpenCL 3.0 PoCL", kGpuAmd, 0, 3.0f},
      {"Other GPU", "OpenCL 1.0 vendor", kGpuOther, 0, 1.0f},
      {"Other GPU", "", kGpuOther, 0, 0.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const GpuDescription gpu = OpenCLRuntime::ParseGpuDescription(c.name, c.version);
    EXPECT_EQ(gpu.type, c.type);
    EXPECT_EQ(gpu.model, c.model);
    EXPECT_FLOAT_EQ(gpu.version, c.opencl_version);
  }
}

// The lower bound is inclusive: 1.1 passes and 1.0 fails. 0.0 is what ParseGpuDescription gives
// for an empty version text, so an unreadable version is rejected too. The message ends in a
// newline, which the comparison includes.
TEST(OpenCLRuntimeTest, CheckVersion) {
  EXPECT_TRUE(OpenCLRuntime::CheckVersion(1.1f).IsOk());
  EXPECT_TRUE(OpenCLRuntime::CheckVersion(3.0f).IsOk());
  Status old = OpenCLRuntime::CheckVersion(1.0f);
  EXPECT_EQ(old.code(), 0x9000);
  EXPECT_EQ(old.message(), "OpenCL 1.0 is not supported, minimum version required is 1.1\n");
  EXPECT_EQ(OpenCLRuntime::CheckVersion(0.f).message(),
            "OpenCL 0.0 is not supported, minimum version required is 1.1\n");
}

// Each test runs with a context of its own; the runtime lives while one
// exists.
class OpenCLRuntimeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<OpenCLContext>();
    // Precision 1 is chosen before Init; the option tests rely on it, since they expect texts that
    // begin with kFloatBuildOptions.
    context_->SetPrecision(1);
    Status status = context_->Init();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // runtime_.
    ASSERT_TRUE(status.IsOk()) << status.description();
    runtime_ = OpenCLRuntime::GetInstance();
  }

  std::unique_ptr<OpenCLContext> context_;
  // Not owned: the pointer is good only while context_ keeps the runtime alive.
  OpenCLRuntime* runtime_ = nullptr;
};

TEST_F(OpenCLRuntimeDeviceTest, DeviceDataAndOptionTexts) {
  // regex_match must cover the whole key, so nothing may follow the last underscore.
  EXPECT_TRUE(std::regex_match(runtime_->GetDeviceKey(),
                               std::regex("d1_vexa_ocl_[0-9a-f]{32}_[0-9a-f]{32}_")))
      << runtime_->GetDeviceKey();
  EXPECT_GT(runtime_->GetComputeUnits(), 0u);
  EXPECT_GT(runtime_->GetLocalMemSize(), 0u);
  const std::vector<uint64_t> image = runtime_->GetImage2dMaxSize();
  ASSERT_EQ(image.size(), 2u);
  EXPECT_GE(image[0], 2048u);
  EXPECT_GE(image[1], 2048u);
  EXPECT_GE(runtime_->GetGpuTypeAndModel().version, 1.1f);
  // Holds for a device classified without a granularity; the adreno:640:2.0 profile in the last
  // test gives 128 instead.
  EXPECT_EQ(runtime_->GetWorkGroupGranularity(), 0);

  // The AMD rule adds one option to every build on such a device.
  const bool amd = runtime_->GetGpuTypeAndModel().type == kGpuAmd;
  EXPECT_EQ(runtime_->extra_build_options().count("-DCHECK_INPUT_COOR"), amd ? 1u : 0u);
  const std::string extra = amd ? " -DCHECK_INPUT_COOR" : "";
  // Caller options come out sorted, whatever order they are passed in: "-DB", "-DA" becomes " -DA
  // -DB". The precision set comes first, then the caller's options, the device extras and the
  // defaults.
  EXPECT_EQ(runtime_->BuildOptionText({"-DB", "-DA"}),
            std::string(kFloatBuildOptions) + " -DA -DB" + extra + kDefaultBuildOptions);
  // The defaults are spelled out here, so a change to kDefaultBuildOptions shows up as a failure.
  // It also shows that an empty option list adds no stray space.
  EXPECT_EQ(runtime_->BuildOptionText({}), std::string(kFloatBuildOptions) + extra +
                                               " -cl-mad-enable -cl-fast-relaxed-math -Werror");

  // Precision: a device without fp16 stores 1 whatever is asked.
  cl_device_fp_config half = 0;
  const bool has_fp16 = clGetDeviceInfo((*runtime_->Device())(), CL_DEVICE_HALF_FP_CONFIG,
                                        sizeof(half), &half, nullptr) == CL_SUCCESS &&
                        half != 0;
  EXPECT_EQ(runtime_->SetPrecision(2), has_fp16);
  EXPECT_EQ(runtime_->GetPrecision(), has_fp16 ? 2 : 1);
  if (has_fp16) {
    // rfind with position 0 can only match at the start, so a result of 0 means the text begins
    // with that set.
    EXPECT_EQ(runtime_->BuildOptionText({}).rfind(kHalfBuildOptions, 0), 0u);
    // -DFORCE_FP32 brings one build back to the float set while the runtime's precision stays at
    // 2.
    EXPECT_EQ(runtime_->BuildOptionText({"-DFORCE_FP32"}).rfind(kFloatBuildOptions, 0), 0u);
  }
  runtime_->SetPrecision(1);
}

// The half set needs cl_khr_fp16, which PoCL lacks: skipped there, with the
// reason in the log.
TEST_F(OpenCLRuntimeDeviceTest, HalfSetBuildsWhereTheDeviceHasFp16) {
  // A false return means the request was not granted. GTEST_SKIP then returns from the test, so
  // the builds below run only with half precision in force.
  if (!runtime_->SetPrecision(0))
    GTEST_SKIP() << "the device has no cl_khr_fp16: half-precision builds are not run";
  EXPECT_EQ(runtime_->BuildOptionText({}).rfind(kHalfBuildOptions, 0), 0u);
  for (const char* program : {"convert_from_mat", "buffer_to_image", "copy"}) {
    cl::Kernel kernel;
    const char* kernel_name = std::strcmp(program, "copy") == 0 ? "CopyImage"
                              : std::strcmp(program, "buffer_to_image") == 0
                                  ? "NCHWBufferToImageFLOAT"
                                  : "ConvertFromNCHW";
    Status status = runtime_->MakeKernel(&kernel, program, kernel_name, {});
    // A non-fatal check, so one failing program does not hide the results of the others.
    EXPECT_TRUE(status.IsOk()) << program << " " << status.description();
  }
  runtime_->SetPrecision(1);
}

TEST_F(OpenCLRuntimeDeviceTest, MakeKernelCachesProgramsAndReportsFailures) {
  LogCapture log;
  cl::Kernel first;
  cl::Kernel second;
  ASSERT_TRUE(
      runtime_->MakeKernel(&first, "copy_buffer_to_image2d", "CopyBufferToImage2d", {}).IsOk());
  // Later checks compare against this count, taken after the first build, so they do not depend on
  // what the cache held before.
  const size_t programs = runtime_->program_cache_size();
  ASSERT_TRUE(
      runtime_->MakeKernel(&second, "copy_buffer_to_image2d", "CopyBufferToImage2d", {}).IsOk());
  EXPECT_EQ(runtime_->program_cache_size(), programs);
  // The program is shared but each call creates its own kernel object. Arguments are kernel state,
  // so two users of one program cannot overwrite each other's.
  EXPECT_NE(first(), second());
  EXPECT_GT(runtime_->GetMaxWorkGroupSize(first), 0u);

  cl::Kernel kernel;
  Status status = runtime_->MakeKernel(&kernel, "no_such_program", "K", {});
  // Load, build and kernel creation failures share the code 0xA006; the message tells which stage
  // failed.
  EXPECT_EQ(status.code(), 0xA006);
  EXPECT_EQ(status.message(), "load program failed");
  EXPECT_TRUE(log.Has("E/dvx: Can't find kernel source !"));
  EXPECT_TRUE(log.Has("E/dvx: load program (no_such_program) failed!"));

  status = runtime_->MakeKernel(&kernel, "copy_buffer_to_image2d", "NoSuchKernel", {});
  EXPECT_EQ(status.code(), 0xA006);
  EXPECT_EQ(status.message(), "create kernel failed");
  // -46 is CL_INVALID_KERNEL_NAME: the program itself is fine, but holds no kernel of that name.
  EXPECT_TRUE(log.Has("E/dvx: Kernel create failed! (ERROR CODE: -46)"));

  // A compile error (an undefined function under -Werror): nothing cached,
  // the next call compiles again and fails the same way.
  log.Clear();
  // The macro renames the kernel's write_imagef calls to a function that does not exist. The extra
  // option also sets this build apart from the cached one without options, which would otherwise
  // be returned and succeed. Two build logs after two attempts show that the failure was not
  // remembered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = runtime_->MakeKernel(&kernel, "copy_buffer_to_image2d", "CopyBufferToImage2d",
                                  {"-Dwrite_imagef=no_such_function"});
    EXPECT_EQ(status.code(), 0xA006);
    EXPECT_EQ(status.message(), "build program failed");
  }
  EXPECT_EQ(log.Count("E/dvx: Program build log: "), 2);
  EXPECT_EQ(log.Count("E/dvx: Build program failed !"), 2);
  EXPECT_EQ(log.Count("E/dvx: copy_buffer_to_image2d build failed!"), 2);
  EXPECT_EQ(runtime_->program_cache_size(), programs);
}

TEST_F(OpenCLRuntimeDeviceTest, KernelRunsThroughTheForwardingFunctions) {
  const int width = 7;
  const int height = 13;
  std::vector<float> pixels(width * height * 4);
  // Multiples of 0.5 from -3 to 178.5 (364 values) are exact in float, so the result can be
  // compared for equality at the end.
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<float>(i) * 0.5f - 3.f;
  cl_int error = CL_SUCCESS;
  cl_context context = (*runtime_->Context())();
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                 pixels.size() * 4, pixels.data(), &error);
  ASSERT_EQ(error, CL_SUCCESS);
  const cl_image_format format = {CL_RGBA, CL_FLOAT};
  // Zeroing the rest matters: without a host pointer, the row and slice pitch must be 0.
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = width;
  desc.image_height = height;
  cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &error);
  ASSERT_EQ(error, CL_SUCCESS);
  // Width and height differ (7 and 13), so a swapped order would be caught.
  EXPECT_EQ(GetImageShape(image), (std::vector<int>{width, height}));

  OpenCLExecuteUnit unit;
  ASSERT_TRUE(CreateExecuteUnit(unit, "copy_buffer_to_image2d", "CopyBufferToImage2d").IsOk());
  unit.kernel.setArg(0, sizeof(cl_mem), &buffer);
  unit.kernel.setArg(1, sizeof(cl_mem), &image);
  // The kernel needs the true size to drop the padding items: with a 4x4 local size, 7x13 is
  // enqueued as 8x16.
  unit.kernel.setArg(2, width);
  unit.kernel.setArg(3, height);
  // A global size rounded up to the local size; the kernel ignores the rest.
  ASSERT_TRUE(EnqueueExecuteUnit(unit.kernel, {uint32_t(width), uint32_t(height)}, {4, 4},
                                 context_->CommandQueue())
                  .IsOk());
  std::vector<float> read(pixels.size());
  const size_t origin[3] = {0, 0, 0};
  const size_t region[3] = {size_t(width), size_t(height), 1};
  // clEnqueueReadImage has no forwarding function: call its entry.
  int read_image_index = 0;
  // A name's position in kSymbolNames is also its index for Entry. The loop has no end check, so
  // the name must be in the table.
  while (std::strcmp(OpenCLSymbolLoader::kSymbolNames[read_image_index], "clEnqueueReadImage"))
    ++read_image_index;
  auto read_image = reinterpret_cast<decltype(&clEnqueueReadImage)>(
      OpenCLSymbolLoader::GetInstance()->Entry(read_image_index));
  // CL_TRUE makes the read blocking, so the data is complete when the comparison runs.
  ASSERT_EQ(read_image(context_->CommandQueue()->get(), image, CL_TRUE, origin, region, 0, 0,
                       read.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(read, pixels);
  clReleaseMemObject(image);
  clReleaseMemObject(buffer);
}

TEST(OpenCLRuntimeLifetimeTest, ContextsShareOneRuntimeAndTheLastDestroysIt) {
  LogCapture log;
  // Without a test profile the device is classified by its own texts; no
  // environment setting replaces that.
  setenv("MIRAVA_VEXA_OPENCL_GPU_PROFILE", "adreno:640:2.0", 1);
  auto first = std::make_unique<OpenCLContext>();
  auto second = std::make_unique<OpenCLContext>();
  // Both contexts already share the runtime before either is initialised.
  EXPECT_EQ(first->runtime(), second->runtime());
  ASSERT_TRUE(first->Init().IsOk());
  ASSERT_TRUE(second->Init().IsOk());
  // The second Init finds the runtime set up and does not log the version line again.
  EXPECT_EQ(log.Count("OpenCL version: CL_TARGET_OPENCL_VERSION 200"), 1);
  std::string name;
  std::string version;
  first->runtime()->Device()->getInfo(CL_DEVICE_NAME, &name);
  first->runtime()->Device()->getInfo(CL_DEVICE_VERSION, &version);
  // The expected value comes from the device's own texts through the same parser, so the check is
  // not tied to one device.
  const GpuDescription own = OpenCLRuntime::ParseGpuDescription(name.c_str(), version.c_str());
  EXPECT_EQ(first->runtime()->GetGpuTypeAndModel().type, own.type);
  EXPECT_EQ(first->runtime()->GetGpuTypeAndModel().model, own.model);
  unsetenv("MIRAVA_VEXA_OPENCL_GPU_PROFILE");
  first.reset();
  // The second context still holds the runtime, and its key survives the first one's end.
  EXPECT_FALSE(OpenCLRuntime::GetInstance()->GetDeviceKey().empty());
  second.reset();

  // A new runtime from scratch, here classified by the test profile: an
  // Adreno 640 with its granularity and without the AMD option.
  gpu_runtime_test::UseGpuProfile("adreno:640:2.0");
  auto third = std::make_unique<OpenCLContext>();
  // An empty key before Init shows that this is a new instance, not the one used above.
  EXPECT_TRUE(third->runtime()->GetDeviceKey().empty());
  ASSERT_TRUE(third->Init().IsOk());
  // The log was not cleared, so 2 is one line from each runtime.
  EXPECT_EQ(log.Count("OpenCL version: CL_TARGET_OPENCL_VERSION 200"), 2);
  const GpuDescription gpu = third->runtime()->GetGpuTypeAndModel();
  EXPECT_EQ(gpu.type, kGpuAdreno);
  EXPECT_EQ(gpu.model, 640);
  EXPECT_FLOAT_EQ(gpu.version, 2.0f);
  EXPECT_EQ(third->runtime()->GetWorkGroupGranularity(), 128);
  EXPECT_TRUE(third->runtime()->extra_build_options().empty());
  // Dropped before the profile changes, so that the next context gets a new runtime instead of
  // sharing this one.
  third.reset();

  gpu_runtime_test::UseGpuProfile("mali-g:76");
  auto fourth = std::make_unique<OpenCLContext>();
  ASSERT_TRUE(fourth->Init().IsOk());
  EXPECT_EQ(fourth->runtime()->GetGpuTypeAndModel().type, kGpuMaliG);
  EXPECT_EQ(fourth->runtime()->GetGpuTypeAndModel().model, 76);
  // This profile names no version, so the check asks only for the supported minimum.
  EXPECT_GE(fourth->runtime()->GetGpuTypeAndModel().version, 1.1f);
  EXPECT_EQ(fourth->runtime()->GetWorkGroupGranularity(), 0);
  // Clears the profile so that it does not carry over into tests run later in this process.
  gpu_runtime_test::UseGpuProfile(nullptr);
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
