// The layer registries: six tables of kLayerTypeCount {name, creator}
// entries in LayerType order (generic, SSE2, AVX, FMA, AVX-512, OpenCL), and
// the factories that turn a type index or name into a layer of the best
// class for this processor.
//
//   Layer* layer = new_cpu_layer_by_name("Crop");   // null when unknown
//
// The generic, AVX, FMA and AVX-512 tables have a creator at every position
// (the generic class where a type has no class of that level); the SSE2
// table holds null where a type has no SSE2 class, and the CPU factories
// then take the generic table's. The OpenCL table holds the OpenCL classes
// of nn_runtime/opencl, null for types without one.
//
// Departure from the documented behaviour: every table is described as
// constant. The OpenCL table holds its names from the start but its
// creators only from install_opencl_backend on (filled once; null before):
// the OpenCL classes stand on the GPU runtime, which stands on this library,
// so no table here can name them. Nothing is lost: a net loads with
// use_opencl_compute only once the backend is installed, and the inference
// adapter installs it in its once-per-process set-up.
//
// Threads: the CPU tables are constant; the OpenCL table changes once, in
// install_opencl_layer_creators (read it directly only after that); the
// factories may run on any thread.
// Ownership: a created layer belongs to the caller (delete it).
// Errors: unknown names and indexes give -1 or null, without logging.
#ifndef NN_RUNTIME_LAYER_REGISTRY_H_
#define NN_RUNTIME_LAYER_REGISTRY_H_

// Every layer type in registry order, as X(arg, Name): the position is the
// type's index, which models name as "MiraVA_operator_type_<index>".
// clang-format off
#define MIRAVA_VEXA_LAYER_TYPES(X, arg)                                                             \
  X(arg, AbsVal)                                                                                    \
  X(arg, ArgMax) X(arg, BatchNorm) X(arg, Bias) X(arg, BNLL) X(arg, Concat) X(arg, Convolution) X(  \
      arg, Crop) X(arg, Deconvolution) X(arg, Dropout) X(arg, Eltwise) X(arg, ELU) X(arg, Embed)    \
      X(arg, Exp) X(arg, Flatten) X(arg, InnerProduct) X(arg, Input) X(arg, Log) X(arg, LRN) X(     \
          arg, MemoryData) X(arg, MVN) X(arg, Pooling) X(arg, Power) X(arg, PReLU)                  \
          X(arg, Proposal) X(arg, Reduction) X(arg, ReLU) X(arg, Reshape) X(arg, ROIPooling) X(     \
              arg, Scale) X(arg, Sigmoid) X(arg, Slice) X(arg, Softmax) X(arg, Split) X(arg, SPP)   \
              X(arg, TanH) X(arg, Threshold) X(arg, Tile) X(arg, RNN) X(arg, LSTM)                  \
                  X(arg, BinaryOp) X(arg, UnaryOp) X(arg, ConvolutionDepthWise) X(arg, Padding) X(  \
                      arg, Squeeze) X(arg, ExpandDims)                                              \
                      X(arg, Normalize) X(arg, Permute) X(arg, PriorBox) X(arg, DetectionOutput)    \
                          X(arg, Interp) X(arg, DeconvolutionDepthWise) X(arg, ShuffleChannel) X(   \
                              arg, InstanceNorm) X(arg, Clip)                                       \
                              X(arg, Reorg) X(arg, YoloDetectionOutput) X(arg, Quantize) X(         \
                                  arg, Dequantize) X(arg, Yolov3DetectionOutput)                    \
                                  X(arg, PSROIPooling) X(arg, ROIAlign) X(arg, Packing) X(          \
                                      arg, Requantize)                                              \
                                      X(arg, Cast) X(arg, HardSigmoid) X(arg, SELU) X(              \
                                          arg, HardSwish) X(arg, Noop) X(arg, PixelShuffle)         \
                                          X(arg, DeepCopy) X(arg, Mish) X(arg, StatisticsPooling)   \
                                              X(arg, Swish) X(arg, Gemm) X(arg, GroupNorm) X(       \
                                                  arg, LayerNorm) X(arg, Softplus) X(arg, GRU)      \
                                                  X(arg, MultiHeadAttention) X(arg, GELU) X(        \
                                                      arg, Convolution1D) X(arg, Pooling1D)         \
                                                      X(arg, ConvolutionDepthWise1D) X(             \
                                                          arg, Convolution3D)                       \
                                                          X(arg, ConvolutionDepthWise3D) X(         \
                                                              arg, Pooling3D) X(arg, MatMul)        \
                                                              X(arg, Deconvolution1D) X(            \
                                                                  arg, DeconvolutionDepthWise1D)    \
                                                                  X(arg, Deconvolution3D) X(        \
                                                                      arg,                          \
                                                                      DeconvolutionDepthWise3D)     \
                                                                      X(arg, Einsum) X(             \
                                                                          arg, DeformableConv2D)    \
                                                                          X(arg, GLU) X(            \
                                                                              arg,                  \
                                                                              Fold) X(arg, Unfold)  \
                                                                              X(arg, GridSample) X( \
                                                                                  arg,              \
                                                                                  CumulativeSum)    \
                                                                                  X(arg, CopyTo) X( \
                                                                                      arg,          \
                                                                                      Erf) X(arg,   \
                                                                                             Diag)  \
                                                                                      X(arg, CELU)  \
                                                                                          X(arg,    \
                                                                                            Shrink)
// clang-format on

namespace mirava {
namespace vexa {

class Layer;

using LayerCreator = Layer* (*)(void* userdata);

struct LayerRegistryEntry {
  const char* name;
  LayerCreator creator;
};

// The shared numbering of layer types.
namespace LayerType {
#define MIRAVA_VEXA_LAYER_ENUM(arg, name) name,
enum LayerType : int { MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_LAYER_ENUM, 0) };
#undef MIRAVA_VEXA_LAYER_ENUM
}  // namespace LayerType

inline constexpr int kLayerTypeCount = 104;
static_assert(LayerType::Shrink == kLayerTypeCount - 1, "the tables hold every type");

extern const LayerRegistryEntry layer_registry[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_sse2[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_avx[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_fma[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_avx512[kLayerTypeCount];
extern const LayerRegistryEntry (&layer_registry_opencl)[kLayerTypeCount];

// 0 to 103 for a registry name (exact, case-sensitive), else -1.
int layer_type_index(const char* type);

// The class of the best instruction set this processor has (AVX-512, FMA,
// AVX, SSE2 in that order), the generic class where that table has none;
// typeindex set. Null for an index outside the tables or an unknown name.
Layer* new_cpu_layer(int index);
Layer* new_cpu_layer_by_name(const char* type);
// The OpenCL class of the type, typeindex set; null when it has none (or
// before the OpenCL backend is installed).
Layer* new_opencl_layer(const char* type);

// Fills the OpenCL table's creators (null where a type has no OpenCL class)
// from the backend's table in LayerType order. The first call fills it;
// later calls change nothing.
void install_opencl_layer_creators(const LayerCreator (&creators)[kLayerTypeCount]);

// The runtime's version text.
const char* vexa_version();

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_REGISTRY_H_
