// The SDK's front to the neural-network runtime: the makers of the
// interfaces in nn_runtime/vexa_inference.h (a loaded network, one run of
// it, a tensor), implemented over the runtime. The AI filters of the DSP
// library receive a maker (InferenceFactory) and never see the runtime itself.
//
//   VexaInference* net = CreateVexaInference();
//   if (net->LoadModel("model.param", "model.bin") == 0) {
//     VexaTensor* in = net->CreateTensor(257, 1);
//     VexaTensor* out = net->CreateTensor();
//     VexaExtractor* ex = net->CreateExtractor();
//     ex->Input(0, in);
//     ex->Extract(5, out);           // out takes the blob's shape and values
//     delete ex; delete out; delete in;
//   }
//   delete net;
//
// The first factory call installs, once per process, the runtime's log hook
// (its lines reach the SDK log with the tag "vexa-inference"), its
// allocation hooks (VexaMalloc/VexaFree: small blocks from the shared buffer
// pools) and its OpenCL backend, which a net made with the GPU option runs
// on. Installing the backend looks for no device: a GPU load does, and fails
// (logged, -1) when the machine has none.
//
// GPU nets: fix the input shapes first (SetInputShapes), then feed and read
// host tensors or the caller's device memory (VexaExtractor's Gpu forms).
//
// Threads: factories may be called from any thread. An inference object, its
// extractors and tensors are used by one thread at a time.
// Ownership: every object returned belongs to the caller and is deleted with
// delete; an extractor must not outlive its inference object.
// Errors: -1 for a failed load, a null tensor or an invalid shape; the
// runtime's own negative codes are passed on unchanged.
//
// Departures from the documented behaviour:
// - Custom layer names kept. Described: RegisterCustomLayer hands the name
//   to the net's register_layer_type, which keeps the caller's pointer. Here
//   a null name fails (-1) and the object keeps its own copy of the name
//   for the net. Why: the interface does not say the name must outlive the
//   object, and a temporary string left the net comparing freed bytes.
#ifndef SDK_COMMON_VEXA_INFERENCE_INFERENCE_IMPL_H_
#define SDK_COMMON_VEXA_INFERENCE_INFERENCE_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include "nn_runtime/vexa_inference.h"

// A new object with the default options (1 thread, packing on, the rest off).
VexaInference* CreateVexaInference();
VexaInference* CreateVexaInference(const VexaInferenceOptions& options);
VexaTensor* CreateVexaTensor();
VexaTensor* CreateVexaTensor(int32_t w, int32_t h);
// A 3-D float tensor of w x h x c.
VexaTensor* CreateVexaTensor(int32_t w, int32_t h, int32_t c);

// The runtime's allocation hooks: blocks of up to 1 MiB (with an 8-byte
// header naming their pool) come from the shared buffer pools, larger ones
// from malloc. VexaFree accepts null.
void* VexaMalloc(size_t size);
void VexaFree(void* ptr);

#endif  // SDK_COMMON_VEXA_INFERENCE_INFERENCE_IMPL_H_
