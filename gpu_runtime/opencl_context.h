// OpenCLContext: the dvx device context of one net on OpenCL. It holds a
// counted reference to the process-wide OpenCLRuntime and owns the net's
// command queue, the profiling tuning queue that exists only between
// OnInstanceReshapeBegin and OnInstanceReshapeEnd, and the tune cache: tune
// key -> winning local work size, read from and written to a text file named
// from the device key, the precision and the tune cache id.
//
//   OpenCLContext context;
//   context.SetCacheDirectory(dir);
//   if (context.Init() != 0) ...
//   context.OnInstanceReshapeBegin();   // accelerators reshape (LocalTune)
//   context.OnInstanceReshapeEnd();     // new entries saved
//
// Tune cache file: line 1 the entry count N; then N lines "key n v1 ... vn"
// (decimal, single spaces, "\n" after every line). Any white space
// separates on input.
//
// Departure from the described loader: the value count n of an entry was read
// without bound. A count above 3 (no kernel range has more dimensions) makes
// the file malformed, which clears the whole cache as a failed read does,
// instead of reading an unbounded run of numbers into one entry.
//
// Threads: one context belongs to one net; Begin, LocalTune and End run on the
// thread that reshapes it. One process-wide mutex serialises reading and
// writing tune cache files. Ownership: the queue holders are shared (a
// queue shared through SetCommandQueue lives while one holder reference
// remains). Errors (Status): 0xA002 without a runtime, the runtime's status
// from Init, 0x9002 queue creation failed, 0x9001 SetCommandQueue from a
// context that is not an OpenCLContext, 0xA000 clFinish failed. Tune file
// problems are not errors: the cache is left empty (or cleared).
#ifndef GPU_RUNTIME_OPENCL_CONTEXT_H_
#define GPU_RUNTIME_OPENCL_CONTEXT_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/context.h"
#include "gpu_runtime/opencl_headers.h"

namespace mirava {
namespace dvx {

class OpenCLRuntime;

// Keeps one cl_command_queue; releases it when the last reference goes.
class CommandQueueHolder {
 public:
  explicit CommandQueueHolder(cl_command_queue queue) : queue_(queue) {}
  CommandQueueHolder(const CommandQueueHolder&) = delete;
  CommandQueueHolder& operator=(const CommandQueueHolder&) = delete;
  ~CommandQueueHolder();
  cl_command_queue get() const { return queue_; }

 private:
  cl_command_queue queue_;
};

using TuneCache = std::map<std::string, std::vector<uint32_t>>;

// Parses a tune cache file's text. Returns false (and an empty cache) for a
// malformed file; an empty file or a count of 0 gives true and nothing.
// The first occurrence of a key wins.
bool ReadTuneCache(std::istream& in, TuneCache* cache);
// Writes the file format; false when the stream failed.
bool WriteTuneCache(std::ostream& out, const TuneCache& cache);

class OpenCLContext : public Context {
 public:
  OpenCLContext();
  ~OpenCLContext() override;

  Status Init() override;
  Status GetCommandQueue(void** command_queue) override;
  // `other` must be an OpenCLContext (else 0x9001).
  Status SetCommandQueue(Context* other) override;
  Status ExtraHook2() override { return Status(); }
  Status OnInstanceReshapeBegin() override;
  Status OnInstanceReshapeEnd() override;
  Status FinishQueue() override;

  // <cache dir>/<device key>_<fp32|fp16>_<tune cache id>_tune; empty without
  // a tune cache id.
  std::string GetTuneCacheName() const;
  // The holders' addresses, or null.
  CommandQueueHolder* CommandQueue() const { return command_queue_.get(); }
  CommandQueueHolder* TuneCommandQueue() const { return tune_command_queue_.get(); }
  TuneCache& GetTuneCache() { return tune_cache_; }
  OpenCLRuntime* runtime() const { return runtime_; }
  int AddAndGetFlushCount() { return ++flush_count_; }

 private:
  void LoadTuneCache();
  void SaveTuneCache();

  std::shared_ptr<CommandQueueHolder> command_queue_;
  std::shared_ptr<CommandQueueHolder> tune_command_queue_;
  OpenCLRuntime* runtime_ = nullptr;
  int flush_count_ = 0;
  cl_command_queue_properties queue_properties_ = 0;
  TuneCache tune_cache_;
  size_t saved_entry_count_ = 0;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_CONTEXT_H_
