# The tests of nn_runtime_core_test that have an avx512 level beside their
# other levels (they ask test::runs_level, isa_parts.h, or take
# test::layer_levels()), for the AVX-512 entry's filter (CMakeLists.txt):
# whole suites where most of a suite's tests ask, as a new test of such a
# suite mostly does too. A test that asks and is missing here fails the main
# entry at its end, with its name.
set(NN_RUNTIME_AVX512_TESTS
  ActivationLayerTest.*
  AttentionNormLayerTest.*
  BinaryOpLayerTest.*
  CastLayerTest.*
  Conv1dFamilyLayerTest.*
  ConvolutionDepthWiseLayerTest.*
  ConvolutionFmaTest.CaseTable
  ConvolutionLayerTest.*
  ConvolutionLevelsTest.*
  CropFlattenLayerTest.*
  DeconvolutionDepthWiseLayerTest.*
  DeconvolutionLayerTest.*
  DeformableConv2DLayerTest.*
  DequantizeLayerTest.*
  DetectionStructuralLayerTest.*
  DotProductTest.*
  ElementwiseLayerTest.*
  GemmLayerTest.*
  GemmTileLayoutTest.*
  GemmX86Test.*
  InnerProductLayerTest.*
  InterpLayerTest.*
  LastLayersTest.*
  PackingLayerTest.*
  PaddingLayerTest.*
  PaddingShapeLayerTest.*
  PoolingReductionLayerTest.*
  QuantizeLayerTest.*
  RequantizeLayerTest.*
  ShapeLayerTest.*
  ShuffleChannelLayerTest.*
  SoftmaxRecurrentLayerTest.*
  UnaryOpLayerTest.*
  VectorMathTest.*)
