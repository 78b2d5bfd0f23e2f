// InnerProduct (fp32, half and int8 weights, batch 1 and 64) next to
// oneDNN inner_product and, in fp32, OpenBLAS's cblas_sgemv (batch 1) and
// cblas_sgemm (batch 64) ("openblas/…"), with the level's peak (a loop of
// independent multiply-adds, fused from the fma level up) and a memcpy of
// the weight bytes beside it (rows "peak/…", "memcpy/…").
//
// Gemm has rows of its own: square 64 to 1024, attention-like (M 512, N 64,
// K 512; the transformer encoder's projections, M 256, N 64, K 256) and
// recurrent-like (M 768, N 1, K 256), each with A constant (packed once, as
// a model's weights; oneDNN gets its source in the layout it prefers,
// reordered once) and with both operands from bottoms, next to
// oneDNN's matmul ("reference") and OpenBLAS's cblas_sgemm ("openblas"), one
// thread each. Our bottoms are packed as the extractor packs them.
// nn_layer_table.py prints GFLOP/s and the ratios; run it with
// OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset so that OpenBLAS picks its
// own kernels for this processor.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/allocator.h"
#include "nn_runtime/model_bin.h"

namespace nn_layer_bench {

// ---------------------------------------------------------------- InnerProduct
// fp32 and int8 at batch 1 (one vector, weight-bound) and batch 64 (rows of
// a 2-D blob, packed as the extractor packs them), next to oneDNN's
// inner_product with weights in the layout it prefers, reordered once. Our
// int8 rows take fp32 input and quantise it in the forward; oneDNN's take s8
// input.

namespace {

struct InnerProductShape {
  const char* name;
  int batch;
  int N;
  int K;
};
const InnerProductShape kInnerProductShapes[] = {
    {"b1_1024x1024", 1, 1024, 1024},
    {"b64_1024x1024", 64, 1024, 1024},
    {"b1_13x257", 1, 13, 257},
    {"b64_13x257", 64, 13, 257},
    {"b1_512x257", 1, 512, 257},
    {"b1_257x13", 1, 257, 13},
    // A transformer encoder's projection and feed-forward layers (d 256, 1024, 64 positions).
    {"b64_256x256", 64, 256, 256},
    {"b64_1024x256", 64, 1024, 256},
    {"b64_256x1024", 64, 256, 1024},
};

enum class InnerProductWeights { kFp32, kHalf, kInt8 };

const char* inner_product_suffix(InnerProductWeights kind) {
  return kind == InnerProductWeights::kInt8   ? "_int8"
         : kind == InnerProductWeights::kHalf ? "_half"
                                              : "";
}

void run_inner_product_ours(benchmark::State& state,
                            const InnerProductShape& s,
                            InnerProductWeights kind) {
  const bool int8 = kind == InnerProductWeights::kInt8;
  std::unique_ptr<Layer> layer = new_level_layer("InnerProduct");
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.fp16_storage = kind == InnerProductWeights::kHalf;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  pd.set_int(0, s.N);
  pd.set_int(2, s.N * s.K);
  pd.set_int(8, int8 ? 1 : 0);
  std::vector<Mat> weights = {
      gemm_blob(1, s.N * s.K, gemm_values(static_cast<size_t>(s.N) * s.K, 7u), false)};
  weights[0] = weights[0].reshape(s.N * s.K);
  if (int8) {
    // Values of gemm_values lie in [-1, 1]: 127 for the weights, 100 for the
    // input.
    weights.push_back(gemm_blob(1, s.N, std::vector<float>(s.N, 127.f), false).reshape(s.N));
    weights.push_back(gemm_blob(1, 1, std::vector<float>(1, 100.f), false).reshape(1));
  }
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  const std::vector<float> x = gemm_values(static_cast<size_t>(s.batch) * s.K, 8u);
  Mat bottom =
      s.batch == 1 ? gemm_blob(1, s.K, x, false).reshape(s.K) : gemm_blob(s.batch, s.K, x, true);
  Mat top;
  time_forward(state, *layer, bottom, top, opt);
  state.counters["flop"] = 2.0 * s.batch * s.N * s.K;
  layer->destroy_pipeline(opt);
  top.release();
  bottom.release();
}

void fill_inner_product(dnnl::memory& m, const std::vector<float>& v, bool int8) {
  if (!int8) {
    fill(m, v);
    return;
  }
  int8_t* bytes = static_cast<int8_t*>(m.get_data_handle());
  for (size_t i = 0; i < v.size(); i++)
    bytes[i] = static_cast<int8_t>(std::lround(v[i] * 100.f));
}

// int8: s8 source and weights, f32 output scaled once per output.
void run_inner_product_dnnl(benchmark::State& state, const InnerProductShape& s, bool int8) {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  const dt in_type = int8 ? dt::s8 : dt::f32;
  const dnnl::memory::desc src_desc({s.batch, s.K}, in_type, tag::nc);
  const dnnl::memory::desc w_plain({s.N, s.K}, in_type, tag::oi);
  const dnnl::memory::desc w_any({s.N, s.K}, in_type, tag::any);
  const dnnl::memory::desc dst_desc({s.batch, s.N}, dt::f32, tag::nc);
  dnnl::primitive_attr attr;
  if (int8)
    attr.set_output_scales(2, std::vector<float>(s.N, 1.f / 12700.f));
  const dnnl::inner_product_forward::primitive_desc pd(
      dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src_desc, w_any,
                                        dst_desc),
      attr, engine());
  dnnl::stream stream(engine());
  dnnl::memory w_user(w_plain, engine());
  fill_inner_product(w_user, gemm_values(static_cast<size_t>(s.N) * s.K, 7u), int8);
  const dnnl::memory w_mem = reordered(w_user, pd.weights_desc(), stream);
  dnnl::memory src_mem(src_desc, engine());
  fill_inner_product(src_mem, gemm_values(static_cast<size_t>(s.batch) * s.K, 8u), int8);
  dnnl::memory dst_mem(dst_desc, engine());
  dnnl::inner_product_forward ip(pd);
  std::unordered_map<int, dnnl::memory> args = {
      {DNNL_ARG_SRC, src_mem}, {DNNL_ARG_WEIGHTS, w_mem}, {DNNL_ARG_DST, dst_mem}};
  time_execute(state, stream, ip, args);
  state.counters["flop"] = 2.0 * s.batch * s.N * s.K;
}

// fp32 through OpenBLAS: y = W·x (cblas_sgemv) for one vector, Y = X·Wᵀ
// (cblas_sgemm) for a batch, W row-major N × K as the model stores it.
void run_inner_product_openblas(benchmark::State& state, const InnerProductShape& s) {
  const std::vector<float> w = gemm_values(static_cast<size_t>(s.N) * s.K, 7u);
  const std::vector<float> x = gemm_values(static_cast<size_t>(s.batch) * s.K, 8u);
  std::vector<float> y(static_cast<size_t>(s.batch) * s.N);
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      if (s.batch == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, s.N, s.K, 1.f, w.data(), s.K, x.data(), 1, 0.f,
                    y.data(), 1);
      else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.batch, s.N, s.K, 1.f, x.data(), s.K,
                    w.data(), s.K, 0.f, y.data(), s.N);
    });
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = 2.0 * s.batch * s.N * s.K;
}

// The bounds the issue sets the kernels against, measured in the same run:
// the level's peak from independent fused multiply-adds (16 accumulators,
// enough to cover the latency on two units), and a memcpy of the weight
// bytes that batch 1 must stream (fp32 and half).
constexpr int kPeakSteps = 1 << 16;

__attribute__((target("avx512f"))) float inner_product_fma_loop() {
  __m512 acc[16];
#pragma GCC unroll 16
  for (int a = 0; a < 16; a++)
    acc[a] = _mm512_set1_ps(static_cast<float>(a));
  const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  for (int i = 0; i < kPeakSteps; i++) {
#pragma GCC unroll 16
    for (int a = 0; a < 16; a++)
      acc[a] = _mm512_fmadd_ps(acc[a], m, c);
  }
  __m512 sum = acc[0];
#pragma GCC unroll 16
  for (int a = 1; a < 16; a++)
    sum = _mm512_add_ps(sum, acc[a]);
  // The lanes added from memory: GCC's _mm512_reduce_add_ps reads an
  // undefined register (-Wuninitialized).
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sum);
  float total = 0.f;
  for (const float lane : lanes)
    total += lane;
  return total;
}

// The same count of operations at 256 bits: 8 accumulators (16 with the
// two constants would not fit the 16 registers) at four times the steps;
// fused at the fma level, a multiply and an add at the avx level.
__attribute__((target("avx,fma"))) float inner_product_fma_loop256() {
  __m256 acc[8];
#pragma GCC unroll 8
  for (int a = 0; a < 8; a++)
    acc[a] = _mm256_set1_ps(static_cast<float>(a));
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (int i = 0; i < 4 * kPeakSteps; i++) {
#pragma GCC unroll 8
    for (int a = 0; a < 8; a++)
      acc[a] = _mm256_fmadd_ps(acc[a], m, c);
  }
  __m256 sum = acc[0];
  for (int a = 1; a < 8; a++)
    sum = _mm256_add_ps(sum, acc[a]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return lanes[0] + lanes[7];
}

__attribute__((target("avx"))) float inner_product_mul_add_loop256() {
  __m256 acc[8];
#pragma GCC unroll 8
  for (int a = 0; a < 8; a++)
    acc[a] = _mm256_set1_ps(static_cast<float>(a));
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (int i = 0; i < 4 * kPeakSteps; i++) {
#pragma GCC unroll 8
    for (int a = 0; a < 8; a++)
      acc[a] = _mm256_add_ps(_mm256_mul_ps(acc[a], m), c);
  }
  __m256 sum = acc[0];
  for (int a = 1; a < 8; a++)
    sum = _mm256_add_ps(sum, acc[a]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return lanes[0] + lanes[7];
}

void inner_product_peak_loop(benchmark::State& state) {
  const std::string& name = level().name;
  for (auto _ : state) {
    float sum = 0.f;
    const double seconds = seconds_of([&] {
      sum = name == "avx512" ? inner_product_fma_loop()
            : name == "fma"  ? inner_product_fma_loop256()
                             : inner_product_mul_add_loop256();
    });
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = 2.0 * 16 * 16 * kPeakSteps;
}

void run_weight_memcpy(benchmark::State& state, size_t bytes) {
  std::vector<char> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    const double seconds = seconds_of([&] { std::memcpy(b.data(), a.data(), bytes); });
    benchmark::DoNotOptimize(b.data());
    state.SetIterationTime(seconds);
  }
}

}  // namespace

void register_inner_product_rows() {
  for (InnerProductWeights kind :
       {InnerProductWeights::kFp32, InnerProductWeights::kHalf, InnerProductWeights::kInt8}) {
    for (const InnerProductShape& s : kInnerProductShapes) {
      const std::string suffix = "/" + level().name + "/" + s.name + inner_product_suffix(kind);
      benchmark::RegisterBenchmark(
          ("ours/InnerProduct" + suffix).c_str(),
          [s, kind](benchmark::State& st) { run_inner_product_ours(st, s, kind); })
          ->UseManualTime();
      // oneDNN has no half weights here: the half rows stand next to its fp32.
      const bool int8 = kind == InnerProductWeights::kInt8;
      benchmark::RegisterBenchmark(
          ("reference/InnerProduct" + suffix).c_str(),
          [s, int8](benchmark::State& st) { run_inner_product_dnnl(st, s, int8); })
          ->UseManualTime();
      if (kind == InnerProductWeights::kFp32)
        benchmark::RegisterBenchmark(
            ("openblas/InnerProduct" + suffix).c_str(),
            [s](benchmark::State& st) { run_inner_product_openblas(st, s); })
            ->UseManualTime();
      if (s.batch == 1 && !int8) {
        const size_t bytes =
            static_cast<size_t>(s.N) * s.K * (kind == InnerProductWeights::kHalf ? 2 : 4);
        benchmark::RegisterBenchmark(
            ("memcpy/InnerProduct" + suffix).c_str(),
            [bytes](benchmark::State& st) { run_weight_memcpy(st, bytes); })
            ->UseManualTime();
      }
    }
  }
  if (level().name == "avx512" || level().name == "fma" || level().name == "avx")
    benchmark::RegisterBenchmark(("peak/InnerProduct/" + level().name + "/fma_loop").c_str(),
                                 inner_product_peak_loop)
        ->UseManualTime();
}

// --------------------------------------------------------------- Gemm

namespace {

struct GemmShape {
  const char* name;
  int M, N, K;
  bool constant_a;
};
const GemmShape kGemmShapes[] = {
    {"64x64x64_constA", 64, 64, 64, true},
    {"64x64x64_bottoms", 64, 64, 64, false},
    {"256x256x256_constA", 256, 256, 256, true},
    {"256x256x256_bottoms", 256, 256, 256, false},
    {"512x512x512_constA", 512, 512, 512, true},
    {"512x512x512_bottoms", 512, 512, 512, false},
    {"1024x1024x1024_constA", 1024, 1024, 1024, true},
    {"1024x1024x1024_bottoms", 1024, 1024, 1024, false},
    {"512x64x512_constA", 512, 64, 512, true},
    {"512x64x512_bottoms", 512, 64, 512, false},
    {"256x64x256_constA", 256, 64, 256, true},
    {"768x1x256_constA", 768, 1, 256, true},
    {"768x1x256_bottoms", 768, 1, 256, false},
};

void set_gemm_counters(benchmark::State& state, const GemmShape& g) {
  state.counters["flop"] = 2.0 * g.M * g.N * g.K;
}

void run_gemm_ours(benchmark::State& state, const GemmShape& g) {
  std::unique_ptr<Layer> layer = new_level_layer("Gemm");
  // Scratch and outputs from pools, as the extractor hands them.
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  const std::vector<float> a = gemm_values(static_cast<size_t>(g.M) * g.K, 5u);
  const std::vector<float> b = gemm_values(static_cast<size_t>(g.K) * g.N, 6u);
  std::vector<Mat> weights;
  if (g.constant_a) {
    pd.set_int(4, 1);
    pd.set_int(7, g.M);
    pd.set_int(9, g.K);
    weights.push_back(gemm_blob(g.M, g.K, a, false));
  }
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  std::vector<Mat> bottoms;
  if (!g.constant_a)
    bottoms.push_back(gemm_blob(g.M, g.K, a, true));
  bottoms.push_back(gemm_blob(g.K, g.N, b, true));
  std::vector<Mat> tops(1);
  time_forward(state, *layer, bottoms, tops, opt);
  set_gemm_counters(state, g);
  state.SetLabel("output packing " + std::to_string(tops[0].packing));
  layer->destroy_pipeline(opt);
  tops.clear();
  bottoms.clear();
}

void run_gemm_dnnl(benchmark::State& state, const GemmShape& g) {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  const dnnl::memory::desc a_plain({g.M, g.K}, dt::f32, tag::ab);
  const dnnl::memory::desc b_desc({g.K, g.N}, dt::f32, tag::ab);
  const dnnl::memory::desc c_desc({g.M, g.N}, dt::f32, tag::ab);
  // A constant: the layout the primitive prefers, reordered once.
  const dnnl::memory::desc a_desc =
      g.constant_a ? dnnl::memory::desc({g.M, g.K}, dt::f32, tag::any) : a_plain;
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_desc, b_desc, c_desc), engine());
  dnnl::stream stream(engine());
  dnnl::memory a_user(a_plain, engine());
  std::vector<float> a = gemm_values(static_cast<size_t>(g.M) * g.K, 5u);
  std::memcpy(a_user.get_data_handle(), a.data(), a.size() * 4);
  const dnnl::memory a_mem = reordered(a_user, pd.src_desc(), stream);
  dnnl::memory b_mem(b_desc, engine());
  fill(b_mem, gemm_values(static_cast<size_t>(g.K) * g.N, 6u));
  dnnl::memory c_mem(c_desc, engine());
  dnnl::matmul matmul(pd);
  std::unordered_map<int, dnnl::memory> args = {
      {DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, b_mem}, {DNNL_ARG_DST, c_mem}};
  time_execute(state, stream, matmul, args);
  set_gemm_counters(state, g);
}

void run_gemm_openblas(benchmark::State& state, const GemmShape& g) {
  const std::vector<float> a = gemm_values(static_cast<size_t>(g.M) * g.K, 5u);
  const std::vector<float> b = gemm_values(static_cast<size_t>(g.K) * g.N, 6u);
  std::vector<float> c(static_cast<size_t>(g.M) * g.N);
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, g.M, g.N, g.K, 1.f, a.data(), g.K,
                  b.data(), g.N, 0.f, c.data(), g.N);
    });
    state.SetIterationTime(seconds);
  }
  set_gemm_counters(state, g);
}

}  // namespace

void register_gemm_rows() {
  for (const GemmShape& g : kGemmShapes) {
    const std::string suffix = "/" + level().name + "/" + g.name;
    benchmark::RegisterBenchmark(("ours/Gemm" + suffix).c_str(), [g](benchmark::State& st) {
      run_gemm_ours(st, g);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("reference/Gemm" + suffix).c_str(), [g](benchmark::State& st) {
      run_gemm_dnnl(st, g);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("openblas/Gemm" + suffix).c_str(), [g](benchmark::State& st) {
      run_gemm_openblas(st, g);
    })->UseManualTime();
  }
}

}  // namespace nn_layer_bench
