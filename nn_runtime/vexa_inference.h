// The SDK's interface to a loaded network (VexaInference), one run of it
// (VexaExtractor) and a tensor (VexaTensor). The DSP library's AI filters
// work on these and receive a maker of inference objects (InferenceFactory);
// the implementation over the runtime, and the makers, are the inference
// adapter's (sdk/common/vexa_inference/inference_impl.h).
//
// Threads: an inference object, its extractors and tensors are used by one
// thread at a time.
// Ownership: every object an interface hands out belongs to the caller and is
// deleted with delete; an extractor must not outlive its inference object.
// Errors: -1 for a failed load, a null tensor or an invalid shape; the
// runtime's own negative codes are passed on unchanged.
#ifndef NN_RUNTIME_VEXA_INFERENCE_H_
#define NN_RUNTIME_VEXA_INFERENCE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace mirava {
namespace vexa {
class Layer;
}  // namespace vexa
}  // namespace mirava

struct VexaInferenceOptions {
  int32_t thread_count = 1;
  bool packing = true;
  bool fp16_storage = false;
  bool gpu = false;
  bool gpu_tuning = false;
  std::string cache_folder;
};

class VexaTensor {
 public:
  virtual ~VexaTensor() = default;
  // Stores |value| into every element of every channel (padding included).
  virtual void Fill(float value) = 0;
  virtual float* Data() = 0;
  // First element of channel |i| / row |y| (of a 2-D tensor).
  virtual float* Channel(int32_t i) = 0;
  virtual float* Row(int32_t y) = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t Channels() const = 0;
  // Elements including the channel padding (channels x channel stride).
  virtual size_t Total() const = 0;
  virtual bool Empty() const = 0;
  // Replaces the tensor by its 1-D view of |w| elements.
  virtual void Reshape(int32_t w) = 0;
};

class VexaExtractor {
 public:
  virtual ~VexaExtractor() = default;
  // Computes the blob into |out| (which takes its shape); -1 for a null
  // |out|, else the runtime's result (0 on success).
  virtual int32_t Extract(const char* blob_name, VexaTensor* out) = 0;
  virtual int32_t Extract(int32_t blob_index, VexaTensor* out) = 0;
  // Binds |in| to an input blob; -1 for a null |in|.
  virtual int32_t Input(const char* blob_name, VexaTensor* in) = 0;
  virtual int32_t Input(int32_t blob_index, VexaTensor* in) = 0;
};

// Maker of a layer of a custom type, as the runtime's registry takes it.
using VexaLayerCreator = mirava::vexa::Layer* (*)(void* userdata);

class VexaInference {
 public:
  virtual ~VexaInference() = default;
  // An empty tensor; a 2-D or 3-D float tensor.
  virtual VexaTensor* CreateTensor() = 0;
  virtual VexaTensor* CreateTensor(int32_t w, int32_t h) = 0;
  virtual VexaTensor* CreateTensor(int32_t w, int32_t h, int32_t c) = 0;
  // Loads the network description, then the weights; 0 or -1 (logged). A
  // null path counts as the empty path. A failed load leaves the net empty.
  virtual int32_t LoadModel(const char* param_path, const char* weight_path) = 0;
  virtual VexaExtractor* CreateExtractor() = 0;
  virtual void CreateExtractor(VexaExtractor** out) = 0;
  // Fixes input shapes ahead of a run; -1 for an empty list, a negative
  // index, an empty name, a null tensor or a dimension below 1.
  virtual int32_t SetInputShapes(const std::vector<std::pair<int32_t, VexaTensor*>>& shapes) = 0;
  virtual int32_t SetInputShapes(
      const std::vector<std::pair<std::string, VexaTensor*>>& shapes) = 0;
  virtual size_t OutputCount() const = 0;
  // The net's OpenCL context; null when it computes on the CPU.
  virtual void* OpenCLContext() const = 0;
  virtual int32_t RegisterCustomLayer(const char* type_name, VexaLayerCreator creator) = 0;
  virtual std::vector<int32_t> InputIndexes() const = 0;
  virtual std::vector<int32_t> OutputIndexes() const = 0;
};

// The maker of inference objects that the AI filters are given.
using InferenceFactory = VexaInference* (*)();

#endif  // NN_RUNTIME_VEXA_INFERENCE_H_
