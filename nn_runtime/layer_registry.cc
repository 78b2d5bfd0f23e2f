#include "nn_runtime/layer_registry.h"

#include <cstring>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/abs_val.h"
#include "nn_runtime/layer/batch_norm.h"
#include "nn_runtime/layer/bias.h"
#include "nn_runtime/layer/bnll.h"
#include "nn_runtime/layer/cast.h"
#include "nn_runtime/layer/crop.h"
#include "nn_runtime/layer/dequantize.h"
#include "nn_runtime/layer/dropout.h"
#include "nn_runtime/layer/eltwise.h"
#include "nn_runtime/layer/elu.h"
#include "nn_runtime/layer/exp.h"
#include "nn_runtime/layer/flatten.h"
#include "nn_runtime/layer/gemm.h"
#include "nn_runtime/layer/inner_product.h"
#include "nn_runtime/layer/input.h"
#include "nn_runtime/layer/log.h"
#include "nn_runtime/layer/memory_data.h"
#include "nn_runtime/layer/packing.h"
#include "nn_runtime/layer/padding.h"
#include "nn_runtime/layer/power.h"
#include "nn_runtime/layer/prelu.h"
#include "nn_runtime/layer/quantize.h"
#include "nn_runtime/layer/relu.h"
#include "nn_runtime/layer/scale.h"
#include "nn_runtime/layer/sigmoid.h"
#include "nn_runtime/layer/threshold.h"
#include "nn_runtime/layer/x86/batch_norm_x86.h"
#include "nn_runtime/layer/x86/bias_x86.h"
#include "nn_runtime/layer/x86/bnll_x86.h"
#include "nn_runtime/layer/x86/crop_x86.h"
#include "nn_runtime/layer/x86/dequantize_x86.h"
#include "nn_runtime/layer/x86/dropout_x86.h"
#include "nn_runtime/layer/x86/eltwise_x86.h"
#include "nn_runtime/layer/x86/elu_x86.h"
#include "nn_runtime/layer/x86/flatten_x86.h"
#include "nn_runtime/layer/x86/gemm_x86.h"
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/packing_x86.h"
#include "nn_runtime/layer/x86/prelu_x86.h"
#include "nn_runtime/layer/x86/quantize_x86.h"
#include "nn_runtime/layer/x86/relu_x86.h"
#include "nn_runtime/layer/x86/scale_x86.h"
#include "nn_runtime/layer/x86/sigmoid_x86.h"

namespace mirava {
namespace vexa {
namespace {

// Built-in creators ignore the userdata (always null for them).
template <typename T>
Layer* create(void*) {
  return new T();
}

}  // namespace

// The tables, one per processor kind; every table lists all types at the
// same positions. A type gains its classes in CreatorOf as they are written.
namespace {

enum Table { kGeneric, kSse2, kAvx, kFma, kAvx512, kOpencl };

// A type with a generic class and one class per x86 level (no OpenCL class).
template <typename Generic, typename Sse2, typename Avx, typename Fma, typename Avx512>
constexpr LayerCreator x86_creator(Table table) {
  switch (table) {
    case kGeneric:
      return &create<Generic>;
    case kSse2:
      return &create<Sse2>;
    case kAvx:
      return &create<Avx>;
    case kFma:
      return &create<Fma>;
    case kAvx512:
      return &create<Avx512>;
    default:
      return nullptr;
  }
}

constexpr LayerCreator CreatorOf(Table table, int type) {
  switch (type) {
    case LayerType::AbsVal:
      return table == kGeneric ? &create<AbsVal> : nullptr;
    case LayerType::BatchNorm:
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
      return table == kGeneric ? &create<Exp> : nullptr;
    case LayerType::Log:
      return table == kGeneric ? &create<Log> : nullptr;
    case LayerType::Power:
      return table == kGeneric ? &create<Power> : nullptr;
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
      return table == kGeneric ? &create<Threshold> : nullptr;
    case LayerType::Crop:
      // The AVX, FMA and AVX-512 tables fall back on the generic class.
      return table == kGeneric ? &create<Crop>
             : table == kSse2  ? &create<sse2::Crop_sse2>
                               : nullptr;
    case LayerType::Flatten:
      return x86_creator<Flatten, sse2::Flatten_sse2, avx::Flatten_avx, fma::Flatten_fma,
                         avx512::Flatten_avx512>(table);
    case LayerType::Padding:
      return table == kGeneric ? &create<Padding> : nullptr;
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
      return table == kGeneric ? &create<Cast> : nullptr;
    // The generic classes also stand in the AVX, FMA and AVX-512 tables.
    case LayerType::Input:
      return table == kGeneric || table == kAvx || table == kFma || table == kAvx512
                 ? &create<Input>
                 : nullptr;
    case LayerType::MemoryData:
      return table == kGeneric || table == kAvx || table == kFma || table == kAvx512
                 ? &create<MemoryData>
                 : nullptr;
    // The matrix product.
    case LayerType::Gemm:
      return x86_creator<Gemm, sse2::Gemm_sse2, avx::Gemm_avx, fma::Gemm_fma, avx512::Gemm_avx512>(
          table);
    // The fully connected layer: SSE2 and AVX-512 classes; the AVX and FMA
    // tables fall back on the generic class.
    case LayerType::InnerProduct:
      return table == kGeneric  ? &create<InnerProduct>
             : table == kSse2   ? &create<sse2::InnerProduct_sse2>
             : table == kAvx512 ? &create<avx512::InnerProduct_avx512>
                                : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

#define MIRAVA_VEXA_TABLE_ENTRY(table, name) {#name, CreatorOf(table, LayerType::name)},
const LayerRegistryEntry layer_registry[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kGeneric)};
const LayerRegistryEntry layer_registry_sse2[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kSse2)};
const LayerRegistryEntry layer_registry_avx[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kAvx)};
const LayerRegistryEntry layer_registry_fma[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kFma)};
const LayerRegistryEntry layer_registry_avx512[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kAvx512)};
const LayerRegistryEntry layer_registry_opencl[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_TABLE_ENTRY, kOpencl)};
#undef MIRAVA_VEXA_TABLE_ENTRY

namespace {

const LayerRegistryEntry* best_cpu_table() {
  if (cpu_has_avx512())
    return layer_registry_avx512;
  if (cpu_has_fma())
    return layer_registry_fma;
  if (cpu_has_avx())
    return layer_registry_avx;
  return layer_registry_sse2;
}

Layer* create_at(const LayerRegistryEntry* table, int index) {
  LayerCreator creator = table[index].creator;
  if (!creator)
    creator = layer_registry[index].creator;
  if (!creator)
    return nullptr;
  Layer* layer = creator(nullptr);
  layer->typeindex = index;
  return layer;
}

}  // namespace

int layer_type_index(const char* type) {
  if (!type)
    return -1;
  for (int i = 0; i < kLayerTypeCount; i++) {
    if (std::strcmp(type, layer_registry[i].name) == 0)
      return i;
  }
  return -1;
}

Layer* new_cpu_layer(int index) {
  if (index < 0 || index >= kLayerTypeCount)
    return nullptr;
  return create_at(best_cpu_table(), index);
}

Layer* new_cpu_layer_by_name(const char* type) {
  const int index = layer_type_index(type);
  if (index < 0)
    return nullptr;
  return create_at(best_cpu_table(), index);
}

Layer* new_opencl_layer(const char* type) {
  const int index = layer_type_index(type);
  if (index < 0 || !layer_registry_opencl[index].creator)
    return nullptr;
  Layer* layer = layer_registry_opencl[index].creator(nullptr);
  layer->typeindex = index;
  return layer;
}

const char* vexa_version() {
  return "1.0.20260908.26.1e758fd7";
}

}  // namespace vexa
}  // namespace mirava
