// What the AI noise filters' network benchmarks (ains_bench.cc,
// ains_bench_df2.cc) share: a network script's files enciphered as stored
// model files, the real adapter behind a wrapper that times the network's
// forward (the CPU time of the thread inside the extractor's calls) and
// records what the filter fed, and the PyTorch and ONNX Runtime timings of
// the same graph on those inputs by the same script. Benchmark-only; one
// benchmark at a time uses it, on its own thread.
#ifndef BENCH_INTERNAL_AINS_NETWORK_BENCH_H_
#define BENCH_INTERNAL_AINS_NETWORK_BENCH_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "benchmark/benchmark.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "tests/sdk/common/vexa_inference/forwarding_inference.h"

namespace ains_network_bench {

inline int64_t ThreadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What the wrapped extractors saw: CPU time inside their calls, and, while
// |recording|, the values bound to each input index, run after run.
struct Probe {
  int64_t forward_nanoseconds = 0;
  bool recording = false;
  std::map<int32_t, std::vector<std::vector<float>>> inputs;
};
inline Probe*& CurrentProbe() {
  static Probe* probe = nullptr;
  return probe;
}

class TimedExtractor : public forwarding_inference::ForwardingExtractor {
 public:
  TimedExtractor(VexaExtractor* real, Probe* probe) : ForwardingExtractor(real), probe_(probe) {}
  int32_t Extract(const char* name, VexaTensor* out) override {
    const int64_t start = ThreadCpuNanoseconds();
    const int32_t result = real()->Extract(name, out);
    probe_->forward_nanoseconds += ThreadCpuNanoseconds() - start;
    return result;
  }
  int32_t Extract(int32_t blob, VexaTensor* out) override {
    const int64_t start = ThreadCpuNanoseconds();
    const int32_t result = real()->Extract(blob, out);
    probe_->forward_nanoseconds += ThreadCpuNanoseconds() - start;
    return result;
  }
  int32_t Input(const char* name, VexaTensor* in) override { return real()->Input(name, in); }
  int32_t Input(int32_t index, VexaTensor* in) override {
    if (probe_->recording && in != nullptr)
      probe_->inputs[index].push_back(forwarding_inference::TensorValues(in));
    const int64_t start = ThreadCpuNanoseconds();
    const int32_t result = real()->Input(index, in);
    probe_->forward_nanoseconds += ThreadCpuNanoseconds() - start;
    return result;
  }

 private:
  Probe* probe_;
};

class TimedInference : public forwarding_inference::ForwardingInference {
 public:
  TimedInference(VexaInference* real, Probe* probe) : ForwardingInference(real), probe_(probe) {}
  // Making the extractor is part of the forward's cost.
  VexaExtractor* CreateExtractor() override {
    const int64_t start = ThreadCpuNanoseconds();
    VexaExtractor* extractor = ForwardingInference::CreateExtractor();
    probe_->forward_nanoseconds += ThreadCpuNanoseconds() - start;
    return extractor;
  }

 protected:
  VexaExtractor* Wrap(VexaExtractor* real) override { return new TimedExtractor(real, probe_); }

 private:
  Probe* probe_;
};

// The InferenceFactory of the benchmarks: the real adapter (one thread,
// packing on) timed into CurrentProbe(), which must be set first.
inline VexaInference* CreateTimedInference() {
  return new TimedInference(CreateVexaInference(VexaInferenceOptions()), CurrentProbe());
}

using forwarding_inference::EncipherModelFile;

// A folder of its own holding a network script's files; removed with them.
class ModelFolder {
 public:
  ModelFolder() {
    char name[] = "/tmp/ains_bench_network_XXXXXX";
    if (mkdtemp(name) != nullptr)
      path_ = name;
  }
  ~ModelFolder() {
    if (path_.empty())
      return;
    for (const char* name : {"net.param.txt", "net.bin.raw", "net.param", "net.bin", "input.txt"})
      unlink((path_ + "/" + name).c_str());
    rmdir(path_.c_str());
  }
  ModelFolder(const ModelFolder&) = delete;
  ModelFolder& operator=(const ModelFolder&) = delete;

  // Runs "<script> write <arguments> FOLDER" and enciphers what it wrote
  // into "net.param" and "net.bin"; false on any failure.
  bool Write(const std::string& script, const std::string& arguments) {
    if (path_.empty())
      return false;
    const std::string command = "/usr/bin/python3 " + script + " write " + arguments + " " + path_;
    return system(command.c_str()) == 0 &&
           EncipherModelFile(path_ + "/net.param.txt", param(), mirava::vexa::kParamKeySet, 0) &&
           EncipherModelFile(path_ + "/net.bin.raw", model(), mirava::vexa::kModelKeySet,
                             mirava::vexa::kModelPrefixSize);
  }
  std::string param() const { return path_ + "/net.param"; }
  std::string model() const { return path_ + "/net.bin"; }

  // The numbers "<script> bench <arguments>" prints for |input| on its
  // standard input: PyTorch's CPU microseconds per run, eager and traced,
  // then ONNX Runtime's microseconds per run of the traced graph exported
  // (bench/onnxruntime_peer.py; 0 when the export failed); empty on failure. PyTorch's BLAS runs on
  // one thread too, with the processor's own kernels (no OPENBLAS_CORETYPE: that setting guards
  // older builds' results, which a timing does not use).
  std::vector<double> TorchMicroseconds(const std::string& script,
                                        const std::string& arguments,
                                        const std::string& input) const {
    const std::string input_path = path_ + "/input.txt";
    std::ofstream(input_path) << input;
    const std::string command =
        "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "
        "PYTHONPATH=" BENCH_SOURCE_DIR " MIRAVA_BENCH_NODE=" BENCH_NODE_DIR " /usr/bin/python3 " +
        script + " bench " + arguments + " < " + input_path;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
      return {};
    std::vector<double> microseconds(3);
    const bool read = fscanf(pipe, "%lf %lf", &microseconds[0], &microseconds[1]) == 2;
    if (read && fscanf(pipe, "%lf", &microseconds[2]) != 1)
      microseconds[2] = 0.0;
    return pclose(pipe) == 0 && read ? microseconds : std::vector<double>();
  }

 private:
  std::string path_;
};

// The recorded inputs |indexes| of every run, as the scripts' bench modes
// read them: the number of runs, then per run the values of each index.
inline std::string RecordedRuns(const Probe& probe, const std::vector<int32_t>& indexes) {
  std::ostringstream out;
  out.precision(9);
  const size_t runs = probe.inputs.count(indexes[0]) ? probe.inputs.at(indexes[0]).size() : 0;
  out << runs;
  for (size_t run = 0; run < runs; ++run) {
    for (int32_t index : indexes) {
      for (float v : probe.inputs.at(index).at(run))
        out << ' ' << v;
    }
  }
  return out.str();
}

// Counters of a network benchmark whose loop ran 20 ms frames of
// |runs_per_frame| network runs each, with |cpu_nanoseconds| of the
// thread's CPU time in all and |probe|'s forward time inside, per frame:
// "filter_us" (the whole filter), "net_us" (the runtime's forward),
// "torch_us" and "torch_traced_us" (PyTorch on the same graph and inputs,
// one thread, eager and traced), "net_vs_torch" (against the faster of the
// two), "onnxruntime_us" and "net_vs_onnxruntime" (ONNX Runtime's CPU time
// on the traced graph exported, one thread, fed the first run's inputs) and
// "budget_pct" (the whole filter's share of one core in real time).
inline void ReportCounters(benchmark::State& state,
                           const Probe& probe,
                           int64_t cpu_nanoseconds,
                           const std::vector<double>& torch_microseconds_per_run,
                           int runs_per_frame) {
  const double iterations = static_cast<double>(state.iterations());
  const double filter_us = cpu_nanoseconds / 1e3 / iterations;
  const double net_us = probe.forward_nanoseconds / 1e3 / iterations;
  const double eager_us = torch_microseconds_per_run[0] * runs_per_frame;
  const double traced_us = torch_microseconds_per_run[1] * runs_per_frame;
  const double torch_us = eager_us < traced_us ? eager_us : traced_us;
  state.counters["filter_us"] = filter_us;
  state.counters["net_us"] = net_us;
  state.counters["torch_us"] = eager_us;
  state.counters["torch_traced_us"] = traced_us;
  state.counters["net_vs_torch"] = torch_us > 0.0 ? net_us / torch_us : 0.0;
  // ONNX Runtime's CPU time per call (0: no figure).
  const double onnxruntime_us = torch_microseconds_per_run[2] * runs_per_frame;
  state.counters["onnxruntime_us"] = onnxruntime_us;
  state.counters["net_vs_onnxruntime"] = onnxruntime_us > 0.0 ? net_us / onnxruntime_us : 0.0;
  state.counters["budget_pct"] = filter_us / 20000.0 * 100.0;
}

}  // namespace ains_network_bench

#endif  // BENCH_INTERNAL_AINS_NETWORK_BENCH_H_
