// VexaExecution: one graph of an offline voice on the neural-network
// runtime (a param file and a weight file, both enciphered), with the
// voices' custom layer types registered; ExtractionScope: one run of it with
// a pool allocator of its own.
//
//   VexaExecution graph;
//   graph.RegisterCustomLayers(RegisterTtsCustomLayers);
//   graph.Load(param_path, weight_path, options);
//   ExtractionScope scope;
//   scope.Open(graph);
//   scope.Input(graph.InputBlobIndex(0), tokens);
//   scope.Extract(graph.OutputBlobIndex(0), &mean);  // a copy, default allocator
//   scope.Close();
//
// Construction initialises the runtime once per process through the
// inference adapter (which installs the runtime's log and allocation hooks);
// when that fails the execution has no net and every operation fails.
//
// Threads: one thread at a time (the offline synthesis thread); the one-time
// initialisation is thread-safe.
// Ownership: the execution owns its net; a scope must not outlive the
// execution it was opened on. Tensors handed out by Extract belong to the
// caller and do not refer to the scope's pool.
// Errors: 0 or -1, each failure logged once at error level.
//
// Departures from the documented behaviour:
// - No load once the process winds down. Described: Load reads the param
//   and weight files with no such refusal. Here it fails before each file
//   once the process winds down (model_file_gate.h). Why: the exit tears
//   down the TLS library that deciphers the files under a running load.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_VEXA_EXECUTION_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_VEXA_EXECUTION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
class Extractor;
class Net;
class PoolAllocator;
}  // namespace vexa
}  // namespace mirava

namespace sonaric {

// Copied into the net's options of the same names before the param file is
// read; every other option keeps the net's default.
struct VexaExecutionOptions {
  int32_t num_threads = 1;  // must be positive
  bool release_intermediates = true;
  bool use_gpu_blobs = false;
  bool local_pools = false;
};

// Registers custom layer types on a net that has loaded nothing yet.
using CustomLayerRegistrar = bool (*)(mirava::vexa::Net* net);

class VexaExecution {
 public:
  VexaExecution();
  ~VexaExecution();
  VexaExecution(const VexaExecution&) = delete;
  VexaExecution& operator=(const VexaExecution&) = delete;

  // Before Load only.
  int RegisterCustomLayers(CustomLayerRegistrar registrar);
  // Once; a failed load leaves the execution unloaded.
  int Load(const std::string& param_path,
           const std::string& weight_path,
           const VexaExecutionOptions& options);

  // The graph's declared inputs and outputs; 0 when not loaded.
  size_t InputCount() const;
  size_t OutputCount() const;
  // The blob index at an ordinal of the input (output) list; -1 (logged)
  // for an ordinal out of range.
  int InputBlobIndex(size_t ordinal) const;
  int OutputBlobIndex(size_t ordinal) const;

  bool IsLoaded() const { return loaded_; }
  mirava::vexa::Net* net() const { return net_; }

 private:
  mirava::vexa::Net* net_ = nullptr;
  bool loaded_ = false;
};

class ExtractionScope {
 public:
  ExtractionScope();
  ~ExtractionScope();  // closes
  ExtractionScope(const ExtractionScope&) = delete;
  ExtractionScope& operator=(const ExtractionScope&) = delete;

  // Nothing is opened on an execution that is not loaded; Input and Extract
  // then fail.
  void Open(const VexaExecution& execution);
  // Destroys the extractor, then the pool.
  void Close();

  int Input(int blob_index, const mirava::vexa::Mat& in);
  // |out| is emptied first and, on success, holds a copy of the blob made
  // with the default allocator; on failure it stays empty.
  int Extract(int blob_index, mirava::vexa::Mat* out);

 private:
  std::unique_ptr<mirava::vexa::PoolAllocator> allocator_;
  std::unique_ptr<mirava::vexa::Extractor> extractor_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_VEXA_EXECUTION_H_
