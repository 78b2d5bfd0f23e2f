// The private part of a Net, shared with the Extractor. Internal.
#ifndef NN_RUNTIME_INTERNAL_NET_STATE_H_
#define NN_RUNTIME_INTERNAL_NET_STATE_H_

#include <cstddef>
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
  // Deciphered model files of earlier loads whose layers may still view
  // them (a later load that failed part way); freed once a load succeeds or
  // the layers go. Each holds its bytes on the heap, so moving the string
  // keeps them in place.
  std::vector<std::string> earlier_weights;
};

// Bit of a custom layer's typeindex.
inline constexpr int kCustomLayerBit = 0x100;

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_INTERNAL_NET_STATE_H_
