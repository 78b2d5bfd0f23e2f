// The one-time rewrite of a net's layer graph before it first runs on
// OpenCL: passes over an OpenCLGraph, with consistency checks before and
// after. The only pass, EliminateSplit, removes Split layers (on the GPU a
// Split copies one blob to several names): their consumers read the Split's
// input directly and the Split layers are deleted.
//
//   OpenCLGraph graph(&layers, &blobs, inputs, outputs);
//   OpenCLGraphOptimizer optimizer;
//   if (!optimize_opencl_graph(optimizer, graph)) ...  // pipeline build fails
//
// Threads: runs on the thread that builds the net's OpenCL pipeline.
// Ownership: the optimizer owns its passes; removed layers are deleted here.
// Errors: false with the reason logged at error level. Edits made by a round
// before a later failure stay in the net.
#ifndef NN_RUNTIME_OPENCL_OPENCL_GRAPH_OPTIMIZER_H_
#define NN_RUNTIME_OPENCL_OPENCL_GRAPH_OPTIMIZER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "nn_runtime/opencl/opencl_graph.h"

namespace mirava {
namespace vexa {

// Per blob, the indexes of the layers reading it, in layer order.
using ConsumerLists = std::vector<std::vector<int>>;

class OpenCLGraphPass {
 public:
  virtual ~OpenCLGraphPass() = default;
  virtual const char* name() const = 0;
  // True when the pass changed the graph.
  virtual bool Run(OpenCLGraph& graph, const ConsumerLists& consumers) = 0;
};

class EliminateSplit : public OpenCLGraphPass {
 public:
  const char* name() const override { return "eliminate_split"; }
  bool Run(OpenCLGraph& graph, const ConsumerLists& consumers) override;
};

class OpenCLGraphOptimizer {
 public:
  // Registers EliminateSplit.
  OpenCLGraphOptimizer();
  // Destroys the passes from the last to the first.
  ~OpenCLGraphOptimizer();

  const std::vector<std::unique_ptr<OpenCLGraphPass>>& passes() const { return passes_; }

 private:
  std::vector<std::unique_ptr<OpenCLGraphPass>> passes_;
};

// At most LayerCount + 1 rounds of: links rebuilt, graph verified, the first
// pass that changes the graph; a round without change verifies once more and
// ends the run.
bool optimize_opencl_graph(OpenCLGraphOptimizer& optimizer, OpenCLGraph& graph);
// Layers in topological order: every bottom an input or an earlier top,
// every blob produced at most once, every output produced.
bool verify_opencl_graph(const OpenCLGraph& graph);
// Refills the blobs' producer and consumer (the last layer wins) and the
// consumer lists.
void rebuild_blob_links(OpenCLGraph& graph, ConsumerLists* consumers);
// Follows the map (-1 = not replaced) from `blob_index` to its final blob;
// -1 (logged) for an index or target outside the map or a cycle. EliminateSplit
// resolves each Split's bottom with it, and replace_bottom_blobs each bottom.
int find_blob_replacement(const std::vector<int>& replacement, int blob_index);
// Calls of find_blob_replacement so far in this process, for the tests: they
// see through it that the pass walks the map with this routine.
int64_t find_blob_replacement_calls();
// Rewrites every bottom through the map; returns how many changed.
int replace_bottom_blobs(OpenCLGraph& graph, const std::vector<int>& replacement);
// Deletes the layers whose flag is set, keeping the others' order; returns
// how many were removed.
int remove_marked_layers(OpenCLGraph& graph, const std::vector<int>& flags);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_OPENCL_GRAPH_OPTIMIZER_H_
