// OpenCLRuntime: the one process-wide owner of the OpenCL platform, device
// and cl_context and of every compiled program. Init loads the library
// (OpenCLSymbolLoader), picks a device, creates the context (shared with the
// thread's current EGL context when the platform allows), reads the device's
// limits, classifies the GPU and builds programs into kernels on demand,
// caching each program by name and option text.
//
//   OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
//   OpenCLRuntime::IncreaseRef();          // OpenCLContext does this
//   Status status = runtime->Init();
//   cl::Kernel kernel;
//   status = runtime->MakeKernel(&kernel, "copy", "CopyImage", {});
//   OpenCLRuntime::DecreaseRef();          // the last one destroys it
//
// Setting (environment, read at each Init):
//   MIRAVA_VEXA_OPENCL_DEVICE_TYPE  "gpu" (default): GPU devices only; "cpu"
//       or "all" widen the device list (classification is unchanged).
// Tests run family-specific paths on any device through
// SetGpuProfileForTesting.
//
// Departures from the described behaviour:
// - Devices: described as CL_DEVICE_TYPE_GPU devices only. Here
//   MIRAVA_VEXA_OPENCL_DEVICE_TYPE "cpu" or "all" widens the list. Why: a
//   machine without a GPU (the test machines, whose OpenCL is a CPU
//   device) has no device otherwise; unset (or "gpu") is the described
//   list, and any other value is logged and read as "gpu".
// - EGL: described as the platform's EGL library. Here eglGetCurrentContext
//   and eglGetCurrentDisplay are looked up in libEGL.so.1 at run time, a
//   missing library giving a null context and display (a plain context).
//   Why: the platform's EGL is not linked on every system this runs on.
// - MakeKernel before a successful Init: described as loading the program
//   into the runtime's context. Here the program load fails with the line
//   "MakeKernel before a successful Init" (0xA006). Why: the context is null
//   then.
// - The half-precision extension. Described: the shared preamble of every
//   program enables cl_khr_fp16. Here it enables it only where the device's
//   compiler defines cl_khr_fp16 (programs/preamble.cl). Why: on a device
//   without the extension (PoCL on the test machines) the pragma's warning
//   is an error under -Werror, so even the float programs would not build.
//
// Threads: one runtime mutex serialises creation, the reference count, all
// of Init and all of MakeKernel (compilation included). Getters take no lock:
// what they read is written by Init and only read afterwards.
// Ownership: the runtime lives while its reference count is positive;
// kernels belong to their holders, programs to the runtime.
// Errors (Status): 0x9001 no library; 0xA002 no platform, no device, context
// creation failed; 0x9000 OpenCL below 1.1; 0xA006 program load, build or
// kernel creation failed. A failed Init is retried by the next Init.
#ifndef GPU_RUNTIME_OPENCL_RUNTIME_H_
#define GPU_RUNTIME_OPENCL_RUNTIME_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpu_runtime/opencl_headers.h"
#include "gpu_runtime/status.h"

// The bindings, with the versions of the library's compile definitions.
#include <CL/opencl.hpp>

namespace mirava {
namespace dvx {

enum GpuType : int {
  kGpuOther = 0,
  kGpuAdreno = 1,
  kGpuMali = 2,
  kGpuMaliT = 3,
  kGpuMaliG = 4,
  kGpuIntel = 5,
  kGpuCuda = 6,
  kGpuAmd = 7,
};

struct GpuDescription {
  int type = kGpuOther;
  int model = 0;
  float version = 0.f;
};

extern const char kFloatBuildOptions[];
extern const char kHalfBuildOptions[];
extern const char kDefaultBuildOptions[];

class OpenCLRuntime {
 public:
  static OpenCLRuntime* GetInstance();
  static void IncreaseRef();
  static void DecreaseRef();

  ~OpenCLRuntime();

  Status Init();
  void SetCacheDirectory(const std::string& directory) { cache_directory_ = directory; }

  cl::Context* Context() { return context_.get(); }
  cl::Device* Device() { return device_.get(); }
  uint32_t GetComputeUnits() const { return compute_units_; }
  uint64_t GetLocalMemSize() const { return local_mem_size_; }
  uint64_t GetGlobalMemCacheSize() const { return global_mem_cache_size_; }
  uint32_t GetMaxClockFrequency() const { return max_clock_frequency_; }
  GpuDescription GetGpuTypeAndModel() const { return gpu_; }
  std::vector<uint64_t> GetImage2dMaxSize() const { return image_2d_max_size_; }
  std::string GetDeviceKey() const { return device_key_; }
  const std::string& GetProgramCachePath() const { return program_cache_path_; }
  // CL_KERNEL_WORK_GROUP_SIZE of `kernel` on the device; 0 when the query
  // fails.
  uint64_t GetMaxWorkGroupSize(const cl::Kernel& kernel) const;
  // The Adreno model's work-group granularity; 0 for other devices and for
  // unlisted models.
  int GetWorkGroupGranularity() const;

  // Stores `precision` when the device has fp16, else 1; true when the stored
  // value is the one asked for.
  bool SetPrecision(int precision);
  int GetPrecision() const { return precision_; }

  // Builds (or takes from the cache) program `program_name` with the option
  // text of `options` and creates kernel `kernel_name` into `kernel`,
  // releasing the kernel it held.
  Status MakeKernel(cl::Kernel* kernel,
                    const std::string& program_name,
                    const std::string& kernel_name,
                    const std::set<std::string>& options);
  // Hooks for a persistent program cache; this system keeps none.
  Status LoadProgramCache() { return Status(); }
  Status SaveProgramCache() { return Status(); }

  // The option text MakeKernel builds with: the precision's macro set (the
  // float set at precision 1 or with "-DFORCE_FP32"), " " + each option, " " +
  // each extra option, then the default options.
  std::string BuildOptionText(const std::set<std::string>& options) const;
  const std::set<std::string>& extra_build_options() const { return extra_build_options_; }
  // How many programs the cache holds (each compiled once).
  size_t program_cache_size() const { return program_cache_.size(); }

  static GpuDescription ParseGpuDescription(const std::string& device_name,
                                            const std::string& version_text);
  static Status CheckVersion(float version);

  // Tests: every device that later Inits classify is described as
  // `profile` (a version of 0 keeps the device's own) in place of
  // ParseGpuDescription's result; null goes back to ParseGpuDescription.
  static void SetGpuProfileForTesting(const GpuDescription* profile);

 private:
  OpenCLRuntime();

  Status SelectPlatformAndDevice();
  // The classification of a device: ParseGpuDescription, or the test
  // profile when one is set.
  static GpuDescription Classify(const std::string& device_name, const std::string& version_text);
  bool LoadProgram(const std::string& program_name, cl::Program* program);
  bool BuildProgram(const std::string& options, cl::Program* program);

  // Destroyed in reverse: programs, then the context, then the device.
  std::shared_ptr<cl::Device> device_;
  std::shared_ptr<cl::Context> context_;
  std::map<std::pair<std::string, std::string>, cl::Program> program_cache_;
  uint64_t global_mem_cache_size_ = 0;
  uint32_t compute_units_ = 0;
  uint32_t max_clock_frequency_ = 0;
  uint64_t local_mem_size_ = 0;
  std::string default_build_options_;
  GpuDescription gpu_;
  bool fp16_supported_ = false;
  int precision_ = -1;
  std::string cache_directory_;
  std::string device_key_;
  std::string program_cache_path_;
  bool program_cache_changed_ = false;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> kernel_names_;
  std::set<std::string> extra_build_options_;
  std::vector<uint64_t> image_2d_max_size_;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_RUNTIME_H_
