// dvx::Context: the abstract device context of a net (OpenCLContext is the
// one implementation) with its common settings, and the base profiling
// record.
//
//   std::unique_ptr<Context> context = std::make_unique<OpenCLContext>();
//   context->SetPrecision(1);
//   Status status = context->Init();
//
// Threads: one context belongs to one net and is used on the thread that
// runs it. Ownership: the net owns its context. Errors: operations return a
// Status; the base's SetCommandQueue is not implemented (0x6000).
#ifndef GPU_RUNTIME_CONTEXT_H_
#define GPU_RUNTIME_CONTEXT_H_

#include <string>
#include <vector>

#include "gpu_runtime/status.h"

namespace mirava {
namespace dvx {

class Context {
 public:
  virtual ~Context() = default;

  virtual Status Init() = 0;
  // Writes the address of the context's command-queue holder.
  virtual Status GetCommandQueue(void** command_queue) = 0;
  // Shares the command queue of `other`.
  virtual Status SetCommandQueue(Context* other);
  virtual Status ExtraHook1() { return Status(); }
  virtual Status ExtraHook2() = 0;
  // Bracket every phase in which accelerators reshape (and may tune).
  virtual Status OnInstanceReshapeBegin() { return Status(); }
  virtual Status OnInstanceReshapeEnd() { return Status(); }
  virtual Status FinishQueue() = 0;
  virtual Status ExtraHook3() { return Status(); }

  bool IsTuneEnabled() const { return tune_enabled_; }
  void SetTuneEnabled(bool enabled) { tune_enabled_ = enabled; }
  int GetPrecision() const { return precision_; }
  // 1 asks for float arithmetic only; other values allow half precision.
  void SetPrecision(int precision) { precision_ = precision; }
  const std::string& GetCacheDirectory() const { return cache_directory_; }
  void SetCacheDirectory(const std::string& directory) { cache_directory_ = directory; }
  const std::string& GetTuneCacheId() const { return tune_cache_id_; }
  void SetTuneCacheId(const std::string& id) { tune_cache_id_ = id; }

 protected:
  int precision_ = -1;
  bool tune_enabled_ = false;
  std::string cache_directory_;
  std::string tune_cache_id_;
};

// Base record of kernel profiling; only its OpenCL subclass is made.
class ProfilingData {
 public:
  virtual ~ProfilingData() = default;

  std::string layer_name;
  std::string op_name;
  double kernel_time = 0;
  std::vector<int> input_dims;
  std::vector<int> output_dims;
  std::vector<int> kernel_shape;
  std::vector<int> stride_shape;
  std::vector<int> pad_shape;
  std::vector<int> dilation_shape;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_CONTEXT_H_
