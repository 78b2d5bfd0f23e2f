// Net: a loaded network, an ordered list of layers and a table of named blobs
// between them, built from a param file (the graph, text) and a model file
// (the weights). Both files are stored enciphered and deciphered whole in
// memory (runtime_hooks.h); the ByteReader forms take plain text and weights.
//
//   Net net;
//   net.opt.num_threads = 1;                    // options before loading
//   net.register_layer_type("MyOp", create_my_op, nullptr, nullptr);
//   if (net.load_param("model.param") != 0 || net.load_model("model.bin") != 0)
//     return -1;
//   Extractor ex = net.make_extractor();        // one per inference
//
// Param text: "7767517", the layer and blob counts, then per layer its type
// (a registry name, a registered custom name or "MiraVA_operator_type_<n>"
// for registry type n), its name, bottom and top counts, bottom and top blob
// names and optionally "=<n>" and n characters of scrambled hexadecimal
// parameter text (see kParamScrambleSeed). A bottom name refers to the
// first blob of that name; every top name defines a new blob. Parameter 30
// holds shape hints of the tops (dims, w, h, c each), 31 the layer's
// feature mask.
//
// Threads: build and load on one thread; afterwards the net is read only and
// extractors may run on several threads at once. clear, registration and
// loading must not overlap extraction. The net outlives its extractors.
// Ownership: the net owns its layers (custom ones go back through their
// destroyer) and the deciphered weights, which layers may view.
// Errors: loads return 0 or -1 (the FILE* load_model 1 when its buffer cannot
// be allocated) and log each failure at error level. Damaged files fail
// cleanly: a layer whose parameters do not parse is left out and load_model
// then fails at it. The constructor throws std::bad_alloc when the runtime's
// allocation hook cannot give the net's private part.
//
// Departures from the described loading, each mending a fault:
//   - load_model from a file was described as deciphering into
//     weights_buffer, which the loaded layers' weights may view. A later
//     load that failed then left them reading freed or rewritten bytes,
//     and extracts returned those with 0. Here the file is deciphered apart:
//     one too short for its prefix changes nothing, and the bytes of the
//     earlier load stay with the net until a load succeeds (or the layers
//     go), so a load that fails at layer k leaves the layers before it with
//     the new weights, layer k with what its own load left, and the layers
//     after it with the weights they had.
//   - The tables grow with the records instead of being sized by the
//     header's counts, so blobs() holds only the blobs defined (and the
//     OpenCL tuning identity counts those), and an empty name finds
//     nothing. A header of 2,000,000,000 blobs made about 2e11
//     bytes of blobs before the first record.
//   - A second load_param clears the first graph. Described: the tables are
//     resized, so the old layers were overwritten without being destroyed
//     and the new graph found the old one's blobs.
//   - Negative bottom or top counts fail ("layer %d %s has invalid blob
//     counts %d %d"); a negative top count moved the blob counter back.
//   - An Input layer without tops is left out of the input list; its first
//     top was read from an empty list.
#ifndef NN_RUNTIME_NET_H_
#define NN_RUNTIME_NET_H_

#include <cstdio>
#include <string>
#include <vector>

#include "nn_runtime/extractor.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/opencl_net_graph.h"

namespace mirava {
namespace vexa {

class ByteReader;
class Layer;
class NetState;

using LayerDestroyer = void (*)(Layer* layer, void* userdata);

// The param text's magic number.
inline constexpr int kParamMagic = 7767517;
// First key byte of the parameter unscrambler. A parameter block decodes
// from hexadecimal to bytes of which only the odd positions carry text, each
// XORed with the key byte, which then rises by one (mod 256) and carries on
// from block to block through the file.
inline constexpr unsigned char kParamScrambleSeed = 0x5A;
// Prefix of the type aliases: "MiraVA_operator_type_16" stands for "Input".
inline constexpr char kLayerTypeAliasPrefix[] = "MiraVA_operator_type_";
// Bytes at the start of a deciphered model file that are not weights.
inline constexpr size_t kModelPrefixSize = 32;

struct Blob {
  std::string name;
  // The layer that has the blob among its tops; -1 for none.
  int producer = -1;
  // The last layer that lists it among its bottoms; -1 for none.
  int consumer = -1;
  // A shape hint (header without data).
  Mat shape;
};

class Net {
 public:
  Net();
  virtual ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Registers (before load_param) a custom type, or overrides a built-in
  // type of the same name. Logs overwrites; always 0. `type` is kept as a
  // pointer: it must live as long as the net.
  int register_layer_type(const char* type,
                          LayerCreator creator,
                          LayerDestroyer destroyer,
                          void* userdata);

  virtual int find_custom_layer(const char* type) const;
  virtual Layer* new_custom_layer(const char* type);
  virtual Layer* new_overwritten_layer(const char* type);
  virtual Layer* new_custom_layer(int index);
  virtual Layer* new_overwritten_layer(int typeindex);

  // Plain param text.
  int load_param(ByteReader& reader);
  // An enciphered param file.
  int load_param(FILE* file);
  int load_param(const char* path);
  // Plain weights; the reader's buffer must outlive the net.
  int load_model(ByteReader& reader);
  // An enciphered model file (kept deciphered in weights_buffer).
  int load_model(FILE* file);
  int load_model(const char* path);

  // Destroys the layers and blobs; registrations stay.
  void clear();

  // The first blob of that name, or -1 (logged).
  int find_blob_index_by_name(const char* name) const;

  Extractor make_extractor() const;

  const std::vector<int>& input_blob_indexes() const;
  const std::vector<int>& output_blob_indexes() const;
  // The blobs the param text defined (at most the header's count).
  const std::vector<Blob>& blobs() const;
  const std::vector<Layer*>& layers() const;

  // The command queue (cl_command_queue) of the net's OpenCL context; null
  // without one.
  void* opencl_context() const;

  // Fixes the input shapes of the OpenCL graph (before the first forward;
  // after it only the same shapes are accepted) and prepares memory and
  // kernels for them. 0 or -1 (logged).
  int set_input_layer_shapes(const std::vector<InputShape>& shapes);
  int set_input_layer_shapes(const std::vector<NamedInputShape>& shapes);

  NetOptions opt;
  // The deciphered model file, without its prefix, for the net's lifetime.
  std::string weights_buffer;

 private:
  friend class Extractor;
  void destroy_layer(Layer* layer);
  Layer* create_layer_by_name(const char* type);
  // The net's OpenCL graph and context; false (logged) when none can be made.
  bool init_opencl();

  NetState* const d;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_NET_H_
