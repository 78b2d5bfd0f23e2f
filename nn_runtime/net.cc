/*
 * Builds a network graph from a parameter text, loads its weights and keeps the registries of
 * custom and overwritten layer types. load_param creates one layer per record and links the layers
 * through indexes into the blob table; load_model then walks the layers in the same order, so it
 * must come after load_param. The FILE overloads read and decipher the whole file and pass it to
 * the ByteReader overloads. NetState holds the graph, the registries, the local pools and the
 * OpenCL graph; clear() removes all of these except the registries, so registered types serve the
 * next load too.
 */
#include "nn_runtime/net.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "nn_runtime/allocator.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/internal/net_state.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// Parameter ids that the net reads itself.
constexpr int kShapeHintsParam = 30;
constexpr int kFeatureMaskParam = 31;
// A parameter block is read in chunks of this size, so a length that runs
// past the end of a damaged file never allocates more than the file holds.
constexpr size_t kParamBlockChunk = 1 << 16;
// Table entries reserved ahead of the records that fill them.
constexpr int kReserveLimit = 4096;

// "MiraVA_operator_type_<n>" to the registry name of type n, built once.
const std::map<std::string, std::string>& alias_table() {
  // Initialised on first use, which C++ makes thread-safe, and never freed, so the table can still
  // be read while static objects are being destroyed.
  static const std::map<std::string, std::string>* table = [] {
    auto* aliases = new std::map<std::string, std::string>();
    for (int i = 0; i < kLayerTypeCount; i++)
      (*aliases)[kLayerTypeAliasPrefix + std::to_string(i)] = layer_registry[i].name;
    return aliases;
  }();
  return *table;
}

// A shape header of (w), (w, h) or (w, h, c): float elements, no data.
Mat shape_header(int dims, int w, int h, int c) {
  Mat shape;
  shape.dims = dims;
  shape.w = w;
  shape.h = dims >= 2 ? h : 1;
  shape.d = 1;
  shape.c = dims == 3 ? c : 1;
  shape.elemsize = 4;
  shape.packing = 1;
  const size_t plane = static_cast<size_t>(shape.w) * shape.h;
  // The planes of a 3-D blob are padded to a multiple of 4 floats: 5 x 5 = 25 elements give a
  // cstep of 28. Lower dimensions have one plane and need no padding.
  shape.cstep = dims == 3 ? (plane + 3) / 4 * 4 : plane;
  return shape;
}

// Reads exactly n bytes, or returns false at the end of the reader.
bool read_block(ByteReader& reader, int n, std::string& block) {
  // The caller passes the same string for each layer, so the previous block has to go first. n
  // must not be negative, as the casts to size_t would make it huge; load_param tests this before
  // the call.
  block.clear();
  const void* view = nullptr;
  if (reader.view_bytes(static_cast<size_t>(n), &view) == static_cast<size_t>(n)) {
    block.assign(static_cast<const char*>(view), static_cast<size_t>(n));
    return true;
  }
  size_t remaining = static_cast<size_t>(n);
  while (remaining > 0) {
    // For 150000 bytes the chunks are 65536, 65536 and 18928. The string grows just before each
    // read, so on a short text it exceeds the bytes read by less than one chunk or by exactly one.
    const size_t chunk = remaining < kParamBlockChunk ? remaining : kParamBlockChunk;
    const size_t old_size = block.size();
    block.resize(old_size + chunk);
    const size_t got = reader.read_bytes(&block[old_size], chunk);
    if (got != chunk)
      return false;
    remaining -= chunk;
  }
  return true;
}

// The text of a scrambled block: the odd-position bytes of its hexadecimal
// decoding, XORed with the running key.
std::string unscramble(const std::string& hex, unsigned char& key) {
  // The key is taken by reference and goes up by one per character, wrapping from 255 to 0. It
  // carries over from block to block, so each block has to be unscrambled exactly once and in file
  // order.
  std::string bytes;
  hex_decode(hex, bytes);
  std::string text;
  if (bytes.size() < 2)
    return text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 1; i < bytes.size(); i += 2) {
    // With a key of 0x10 the byte 0x51 gives 0x41, the letter A, and the next character uses 0x11.
    text.push_back(static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ key));
    key = static_cast<unsigned char>(key + 1);
  }
  return text;
}

// Reads a whole file into memory; false (logged) when it cannot. The buffer
// comes from the allocation hook, as the runtime's every buffer does.
bool read_file(FILE* file, std::string& contents) {
  if (std::fseek(file, 0, SEEK_END) != 0)
    return false;
  const long size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)
    return false;
  // The extra byte keeps the request above zero for an empty file, where an allocator may answer
  // with null.
  void* buffer = hooked_malloc(static_cast<size_t>(size) + 1);
  if (!buffer) {
    vexa_log(kLogError, "Alloc Mem failed!");
    return false;
  }
  const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), file);
  contents.assign(static_cast<const char*>(buffer), got);
  hooked_free(buffer);
  return true;
}

}  // namespace

namespace {

// The private part in memory from the runtime's allocation hook;
// std::bad_alloc when the hook has none.
NetState* new_net_state(NetOptions* options) {
  void* memory = hooked_malloc(sizeof(NetState));
  if (!memory)
    throw std::bad_alloc();
  return new (memory) NetState(options);
}

}  // namespace

Net::Net() : d(new_net_state(&opt)) {}

Net::~Net() {
  clear();
  // NetState was built by placement new in memory from the hook, so its destructor is called by
  // hand and the memory goes back through hooked_free. clear() has to run before this, since it
  // needs the layer table and the registered destroyers.
  d->~NetState();
  hooked_free(d);
}

// A built-in name goes to overwritten_layers under its registry index, any other name to
// custom_layers, where its position becomes part of the layers' typeindex. Registering a name
// again replaces the entry in place, so those positions stay valid, but layers made earlier are
// then destroyed by the new destroyer. For custom types the pointer `type` itself is stored, so
// the string must live as long as the entry.
int Net::register_layer_type(const char* type,
                             LayerCreator creator,
                             LayerDestroyer destroyer,
                             void* userdata) {
  const int builtin = layer_type_index(type);
  if (builtin != -1) {
    vexa_log(kLogError, "overwrite built-in layer type %s", type);
    for (OverwriteLayerEntry& entry : d->overwritten_layers) {
      if (entry.typeindex == builtin) {
        vexa_log(kLogError, "overwrite existing overwritten built-in layer index %d", builtin);
        entry.creator = creator;
        entry.destroyer = destroyer;
        entry.userdata = userdata;
        return 0;
      }
    }
    d->overwritten_layers.push_back({builtin, creator, destroyer, userdata});
    return 0;
  }
  const int custom = find_custom_layer(type);
  if (custom != -1) {
    vexa_log(kLogError, "overwrite existing custom layer type %s", type);
    d->custom_layers[static_cast<size_t>(custom)] = {type, creator, destroyer, userdata};
    return 0;
  }
  d->custom_layers.push_back({type, creator, destroyer, userdata});
  return 0;
}

int Net::find_custom_layer(const char* type) const {
  for (size_t i = 0; i < d->custom_layers.size(); i++) {
    if (std::strcmp(d->custom_layers[i].type, type) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

Layer* Net::new_custom_layer(const char* type) {
  const int index = find_custom_layer(type);
  return index == -1 ? nullptr : new_custom_layer(index);
}

Layer* Net::new_overwritten_layer(const char* type) {
  const int index = layer_type_index(type);
  return index == -1 ? nullptr : new_overwritten_layer(index);
}

Layer* Net::new_custom_layer(int index) {
  if (index < 0 || static_cast<size_t>(index) >= d->custom_layers.size())
    return nullptr;
  const CustomLayerEntry& entry = d->custom_layers[static_cast<size_t>(index)];
  if (!entry.creator)
    return nullptr;
  Layer* layer = entry.creator(entry.userdata);
  // The bit marks the rest of typeindex as a position in custom_layers; destroy_layer strips it to
  // find the matching destroyer.
  if (layer)
    layer->typeindex = index | kCustomLayerBit;
  return layer;
}

Layer* Net::new_overwritten_layer(int typeindex) {
  for (const OverwriteLayerEntry& entry : d->overwritten_layers) {
    if (entry.typeindex != typeindex)
      continue;
    // Null here makes create_layer_by_name go on to the built-in class.
    if (!entry.creator)
      return nullptr;
    Layer* layer = entry.creator(entry.userdata);
    if (layer)
      layer->typeindex = typeindex;
    return layer;
  }
  return nullptr;
}

// An overwriting creator wins over the built-in class, and a custom type is tried only when
// neither gives a layer.
Layer* Net::create_layer_by_name(const char* type) {
  Layer* layer = new_overwritten_layer(type);
  if (!layer)
    layer = new_cpu_layer_by_name(type);
  if (!layer)
    layer = new_custom_layer(type);
  return layer;
}

// A layer goes back through the destroyer registered for its type, which may have its own way of
// allocating; plain delete serves types without a destroyer. The layer must not be null.
void Net::destroy_layer(Layer* layer) {
  if (layer->typeindex & kCustomLayerBit) {
    const size_t index = static_cast<size_t>(layer->typeindex & ~kCustomLayerBit);
    if (index < d->custom_layers.size() && d->custom_layers[index].destroyer) {
      d->custom_layers[index].destroyer(layer, d->custom_layers[index].userdata);
      return;
    }
    delete layer;
    return;
  }
  for (const OverwriteLayerEntry& entry : d->overwritten_layers) {
    if (entry.typeindex == layer->typeindex && entry.destroyer) {
      entry.destroyer(layer, entry.userdata);
      return;
    }
  }
  delete layer;
}

// The text holds a magic number, the layer and blob counts, then one record per layer: type, name,
// bottom and top counts, bottom names, top names and an optional scrambled parameter block. A text
// that cannot be read further returns -1. A layer whose own parameters are refused only leaves its
// slot null, and the load goes on and can still return 0; load_model then fails at that slot.
int Net::load_param(ByteReader& reader) {
  // A second load replaces the first graph.
  if (!d->layers.empty() || !d->blobs.empty())
    clear();

  int magic = 0;
  if (reader.scan_value("%d", &magic) != 1) {
    vexa_log(kLogError, "parse magic failed");
    return -1;
  }
  if (magic != kParamMagic) {
    vexa_log(kLogError, "param is too old, please regenerate");
    return -1;
  }
  int layer_count = 0;
  int blob_count = 0;
  if (reader.scan_value("%d", &layer_count) != 1) {
    vexa_log(kLogError, "parse layer_count failed");
    return -1;
  }
  if (reader.scan_value("%d", &blob_count) != 1) {
    vexa_log(kLogError, "parse blob_count failed");
    return -1;
  }
  if (layer_count <= 0 || blob_count <= 0) {
    vexa_log(kLogError, "invalid layer_count or blob_count");
    return -1;
  }
  // The header's counts bound the graph; the tables grow with the records
  // actually read, so a damaged header cannot make the net allocate more
  // than the text describes.
  d->layers.clear();
  d->blobs.clear();
  d->blob_indexes.clear();
  d->layers.reserve(static_cast<size_t>(std::min(layer_count, kReserveLimit)));
  d->blobs.reserve(static_cast<size_t>(std::min(blob_count, kReserveLimit)));
  d->input_indexes.clear();
  d->output_indexes.clear();
  d->input_names.clear();
  d->output_names.clear();

  if (opt.use_opencl_compute && !init_opencl()) {
    vexa_log(kLogError, "init opencl device failed.");
    clear();
    return -1;
  }

  ParamDict pd;
  // Set once per load, not per layer, because the key runs on through all blocks.
  unsigned char key = kParamScrambleSeed;
  int blob_counter = 0;
  std::string block;
  for (int i = 0; i < layer_count; i++) {
    // The slot is filled with null first, so that a skipped layer still takes up its index. Blobs
    // refer to layers by this index in producer and consumer.
    d->layers.push_back(nullptr);
    char type_token[256];
    char name_token[256];
    int bottom_count = 0;
    int top_count = 0;
    // 255 characters plus the terminating zero fill the 256-byte buffer.
    if (reader.scan_value("%255s", type_token) != 1) {
      vexa_log(kLogError, "parse layer_type failed");
      return -1;
    }
    std::string type = type_token;
    // The alias is resolved before the layer is looked up, so registrations under the registry
    // name apply to it as well.
    const auto alias = alias_table().find(type);
    if (alias != alias_table().end())
      type = alias->second;
    if (reader.scan_value("%255s", name_token) != 1) {
      vexa_log(kLogError, "parse layer_name failed");
      return -1;
    }
    if (reader.scan_value("%d", &bottom_count) != 1) {
      vexa_log(kLogError, "parse bottom_count failed");
      return -1;
    }
    if (reader.scan_value("%d", &top_count) != 1) {
      vexa_log(kLogError, "parse top_count failed");
      return -1;
    }
    // The counts index the blob table, which the header sized.
    if (bottom_count < 0 || top_count < 0 || bottom_count > blob_count || top_count > blob_count) {
      vexa_log(kLogError, "layer %d %s has invalid blob counts %d %d", i, name_token, bottom_count,
               top_count);
      return -1;
    }

    Layer* layer = new_overwritten_layer(type.c_str());
    if (!layer && opt.use_opencl_compute) {
      layer = new_opencl_layer(type.c_str());
      if (!layer) {
        vexa_log(kLogError, "[opencl] layer %d type %s name %s has no opencl implementation", i,
                 type.c_str(), name_token);
        clear();
        return -1;
      }
    }
    // Reached without a layer only when OpenCL is off, since the branch above returns if it finds
    // none.
    if (!layer)
      layer = create_layer_by_name(type.c_str());
    if (!layer) {
      vexa_log(kLogError, "layer %s not exists or registered", type.c_str());
      clear();
      return -1;
    }
    // Owned here until it lands in its slot.
    auto release = [this](Layer* l) { destroy_layer(l); };
    // Each early exit below destroys the layer through destroy_layer, and so through its
    // registered destroyer.
    std::unique_ptr<Layer, decltype(release)> owned(layer, release);
    layer->type = type;
    layer->name = name_token;

    for (int j = 0; j < bottom_count; j++) {
      char bottom_name[256];
      if (reader.scan_value("%255s", bottom_name) != 1) {
        vexa_log(kLogError, "parse bottom_name failed");
        return -1;
      }
      // A miss is normal here, though the lookup logs it: the bottom then gets a new blob without
      // a producer.
      int index = find_blob_index_by_name(bottom_name);
      if (index == -1) {
        if (blob_counter >= blob_count) {
          vexa_log(kLogError, "layer %d %s defines more blobs than the %d of the header", i,
                   name_token, blob_count);
          return -1;
        }
        // blob_counter equals blobs.size() at this point, so the entry appended next lands at this
        // index.
        index = blob_counter++;
        d->blobs.emplace_back();
        d->blobs[static_cast<size_t>(index)].name = bottom_name;
        d->blob_indexes.emplace(bottom_name, index);
      }
      // One consumer is kept per blob, the last layer that names it.
      d->blobs[static_cast<size_t>(index)].consumer = i;
      layer->bottoms.push_back(index);
    }
    // All tops are checked before one is made: with 8 blobs so far, 3 tops and a header count of
    // 10, 11 > 10 ends the load.
    if (blob_counter + top_count > blob_count) {
      vexa_log(kLogError, "layer %d %s defines more blobs than the %d of the header", i, name_token,
               blob_count);
      return -1;
    }
    for (int k = 0; k < top_count; k++) {
      char top_name[256];
      if (reader.scan_value("%255s", top_name) != 1) {
        vexa_log(kLogError, "parse blob_name failed");
        return -1;
      }
      d->blobs.emplace_back();
      // This reference holds only until the next emplace_back, which may move the table.
      Blob& blob = d->blobs[static_cast<size_t>(blob_counter + k)];
      blob.name = top_name;
      blob.producer = i;
      // A later blob of the same name keeps the first one's entry.
      d->blob_indexes.emplace(top_name, blob_counter + k);
      layer->tops.push_back(blob_counter + k);
    }
    blob_counter += top_count;

    int block_length = 0;
    // As in scanf, a next token that does not start with an equals sign gives no match, and the
    // layer counts as having no block. The trailing space skips the white space before the block,
    // so read_block starts at its first character.
    const bool has_block = reader.scan_value(" =%d ", &block_length) == 1;
    int parse_result = 0;
    if (!has_block || block_length == 0) {
      // An empty text clears the dictionary.
      const unsigned char* nothing = nullptr;
      MemoryByteReader empty(nothing, 0);
      parse_result = pd.load_param(empty);
    } else {
      if (block_length < 0 || !read_block(reader, block_length, block)) {
        // The block runs past the end of the text: nothing after it can be
        // read either.
        vexa_log(kLogError, "ParamDict load_param %d %s failed", i, name_token);
        return -1;
      }
      // The key has moved on even if the dictionary refuses this text, so the next layer's block
      // still decodes.
      const std::string text = unscramble(block, key);
      const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
      MemoryByteReader text_reader(cursor, text.size());
      parse_result = pd.load_param(text_reader);
    }
    // The layer is dropped and its slot stays null. Its blobs are already in the table and its
    // text has been consumed, so the following records keep their indexes.
    if (parse_result != 0) {
      vexa_log(kLogError, "ParamDict load_param %d %s failed", i, name_token);
      continue;
    }

    const Mat hints = pd.get_array(kShapeHintsParam, Mat());
    if (!hints.empty()) {
      // Four integers per top; a shorter array is a damaged file.
      if (hints.w < 4 * top_count) {
        vexa_log(kLogError, "layer load_param %d %s failed", i, name_token);
        continue;
      }
      const int* values = static_cast<const int*>(hints.data);
      for (int k = 0; k < top_count; k++) {
        // Each group is dims, w, h, c. For two tops, 3 224 224 3 1 1000 0 0 gives the first a 224
        // x 224 x 3 shape and the second, from index 4 on, a 1-D shape of 1000 whose h and c are
        // set to 1. Dims outside 1 to 3 leave the blob's shape as it was.
        const int* hint = values + 4 * k;
        if (hint[0] >= 1 && hint[0] <= 3) {
          d->blobs[static_cast<size_t>(layer->tops[static_cast<size_t>(k)])].shape =
              shape_header(hint[0], hint[1], hint[2], hint[3]);
        }
      }
    }
    // Copied after the hints are applied, so the tops carry this layer's shapes. The bottoms carry
    // what earlier records have set.
    for (int index : layer->bottoms)
      layer->bottom_shapes.push_back(d->blobs[static_cast<size_t>(index)].shape);
    for (int index : layer->tops)
      layer->top_shapes.push_back(d->blobs[static_cast<size_t>(index)].shape);
    layer->feature_mask = pd.get_int(kFeatureMaskParam, 0);

    // Taken before load_param, because the layer may change the flag while it reads its
    // parameters.
    const bool had_gpu_blobs = layer->supports_gpu_blobs;
    if (layer->load_param(pd) != 0) {
      vexa_log(kLogError, "layer load_param %d %s failed", i, name_token);
      continue;
    }
    // This changes the net's own opt, so GPU blobs are off for this layer's check below and for
    // all later layers, while layers already in their slots stay as they are.
    if (layer->supports_int8_storage) {
      opt.use_gpu_blobs = false;
      if (opt.use_opencl_compute) {
        vexa_log(kLogError,
                 "[opencl] int8 model not supported; disable opt.use_opencl_compute (layer %d %s)",
                 i, name_token);
        // The layer is destroyed first, while the OpenCL graph that clear() deletes still exists.
        owned.reset();
        clear();
        return -1;
      }
    }

    const NetOptions masked = mask_options(opt, layer->feature_mask);
    if (had_gpu_blobs && (!layer->supports_gpu_blobs || !masked.use_gpu_blobs)) {
      // The first object was chosen for GPU blobs; make the CPU one.
      Layer* replacement = create_layer_by_name(type.c_str());
      if (!replacement) {
        vexa_log(kLogError, "layer %s not exists or registered", type.c_str());
        owned.reset();
        clear();
        return -1;
      }
      // The replacement is a new object, so it needs the names, indexes, shapes and mask copied
      // and has to read the same dictionary again. If it refuses the parameters, both objects are
      // destroyed and the slot stays null.
      std::unique_ptr<Layer, decltype(release)> owned_replacement(replacement, release);
      replacement->type = layer->type;
      replacement->name = layer->name;
      replacement->bottoms = layer->bottoms;
      replacement->tops = layer->tops;
      replacement->bottom_shapes = layer->bottom_shapes;
      replacement->top_shapes = layer->top_shapes;
      replacement->feature_mask = layer->feature_mask;
      if (replacement->load_param(pd) != 0) {
        vexa_log(kLogError, "layer load_param %d %s failed", i, name_token);
        continue;
      }
      // Taking over the replacement destroys the first object, so `layer` has to be redirected
      // before the check below reads it.
      owned.reset(owned_replacement.release());
      layer = replacement;
    }
    if (opt.use_opencl_compute && !layer->supports_opencl) {
      vexa_log(kLogError, "[opencl] layer %d type %s name %s is not supported by opencl backend", i,
               type.c_str(), name_token);
      owned.reset();
      clear();
      return -1;
    }
    d->layers[static_cast<size_t>(i)] = owned.release();
  }

  // Each Input layer contributes its first top.
  for (size_t i = 0; i < d->layers.size(); i++) {
    const Layer* layer = d->layers[i];
    if (layer && layer->typeindex == LayerType::Input && !layer->tops.empty())
      d->input_indexes.push_back(layer->tops[0]);
  }
  // Outputs are the blobs that some layer produces and none consumes, in table order. A bottom
  // that no layer produces is left out.
  for (size_t i = 0; i < d->blobs.size(); i++) {
    if (d->blobs[i].producer != -1 && d->blobs[i].consumer == -1)
      d->output_indexes.push_back(static_cast<int>(i));
  }
  // The blob table has stopped growing by now, so no reallocation moves the strings behind these
  // c_str() pointers.
  for (int index : d->input_indexes)
    d->input_names.push_back(d->blobs[static_cast<size_t>(index)].name.c_str());
  for (int index : d->output_indexes)
    d->output_names.push_back(d->blobs[static_cast<size_t>(index)].name.c_str());
  return 0;
}

// Reads the file from its start, whatever the current position, and leaves closing it to the
// caller.
int Net::load_param(FILE* file) {
  std::string enciphered;
  if (!read_file(file, enciphered))
    return -1;
  std::string text;
  decrypt_model_buffer(0, enciphered, text, kParamKeySet);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  MemoryByteReader reader(cursor, text.size());
  return load_param(reader);
}

int Net::load_param(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    vexa_log(kLogError, "fopen %s failed", path);
    return -1;
  }
  const int result = load_param(file);
  std::fclose(file);
  return result;
}

// Gives each layer its weights and then its pipeline, in graph order. The weight stream has no
// offsets per layer, so after a failure the start of the next layer's arrays is unknown and the
// loop stops.
int Net::load_model(ByteReader& reader) {
  if (d->layers.empty()) {
    vexa_log(kLogError, "network graph not ready");
    return -1;
  }
  ReaderModelBin model_bin(reader);
  int result = 0;
  for (size_t i = 0; i < d->layers.size(); i++) {
    Layer* layer = d->layers[i];
    if (!layer) {
      vexa_log(kLogError, "load_model error at layer %d, parameter file has inconsistent content.",
               static_cast<int>(i));
      result = -1;
      break;
    }
    if (layer->load_model(model_bin) != 0) {
      vexa_log(kLogError, "layer load_model %d %s failed", static_cast<int>(i),
               layer->name.c_str());
      result = -1;
      break;
    }
    // The options are masked by the layer's own feature_mask here and again in clear(), so that
    // destroy_pipeline sees the same masking.
    if (layer->create_pipeline(mask_options(opt, layer->feature_mask)) != 0) {
      vexa_log(kLogError, "layer create_pipeline %d %s failed", static_cast<int>(i),
               layer->name.c_str());
      result = -1;
      break;
    }
  }
  // Pools are made only where the caller set no allocator. They stay until clear(), so loading
  // weights again reuses them.
  if (opt.local_pools) {
    if (!opt.blob_alloc && !d->local_blob_pool) {
      d->local_blob_pool = new PoolAllocator();
      d->local_blob_pool->set_size_compare_ratio(0.f);
    }
    if (!opt.temp_alloc && !d->local_temp_pool) {
      d->local_temp_pool = new PoolAllocator();
      d->local_temp_pool->set_size_compare_ratio(0.f);
    }
  }
  // The OpenCL pipeline is built only after every layer has its weights.
  if (result == 0 && opt.use_opencl_compute) {
    if (!d->opencl || !d->opencl->build_opencl_pipeline()) {
      vexa_log(kLogError, "load_model failed, build opencl pipeline failed");
      result = -1;
    }
  }
  return result;
}

int Net::load_model(FILE* file) {
  std::string enciphered;
  // An unreadable file gives 1 and the later failures give -1, so callers should test for nonzero.
  if (!read_file(file, enciphered))
    return 1;
  // Deciphered apart from weights_buffer: loaded layers may view the bytes
  // of an earlier load, which must stay as they are if this load fails.
  std::string weights;
  decrypt_model_buffer(0, enciphered, weights, kModelKeySet);
  if (weights.size() < kModelPrefixSize) {
    vexa_log(kLogError, "model file too short: %zu bytes", weights.size());
    return -1;
  }
  // Erasing moves the arrays to the start of the buffer, so that views are aligned like the buffer
  // itself and not shifted by the prefix.
  weights.erase(0, kModelPrefixSize);
  // Moving a string held on the heap hands over its storage, so the bytes that layers view keep
  // their address. After a failed load some layers may view old bytes and others new ones, so both
  // are kept until a load succeeds or clear() runs.
  if (!weights_buffer.empty())
    d->earlier_weights.push_back(std::move(weights_buffer));
  weights_buffer = std::move(weights);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(weights_buffer.data());
  MemoryByteReader reader(cursor, weights_buffer.size());
  const int result = load_model(reader);
  // Every layer now views this load's bytes.
  if (result == 0)
    d->earlier_weights.clear();
  return result;
}

int Net::load_model(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    vexa_log(kLogError, "fopen %s failed", path);
    return -1;
  }
  const int result = load_model(file);
  std::fclose(file);
  return result;
}

// Also runs at the start of a second load_param and in the destructor, so each deleted pointer is
// set to null. Layers go before the pools and the OpenCL graph, which they may still use when
// their pipelines are destroyed.
void Net::clear() {
  d->blobs.clear();
  d->blob_indexes.clear();
  for (Layer* layer : d->layers) {
    if (!layer)
      continue;
    if (layer->destroy_pipeline(mask_options(opt, layer->feature_mask)) != 0)
      vexa_log(kLogError, "layer destroy_pipeline failed");
    destroy_layer(layer);
  }
  d->layers.clear();
  d->input_indexes.clear();
  d->output_indexes.clear();
  d->input_names.clear();
  d->output_names.clear();
  d->earlier_weights.clear();
  delete d->local_blob_pool;
  d->local_blob_pool = nullptr;
  delete d->local_temp_pool;
  d->local_temp_pool = nullptr;
  delete d->opencl;
  d->opencl = nullptr;
}

// When several blobs share a name, the index of the first is returned, as load_param keeps the
// first entry.
int Net::find_blob_index_by_name(const char* name) const {
  const auto found = d->blob_indexes.find(name);
  if (found != d->blob_indexes.end())
    return found->second;
  vexa_log(kLogError, "find_blob_index_by_name %s failed", name);
  return -1;
}

Extractor Net::make_extractor() const {
  return Extractor(this);
}

// Like the accessors below, this returns the live table, which load_param and clear() change in
// place.
const std::vector<int>& Net::input_blob_indexes() const {
  return d->input_indexes;
}

const std::vector<int>& Net::output_blob_indexes() const {
  return d->output_indexes;
}

const std::vector<Blob>& Net::blobs() const {
  return d->blobs;
}

const std::vector<Layer*>& Net::layers() const {
  return d->layers;
}

void* Net::opencl_context() const {
  return d->opencl ? d->opencl->command_queue() : nullptr;
}

bool Net::init_opencl() {
  if (d->opencl)
    return true;
  const OpenCLBackend* backend = opencl_backend();
  if (!backend) {
    vexa_log(kLogError, "no opencl backend installed");
    return false;
  }
  // The tables are passed by address because load_param calls this while they are still empty and
  // fills them afterwards.
  OpenCLNetParts parts{&d->layers, &d->blobs, &d->input_indexes, &d->output_indexes, &opt};
  d->opencl = backend->create_graph(parts);
  return d->opencl != nullptr;
}

// Needs the graph that load_param makes when OpenCL is on. Without one there are no values to
// query, so the log line prints fixed ones.
int Net::set_input_layer_shapes(const std::vector<InputShape>& shapes) {
  if (!d->opencl) {
    vexa_log(kLogError,
             "set input layer shape failed, param invalid, opencl_context=%p, "
             "opencl_pipeline_built=%d, opencl_blob_manager=%p",
             nullptr, 0, nullptr);
    return -1;
  }
  return d->opencl->set_input_layer_shapes(shapes);
}

// All names are resolved before a shape is applied, so one unknown name leaves the network's
// shapes unchanged.
int Net::set_input_layer_shapes(const std::vector<NamedInputShape>& shapes) {
  std::vector<InputShape> by_index;
  for (const NamedInputShape& entry : shapes) {
    const int index = find_blob_index_by_name(entry.blob_name.c_str());
    if (index < 0) {
      vexa_log(kLogError, "set input layer shape failed, blob name: %s not found",
               entry.blob_name.c_str());
      return -1;
    }
    by_index.push_back({index, entry.shape});
  }
  return set_input_layer_shapes(by_index);
}

namespace {
// One backend serves the whole process. The pointer is not owned, and init_opencl reads it when it
// makes a graph, so the backend has to be set before load_param; graphs that exist already are not
// switched.
std::atomic<const OpenCLBackend*> g_opencl_backend{nullptr};
}  // namespace

void set_opencl_backend(const OpenCLBackend* backend) {
  g_opencl_backend.store(backend);
}

const OpenCLBackend* opencl_backend() {
  return g_opencl_backend.load();
}

}  // namespace vexa
}  // namespace mirava
