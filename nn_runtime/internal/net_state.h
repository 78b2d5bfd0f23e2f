// The private part of a Net, shared with the Extractor. Internal.
#ifndef NN_RUNTIME_INTERNAL_NET_STATE_H_
#define NN_RUNTIME_INTERNAL_NET_STATE_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nn_runtime/net.h"
#include "nn_runtime/opencl_net_graph.h"

namespace mirava {
namespace vexa {

class PoolAllocator;

struct CustomLayerEntry {
  // The caller's pointer itself: the caller keeps the text alive.
  const char* type;
  LayerCreator creator;
  LayerDestroyer destroyer;
  void* userdata;
};

struct OverwriteLayerEntry {
  int typeindex;
  LayerCreator creator;
  LayerDestroyer destroyer;
  void* userdata;
};

// A Concat's bottom that its producer can write in place: the blob's only
// reader is that Concat, at bottom `slot`.
struct ConcatFeed {
  int layer = -1;
  int slot = -1;
};

// What a Concat whose bottoms are all feeds joined at its last run: its top's
// shape and each bottom's channel groups. Joinable when the bottoms had the
// top's w, h, d, element size and packing, so that their storage laid out
// one after another is the top; valid (the producers are handed their
// places) when it is joinable and the first such plan, or the same shape as
// the one before it: a net whose shapes change from run to run would
// otherwise make the joined storage on every run only to leave it unused.
struct ConcatPlan {
  bool valid = false;
  bool joinable = false;
  int dims = 0;
  int w = 0;
  int h = 0;
  int d = 0;
  size_t elemsize = 0;
  int packing = 0;
  std::vector<int> channels;
};

class NetState {
 public:
  explicit NetState(NetOptions* options) : opt(options) {}

  NetOptions* const opt;
  std::vector<Blob> blobs;
  // Each blob name to its first blob, so that loading stays linear in the
  // size of the param text.
  std::unordered_map<std::string, int> blob_indexes;
  // Null where a layer was left out.
  std::vector<Layer*> layers;
  std::vector<int> input_indexes;
  std::vector<int> output_indexes;
  std::vector<const char*> input_names;
  std::vector<const char*> output_names;
  std::vector<CustomLayerEntry> custom_layers;
  std::vector<OverwriteLayerEntry> overwritten_layers;
  // Created by load_model when local_pools is on and no allocator is set;
  // they lock inside, so extractors on several threads share them.
  PoolAllocator* local_blob_pool = nullptr;
  PoolAllocator* local_temp_pool = nullptr;
  // The OpenCL graph (context, blob manager, converters, state); null when
  // OpenCL is off or its context could not be made.
  OpenCLNetGraph* opencl = nullptr;
  // Per blob (set by load_param); empty when the net has no Concat.
  std::vector<ConcatFeed> concat_feeds;
  // Per layer, written by the extractors after a Concat with fed bottoms
  // runs and read before its producers run; extractors on several threads
  // share them under the mutex.
  std::vector<ConcatPlan> concat_plans;
  std::mutex concat_plans_mutex;
};

// Bit of a custom layer's typeindex.
inline constexpr int kCustomLayerBit = 0x100;

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_INTERNAL_NET_STATE_H_
