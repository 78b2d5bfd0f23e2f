/*
 * Keeps one shared OpenCL runtime alive by reference count, brings it up on the best device it
 * finds, and turns program sources into kernels. GetInstance creates the object without touching
 * OpenCL; Init then loads the library, picks and classifies a device, opens the context and reads
 * the limits that the getters hand out. MakeKernel needs that context and device, and it caches
 * each built program under its name and option text, so precision should be settled before kernels
 * are made. A single non-recursive mutex covers the shared state, so code running under it must
 * not call back into a function that locks it.
 */
#include "gpu_runtime/opencl_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gpu_runtime/md5.h"
#include "gpu_runtime/opencl_program_sources.h"
#include "gpu_runtime/opencl_symbol_loader.h"

namespace mirava {
namespace dvx {

// Both macro sets define the same seven names, so one kernel source compiles at either precision.
// BuildOptionText picks exactly one of them; a macro added here needs its counterpart in the half
// set.
const char kFloatBuildOptions[] =
    "-DFLOAT=float -DFLOAT4=float4 -DFLOAT16=float16 -DCONVERT_INT=convert_int "
    "-DCONVERT_FLOAT4=convert_float4 -DRI_F=read_imagef -DWI_F=write_imagef";
// CONVERT_INT becomes convert_short here because a half is 16 bits wide, so integer results keep
// the width of the values they sit beside.
const char kHalfBuildOptions[] =
    "-DFLOAT=half -DFLOAT4=half4 -DFLOAT16=half16 -DCONVERT_INT=convert_short "
    "-DCONVERT_FLOAT4=convert_half4 -DRI_F=read_imageh -DWI_F=write_imageh";
// The leading space matters: BuildOptionText appends this text with no separator of its own.
// -Werror turns a warning in a kernel source into a failed build.
const char kDefaultBuildOptions[] = " -cl-mad-enable -cl-fast-relaxed-math -Werror";

namespace {

constexpr char kDeviceKeyPrefix[] = "d1_vexa_ocl";
constexpr char kDeviceTypeSetting[] = "MIRAVA_VEXA_OPENCL_DEVICE_TYPE";
constexpr char kCheckInputCoordinates[] = "-DCHECK_INPUT_COOR";

// Process-wide state of the runtime; guarded by RuntimeMutex().
std::mutex& RuntimeMutex() {
  // Allocated once and never deleted, so the mutex stays usable while other statics are destroyed
  // at process exit. The runtime pointer below is held the same way.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}
std::unique_ptr<OpenCLRuntime>& CurrentRuntime() {
  static std::unique_ptr<OpenCLRuntime>* const runtime = new std::unique_ptr<OpenCLRuntime>();
  return *runtime;
}
// Counts the holders of the current runtime, including the reference made at its creation.
int reference_count = 0;
// False from the creation of a runtime until its first IncreaseRef, which takes over the creation
// reference instead of adding one.
bool first_reference_taken = false;
// True once Init has run to its end for the current runtime; cleared with the runtime, so that its
// successor is initialised afresh.
bool initialized = false;

// Keyed by the exact model number: 540 gives 32, while a model between two entries is not rounded
// to a neighbour and counts as unlisted.
const std::map<int, int>& AdrenoGranularityTable() {
  static const std::map<int, int>* const table = new std::map<int, int>{
      {640, 128}, {630, 128}, {616, 128}, {612, 64}, {610, 64}, {540, 32}, {530, 32},
      {512, 32},  {510, 32},  {509, 32},  {506, 32}, {505, 32}, {405, 32}, {330, 16}};
  return *table;
}

// The device types the setting asks for; GPU unless "cpu" or "all".
cl_device_type DeviceTypeSetting() {
  const char* value = std::getenv(kDeviceTypeSetting);
  if (!value || !*value || std::strcmp(value, "gpu") == 0)
    return CL_DEVICE_TYPE_GPU;
  if (std::strcmp(value, "cpu") == 0)
    return CL_DEVICE_TYPE_CPU;
  if (std::strcmp(value, "all") == 0)
    return CL_DEVICE_TYPE_ALL;
  DVX_LOGE("%s=%s is not gpu, cpu or all; using gpu\n", kDeviceTypeSetting, value);
  return CL_DEVICE_TYPE_GPU;
}

// The classification tests put in place of every device's; none unless a
// test set one. Guarded by RuntimeMutex().
std::unique_ptr<GpuDescription>& TestGpuProfile() {
  static std::unique_ptr<GpuDescription>* const profile = new std::unique_ptr<GpuDescription>();
  return *profile;
}

// Gives an empty string when the query fails. A device whose name and version both come back empty
// is therefore classified as kGpuOther with version 0, which CheckVersion refuses.
std::string DeviceText(const cl::Device& device, cl_device_info what) {
  std::string text;
  if (device.getInfo(what, &text) != CL_SUCCESS)
    return std::string();
  // The bindings keep the terminating NUL of the query inside the string.
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  return text;
}

// eglGetCurrentContext and eglGetCurrentDisplay from the platform's EGL
// library, looked up once; null without the library.
struct EglCalls {
  void* (*get_current_context)() = nullptr;
  void* (*get_current_display)() = nullptr;
};
// The library handle is not closed, because the two function pointers are valid only while it
// stays loaded. A symbol that is not found leaves its pointer null, and Init checks each one
// before calling it.
const EglCalls& Egl() {
  static const EglCalls calls = [] {
    EglCalls found;
    void* library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library) {
      found.get_current_context =
          reinterpret_cast<void* (*)()>(dlsym(library, "eglGetCurrentContext"));
      found.get_current_display =
          reinterpret_cast<void* (*)()>(dlsym(library, "eglGetCurrentDisplay"));
    }
    return found;
  }();
  return calls;
}

}  // namespace

// The raw pointer returned stays valid until the count falls to zero; calling this again hands out
// the same object without adding a reference.
OpenCLRuntime* OpenCLRuntime::GetInstance() {
  std::lock_guard<std::mutex> lock(RuntimeMutex());
  if (!CurrentRuntime()) {
    CurrentRuntime().reset(new OpenCLRuntime());
    ++reference_count;
    first_reference_taken = false;
  }
  return CurrentRuntime().get();
}

// Example: GetInstance creates the runtime with count 1, the first IncreaseRef leaves it at 1, a
// second makes it 2, and two DecreaseRef calls then destroy it.
void OpenCLRuntime::IncreaseRef() {
  std::lock_guard<std::mutex> lock(RuntimeMutex());
  // The reference GetInstance took when it created the runtime is claimed by
  // the first IncreaseRef after it.
  if (first_reference_taken)
    ++reference_count;
  first_reference_taken = true;
}

void OpenCLRuntime::DecreaseRef() {
  std::lock_guard<std::mutex> lock(RuntimeMutex());
  // The runtime is destroyed while the mutex is held, so its destructor must not lock it. Clearing
  // initialized lets a runtime created later go through Init in full.
  if (--reference_count == 0) {
    CurrentRuntime().reset();
    initialized = false;
  }
}

OpenCLRuntime::OpenCLRuntime() : default_build_options_(kDefaultBuildOptions) {}

// Releases programs before the context they were built in, and the context before its device.
// Adding a member that holds an OpenCL object means placing it in this order.
OpenCLRuntime::~OpenCLRuntime() {
  program_cache_.clear();
  context_.reset();
  device_.reset();
}

// The steps depend on each other: library, device, version check, context, limits, cache path.
// Every early return leaves initialized false, so the next call starts again from the top.
Status OpenCLRuntime::Init() {
  std::lock_guard<std::mutex> lock(RuntimeMutex());
  if (initialized)
    return Status();
  DVX_LOGI(
      "OpenCL version: CL_TARGET_OPENCL_VERSION %d   CL_HPP_TARGET_OPENCL_VERSION %d   "
      "CL_HPP_MINIMUM_OPENCL_VERSION %d\n",
      CL_TARGET_OPENCL_VERSION, CL_HPP_TARGET_OPENCL_VERSION, CL_HPP_MINIMUM_OPENCL_VERSION);
  // Has to come before the first OpenCL call below, since the library's functions are loaded here.
  if (!OpenCLSymbolLoader::GetInstance()->LoadOpenCLLibrary())
    return Status(kErrDeviceLibrary, "load opencl library failed!");
  Status status = SelectPlatformAndDevice();
  if (status != kOk)
    return status;

  const std::string name = DeviceText(*device_, CL_DEVICE_NAME);
  const std::string version = DeviceText(*device_, CL_DEVICE_VERSION);
  const std::string c_version = DeviceText(*device_, CL_DEVICE_OPENCL_C_VERSION);
  // Classified again from the chosen device, because SelectPlatformAndDevice keeps only the device
  // and not its description.
  gpu_ = Classify(name, version);
  status = CheckVersion(gpu_.version);
  if (status != kOk)
    return status;

  // Reads the EGL context current on the calling thread, so sharing with OpenGL depends on which
  // thread runs Init. Without EGL both values are null.
  const EglCalls& egl = Egl();
  void* egl_context = egl.get_current_context ? egl.get_current_context() : nullptr;
  void* egl_display = egl.get_current_display ? egl.get_current_display() : nullptr;
  DVX_LOGI("Create special opencl context to share with OpenGL\n");
  DVX_LOGI("eglGetCurrentContext(): 0x%x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(egl_context)));
  const cl_context_properties properties[] = {
      CL_GL_CONTEXT_KHR, reinterpret_cast<cl_context_properties>(egl_context), CL_EGL_DISPLAY_KHR,
      reinterpret_cast<cl_context_properties>(egl_display), 0};
  cl_device_id device_id = (*device_)();
  cl_int error = CL_SUCCESS;
  cl_context context = clCreateContext(properties, 1, &device_id, nullptr, nullptr, &error);
  context_ = std::make_shared<cl::Context>(context);
  // A driver may refuse the sharing properties, so that failure is only logged and a context
  // without properties is tried. Only a second failure ends Init, and the wrapper made above is
  // replaced either way.
  if (error != CL_SUCCESS) {
    DVX_LOGE("Create special opencl context failed, Create common opencl context then.\n");
    context = clCreateContext(nullptr, 1, &device_id, nullptr, nullptr, &error);
    context_ = std::make_shared<cl::Context>(context);
    if (error != CL_SUCCESS) {
      DVX_LOGE("Context create failed! (ERROR CODE: %d)\n", error);
      return Status(kErrOpenCLRuntime, "Context create failed!");
    }
  }

  // Query failures leave the fields 0.
  global_mem_cache_size_ = 0;
  compute_units_ = 0;
  max_clock_frequency_ = 0;
  local_mem_size_ = 0;
  cl_ulong cache_size = 0;
  cl_uint units = 0;
  cl_uint frequency = 0;
  cl_ulong local_size = 0;
  if (device_->getInfo(CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, &cache_size) == CL_SUCCESS)
    global_mem_cache_size_ = cache_size;
  if (device_->getInfo(CL_DEVICE_MAX_COMPUTE_UNITS, &units) == CL_SUCCESS)
    compute_units_ = units;
  if (device_->getInfo(CL_DEVICE_MAX_CLOCK_FREQUENCY, &frequency) == CL_SUCCESS)
    max_clock_frequency_ = frequency;
  if (device_->getInfo(CL_DEVICE_LOCAL_MEM_SIZE, &local_size) == CL_SUCCESS)
    local_mem_size_ = local_size;
  size_t image_width = 0;
  size_t image_height = 0;
  device_->getInfo(CL_DEVICE_IMAGE2D_MAX_WIDTH, &image_width);
  device_->getInfo(CL_DEVICE_IMAGE2D_MAX_HEIGHT, &image_height);
  // Appended rather than assigned, which is sound because no failure return follows and a
  // completed Init is not repeated. The list is width, then height, with 0 for a query that
  // failed.
  image_2d_max_size_.push_back(image_width);
  image_2d_max_size_.push_back(image_height);

  cl_device_fp_config half_config = 0;
  // Half support needs both a successful query and a non-zero capability mask; a device that
  // answers with 0 is treated as lacking it, and SetPrecision then falls back to 1.
  fp16_supported_ = clGetDeviceInfo(device_id, CL_DEVICE_HALF_FP_CONFIG, sizeof(half_config),
                                    &half_config, nullptr) == CL_SUCCESS &&
                    half_config != 0;

  // Hashing the name and the version texts gives a key that changes when the device or its
  // reported versions change.
  device_key_ = std::string(kDeviceKeyPrefix) + "_" + Md5HexOfString(name) + "_" +
                Md5HexOfString(version + "_" + c_version) + "_";
  // The path is computed only here, so SetCacheDirectory has to be called before Init to have an
  // effect; with no directory the path stays empty.
  if (!cache_directory_.empty())
    program_cache_path_ = cache_directory_ + "/" + device_key_;
  LoadProgramCache();
  initialized = true;
  return Status();
}

// Gathers the devices of all platforms by GPU type before choosing, so the preference by type
// outranks the order in which platforms are listed. Within one type the first device found wins.
Status OpenCLRuntime::SelectPlatformAndDevice() {
  std::vector<cl::Platform> platforms;
  if (cl::Platform::get(&platforms) != CL_SUCCESS || platforms.empty()) {
    DVX_LOGE("OpenCL Platform not found!\n");
    return Status(kErrOpenCLRuntime, "OpenCL Platform not found!");
  }
  const cl_device_type device_type = DeviceTypeSetting();
  std::map<int, std::vector<cl::Device>> devices_by_type;
  for (cl::Platform& platform : platforms) {
    std::string platform_name;
    platform.getInfo(CL_PLATFORM_NAME, &platform_name);
    std::vector<cl::Device> devices;
    // A platform with no device of the requested type reports an error here, which must not stop
    // the search through the others.
    if (platform.getDevices(device_type, &devices) != CL_SUCCESS)
      continue;
    for (cl::Device& device : devices) {
      const GpuDescription gpu =
          Classify(DeviceText(device, CL_DEVICE_NAME), DeviceText(device, CL_DEVICE_VERSION));
      devices_by_type[gpu.type].push_back(device);
    }
  }
  if (devices_by_type.empty()) {
    DVX_LOGE("OpenCL Device not found!\n");
    return Status(kErrOpenCLRuntime, "OpenCL Device not found!");
  }
  cl::Device chosen;
  // CUDA is preferred, then Intel. Both need an explicit test because their type numbers, 6 and 5,
  // would otherwise come after Adreno and Mali in the map.
  if (devices_by_type.count(kGpuCuda)) {
    chosen = devices_by_type[kGpuCuda].front();
  } else if (devices_by_type.count(kGpuIntel)) {
    chosen = devices_by_type[kGpuIntel].front();
  } else {
    // The map is sorted by type number, so this takes the lowest one present: with kGpuOther (0)
    // and kGpuAdreno (1) both found, the kGpuOther device is used. AMD (7) is the highest, so it
    // is reached only when nothing else was found, and its extra option then goes into every later
    // build.
    chosen = devices_by_type.begin()->second.front();
    if (devices_by_type.begin()->first == kGpuAmd)
      extra_build_options_.insert(kCheckInputCoordinates);
  }
  device_ = std::make_shared<cl::Device>(chosen);
  cl::Device::setDefault(chosen);
  return Status();
}

// Reads the test profile without locking, so the caller must hold RuntimeMutex, as Init does for
// both its own call and the one in SelectPlatformAndDevice.
GpuDescription OpenCLRuntime::Classify(const std::string& device_name,
                                       const std::string& version_text) {
  GpuDescription parsed = ParseGpuDescription(device_name, version_text);
  const std::unique_ptr<GpuDescription>& profile = TestGpuProfile();
  if (!profile)
    return parsed;
  GpuDescription replaced = *profile;
  // Example: a profile of type 1, model 640, version 0 on a device reporting "OpenCL 3.0" yields
  // type 1, model 640, version 3.0, so CheckVersion still judges the real device.
  if (replaced.version == 0.f)
    replaced.version = parsed.version;
  return replaced;
}

void OpenCLRuntime::SetGpuProfileForTesting(const GpuDescription* profile) {
  std::lock_guard<std::mutex> lock(RuntimeMutex());
  // Keeps a copy, so the caller's profile need not outlive the call.
  TestGpuProfile().reset(profile ? new GpuDescription(*profile) : nullptr);
}

GpuDescription OpenCLRuntime::ParseGpuDescription(const std::string& device_name,
                                                  const std::string& version_text) {
  GpuDescription gpu;
  // An exact match on the whole name, unlike the substring tests below.
  if (device_name == "QUALCOMM Adreno(TM)") {
    gpu.type = kGpuAdreno;
    // Skips a word, reads the version, skips a word, reads the model: "OpenCL 2.0 Adreno(TM) 640"
    // gives 2.0 and 640. Fields that do not parse keep their 0 defaults.
    std::sscanf(version_text.c_str(), "%*s%f%*s%d", &gpu.version, &gpu.model);
    return gpu;
  }
  if (device_name.find("Mali") != std::string::npos) {
    // Starts as plain Mali and is narrowed when the name shows a G or T series. "Mali-G76" gives
    // kGpuMaliG with model 76; a name with neither keeps kGpuMali and model 0.
    gpu.type = kGpuMali;
    if (device_name.find("Mali-G") != std::string::npos) {
      gpu.type = kGpuMaliG;
      std::sscanf(device_name.c_str(), "Mali-G%d", &gpu.model);
    } else if (device_name.find("Mali-T") != std::string::npos) {
      gpu.type = kGpuMaliT;
      std::sscanf(device_name.c_str(), "Mali-T%d", &gpu.model);
    }
  } else if (device_name.find("Intel") != std::string::npos) {
    gpu.type = kGpuIntel;
  } else if (version_text.find("CUDA") != std::string::npos) {
    gpu.type = kGpuCuda;
  } else if (device_name.find("AMD") != std::string::npos ||
             version_text.find("AMD") != std::string::npos) {
    gpu.type = kGpuAmd;
  }
  // Shared by all the non-Adreno families: "OpenCL 1.2 CUDA" gives 1.2. A text that does not parse
  // leaves 0.
  std::sscanf(version_text.c_str(), "%*s%f%*s", &gpu.version);
  return gpu;
}

Status OpenCLRuntime::CheckVersion(float version) {
  // The float nearest 1.1 lies slightly above the double 1.1, so a device reporting exactly 1.1
  // passes after widening.
  if (static_cast<double>(version) >= 1.1)
    return Status();
  char message[128];
  std::snprintf(message, sizeof(message),
                "OpenCL %.1f is not supported, minimum version required is 1.1\n",
                static_cast<double>(version));
  return Status(kErrDevice, message);
}

uint64_t OpenCLRuntime::GetMaxWorkGroupSize(const cl::Kernel& kernel) const {
  if (!device_)
    return 0;
  size_t size = 0;
  if (kernel.getWorkGroupInfo(*device_, CL_KERNEL_WORK_GROUP_SIZE, &size) != CL_SUCCESS)
    return 0;
  return size;
}

int OpenCLRuntime::GetWorkGroupGranularity() const {
  if (gpu_.type != kGpuAdreno)
    return 0;
  auto found = AdrenoGranularityTable().find(gpu_.model);
  return found == AdrenoGranularityTable().end() ? 0 : found->second;
}

bool OpenCLRuntime::SetPrecision(int precision) {
  // Depends on fp16_supported_, which Init sets, so a call before Init stores 1 whatever was
  // asked. On a device without fp16, asking for 2 stores 1 and returns false, while asking for 1
  // returns true.
  precision_ = fp16_supported_ ? precision : 1;
  return precision_ == precision;
}

// The text doubles as the cache key. Both option sets are sorted, so the same options give the
// same text regardless of the order they were inserted in. Any precision other than 1, including
// the initial -1, selects the half macros unless -DFORCE_FP32 is present.
std::string OpenCLRuntime::BuildOptionText(const std::set<std::string>& options) const {
  std::string text =
      precision_ == 1 || options.count("-DFORCE_FP32") ? kFloatBuildOptions : kHalfBuildOptions;
  for (const std::string& option : options)
    text += " " + option;
  for (const std::string& option : extra_build_options_)
    text += " " + option;
  return text + default_build_options_;
}

// The lock is held through compilation, so two threads asking for the same program build it once,
// and other callers wait meanwhile.
Status OpenCLRuntime::MakeKernel(cl::Kernel* kernel,
                                 const std::string& program_name,
                                 const std::string& kernel_name,
                                 const std::set<std::string>& options) {
  std::lock_guard<std::mutex> lock(RuntimeMutex());
  // The precision is part of the key through the option text: changing it leads to a new build,
  // while programs built earlier stay cached.
  const std::pair<std::string, std::string> key(program_name, BuildOptionText(options));
  auto cached = program_cache_.find(key);
  if (cached == program_cache_.end()) {
    cl::Program program;
    if (!LoadProgram(program_name, &program)) {
      DVX_LOGE("load program (%s) failed!\n", program_name.c_str());
      return Status(kErrOpenCLKernelBuild, "load program failed");
    }
    if (!BuildProgram(key.second, &program)) {
      DVX_LOGE("%s build failed!\n", program_name.c_str());
      return Status(kErrOpenCLKernelBuild, "build program failed");
    }
    // Stored only after a successful build, so a failed one is tried again on the next request.
    cached = program_cache_.emplace(key, program).first;
  }
  cl_int error = CL_SUCCESS;
  *kernel = cl::Kernel(cached->second, kernel_name.c_str(), &error);
  // The program stays cached when only the kernel is refused, for instance for a name it does not
  // contain; the caller's previous kernel has already been replaced by then.
  if (error != CL_SUCCESS) {
    DVX_LOGE("Kernel create failed! (ERROR CODE: %d)\n", error);
    return Status(kErrOpenCLKernelBuild, "create kernel failed");
  }
  // Records each kernel name once per program and option text, and marks the cache changed only
  // when a name is new.
  std::vector<std::string>& names = kernel_names_[key];
  if (std::find(names.begin(), names.end(), kernel_name) == names.end()) {
    names.push_back(kernel_name);
    program_cache_changed_ = true;
  }
  return Status();
}

bool OpenCLRuntime::LoadProgram(const std::string& program_name, cl::Program* program) {
  const ProgramSource* source = OpenCLProgramSourceMap(program_name.c_str());
  if (!context_) {
    DVX_LOGE("MakeKernel before a successful Init\n");
    return false;
  }
  if (!source) {
    DVX_LOGE("Can't find kernel source !\n");
    return false;
  }
  const char* text = source->source;
  // The explicit length decides how much of the source is read, so the length in the source table
  // must match its text.
  const size_t length = static_cast<size_t>(source->length);
  cl_int error = CL_SUCCESS;
  *program = cl::Program(clCreateProgramWithSource((*context_)(), 1, &text, &length, &error));
  return true;
}

// Builds for the runtime's one device and logs the compiler's output only when the device reports
// a build error, since other failures, such as a rejected option, may leave no log.
bool OpenCLRuntime::BuildProgram(const std::string& options, cl::Program* program) {
  if (program->build({*device_}, options.c_str()) == CL_SUCCESS)
    return true;
  cl_build_status build_status = CL_BUILD_NONE;
  if (program->getBuildInfo(*device_, CL_PROGRAM_BUILD_STATUS, &build_status) == CL_SUCCESS &&
      build_status == CL_BUILD_ERROR) {
    std::string log;
    program->getBuildInfo(*device_, CL_PROGRAM_BUILD_LOG, &log);
    DVX_LOGE("Program build log: %s \n", log.c_str());
  }
  DVX_LOGE("Build program failed ! \n");
  return false;
}

}  // namespace dvx
}  // namespace mirava
