// The SDK's interface to a loaded network (VexaInference), one run of it
// (VexaExtractor), a tensor (VexaTensor) and, for nets on the GPU, the
// caller's device memory (VexaGpuTensor, InferenceParams). The DSP
// library's AI filters work on these and receive a maker of inference
// objects (InferenceFactory); the implementation over the runtime, and the
// makers, are the inference adapter's
// (sdk/common/vexa_inference/inference_impl.h).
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

// The caller's device memory for the GPU forms of VexaExtractor: an OpenCL
// memory object (a cl_mem of the net's OpenCL context, owned by the caller)
// holding a blob of w x h x c. With |type_unset| false it is an RGBA float
// image in the blob's layout (w x h pixels for up to four channels, the
// groups of four channels side by side beyond that). With |type_unset| true
// the memory's type is left unset, which the runtime refuses (an extract
// needs an explicit type, and the converter knows no unset input).
// The GPU extract forms write the four fields back after a successful
// extract. A derived tensor may answer the queries from elsewhere: the
// adapter reads through them.
class VexaGpuTensor {
 public:
  VexaGpuTensor() = default;
  VexaGpuTensor(void* memory_object,
                int32_t width,
                int32_t height,
                int32_t channels,
                bool unset = false)
      : memory(memory_object), w(width), h(height), c(channels), type_unset(unset) {}
  virtual ~VexaGpuTensor() = default;
  virtual int32_t Width() const { return w; }
  virtual int32_t Height() const { return h; }
  virtual int32_t Channels() const { return c; }
  virtual bool TypeUnset() const { return type_unset; }
  virtual void* Memory() const { return memory; }
  // No memory object, or an extent below 1.
  virtual bool Empty() const { return !Memory() || Width() < 1 || Height() < 1 || Channels() < 1; }

  void* memory = nullptr;
  int32_t w = 0;
  int32_t h = 0;
  int32_t c = 0;
  bool type_unset = false;
};

// Per-channel scale and bias applied while device memory is copied into or
// out of a blob (value * scale + bias): up to four values, a channel without
// one takes scale 1 and bias 0. |swap_rb| non-zero swaps the first and third
// channel.
struct InferenceParams {
  std::vector<float> scale = {1.0f};
  std::vector<float> bias = {0.0f};
  int32_t swap_rb = 0;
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
  // GPU nets only. Fills an input blob from the caller's device memory (the
  // copy is queued, not waited for); |in|'s w and h must equal the blob's
  // and its c be at least the blob's. A null |params| means the defaults.
  // -1 for a null or empty |in|, else the runtime's result (0 on success).
  virtual int32_t GpuInput(const char* blob_name,
                           VexaGpuTensor* in,
                           const InferenceParams* params) = 0;
  virtual int32_t GpuInput(int32_t blob_index,
                           VexaGpuTensor* in,
                           const InferenceParams* params) = 0;
  // GPU nets only. Computes the blob and writes it into the caller's device
  // memory (waited for); the same shape rule and results as GpuInput.
  virtual int32_t GpuExtract(const char* blob_name,
                             VexaGpuTensor* out,
                             const InferenceParams* params) = 0;
  virtual int32_t GpuExtract(int32_t blob_index,
                             VexaGpuTensor* out,
                             const InferenceParams* params) = 0;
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
