// The net's OpenCL graph: the context made while the param text loads, the
// pipeline built after the weights (tuning identity, context binding, graph
// optimisation), input shapes fixed and forwarded through the layers, device
// memory planned and bound, kernels compiled, and the layers run in order
// for the extractor. install_opencl_backend makes nets that load with
// use_opencl_compute use it, and fills the OpenCL layer registry with this
// library's classes (new_opencl_layer, nn_runtime/layer_registry.h), which
// a net loading with use_opencl_compute creates its layers from.
//
//   install_opencl_backend();   // once per process, before loading
//
// Threads: install_opencl_backend on any thread (it fills the registry
// once); one extractor of a net at a time drives its graph; nothing locks.
// Ownership: the net owns the graph; the graph owns the context, the blob
// manager and the blob converters.
// Errors: false or -1 (-100 for a blob without device memory), logged at
// error level; a failed step leaves the state it found.
#ifndef NN_RUNTIME_OPENCL_OPENCL_NET_H_
#define NN_RUNTIME_OPENCL_OPENCL_NET_H_

namespace mirava {
namespace vexa {

void install_opencl_backend();

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_OPENCL_NET_H_
