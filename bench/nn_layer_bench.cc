// The runtime's layers next to oneDNN's primitives, on the same data in the
// same layout, one thread, one instruction-set level per run:
//
//   MIRAVA_VEXA_ISA_CAP=fma build-plain/bench/nn_layer_bench
//   bench/nn_layer_table.py build-plain/bench/nn_layer_bench   # every level, ratios
//
// The level names our classes (the registry of that level) and caps oneDNN
// with set_max_cpu_isa: sse2 → SSE4.1, avx → AVX, fma → AVX2, avx512 →
// AVX512_CORE. Blobs are 64×56×56 and 29×13×7 (c×h×w); 64 channels are packed
// as the extractor packs them at the level (16, 8 or 4), and oneDNN gets the
// matching blocked layout (nChw16c, nChw8c, nChw4c), 29 channels are plain
// (nchw). Both sides work in place; the input is restored before every
// iteration, outside the timed region (manual timing), so every iteration sees
// the same values.
//
// This file selects the level and registers the rows; each layer family's
// rows, with what they stand next to, are in a file of their own beside it
// (bench/nn_layer_bench_<family>.cc, listed in
// bench/internal/nn_layer_bench_support.h with the helpers they share).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer_registry.h"

namespace nn_layer_bench {
namespace {

bool select_level() {
  const char* cap = std::getenv("MIRAVA_VEXA_ISA_CAP");
  const std::string name = cap && *cap ? cap : "";
  using mirava::vexa::IsaLevel;
  const IsaLevel have = mirava::vexa::cpu_isa_level();
  struct Entry {
    const char* name;
    IsaLevel level;
    const LayerRegistryEntry* table;
    int packing;
    dnnl::cpu_isa isa;
  };
  const Entry kLevels[] = {
      {"avx512", IsaLevel::kAvx512, mirava::vexa::layer_registry_avx512, 16,
       dnnl::cpu_isa::avx512_core},
      {"fma", IsaLevel::kFma, mirava::vexa::layer_registry_fma, 8, dnnl::cpu_isa::avx2},
      {"avx", IsaLevel::kAvx, mirava::vexa::layer_registry_avx, 8, dnnl::cpu_isa::avx},
      {"sse2", IsaLevel::kSse2, mirava::vexa::layer_registry_sse2, 4, dnnl::cpu_isa::sse41},
  };
  for (const Entry& e : kLevels) {
    // The cap (or, without one, the best level) once the CPU has it; AVX2
    // runs the FMA classes.
    if (static_cast<int>(have) < static_cast<int>(e.level))
      continue;
    if (!name.empty() && name != e.name && !(name == "avx2" && e.level == IsaLevel::kFma))
      continue;
    level() = {e.name, e.table, e.packing, e.isa};
    const char* uncapped = std::getenv("MIRAVA_BENCH_DNNL_UNCAPPED");
    if (!(uncapped && *uncapped == '1'))
      dnnl::set_max_cpu_isa(e.isa);
    return true;
  }
  return false;
}

void register_rows() {
  // The rows of the common shapes, family by family.
  std::vector<Row> table = elementwise_rows();
  for (std::vector<Row> family : {shape_rows(), softmax_rows(), pooling_reduction_rows()})
    table.insert(table.end(), family.begin(), family.end());
  for (const Row& row : table)
    for (const Shape& s : kShapes)
      register_row(row, s, s.name);
  register_half_shape_rows();
  register_column_pooling_rows();
  register_conversion_rows();
  register_shape_layer_rows();
  register_inner_product_rows();
  register_activation_rows();
  register_requantize_cast_rows();
  register_attention_norm_rows();
  register_detection_rows();
  register_winograd_rows();
  register_convolution_rows();
  register_small_channel_convolution_rows();
  register_pointwise_convolution_rows();
  register_fma_convolution_rows();
  register_convolution_int8_rows();
  register_avx512_int8_convolution_rows();
  register_depthwise_rows();
  register_deconvolution_rows();
  register_depthwise_int8_rows();
  register_mvn_region_rows();
  register_binary_op_rows();
  register_softmax_recurrent_rows();
  register_interp_rows();
  register_last_layer_rows();
  register_conv1d_family_rows();
  register_deformable_rows();
  register_gemm_rows();
  register_vector_math_rows();
}

}  // namespace
}  // namespace nn_layer_bench

int main(int argc, char** argv) {
  // oneDNN runs on OpenMP, which reads its thread count when it loads: one
  // thread means starting over with the variable set.
  // OpenBLAS likewise reads its own variable.
  const char* omp = std::getenv("OMP_NUM_THREADS");
  const char* blas = std::getenv("OPENBLAS_NUM_THREADS");
  if (!omp || std::strcmp(omp, "1") || !blas || std::strcmp(blas, "1")) {
    setenv("OMP_NUM_THREADS", "1", 1);
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    return 1;
  }
  if (!nn_layer_bench::select_level()) {
    std::fprintf(stderr, "this processor lacks the level asked for\n");
    return 0;
  }
  nn_layer_bench::register_rows();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
