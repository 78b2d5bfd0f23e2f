/*
 * Reads a model file strictly front to back and builds the engine's layer list from it.
 * LoadModelInternal checks the header, collects the output positions, then creates, reads and
 * validates one layer at a time, and marks the engine loaded only when all of it has passed. The
 * Convert functions turn stored codes into known ones or 0, and ReadWeight turns stored weight
 * elements of any supported type into floats. Every step depends on the previous one having
 * consumed exactly its bytes.
 */
#include "third_party/pellan/pellan_model_format.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "third_party/pellan/binary_reader.h"
#include "third_party/pellan/layer/convolution1d_layer.h"
#include "third_party/pellan/layer/dense_layer.h"
#include "third_party/pellan/layer/gru_layer.h"
#include "third_party/pellan/pellan_inference_engine.h"
#include "third_party/pellan/pellan_log.h"

namespace pellan {
namespace {

constexpr char kEngineName[] = "pellan";
// Counted without the terminator, because the file stores the bare letters.
constexpr size_t kEngineNameLength = 6;
constexpr size_t kModelNameLength = 32;
constexpr size_t kModelVersionLength = 16;
// The nearest single-precision values to 1/255 and 1/65535.
constexpr float kInt8Scale = static_cast<float>(1.0 / 255.0);
constexpr float kInt16Scale = static_cast<float>(1.0 / 65535.0);

// Covers fewer types than ConvertToLayerType lets through: codes 2, 4 and 5 are in range but give
// null here, and the load then fails with a log line that names the type, such as "conv2d".
std::unique_ptr<BaseLayer> MakeLayer(int32_t layer_type) {
  switch (layer_type) {
    case kLayerConv1d:
      return std::make_unique<Convolution1dLayer>();
    case kLayerLinear:
      return std::make_unique<DenseLayer>();
    case kLayerGru:
      return std::make_unique<GruLayer>();
    default:
      return nullptr;
  }
}

}  // namespace

// The range test relies on the enum values being contiguous from 1 to 5; a new type has to extend
// that run and TensorElementSize as well.
int32_t ConvertToTensorType(int32_t code) {
  if (code >= kTensorTypeInt8Scaled && code <= kTensorTypeFloat)
    return code;
  PELLAN_LOG("Unsupported tensor type: %d", code);
  return 0;
}

int32_t ConvertToLayerType(int32_t code) {
  if (code >= kLayerConv1d && code <= kLayerGru)
    return code;
  PELLAN_LOG("Unsupported layer type: %d", code);
  return 0;
}

// Zero is free to mean "invalid" because the activation codes start at 1.
int32_t ConvertToActivationType(int32_t code) {
  if (code >= kActivationSigmoid && code <= kActivationLeakyRelu)
    return code;
  PELLAN_LOG("Unsupported activation type: %d", code);
  return 0;
}

// The 0 for an unknown type doubles as ReadWeight's test for a supported one.
int TensorElementSize(int32_t tensor_type) {
  switch (tensor_type) {
    case kTensorTypeInt8Scaled:
    case kTensorTypeInt8:
      return 1;
    case kTensorTypeInt16Scaled:
    case kTensorTypeInt16:
      return 2;
    case kTensorTypeFloat:
      return 4;
    default:
      return 0;
  }
}

const char* LayerTypeName(int32_t layer_type) {
  switch (layer_type) {
    case kLayerConv1d:
      return "conv1d";
    case kLayerConv2d:
      return "conv2d";
    case kLayerLinear:
      return "linear";
    case kLayerMaxPool2d:
      return "max_pool2d";
    case kLayerAdaptiveMaxPool2d:
      return "adaptive_max_pool2d";
    case kLayerGru:
      return "gru";
    default:
      return "unknown";
  }
}

const char* ActivationTypeName(int32_t activation_type) {
  switch (activation_type) {
    case kActivationSigmoid:
      return "sigmoid";
    case kActivationTanh:
      return "tanh";
    case kActivationRelu:
      return "relu";
    case kActivationLeakyRelu:
      return "leaky_relu";
    default:
      return "unknown";
  }
}

// Appends, so a caller can collect several arrays in one vector. After a short read the elements
// already converted stay in |destination|. A scaled int8 of 127 becomes 127/255, about 0.498, and
// -128 becomes about -0.502.
bool ReadWeight(BinaryReader* reader,
                int32_t count,
                std::vector<float>* destination,
                int32_t tensor_type) {
  if (count <= 0 || !destination)
    return false;
  if (TensorElementSize(tensor_type) == 0) {
    PELLAN_LOG("ReadWeight failed, unsupported tensor type: %d", tensor_type);
    return false;
  }
  // Grown as elements arrive, so memory follows what the file really holds.
  destination->reserve(destination->size() + std::min<size_t>(count, 65536));
  for (int32_t i = 0; i < count; ++i) {
    float value = 0.0f;
    switch (tensor_type) {
      case kTensorTypeInt8Scaled:
      case kTensorTypeInt8: {
        int8_t q = 0;
        if (!reader->ReadInt8(&q)) {
          PELLAN_LOG("ReadWeight read int8 failed");
          return false;
        }
        value = static_cast<float>(q) * (tensor_type == kTensorTypeInt8Scaled ? kInt8Scale : 1.0f);
        break;
      }
      case kTensorTypeInt16Scaled:
      case kTensorTypeInt16: {
        int16_t q = 0;
        if (!reader->ReadInt16(&q)) {
          PELLAN_LOG("ReadWeight read int16 failed");
          return false;
        }
        value =
            static_cast<float>(q) * (tensor_type == kTensorTypeInt16Scaled ? kInt16Scale : 1.0f);
        break;
      }
      // Only the float type gets here, since types of size 0 were refused above.
      default: {
        int32_t bits = 0;
        if (!reader->ReadInt32(&bits)) {
          PELLAN_LOG("ReadWeight read float failed");
          return false;
        }
        // Copies the bit pattern; a cast would convert the integer's value, and reading through a
        // float pointer would break the aliasing rules.
        memcpy(&value, &bits, sizeof(value));
        break;
      }
    }
    destination->push_back(value);
  }
  return true;
}

bool LoadModelInternal(PellanInferenceEngine* engine, BinaryReader* reader) {
  // The extra zero byte ends the string for the %s in the log line below.
  char name[kEngineNameLength + 1] = {};
  if (!reader->ReadBytes(name, kEngineNameLength)) {
    PELLAN_LOG("read pellan name failed");
    return false;
  }
  if (memcmp(name, kEngineName, kEngineNameLength) != 0) {
    PELLAN_LOG("pellan name is invalid, name: %s", name);
    return false;
  }
  // Name and version are read only to move past them; neither is kept or compared.
  char model_name[kModelNameLength];
  if (!reader->ReadBytes(model_name, sizeof(model_name))) {
    PELLAN_LOG("read model name failed");
    return false;
  }
  char model_version[kModelVersionLength];
  if (!reader->ReadBytes(model_version, sizeof(model_version))) {
    PELLAN_LOG("read model version failed");
    return false;
  }
  int32_t format_version = 0;
  if (!reader->ReadInt32(&format_version)) {
    PELLAN_LOG("read model format version failed");
    return false;
  }
  // Only a version above the known one is refused.
  if (format_version > kModelFormatVersion) {
    PELLAN_LOG("model format version is invalid, version[%d] > kModelFormatVersion[%d]",
               format_version, kModelFormatVersion);
    return false;
  }
  int32_t reserve_length = 0;
  if (!reader->ReadInt32(&reserve_length)) {
    PELLAN_LOG("read reserve data length failed");
    return false;
  }
  // Checked before the buffer is allocated, so the file cannot demand more than 102400 bytes here.
  if (reserve_length > kMaxReserveDataLength) {
    PELLAN_LOG("reserve data length is invalid, length[%d] > kMaxReserveDataLength[%d]",
               reserve_length, kMaxReserveDataLength);
    return false;
  }
  if (reserve_length > 0) {
    // The content is dropped; reading it moves the stream to the tensor type.
    std::vector<uint8_t> reserve(static_cast<size_t>(reserve_length));
    if (!reader->ReadBytes(reserve.data(), reserve.size())) {
      PELLAN_LOG("read reserve data failed, reserve_data_length[%d]", reserve_length);
      return false;
    }
  }
  // One type holds for the whole file and is passed to each layer's Read.
  int32_t tensor_type = 0;
  if (!reader->ReadInt32(&tensor_type)) {
    PELLAN_LOG("read tensor type failed");
    return false;
  }
  if (ConvertToTensorType(tensor_type) == 0) {
    PELLAN_LOG("tensor_type[%d] is invalid", tensor_type);
    return false;
  }
  int32_t output_count = 0;
  if (!reader->ReadInt32(&output_count)) {
    PELLAN_LOG("read output layer count failed");
    return false;
  }
  // The indices can't be checked yet because the layer count comes later in the file; the loop
  // after the layers does it. A count of 0 or less leaves the list empty.
  for (int32_t i = 0; i < output_count; ++i) {
    int32_t index = 0;
    if (!reader->ReadInt32(&index)) {
      PELLAN_LOG("read output layer index failed");
      return false;
    }
    engine->output_indices_.push_back(index);
  }
  int32_t layer_count = 0;
  if (!reader->ReadInt32(&layer_count)) {
    PELLAN_LOG("read layer count failed");
    return false;
  }
  PELLAN_LOG("layer_count: %d", layer_count);

  for (int32_t position = 0; position < layer_count; ++position) {
    // The stored index goes only to the log line; layers are addressed by |position|, their order
    // in the file.
    int32_t layer_index = 0;
    if (!reader->ReadInt32(&layer_index)) {
      PELLAN_LOG("read layer index failed");
      return false;
    }
    int32_t stored_type = 0;
    if (!reader->ReadInt32(&stored_type)) {
      PELLAN_LOG("read layer type failed");
      return false;
    }
    // An unknown code becomes 0, for which MakeLayer returns null, so both kinds of unsupported
    // type end in the same failure.
    const int32_t layer_type = ConvertToLayerType(stored_type);
    std::unique_ptr<BaseLayer> layer = MakeLayer(layer_type);
    if (!layer || !layer->Init()) {
      PELLAN_LOG("LoadModel failed, unsupported layer type: %s", LayerTypeName(layer_type));
      return false;
    }
    if (!layer->Read(reader, tensor_type)) {
      PELLAN_LOG("read layer[%s] failed", LayerTypeName(layer_type));
      return false;
    }
    // The engine feeds a layer from the model input or from layers that
    // already ran; anything else would read a layer that does not exist.
    for (int32_t input_index : layer->input_indices()) {
      // Negative indices stand for the model input and pass. Layer 2 may therefore name -1, 0 or
      // 1, but not 2 or above, whose output would not exist yet when it runs.
      if (input_index >= position) {
        PELLAN_LOG("layer[%d] input index[%d] is invalid, inputs must be earlier layers", position,
                   input_index);
        return false;
      }
    }
    PELLAN_LOG(
        "layer_index[%d] layer_type[%s] input_layer_index_count[%lu] activation_count[%lu] "
        "layer_data_length[%d]\n ",
        layer_index, LayerTypeName(layer_type),
        static_cast<unsigned long>(layer->input_indices().size()),
        static_cast<unsigned long>(layer->activations().size()), layer->layer_data_length());
    // Added only after its inputs were checked, so PrepareLayerInput can index layers_ without a
    // test of its own.
    engine->layers_.push_back(std::move(layer));
  }
  for (int32_t output_index : engine->output_indices_) {
    if (output_index < 0 || output_index >= layer_count) {
      PELLAN_LOG("output layer index[%d] is invalid, layer_count[%d]", output_index, layer_count);
      return false;
    }
  }
  // Must stay last: from here on Inference accepts the engine and LoadModel refuses it.
  engine->loaded_.exchange(true);
  return true;
}

}  // namespace pellan
