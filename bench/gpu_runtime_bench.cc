// The GPU runtime on this machine's OpenCL device (PoCL on the CPU here):
// program build time, cold (a new option text, so neither the runtime's nor
// the platform's cache holds it) and cached (the runtime's program cache),
// and a 64 x 56 x 56 float Mat round trip through a device blob next to a
// memcpy of the same bytes both ways. Reported only.
//
//   MIRAVA_VEXA_OPENCL_DEVICE_TYPE=all build-plain/bench/gpu_runtime_bench
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_mat.h"
#include "gpu_runtime/opencl_mat_converter.h"
#include "gpu_runtime/opencl_runtime.h"
#include "nn_runtime/mat.h"

namespace {

using mirava::dvx::OpenCLContext;
using mirava::dvx::OpenCLRuntime;

// One context for the whole run; null when the machine has no device.
OpenCLContext* Context() {
  // The static's initialiser runs on the first call only, so the device is probed once and a
  // failure is remembered as null too. Each benchmark that needs the device tests for null and
  // skips itself.
  static OpenCLContext* context = [] {
    // Overwrite is 0, so a device type already set in the environment wins. It is set before
    // Init() so that it is in place when the device is looked for.
    setenv("MIRAVA_VEXA_OPENCL_DEVICE_TYPE", "all", 0);
    auto* made = new OpenCLContext();
    made->SetPrecision(1);
    if (!made->Init().IsOk()) {
      delete made;
      return static_cast<OpenCLContext*>(nullptr);
    }
    return made;
  }();
  return context;
}

void BM_ProgramBuildCold(benchmark::State& state) {
  if (!Context()) {
    state.SkipWithError("no OpenCL device");
    return;
  }
  // Static, because the framework may enter this function more than once: the count carries on and
  // no option text repeats within the process. The process id keeps runs apart; process 4242
  // builds with -DBENCH_SALT=4242_0, then 4242_1.
  static int salt = 0;
  for (auto _ : state) {
    cl::Kernel kernel;
    const std::string option =
        "-DBENCH_SALT=" + std::to_string(getpid()) + "_" + std::to_string(salt++);
    auto status = OpenCLRuntime::GetInstance()->MakeKernel(&kernel, "convert_from_mat",
                                                           "ConvertFromNCHW", {option});
    benchmark::DoNotOptimize(status);
  }
}
// The count is fixed because each iteration is a whole program build; otherwise the framework
// would repeat it until its minimum time was filled.
BENCHMARK(BM_ProgramBuildCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProgramBuildCached(benchmark::State& state) {
  if (!Context()) {
    state.SkipWithError("no OpenCL device");
    return;
  }
  // The options stay empty, so each iteration asks for the same program and at most the first one
  // has to build it.
  for (auto _ : state) {
    cl::Kernel kernel;
    auto status = OpenCLRuntime::GetInstance()->MakeKernel(&kernel, "convert_from_mat",
                                                           "ConvertFromNCHW", {});
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ProgramBuildCached)->Unit(benchmark::kMicrosecond);

constexpr int kChannels = 64;
constexpr int kHeight = 56;
constexpr int kWidth = 56;

void BM_MatRoundTripThroughDeviceBlob(benchmark::State& state) {
  OpenCLContext* context = Context();
  if (!context) {
    state.SkipWithError("no OpenCL device");
    return;
  }
  mirava::vexa::Mat input;
  input.create(kWidth, kHeight, kChannels, 4u);
  for (size_t i = 0; i < input.total(); ++i)
    static_cast<float*>(input.data)[i] = static_cast<float>(i % 251);
  mirava::vexa::Mat output;
  output.create(kWidth, kHeight, kChannels, 4u);

  mirava::dvx::OpenCLBlobMemoryInfo info;
  info.blob_type = 0;
  // One RGBA pixel holds four channels, and the groups of four lie side by side: (64 + 3) / 4 = 16
  // groups of 56 columns make an image 896 wide and 56 high. At 16 bytes a pixel that is 802816
  // bytes, the same as the 64 x 56 x 56 floats.
  info.image_width = (kChannels + 3) / 4 * kWidth;
  info.image_height = kHeight;
  info.elem_size = 4;
  const cl_image_format format = {CL_RGBA, CL_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = info.image_width;
  desc.image_height = info.image_height;
  cl_int error = CL_SUCCESS;
  cl_mem image = clCreateImage((*OpenCLRuntime::GetInstance()->Context())(), CL_MEM_READ_WRITE,
                               &format, &desc, nullptr, &error);
  auto memory = std::make_shared<mirava::dvx::OpenCLBlobMemory>(info);
  memory->SetHandle(new cl_mem(image));
  mirava::dvx::OpenCLMat blob;
  blob.bind_memory(memory, input);
  mirava::dvx::OpenCLMatConverter converter;
  converter.Create(&blob);
  const auto param = mirava::dvx::OpenCLMatConverter::DefaultParam();
  // Both calls use the same queue, and the upload comes first, so the download reads back what
  // this iteration wrote.
  for (auto _ : state) {
    converter.FromCPUSync(input, mirava::dvx::kOpenCLMatNCHWFloat, param, context->CommandQueue());
    converter.ToCPUSync(output, mirava::dvx::kOpenCLMatNCHWFloat, param, context->CommandQueue());
  }
  state.SetBytesProcessed(state.iterations() * 2 * kChannels * kHeight * kWidth * 4);
}
BENCHMARK(BM_MatRoundTripThroughDeviceBlob)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytesBothWays(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(kChannels) * kHeight * kWidth * 4;
  std::vector<char> host(bytes, 1);
  std::vector<char> device(bytes);
  for (auto _ : state) {
    std::memcpy(device.data(), host.data(), bytes);
    benchmark::ClobberMemory();
    std::memcpy(host.data(), device.data(), bytes);
    benchmark::ClobberMemory();
  }
  // Counts both directions, as the round trip above does, so the two throughput figures can be
  // compared directly.
  state.SetBytesProcessed(state.iterations() * 2 * bytes);
}
BENCHMARK(BM_MemcpySameBytesBothWays)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
