// The layer registries: six tables of kLayerTypeCount {name, creator}
// entries in LayerType order (generic, SSE2, AVX, FMA, AVX-512, OpenCL), and
// the factories that turn a type index or name into a layer of the best
// class for this processor.
//
//   Layer* layer = new_cpu_layer_by_name("Crop");   // null when unknown
//
// A registry position without a class holds a null creator; the CPU
// factories then fall back to the generic table, so types whose classes
// have not been written yet come out null everywhere.
//
// Threads: the tables are constant; the factories may run on any thread.
// Ownership: a created layer belongs to the caller (delete it).
// Errors: unknown names and indexes give -1 or null, without logging.
#ifndef NN_RUNTIME_LAYER_REGISTRY_H_
#define NN_RUNTIME_LAYER_REGISTRY_H_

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
enum LayerType : int {
  AbsVal = 0,
  ArgMax = 1,
  BatchNorm = 2,
  Bias = 3,
  BNLL = 4,
  Concat = 5,
  Convolution = 6,
  Crop = 7,
  Deconvolution = 8,
  Dropout = 9,
  Eltwise = 10,
  ELU = 11,
  Embed = 12,
  Exp = 13,
  Flatten = 14,
  InnerProduct = 15,
  Input = 16,
  Log = 17,
  LRN = 18,
  MemoryData = 19,
  MVN = 20,
  Pooling = 21,
  Power = 22,
  PReLU = 23,
  Proposal = 24,
  Reduction = 25,
  ReLU = 26,
  Reshape = 27,
  ROIPooling = 28,
  Scale = 29,
  Sigmoid = 30,
  Slice = 31,
  Softmax = 32,
  Split = 33,
  SPP = 34,
  TanH = 35,
  Threshold = 36,
  Tile = 37,
  RNN = 38,
  LSTM = 39,
  BinaryOp = 40,
  UnaryOp = 41,
  ConvolutionDepthWise = 42,
  Padding = 43,
  Squeeze = 44,
  ExpandDims = 45,
  Normalize = 46,
  Permute = 47,
  PriorBox = 48,
  DetectionOutput = 49,
  Interp = 50,
  DeconvolutionDepthWise = 51,
  ShuffleChannel = 52,
  InstanceNorm = 53,
  Clip = 54,
  Reorg = 55,
  YoloDetectionOutput = 56,
  Quantize = 57,
  Dequantize = 58,
  Yolov3DetectionOutput = 59,
  PSROIPooling = 60,
  ROIAlign = 61,
  Packing = 62,
  Requantize = 63,
  Cast = 64,
  HardSigmoid = 65,
  SELU = 66,
  HardSwish = 67,
  Noop = 68,
  PixelShuffle = 69,
  DeepCopy = 70,
  Mish = 71,
  StatisticsPooling = 72,
  Swish = 73,
  Gemm = 74,
  GroupNorm = 75,
  LayerNorm = 76,
  Softplus = 77,
  GRU = 78,
  MultiHeadAttention = 79,
  GELU = 80,
  Convolution1D = 81,
  Pooling1D = 82,
  ConvolutionDepthWise1D = 83,
  Convolution3D = 84,
  ConvolutionDepthWise3D = 85,
  Pooling3D = 86,
  MatMul = 87,
  Deconvolution1D = 88,
  DeconvolutionDepthWise1D = 89,
  Deconvolution3D = 90,
  DeconvolutionDepthWise3D = 91,
  Einsum = 92,
  DeformableConv2D = 93,
  GLU = 94,
  Fold = 95,
  Unfold = 96,
  GridSample = 97,
  CumulativeSum = 98,
  CopyTo = 99,
  Erf = 100,
  Diag = 101,
  CELU = 102,
  Shrink = 103,
};
}  // namespace LayerType

inline constexpr int kLayerTypeCount = 104;

extern const LayerRegistryEntry layer_registry[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_sse2[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_avx[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_fma[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_avx512[kLayerTypeCount];
extern const LayerRegistryEntry layer_registry_opencl[kLayerTypeCount];

// 0 to 103 for a registry name (exact, case-sensitive), else -1.
int layer_type_index(const char* type);

// The class of the best instruction set this processor has (AVX-512, FMA,
// AVX, SSE2 in that order), the generic class where that table has none;
// typeindex set. Null for an index outside the tables or a type without a
// class.
Layer* new_cpu_layer(int index);
Layer* new_cpu_layer_by_name(const char* type);
// The OpenCL class of the type, null when it has none.
Layer* new_opencl_layer(const char* type);

// The runtime's version text.
const char* vexa_version();

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_REGISTRY_H_
