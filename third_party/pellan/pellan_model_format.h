// The Pellan model file: a little-endian file that starts with the six
// letters "pellan", then a model header (name, version, format version,
// reserve data, the tensor type of every weight array), the output layer
// positions and one record per layer (a common header and the data block of
// the layer's kind). Layers are addressed by their position in the file.
//
//   LoadModelInternal(&engine, &reader);   // what LoadModel runs
//
// Model files arrive as downloads, so besides the checks of the format the
// reader refuses a model the engine could not run safely: input and output
// indices that name no earlier (or no) layer, a conv1d window above 1536
// floats, a GRU hidden size above 256, and weight or bias arrays whose sizes
// do not match the layer's dimensions (a block that ends before its weights
// included).
//
// Threads: one thread at a time. Errors: false, after one log line per
// failed step (pellan_log.h).
//
// Departure from the documented behaviour: a layer's data block was
// described as ending successfully wherever the bytes read reach its
// length, the fields after that point keeping their defaults (empty
// weights, dimensions 0), and the rules above as the model's to keep,
// unchecked. Here a block is complete only when its layer's dimensions and
// arrays agree (each layer's ReadLayerData), and the indices and sizes
// above are checked at load; anything else fails the load with its log
// line. Why: the models arrive as downloads, and a short block or a wrong
// index loaded as success and then read past the weights or the layer
// list at every inference.
#ifndef THIRD_PARTY_PELLAN_PELLAN_MODEL_FORMAT_H_
#define THIRD_PARTY_PELLAN_PELLAN_MODEL_FORMAT_H_

#include <stdint.h>

#include <vector>

namespace pellan {

class BinaryReader;
class PellanInferenceEngine;

constexpr int32_t kModelFormatVersion = 1;
constexpr int32_t kMaxReserveDataLength = 102400;
// Limits of the layers' stack arrays.
constexpr int32_t kMaxConv1dWindow = 1536;  // C_in x K floats
constexpr int32_t kMaxGruHiddenSize = 256;

// How every weight element of a file is stored (the model header's tensor
// type); 0 stands for an invalid code.
enum TensorType : int32_t {
  kTensorTypeInt8Scaled = 1,   // q x (1/255)
  kTensorTypeInt16Scaled = 2,  // q x (1/65535)
  kTensorTypeInt8 = 3,         // q
  kTensorTypeInt16 = 4,        // q
  kTensorTypeFloat = 5,
};

enum LayerType : int32_t {
  kLayerConv1d = 1,
  kLayerConv2d = 2,
  kLayerLinear = 3,
  kLayerMaxPool2d = 4,
  kLayerAdaptiveMaxPool2d = 5,
  kLayerGru = 6,
};

enum ActivationType : int32_t {
  kActivationSigmoid = 1,
  kActivationTanh = 2,
  kActivationRelu = 3,
  kActivationLeakyRelu = 4,
};

// The code when in range, else 0 after logging "Unsupported ... type: %d".
int32_t ConvertToTensorType(int32_t code);
int32_t ConvertToLayerType(int32_t code);
int32_t ConvertToActivationType(int32_t code);
// Bytes per stored element: 1, 2, 1, 2, 4 for types 1 to 5, else 0.
int TensorElementSize(int32_t tensor_type);
// "conv1d", ..., "gru"; "unknown" for any other code.
const char* LayerTypeName(int32_t layer_type);
// "sigmoid", "tanh", "relu", "leaky_relu"; "unknown" for any other code.
const char* ActivationTypeName(int32_t activation_type);

// Reads |count| elements of |tensor_type| and appends their values to
// |destination|. False for a zero count, a null destination, an unsupported
// type or a short read (each logged).
bool ReadWeight(BinaryReader* reader,
                int32_t count,
                std::vector<float>* destination,
                int32_t tensor_type);

// Reads a whole model into an empty engine and marks it loaded. On failure
// what was read stays in the engine's lists; the engine stays not loaded.
bool LoadModelInternal(PellanInferenceEngine* engine, BinaryReader* reader);

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_PELLAN_MODEL_FORMAT_H_
