/*
 * Removes Split layers from a net's layer list by redirecting their readers, in rounds that
 * rebuild the links, verify the graph and run the passes. optimize_opencl_graph drives the rounds;
 * EliminateSplit records its edits in a replacement map indexed by blob, then has the bottoms
 * rewritten and the marked layers deleted. Deleting shifts layer indexes, so the links and
 * consumer lists hold only until a pass changes the graph. Verification reads the producers set by
 * the rebuild and must come after it.
 */
#include "nn_runtime/opencl/opencl_graph_optimizer.h"

#include <atomic>

#include "nn_runtime/layer_registry.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// Relaxed order is enough, as the counter guards no other data.
std::atomic<int64_t> g_find_blob_replacement_calls{0};

// The index must already be in range; the callers test it first.
std::string describe_blob(const OpenCLGraph& graph, int index) {
  return "name=" + (*graph.blobs)[static_cast<size_t>(index)].name;
}

}  // namespace

OpenCLGraphOptimizer::OpenCLGraphOptimizer() {
  passes_.push_back(std::make_unique<EliminateSplit>());
}

OpenCLGraphOptimizer::~OpenCLGraphOptimizer() {
  // Popped one by one because a vector does not promise the order in which it destroys its
  // elements.
  while (!passes_.empty())
    passes_.pop_back();
}

void rebuild_blob_links(OpenCLGraph& graph, ConsumerLists* consumers) {
  const int blob_count = graph.BlobCount();
  consumers->assign(static_cast<size_t>(blob_count), {});
  for (Blob& blob : *graph.blobs) {
    blob.producer = -1;
    blob.consumer = -1;
  }
  const std::vector<Layer*>& layers = *graph.layers;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer* layer = layers[i];
    // Null layers are skipped because this runs before verify_opencl_graph, which is what rejects
    // them.
    if (layer == nullptr)
      continue;
    for (int t : layer->tops) {
      if (t >= 0 && t < blob_count)
        (*graph.blobs)[static_cast<size_t>(t)].producer = static_cast<int>(i);
    }
    for (int b : layer->bottoms) {
      if (b >= 0 && b < blob_count) {
        (*graph.blobs)[static_cast<size_t>(b)].consumer = static_cast<int>(i);
        (*consumers)[static_cast<size_t>(b)].push_back(static_cast<int>(i));
      }
    }
  }
}

bool verify_opencl_graph(const OpenCLGraph& graph) {
  const int blob_count = graph.BlobCount();
  std::vector<int> produced(static_cast<size_t>(blob_count), 0);
  const std::vector<Layer*>& layers = *graph.layers;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer* layer = layers[i];
    if (layer == nullptr) {
      vexa_log(kLogError, "null layer at index %d", static_cast<int>(i));
      return false;
    }
    const std::string text = describe_layer(layer);
    for (int b : layer->bottoms) {
      if (b < 0 || b >= blob_count) {
        vexa_log(kLogError, "%s: bottom blob index %d out of range", text.c_str(), b);
        return false;
      }
      // Bottoms are tested before this layer's tops are marked, so a layer reading its own top
      // fails unless that blob is a net input.
      if (produced[static_cast<size_t>(b)] == 0 && !graph.IsInputBlob(b)) {
        vexa_log(kLogError, "%s: bottom blob %s has no producer", text.c_str(),
                 describe_blob(graph, b).c_str());
        return false;
      }
    }
    for (int t : layer->tops) {
      if (t < 0 || t >= blob_count) {
        vexa_log(kLogError, "%s: top blob index %d out of range", text.c_str(), t);
        return false;
      }
      // The count is 0 for the first producer and 1 for a second, which is rejected.
      if (produced[static_cast<size_t>(t)]++ != 0) {
        vexa_log(kLogError, "%s: top blob %s has multiple producers", text.c_str(),
                 describe_blob(graph, t).c_str());
        return false;
      }
    }
  }
  // An output that is also an input needs no producer. The producer field is only as fresh as the
  // last rebuild_blob_links.
  for (int j = 0; j < blob_count; ++j) {
    if (!graph.IsInputBlob(j) && graph.IsOutputBlob(j) &&
        (*graph.blobs)[static_cast<size_t>(j)].producer < 0) {
      vexa_log(kLogError, "output blob %s has no producer", describe_blob(graph, j).c_str());
      return false;
    }
  }
  return true;
}

int find_blob_replacement(const std::vector<int>& replacement, int blob_index) {
  g_find_blob_replacement_calls.fetch_add(1, std::memory_order_relaxed);
  const int size = static_cast<int>(replacement.size());
  if (blob_index < 0 || blob_index >= size) {
    vexa_log(kLogError,
             "find_blob_replacement: blob_index out of range, blob_index=%d, map_size=%d",
             blob_index, size);
    return -1;
  }
  int current = blob_index;
  // A chain without a cycle visits each blob at most once, so size + 1 steps are enough to reach
  // its end. With {-1, 0, 1}, index 2 goes to 1, then to 0, and 0 is returned; with {1, 0} the
  // walk uses up its three steps and fails.
  for (int step = 0; step <= size; ++step) {
    const int next = replacement[static_cast<size_t>(current)];
    if (next == -1)
      return current;
    if (next < 0 || next >= size) {
      vexa_log(kLogError,
               "find_blob_replacement: replacement target out of range, blob_index=%d, "
               "current_blob=%d, next_blob=%d, map_size=%d",
               blob_index, current, next, size);
      return -1;
    }
    current = next;
  }
  vexa_log(kLogError,
           "find_blob_replacement: search steps exceeded limit. blob_index=%d, max_steps=%d, "
           "map_size=%d",
           blob_index, size + 1, size);
  return -1;
}

int64_t find_blob_replacement_calls() {
  return g_find_blob_replacement_calls.load(std::memory_order_relaxed);
}

int replace_bottom_blobs(OpenCLGraph& graph, const std::vector<int>& replacement) {
  int changed = 0;
  for (Layer* layer : *graph.layers) {
    if (layer == nullptr)
      continue;
    for (int& bottom : layer->bottoms) {
      const int target = find_blob_replacement(replacement, bottom);
      // A failed lookup leaves the bottom as it was.
      if (target >= 0 && target != bottom) {
        bottom = target;
        ++changed;
      }
    }
  }
  return changed;
}

int remove_marked_layers(OpenCLGraph& graph, const std::vector<int>& flags) {
  std::vector<Layer*>& layers = *graph.layers;
  size_t kept = 0;
  for (size_t i = 0; i < layers.size(); ++i) {
    // Layers past the end of flags are kept.
    if (i < flags.size() && flags[i] != 0) {
      delete layers[i];
      continue;
    }
    // Compacts in place: kept never passes i, so no unread entry is overwritten. Flags 0, 1, 0, 0
    // keep entries 0, 2 and 3, and the function returns 1.
    layers[kept++] = layers[i];
  }
  const int removed = static_cast<int>(layers.size() - kept);
  layers.resize(kept);
  return removed;
}

bool EliminateSplit::Run(OpenCLGraph& graph, const ConsumerLists&) {
  const int blob_count = graph.BlobCount();
  std::vector<int> replacement(static_cast<size_t>(blob_count), -1);
  const std::vector<Layer*>& layers = *graph.layers;
  std::vector<int> remove(layers.size(), 0);
  bool any = false;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Layer* layer = layers[i];
    if (layer == nullptr || layer->typeindex != LayerType::Split || layer->bottoms.size() != 1 ||
        layer->tops.empty())
      continue;
    const int bottom = layer->bottoms[0];
    if (bottom < 0 || bottom >= blob_count)
      continue;
    // A top that is a net output must keep its own blob, so one such top keeps the whole Split.
    bool tops_ok = true;
    for (int t : layer->tops)
      tops_ok = tops_ok && t >= 0 && t < blob_count && !graph.IsOutputBlob(t);
    if (!tops_ok)
      continue;
    // Resolving the bottom first maps chained Splits straight to their source: after a Split of 0
    // into 1 and 2, a Split of 2 into 3 and 4 maps 3 and 4 to 0.
    const int target = find_blob_replacement(replacement, bottom);
    if (target < 0) {
      vexa_log(kLogError,
               "EliminateSplit: find_blob_replacement failed, layer_index=%d, layer(%s), "
               "bottom_blob=%d",
               static_cast<int>(i), describe_layer(layer).c_str(), bottom);
      continue;
    }
    for (int t : layer->tops)
      replacement[static_cast<size_t>(t)] = target;
    remove[i] = 1;
    any = true;
  }
  if (!any)
    return false;
  replace_bottom_blobs(graph, replacement);
  remove_marked_layers(graph, remove);
  return true;
}

bool optimize_opencl_graph(OpenCLGraphOptimizer& optimizer, OpenCLGraph& graph) {
  const size_t layer_count = graph.LayerCount();
  ConsumerLists consumers;
  // EliminateSplit removes at least one layer whenever it reports a change, so n layers allow at
  // most n changing rounds, plus one that finds nothing to do.
  for (size_t round = 0; round <= layer_count; ++round) {
    rebuild_blob_links(graph, &consumers);
    if (!verify_opencl_graph(graph)) {
      vexa_log(kLogError, "opencl graph optimize verify failed before optimizer");
      return false;
    }
    bool changed = false;
    for (const std::unique_ptr<OpenCLGraphPass>& pass : optimizer.passes()) {
      if (pass->Run(graph, consumers)) {
        changed = true;
        // The change made the consumer lists stale, so the next round rebuilds them before a pass
        // runs again.
        break;
      }
    }
    if (!changed) {
      rebuild_blob_links(graph, &consumers);
      if (verify_opencl_graph(graph))
        return true;
      vexa_log(kLogError, "opencl graph optimize verify failed after optimizer");
      return false;
    }
  }
  vexa_log(kLogError, "opencl graph optimize reached round limit %d",
           static_cast<int>(layer_count + 1));
  return false;
}

}  // namespace vexa
}  // namespace mirava
