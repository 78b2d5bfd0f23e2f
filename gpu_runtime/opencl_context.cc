/*
 * Holds one context's command queue and keeps the tuned work sizes in a text file between runs.
 * Init must succeed before tuning can begin, because the queues are created from the device and
 * context of the shared runtime. A reshape is bracketed by OnInstanceReshapeBegin, which opens a
 * profiling queue and loads the cache, and OnInstanceReshapeEnd, which drops that queue and saves
 * the cache if it grew. A process-wide mutex covers the file access of all contexts.
 */
#include "gpu_runtime/opencl_context.h"

#include <fstream>
#include <mutex>

#include "gpu_runtime/opencl_runtime.h"

namespace mirava {
namespace dvx {
namespace {

// No kernel range has more than three dimensions.
constexpr uint32_t kMaxTuneValues = 3;

// Serialises reading and writing tune cache files across all contexts.
std::mutex& TuneCacheFileMutex() {
  // The mutex is never destroyed, so a context used during program shutdown can still lock it.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

}  // namespace

CommandQueueHolder::~CommandQueueHolder() {
  // The handle is null when creating the queue failed, since the holder is made before the error
  // is checked.
  if (queue_)
    clReleaseCommandQueue(queue_);
}

bool ReadTuneCache(std::istream& in, TuneCache* cache) {
  uint32_t count = 0;
  // An empty stream or a count of zero is a valid empty cache and leaves the map as it was.
  if (!(in >> count) || count == 0)
    return true;
  for (uint32_t entry = 0; entry < count; ++entry) {
    std::string key;
    uint32_t value_count = 0;
    in >> key >> value_count;
    // The limit is checked before the vector is allocated, so a damaged file cannot request a huge
    // one. A bad entry discards the whole cache, including entries already read.
    if (!in.good() || value_count > kMaxTuneValues) {
      cache->clear();
      return false;
    }
    std::vector<uint32_t> values(value_count, 0);
    for (uint32_t& value : values) {
      if (!(in >> value))
        value = 0;
    }
    // Reaching the end of the stream while reading a number also fails this check, so the newline
    // after the last entry is required.
    if (!in.good()) {
      cache->clear();
      return false;
    }
    // A repeated key keeps the values that were stored first.
    cache->emplace(key, std::move(values));
  }
  return true;
}

bool WriteTuneCache(std::ostream& out, const TuneCache& cache) {
  out << cache.size() << "\n";
  for (const auto& [key, values] : cache) {
    // An entry with key k and values 8, 8, 4 becomes the line "k 3 8 8 4". The reader splits on
    // whitespace, so keys must not contain any.
    out << key << " " << values.size();
    for (uint32_t value : values)
      out << " " << value;
    out << "\n";
    if (!out)
      return false;
  }
  return static_cast<bool>(out);
}

OpenCLContext::OpenCLContext() {
  tune_enabled_ = true;
  runtime_ = OpenCLRuntime::GetInstance();
  OpenCLRuntime::IncreaseRef();
}

OpenCLContext::~OpenCLContext() {
  // The context's hold on the queue goes before its runtime reference, which may be the last one.
  command_queue_.reset();
  if (runtime_)
    OpenCLRuntime::DecreaseRef();
  runtime_ = nullptr;
}

Status OpenCLContext::Init() {
  if (!runtime_)
    return Status(kErrOpenCLRuntime, "opencl_runtime is nullptr");
  runtime_->SetCacheDirectory(cache_directory_);
  Status status = runtime_->Init();
  if (status != kOk) {
    DVX_LOGE("OpenCL Runtime Init() failed (ret = %d)!\n", status.code());
    return status;
  }
  cl_int error = CL_SUCCESS;
  cl_command_queue queue = clCreateCommandQueue((*runtime_->Context())(), (*runtime_->Device())(),
                                                queue_properties_, &error);
  command_queue_ = std::make_shared<CommandQueueHolder>(queue);
  if (error != CL_SUCCESS) {
    DVX_LOGE("Command Queue create failed! (ERROR CODE: %d)\n", error);
    return Status(kErrContext, "Command Queue create failed!");
  }
  runtime_->SetPrecision(precision_);
  return Status();
}

// The caller gets a CommandQueueHolder pointer, not a raw cl_command_queue, and the context keeps
// ownership.
Status OpenCLContext::GetCommandQueue(void** command_queue) {
  *command_queue = command_queue_.get();
  return Status();
}

Status OpenCLContext::SetCommandQueue(Context* other) {
  auto* other_context = dynamic_cast<OpenCLContext*>(other);
  if (!other_context)
    return Status(kErrDeviceLibrary, "inpute context is not OpenCLContext");
  // Both contexts now share one holder, and the queue is released when the last of them lets go.
  command_queue_ = other_context->command_queue_;
  return Status();
}

std::string OpenCLContext::GetTuneCacheName() const {
  if (tune_cache_id_.empty())
    return std::string();
  const std::string device_key = runtime_ ? runtime_->GetDeviceKey() : std::string();
  // Precision is part of the name so that half and full precision tune separately. Device key D,
  // id m and directory c give "c/D_fp16_m_tune" for half precision.
  const char* precision = runtime_ && runtime_->GetPrecision() != 1 ? "fp16" : "fp32";
  const std::string name = device_key + "_" + precision + "_" + tune_cache_id_ + "_tune";
  return cache_directory_.empty() ? name : cache_directory_ + "/" + name;
}

Status OpenCLContext::OnInstanceReshapeBegin() {
  if (!tune_enabled_)
    return Status();
  // Without an initialised runtime there is no device to tune on.
  if (!runtime_ || !runtime_->Context() || !runtime_->Device())
    return Status(kErrOpenCLRuntime, "opencl_runtime is nullptr");
  cl_int error = CL_SUCCESS;
  // Kernel timings are only available from a queue with profiling enabled, so tuning gets its own
  // queue and the regular one keeps its properties.
  cl_command_queue queue =
      clCreateCommandQueue((*runtime_->Context())(), (*runtime_->Device())(),
                           queue_properties_ | CL_QUEUE_PROFILING_ENABLE, &error);
  tune_command_queue_ = std::make_shared<CommandQueueHolder>(queue);
  if (error != CL_SUCCESS) {
    DVX_LOGE("Command Queue create failed! (ERROR CODE: %d)\n", error);
    return Status(kErrContext, "Command Queue create failed!");
  }
  if (!tune_cache_id_.empty() && tune_cache_.empty())
    LoadTuneCache();
  // Taken after loading, so entries that came from the file do not cause a save later.
  saved_entry_count_ = tune_cache_.size();
  return Status();
}

void OpenCLContext::LoadTuneCache() {
  std::lock_guard<std::mutex> lock(TuneCacheFileMutex());
  const std::string path = GetTuneCacheName();
  DVX_LOGI("Loading tune cache from: %s\n", path.c_str());
  std::ifstream in(path);
  if (!in.is_open())
    return;
  ReadTuneCache(in, &tune_cache_);
}

Status OpenCLContext::OnInstanceReshapeEnd() {
  if (tune_enabled_) {
    tune_command_queue_.reset();
    if (!tune_cache_id_.empty() && tune_cache_.size() > saved_entry_count_)
      SaveTuneCache();
  }
  if (!runtime_)
    return Status(kErrOpenCLRuntime, "opencl_runtime is nullptr");
  Status status = runtime_->SaveProgramCache();
  if (status != kOk) {
    // A failed program cache save is only logged; the reshape still counts as successful.
    DVX_LOGE("save program cache failed, ret: %d, msg: %s\n", status.code(),
             status.description().c_str());
  }
  return Status();
}

void OpenCLContext::SaveTuneCache() {
  std::lock_guard<std::mutex> lock(TuneCacheFileMutex());
  saved_entry_count_ = tune_cache_.size();
  const std::string path = GetTuneCacheName();
  DVX_LOGI("Saving tune cache to: %s, entries: %zu\n", path.c_str(), tune_cache_.size());
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out.is_open())
    return;
  WriteTuneCache(out, tune_cache_);
}

Status OpenCLContext::FinishQueue() {
  // A missing queue is reported with the same error as a failed clFinish.
  if (!command_queue_ || clFinish(command_queue_->get()) != CL_SUCCESS)
    return Status(kErrOpenCLFinish, "command queue finish failed");
  return Status();
}

}  // namespace dvx
}  // namespace mirava
