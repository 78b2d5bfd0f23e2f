/*
 * Turns a layer type, given by index or name, into a new layer object of the class that suits the
 * processor. CreatorOf chooses the creator for a table and a type, and the type-list macro lays
 * the choices out in five CPU tables with matching positions, so one index serves them all. A CPU
 * request runs from name to index, to the table of the best instruction set found, to create_at,
 * which builds the object and records its index. OpenCL creators sit in a separate table that
 * yields nothing until it has been filled, the one part of this state that changes at run time.
 */
#include "nn_runtime/layer_registry.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/abs_val.h"
#include "nn_runtime/layer/arg_max.h"
#include "nn_runtime/layer/batch_norm.h"
#include "nn_runtime/layer/bias.h"
#include "nn_runtime/layer/binary_op.h"
#include "nn_runtime/layer/bnll.h"
#include "nn_runtime/layer/cast.h"
#include "nn_runtime/layer/clip.h"
#include "nn_runtime/layer/concat.h"
#include "nn_runtime/layer/convolution.h"
#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/convolution3d.h"
#include "nn_runtime/layer/convolution_depthwise.h"
#include "nn_runtime/layer/convolution_depthwise1d.h"
#include "nn_runtime/layer/convolution_depthwise3d.h"
#include "nn_runtime/layer/crop.h"
#include "nn_runtime/layer/deconvolution.h"
#include "nn_runtime/layer/deconvolution1d.h"
#include "nn_runtime/layer/deconvolution3d.h"
#include "nn_runtime/layer/deconvolution_depthwise.h"
#include "nn_runtime/layer/deconvolution_depthwise1d.h"
#include "nn_runtime/layer/deconvolution_depthwise3d.h"
#include "nn_runtime/layer/deep_copy.h"
#include "nn_runtime/layer/dequantize.h"
#include "nn_runtime/layer/detection_output.h"
#include "nn_runtime/layer/dropout.h"
#include "nn_runtime/layer/einsum.h"
#include "nn_runtime/layer/eltwise.h"
#include "nn_runtime/layer/elu.h"
#include "nn_runtime/layer/embed.h"
#include "nn_runtime/layer/exp.h"
#include "nn_runtime/layer/expand_dims.h"
#include "nn_runtime/layer/flatten.h"
#include "nn_runtime/layer/gelu.h"
#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/layer/group_norm.h"
#include "nn_runtime/layer/gru.h"
#include "nn_runtime/layer/hard_sigmoid.h"
#include "nn_runtime/layer/hard_swish.h"
#include "nn_runtime/layer/inner_product.h"
#include "nn_runtime/layer/input.h"
#include "nn_runtime/layer/instance_norm.h"
#include "nn_runtime/layer/layer_norm.h"
#include "nn_runtime/layer/log.h"
#include "nn_runtime/layer/lrn.h"
#include "nn_runtime/layer/lstm.h"
#include "nn_runtime/layer/matmul.h"
#include "nn_runtime/layer/memory_data.h"
#include "nn_runtime/layer/mish.h"
#include "nn_runtime/layer/multi_head_attention.h"
#include "nn_runtime/layer/mvn.h"
#include "nn_runtime/layer/noop.h"
#include "nn_runtime/layer/normalize.h"
#include "nn_runtime/layer/packing.h"
#include "nn_runtime/layer/padding.h"
#include "nn_runtime/layer/permute.h"
#include "nn_runtime/layer/pixel_shuffle.h"
#include "nn_runtime/layer/pooling.h"
#include "nn_runtime/layer/pooling1d.h"
#include "nn_runtime/layer/pooling3d.h"
#include "nn_runtime/layer/power.h"
#include "nn_runtime/layer/prelu.h"
#include "nn_runtime/layer/prior_box.h"
#include "nn_runtime/layer/proposal.h"
#include "nn_runtime/layer/psroi_pooling.h"
#include "nn_runtime/layer/quantize.h"
#include "nn_runtime/layer/reduction.h"
#include "nn_runtime/layer/relu.h"
#include "nn_runtime/layer/reorg.h"
#include "nn_runtime/layer/requantize.h"
#include "nn_runtime/layer/reshape.h"
#include "nn_runtime/layer/rnn.h"
#include "nn_runtime/layer/roi_align.h"
#include "nn_runtime/layer/roi_pooling.h"
#include "nn_runtime/layer/scale.h"
#include "nn_runtime/layer/selu.h"
#include "nn_runtime/layer/shuffle_channel.h"
// Interp
#include "nn_runtime/layer/interp.h"
#include "nn_runtime/layer/sigmoid.h"
#include "nn_runtime/layer/slice.h"
#include "nn_runtime/layer/softmax.h"
#include "nn_runtime/layer/softplus.h"
#include "nn_runtime/layer/split.h"
#include "nn_runtime/layer/spp.h"
#include "nn_runtime/layer/squeeze.h"
#include "nn_runtime/layer/statistics_pooling.h"
#include "nn_runtime/layer/swish.h"
#include "nn_runtime/layer/tanh.h"
#include "nn_runtime/layer/threshold.h"
#include "nn_runtime/layer/tile.h"
#include "nn_runtime/layer/unary_op.h"
// The last small layer types.
#include "nn_runtime/layer/celu.h"
#include "nn_runtime/layer/copy_to.h"
#include "nn_runtime/layer/cumulative_sum.h"
#include "nn_runtime/layer/diag.h"
#include "nn_runtime/layer/erf.h"
#include "nn_runtime/layer/fold.h"
#include "nn_runtime/layer/glu.h"
#include "nn_runtime/layer/grid_sample.h"
#include "nn_runtime/layer/shrink.h"
#include "nn_runtime/layer/unfold.h"
// DeformableConv2D.
#include "nn_runtime/layer/deformable_conv2d.h"
#include "nn_runtime/layer/x86/batch_norm_x86.h"
#include "nn_runtime/layer/x86/bias_x86.h"
#include "nn_runtime/layer/x86/binary_op_x86.h"
#include "nn_runtime/layer/x86/bnll_x86.h"
#include "nn_runtime/layer/x86/cast_x86.h"
#include "nn_runtime/layer/x86/clip_x86.h"
#include "nn_runtime/layer/x86/concat_x86.h"
#include "nn_runtime/layer/x86/convolution1d_x86.h"
#include "nn_runtime/layer/x86/convolution_depthwise_x86.h"
#include "nn_runtime/layer/x86/convolution_x86.h"
#include "nn_runtime/layer/x86/convolution_x86_avx.h"
#include "nn_runtime/layer/x86/convolution_x86_avx512.h"
#include "nn_runtime/layer/x86/convolution_x86_fma.h"
#include "nn_runtime/layer/x86/crop_x86.h"
#include "nn_runtime/layer/x86/deconvolution_depthwise_x86.h"
#include "nn_runtime/layer/x86/deconvolution_x86.h"
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"
#include "nn_runtime/layer/x86/dequantize_x86.h"
#include "nn_runtime/layer/x86/dropout_x86.h"
#include "nn_runtime/layer/x86/eltwise_x86.h"
#include "nn_runtime/layer/x86/elu_x86.h"
#include "nn_runtime/layer/x86/flatten_x86.h"
#include "nn_runtime/layer/x86/gelu_x86.h"
#include "nn_runtime/layer/x86/gemm_x86.h"
#include "nn_runtime/layer/x86/grid_sample_x86.h"
#include "nn_runtime/layer/x86/group_norm_x86.h"
#include "nn_runtime/layer/x86/hard_sigmoid_x86.h"
#include "nn_runtime/layer/x86/hard_swish_x86.h"
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/layer_norm_x86.h"
#include "nn_runtime/layer/x86/lrn_x86.h"
#include "nn_runtime/layer/x86/lstm_x86.h"
#include "nn_runtime/layer/x86/matmul_x86.h"
#include "nn_runtime/layer/x86/mish_x86.h"
#include "nn_runtime/layer/x86/multi_head_attention_x86.h"
#include "nn_runtime/layer/x86/packing_x86.h"
#include "nn_runtime/layer/x86/padding_x86.h"
#include "nn_runtime/layer/x86/pooling_x86.h"
#include "nn_runtime/layer/x86/prelu_x86.h"
#include "nn_runtime/layer/x86/quantize_x86.h"
#include "nn_runtime/layer/x86/relu_x86.h"
#include "nn_runtime/layer/x86/requantize_x86.h"
#include "nn_runtime/layer/x86/reshape_x86.h"
#include "nn_runtime/layer/x86/roi_align_x86.h"
#include "nn_runtime/layer/x86/scale_x86.h"
#include "nn_runtime/layer/x86/selu_x86.h"
#include "nn_runtime/layer/x86/shuffle_channel_x86.h"
// Interp
#include "nn_runtime/layer/x86/interp_x86.h"
#include "nn_runtime/layer/x86/sigmoid_x86.h"
#include "nn_runtime/layer/x86/slice_x86.h"
#include "nn_runtime/layer/x86/softmax_x86.h"
#include "nn_runtime/layer/x86/swish_x86.h"
#include "nn_runtime/layer/x86/tanh_x86.h"
#include "nn_runtime/layer/x86/unary_op_x86.h"
#include "nn_runtime/layer/x86/yolov3_detection_output_x86.h"
#include "nn_runtime/layer/yolo_detection_output.h"
#include "nn_runtime/layer/yolov3_detection_output.h"

namespace mirava {
namespace vexa {
namespace {

// Built-in creators ignore the userdata (always null for them).
template <typename T>
Layer* create(void*) {
  // The raw pointer hands ownership to the caller. Plain new reports a failed allocation by
  // throwing, not by returning null, which is why create_at writes typeindex without testing the
  // result. The conversion to Layer* makes the build fail for a class that is not derived from
  // Layer or has no default constructor.
  return new T();
}

}  // namespace

// The tables, one per processor kind; every table lists all types at the
// same positions. A type with classes per instruction set has them in every
// x86 table (x86_creator); any other type has its generic class in the
// generic, AVX, FMA and AVX-512 tables and null in the SSE2 table
// (generic_creator), where the factory falls back on the generic table. The
// OpenCL table holds no creator here: its classes stand in a library above
// this one, which fills it once (install_opencl_layer_creators).
namespace {

// The values are used solely as labels: best_cpu_table picks arrays by name and nothing here
// indexes by a Table. Reordering the enumerators therefore changes nothing, but a new one needs a
// case in x86_creator, a table built from it and a branch in best_cpu_table.
enum Table { kGeneric, kSse2, kAvx, kFma, kAvx512 };

// A type with a generic class and one class per x86 level.
template <typename Generic, typename Sse2, typename Avx, typename Fma, typename Avx512>
constexpr LayerCreator x86_creator(Table table) {
  // The five classes are matched to levels by position alone. Since all of them derive from Layer,
  // two swapped arguments still compile, and the AVX table could then hand out an AVX-512 class
  // that stops with an illegal instruction on a processor without it. Keep the order generic,
  // SSE2, AVX, FMA, AVX-512 at each call.
  switch (table) {
    case kGeneric:
      // This entry lands in layer_registry, which best_cpu_table does not return. As x86_creator
      // leaves no hole in the other four tables, create_at has no cause to fall back for these
      // types, so the factory functions below do not build their generic class; it is reached
      // through layer_registry itself.
      return &create<Generic>;
    case kSse2:
      return &create<Sse2>;
    case kAvx:
      return &create<Avx>;
    case kFma:
      return &create<Fma>;
    case kAvx512:
      return &create<Avx512>;
  }
  // Reached for none of the five enumerators. It gives the function a result for any other Table
  // value, and create_at would treat that null like any empty slot.
  return nullptr;
}

// A type whose one CPU class serves every level.
template <typename Generic>
constexpr LayerCreator generic_creator(Table table) {
  // The hole is made for SSE2 alone, so on AVX and better processors the generic class comes
  // straight from the chosen table, and the second lookup in create_at happens just on processors
  // below AVX. The same create<Generic> is reached either way, so the object does not depend on
  // the route.
  return table == kSse2 ? nullptr : &create<Generic>;
}

// Being constexpr and returning only function addresses or null, this can be evaluated while
// compiling, so the tables need no start-up code and can be read from another file's static
// initialisers. To give a type its own x86 classes, include their header and change its case from
// generic_creator to x86_creator; the tables follow by themselves.
constexpr LayerCreator CreatorOf(Table table, int type) {
  // The order of the cases is free, because the macro list and not this switch decides the
  // positions in the tables. A type listed twice here is a compile error. As `type` is an int,
  // compilers do not warn about an enumerator without a case; it goes to the default.
  switch (type) {
    case LayerType::AbsVal:
      // Example of a type with one class: on an FMA processor layer_registry_fma holds
      // create<AbsVal> and create_at uses it directly. On a processor with SSE2 only, the slot is
      // null and create_at takes create<AbsVal> from layer_registry at the same index.
      return generic_creator<AbsVal>(table);
    case LayerType::BatchNorm:
      // Example of a type with a class per level: the kFma table gets create<fma::BatchNorm_fma>
      // and the kSse2 table create<sse2::BatchNorm_sse2>. A processor with AVX but no FMA is
      // served from the kAvx table and gets avx::BatchNorm_avx.
      return x86_creator<BatchNorm, sse2::BatchNorm_sse2, avx::BatchNorm_avx, fma::BatchNorm_fma,
                         avx512::BatchNorm_avx512>(table);
    case LayerType::Bias:
      return x86_creator<Bias, sse2::Bias_sse2, avx::Bias_avx, fma::Bias_fma, avx512::Bias_avx512>(
          table);
    case LayerType::BNLL:
      return x86_creator<BNLL, sse2::BNLL_sse2, avx::BNLL_avx, fma::BNLL_fma, avx512::BNLL_avx512>(
          table);
    case LayerType::Dropout:
      return x86_creator<Dropout, sse2::Dropout_sse2, avx::Dropout_avx, fma::Dropout_fma,
                         avx512::Dropout_avx512>(table);
    case LayerType::Eltwise:
      return x86_creator<Eltwise, sse2::Eltwise_sse2, avx::Eltwise_avx, fma::Eltwise_fma,
                         avx512::Eltwise_avx512>(table);
    case LayerType::ELU:
      return x86_creator<ELU, sse2::ELU_sse2, avx::ELU_avx, fma::ELU_fma, avx512::ELU_avx512>(
          table);
    case LayerType::Exp:
      return generic_creator<Exp>(table);
    case LayerType::Log:
      return generic_creator<Log>(table);
    case LayerType::Power:
      return generic_creator<Power>(table);
    case LayerType::PReLU:
      return x86_creator<PReLU, sse2::PReLU_sse2, avx::PReLU_avx, fma::PReLU_fma,
                         avx512::PReLU_avx512>(table);
    case LayerType::ReLU:
      return x86_creator<ReLU, sse2::ReLU_sse2, avx::ReLU_avx, fma::ReLU_fma, avx512::ReLU_avx512>(
          table);
    case LayerType::Scale:
      return x86_creator<Scale, sse2::Scale_sse2, avx::Scale_avx, fma::Scale_fma,
                         avx512::Scale_avx512>(table);
    case LayerType::Sigmoid:
      return x86_creator<Sigmoid, sse2::Sigmoid_sse2, avx::Sigmoid_avx, fma::Sigmoid_fma,
                         avx512::Sigmoid_avx512>(table);
    case LayerType::Threshold:
      return generic_creator<Threshold>(table);
    // Vector math and UnaryOp.
    case LayerType::UnaryOp:
      return x86_creator<UnaryOp, sse2::UnaryOp_sse2, avx::UnaryOp_avx, fma::UnaryOp_fma,
                         avx512::UnaryOp_avx512>(table);
    // BinaryOp.
    case LayerType::BinaryOp:
      return x86_creator<BinaryOp, sse2::BinaryOp_sse2, avx::BinaryOp_avx, fma::BinaryOp_fma,
                         avx512::BinaryOp_avx512>(table);
    case LayerType::Crop:
      return x86_creator<Crop, sse2::Crop_sse2, avx::Crop_avx, fma::Crop_fma, avx512::Crop_avx512>(
          table);
    case LayerType::Flatten:
      return x86_creator<Flatten, sse2::Flatten_sse2, avx::Flatten_avx, fma::Flatten_fma,
                         avx512::Flatten_avx512>(table);
    // Padding and the shape layers.
    case LayerType::Padding:
      return x86_creator<Padding, sse2::Padding_sse2, avx::Padding_avx, fma::Padding_fma,
                         avx512::Padding_avx512>(table);
    case LayerType::Squeeze:
      // Having one class says nothing about how a type is requested: callers use the same index
      // and name lookup for Squeeze as for Padding, and typeindex is set the same way. Only the
      // class behind the pointer differs.
      return generic_creator<Squeeze>(table);
    case LayerType::ExpandDims:
      return generic_creator<ExpandDims>(table);
    case LayerType::InstanceNorm:
      return generic_creator<InstanceNorm>(table);
    case LayerType::Normalize:
      return generic_creator<Normalize>(table);
    case LayerType::Permute:
      return generic_creator<Permute>(table);
    // Interp
    case LayerType::Interp:
      return x86_creator<Interp, sse2::Interp_sse2, avx::Interp_avx, fma::Interp_fma,
                         avx512::Interp_avx512>(table);
    case LayerType::ShuffleChannel:
      return x86_creator<ShuffleChannel, sse2::ShuffleChannel_sse2, avx::ShuffleChannel_avx,
                         fma::ShuffleChannel_fma, avx512::ShuffleChannel_avx512>(table);
    case LayerType::Reorg:
      return generic_creator<Reorg>(table);
    case LayerType::Clip:
      return x86_creator<Clip, sse2::Clip_sse2, avx::Clip_avx, fma::Clip_fma, avx512::Clip_avx512>(
          table);
    // Packing, Quantize, Dequantize.
    case LayerType::Packing:
      return x86_creator<Packing, sse2::Packing_sse2, avx::Packing_avx, fma::Packing_fma,
                         avx512::Packing_avx512>(table);
    case LayerType::Quantize:
      return x86_creator<Quantize, sse2::Quantize_sse2, avx::Quantize_avx, fma::Quantize_fma,
                         avx512::Quantize_avx512>(table);
    case LayerType::Dequantize:
      return x86_creator<Dequantize, sse2::Dequantize_sse2, avx::Dequantize_avx,
                         fma::Dequantize_fma, avx512::Dequantize_avx512>(table);
    case LayerType::Cast:
      return x86_creator<Cast, sse2::Cast_sse2, avx::Cast_avx, fma::Cast_fma, avx512::Cast_avx512>(
          table);
    case LayerType::Input:
      return generic_creator<Input>(table);
    case LayerType::MemoryData:
      return generic_creator<MemoryData>(table);
    // The matrix product.
    case LayerType::Gemm:
      return x86_creator<Gemm, sse2::Gemm_sse2, avx::Gemm_avx, fma::Gemm_fma, avx512::Gemm_avx512>(
          table);
    // Shape and data-movement layers.
    case LayerType::Concat:
      return x86_creator<Concat, sse2::Concat_sse2, avx::Concat_avx, fma::Concat_fma,
                         avx512::Concat_avx512>(table);
    case LayerType::Reshape:
      return x86_creator<Reshape, sse2::Reshape_sse2, avx::Reshape_avx, fma::Reshape_fma,
                         avx512::Reshape_avx512>(table);
    case LayerType::Slice:
      return x86_creator<Slice, sse2::Slice_sse2, avx::Slice_avx, fma::Slice_fma,
                         avx512::Slice_avx512>(table);
    case LayerType::Split:
      // Split, Tile, Embed and ArgMax run the same class at every level, whereas Concat, Reshape
      // and Slice above are chosen per level. A change to one of these four classes thus reaches
      // every processor, while a change to the generic Concat class does not by itself alter which
      // Concat class the factory builds.
      return generic_creator<Split>(table);
    case LayerType::Tile:
      return generic_creator<Tile>(table);
    case LayerType::Embed:
      return generic_creator<Embed>(table);
    case LayerType::ArgMax:
      return generic_creator<ArgMax>(table);
    // Pooling and reduction.
    case LayerType::Pooling:
      return x86_creator<Pooling, sse2::Pooling_sse2, avx::Pooling_avx, fma::Pooling_fma,
                         avx512::Pooling_avx512>(table);
    case LayerType::LRN:
      return x86_creator<LRN, sse2::LRN_sse2, avx::LRN_avx, fma::LRN_fma, avx512::LRN_avx512>(
          table);
    case LayerType::Reduction:
      return generic_creator<Reduction>(table);
    case LayerType::MVN:
      return generic_creator<MVN>(table);
    case LayerType::ROIPooling:
      return generic_creator<ROIPooling>(table);
    case LayerType::SPP:
      return generic_creator<SPP>(table);
    case LayerType::Proposal:
      return generic_creator<Proposal>(table);
    // Softmax, TanH and the recurrent layers.
    case LayerType::Softmax:
      return x86_creator<Softmax, sse2::Softmax_sse2, avx::Softmax_avx, fma::Softmax_fma,
                         avx512::Softmax_avx512>(table);
    case LayerType::TanH:
      return x86_creator<TanH, sse2::TanH_sse2, avx::TanH_avx, fma::TanH_fma, avx512::TanH_avx512>(
          table);
    case LayerType::RNN:
      // RNN here and GRU further down have a single class, while LSTM has one per level. On an
      // AVX-512 processor a model that mixes them gets avx512::LSTM_avx512 beside the plain RNN
      // and GRU.
      return generic_creator<RNN>(table);
    case LayerType::LSTM:
      return x86_creator<LSTM, sse2::LSTM_sse2, avx::LSTM_avx, fma::LSTM_fma, avx512::LSTM_avx512>(
          table);
    // The fully connected layer.
    case LayerType::InnerProduct:
      return x86_creator<InnerProduct, sse2::InnerProduct_sse2, avx::InnerProduct_avx,
                         fma::InnerProduct_fma, avx512::InnerProduct_avx512>(table);
    // Convolution.
    case LayerType::Convolution:
      return x86_creator<Convolution, sse2::Convolution_sse2, avx::Convolution_avx,
                         fma::Convolution_fma, avx512::Convolution_avx512>(table);
    // Depthwise and grouped convolution.
    case LayerType::ConvolutionDepthWise:
      return x86_creator<ConvolutionDepthWise, sse2::ConvolutionDepthWise_sse2,
                         avx::ConvolutionDepthWise_avx, fma::ConvolutionDepthWise_fma,
                         avx512::ConvolutionDepthWise_avx512>(table);
    // The 1-D and 3-D convolution family, MatMul and Einsum.
    case LayerType::Convolution1D:
      return x86_creator<Convolution1D, sse2::Convolution1D_sse2, avx::Convolution1D_avx,
                         fma::Convolution1D_fma, avx512::Convolution1D_avx512>(table);
    case LayerType::ConvolutionDepthWise1D:
      // In this family Convolution1D and MatMul have classes per level; the depthwise 1-D, the 3-D
      // and the pooling types and Einsum do not. The choice is made type by type, so a neighbour's
      // case is no guide to which helper a type needs.
      return generic_creator<ConvolutionDepthWise1D>(table);
    case LayerType::MatMul:
      return x86_creator<MatMul, sse2::MatMul_sse2, avx::MatMul_avx, fma::MatMul_fma,
                         avx512::MatMul_avx512>(table);
    case LayerType::Pooling1D:
      return generic_creator<Pooling1D>(table);
    case LayerType::Convolution3D:
      return generic_creator<Convolution3D>(table);
    case LayerType::ConvolutionDepthWise3D:
      return generic_creator<ConvolutionDepthWise3D>(table);
    case LayerType::Pooling3D:
      return generic_creator<Pooling3D>(table);
    case LayerType::Einsum:
      return generic_creator<Einsum>(table);
    // Transposed convolution.
    case LayerType::Deconvolution:
      return x86_creator<Deconvolution, sse2::Deconvolution_sse2, avx::Deconvolution_avx,
                         fma::Deconvolution_fma, avx512::Deconvolution_avx512>(table);
    // Grouped transposed convolution.
    case LayerType::DeconvolutionDepthWise:
      return x86_creator<DeconvolutionDepthWise, sse2::DeconvolutionDepthWise_sse2,
                         avx::DeconvolutionDepthWise_avx, fma::DeconvolutionDepthWise_fma,
                         avx512::DeconvolutionDepthWise_avx512>(table);
    case LayerType::Deconvolution1D:
      // The 1-D and 3-D transposed convolutions, grouped or not, use one class at every level,
      // unlike the two types above. On an SSE2 processor all four of them are reached through the
      // fallback in create_at.
      return generic_creator<Deconvolution1D>(table);
    case LayerType::DeconvolutionDepthWise1D:
      return generic_creator<DeconvolutionDepthWise1D>(table);
    case LayerType::Deconvolution3D:
      return generic_creator<Deconvolution3D>(table);
    case LayerType::DeconvolutionDepthWise3D:
      return generic_creator<DeconvolutionDepthWise3D>(table);
    // Requantize, the Cast kernels and the activations HardSigmoid,
    // HardSwish, SELU, Mish and Swish.
    case LayerType::Requantize:
      return x86_creator<Requantize, sse2::Requantize_sse2, avx::Requantize_avx,
                         fma::Requantize_fma, avx512::Requantize_avx512>(table);
    case LayerType::HardSigmoid:
      return x86_creator<HardSigmoid, sse2::HardSigmoid_sse2, avx::HardSigmoid_avx,
                         fma::HardSigmoid_fma, avx512::HardSigmoid_avx512>(table);
    case LayerType::HardSwish:
      return x86_creator<HardSwish, sse2::HardSwish_sse2, avx::HardSwish_avx, fma::HardSwish_fma,
                         avx512::HardSwish_avx512>(table);
    case LayerType::SELU:
      return x86_creator<SELU, sse2::SELU_sse2, avx::SELU_avx, fma::SELU_fma, avx512::SELU_avx512>(
          table);
    case LayerType::Mish:
      return x86_creator<Mish, sse2::Mish_sse2, avx::Mish_avx, fma::Mish_fma, avx512::Mish_avx512>(
          table);
    case LayerType::Swish:
      return x86_creator<Swish, sse2::Swish_sse2, avx::Swish_avx, fma::Swish_fma,
                         avx512::Swish_avx512>(table);
    // Attention, normalisation and the gated recurrent unit.
    case LayerType::LayerNorm:
      return x86_creator<LayerNorm, sse2::LayerNorm_sse2, avx::LayerNorm_avx, fma::LayerNorm_fma,
                         avx512::LayerNorm_avx512>(table);
    case LayerType::GroupNorm:
      return x86_creator<GroupNorm, sse2::GroupNorm_sse2, avx::GroupNorm_avx, fma::GroupNorm_fma,
                         avx512::GroupNorm_avx512>(table);
    case LayerType::GELU:
      return x86_creator<GELU, sse2::GELU_sse2, avx::GELU_avx, fma::GELU_fma, avx512::GELU_avx512>(
          table);
    case LayerType::Softplus:
      return generic_creator<Softplus>(table);
    case LayerType::MultiHeadAttention:
      return x86_creator<MultiHeadAttention, sse2::MultiHeadAttention_sse2,
                         avx::MultiHeadAttention_avx, fma::MultiHeadAttention_fma,
                         avx512::MultiHeadAttention_avx512>(table);
    case LayerType::GRU:
      return generic_creator<GRU>(table);
    // Detection heads, region pooling and the structural layers.
    case LayerType::Noop:
      return generic_creator<Noop>(table);
    case LayerType::DeepCopy:
      return generic_creator<DeepCopy>(table);
    case LayerType::PixelShuffle:
      return generic_creator<PixelShuffle>(table);
    case LayerType::StatisticsPooling:
      return generic_creator<StatisticsPooling>(table);
    case LayerType::ROIAlign:
      return x86_creator<ROIAlign, sse2::ROIAlign_sse2, avx::ROIAlign_avx, fma::ROIAlign_fma,
                         avx512::ROIAlign_avx512>(table);
    case LayerType::PSROIPooling:
      return generic_creator<PSROIPooling>(table);
    case LayerType::PriorBox:
      return generic_creator<PriorBox>(table);
    case LayerType::DetectionOutput:
      // DetectionOutput and YoloDetectionOutput have one class each, so their results come from
      // the same class on every processor. Yolov3DetectionOutput below has one per level, and
      // which of them runs depends on the processor.
      return generic_creator<DetectionOutput>(table);
    case LayerType::YoloDetectionOutput:
      return generic_creator<YoloDetectionOutput>(table);
    case LayerType::Yolov3DetectionOutput:
      return x86_creator<Yolov3DetectionOutput, sse2::Yolov3DetectionOutput_sse2,
                         avx::Yolov3DetectionOutput_avx, fma::Yolov3DetectionOutput_fma,
                         avx512::Yolov3DetectionOutput_avx512>(table);
    // The last small layer types.
    case LayerType::GLU:
      return generic_creator<GLU>(table);
    case LayerType::Fold:
      return generic_creator<Fold>(table);
    case LayerType::Unfold:
      return generic_creator<Unfold>(table);
    case LayerType::CumulativeSum:
      return generic_creator<CumulativeSum>(table);
    case LayerType::CopyTo:
      return generic_creator<CopyTo>(table);
    case LayerType::Diag:
      return generic_creator<Diag>(table);
    case LayerType::Erf:
      return generic_creator<Erf>(table);
    case LayerType::CELU:
      return generic_creator<CELU>(table);
    case LayerType::Shrink:
      return generic_creator<Shrink>(table);
    case LayerType::GridSample:
      return x86_creator<GridSample, sse2::GridSample_sse2, avx::GridSample_avx,
                         fma::GridSample_fma, avx512::GridSample_avx512>(table);
    // DeformableConv2D.
    case LayerType::DeformableConv2D:
      return x86_creator<DeformableConv2D, sse2::DeformableConv2D_sse2, avx::DeformableConv2D_avx,
                         fma::DeformableConv2D_fma, avx512::DeformableConv2D_avx512>(table);
    // A name that is in the type list but has no case above still compiles and gets null in all
    // five tables. layer_type_index then finds it, yet new_cpu_layer returns null, so the type
    // looks known but cannot be built. Add the case together with the list entry.
    default:
      return nullptr;
  }
}

}  // namespace

// One entry per listed type: with kFma and ReLU it becomes {"ReLU", CreatorOf(kFma,
// LayerType::ReLU)}, and the comma at the end separates it from the next. Name and creator come
// from the same token, so they cannot drift apart, and the public name of a type is exactly its
// enumerator's spelling.
#define MIRAVA_VEXA_TABLE_ENTRY(table, name) {#name, CreatorOf(table, LayerType::name)},
// The length is fixed but the entries come from the list, so the list must hold exactly
// kLayerTypeCount names. One more does not compile; one fewer leaves a last entry with a null
// name, which the strcmp in layer_type_index would read. This table also supplies the names for
// every lookup and the fallback creators.
const LayerRegistryEntry layer_registry[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kGeneric)};
// The one CPU table with planned holes. Code that reads it directly has to handle a null creator
// as create_at does, by looking at the same index in layer_registry.
const LayerRegistryEntry layer_registry_sse2[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kSse2)};
const LayerRegistryEntry layer_registry_avx[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kAvx)};
const LayerRegistryEntry layer_registry_fma[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kFma)};
// Its presence in the program does not require the processor to have AVX-512: the entries are only
// addresses, and no class is constructed until create_at calls one. Selection in best_cpu_table is
// what keeps these creators from being called elsewhere.
const LayerRegistryEntry layer_registry_avx512[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kAvx512)};
#undef MIRAVA_VEXA_TABLE_ENTRY

namespace {

// The names from the start, the creators once the OpenCL classes' library
// hands them over; `opencl_filled` (release after the writes, acquire
// before a read) keeps the factory off the table until then.
#define MIRAVA_VEXA_OPENCL_ENTRY(arg, name) {#name, nullptr},
// Not const, unlike the CPU tables, because the creators arrive at run time. The macro ignores its
// first argument, so the 0 is a placeholder the list macro needs; the names take the same
// positions as in layer_registry, which lets an index found there be used here.
LayerRegistryEntry opencl_table[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_OPENCL_ENTRY, 0)};
#undef MIRAVA_VEXA_OPENCL_ENTRY
// The two guards do different work: the once flag lets a single caller write the table, and the
// atomic lets readers test for completion without a lock. Both have constexpr constructors, so
// they are ready even if the filling call comes from a static initialiser in another library.
std::once_flag opencl_fill_once;
std::atomic<bool> opencl_filled{false};

}  // namespace

// A read-only view of the table: other code can look at the entries but has to go through
// install_opencl_layer_creators to change them. Reading a creator through it does not test
// opencl_filled, so a direct reader must make sure itself that the filling is over.
const LayerRegistryEntry (&layer_registry_opencl)[kLayerTypeCount] = opencl_table;

// The parameter is a reference to an array of exactly kLayerTypeCount creators, so an array of
// another length is refused by the compiler. creators[i] must belong to type i, which is not
// checked. Null is allowed and marks a type without an OpenCL class.
void install_opencl_layer_creators(const LayerCreator (&creators)[kLayerTypeCount]) {
  // The first call wins: a later one returns without copying, even with a different array, and one
  // that arrives during the copy waits for its end. Capturing by reference is sound because the
  // lambda runs before call_once returns and is not kept.
  std::call_once(opencl_fill_once, [&creators] {
    for (int i = 0; i < kLayerTypeCount; i++)
      opencl_table[i].creator = creators[i];
    // Must stay after the loop. A thread that reads true with acquire then sees every creator
    // written above; stored earlier, the flag could let new_opencl_layer read the table while it
    // is being written.
    opencl_filled.store(true, std::memory_order_release);
  });
}

namespace {

const LayerRegistryEntry* best_cpu_table() {
  // The tests go from the widest set to the narrowest, and the first hit decides. A processor with
  // AVX-512 normally reports FMA and AVX too, so testing AVX first would give it the AVX classes.
  // With none of the three, SSE2 is taken as the baseline without a test.
  if (cpu_has_avx512())
    return layer_registry_avx512;
  if (cpu_has_fma())
    return layer_registry_fma;
  if (cpu_has_avx())
    return layer_registry_avx;
  return layer_registry_sse2;
}

Layer* create_at(const LayerRegistryEntry* table, int index) {
  // `index` is not checked here, so callers must pass one from 0 to kLayerTypeCount - 1.
  // new_cpu_layer tests the range, and new_cpu_layer_by_name gets its index from the scan.
  LayerCreator creator = table[index].creator;
  if (!creator)
    creator = layer_registry[index].creator;
  // Null in both tables means that CreatorOf has no case for the type. The caller gets null, the
  // same answer as for an unknown type.
  if (!creator)
    return nullptr;
  Layer* layer = creator(nullptr);
  // The constructors take no argument and so are not told their index; it is set here, after
  // construction. For a name lookup this is the position layer_type_index returned, whichever
  // class was built.
  layer->typeindex = index;
  return layer;
}

}  // namespace

int layer_type_index(const char* type) {
  // strcmp must not be given null, so a null name is answered like an unknown one.
  if (!type)
    return -1;
  // A linear scan with an exact, case-sensitive comparison: "ReLU" is found, "relu" gives -1. The
  // cost grows with the number of types, so code that creates many layers of one type can look the
  // index up once and call new_cpu_layer.
  for (int i = 0; i < kLayerTypeCount; i++) {
    if (std::strcmp(type, layer_registry[i].name) == 0)
      return i;
  }
  return -1;
}

Layer* new_cpu_layer(int index) {
  // Rejects both ends, so the -1 of a failed layer_type_index can be passed straight in and yields
  // null instead of a read before the table.
  if (index < 0 || index >= kLayerTypeCount)
    return nullptr;
  return create_at(best_cpu_table(), index);
}

Layer* new_cpu_layer_by_name(const char* type) {
  const int index = layer_type_index(type);
  // Testing for a negative index is enough here, since the scan returns either -1 or a valid
  // position. The caller owns the layer and has to handle null for a null or unknown name.
  if (index < 0)
    return nullptr;
  return create_at(best_cpu_table(), index);
}

Layer* new_opencl_layer(const char* type) {
  const int index = layer_type_index(type);
  // The acquire load has to come before the table is read, as it pairs with the release store in
  // install_opencl_layer_creators. Before that store every request gets null, even for a type that
  // will have an OpenCL class later.
  if (index < 0 || !opencl_filled.load(std::memory_order_acquire))
    return nullptr;
  const LayerCreator creator = layer_registry_opencl[index].creator;
  // There is no fallback to a CPU class, unlike in create_at: a caller that wants one must ask
  // new_cpu_layer_by_name itself. Null does not tell apart an unknown name, a table not yet filled
  // and a type without an OpenCL class.
  if (!creator)
    return nullptr;
  Layer* layer = creator(nullptr);
  // The same index as on the CPU side, so a type has one typeindex whether its object is an OpenCL
  // or a CPU class.
  layer->typeindex = index;
  return layer;
}

const char* vexa_version() {
  // A string literal with static storage: the pointer stays valid for the whole run and must not
  // be freed.
  return "1.0.20260908.26.1e758fd7";
}

}  // namespace vexa
}  // namespace mirava
