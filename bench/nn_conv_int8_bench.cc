// The int8 convolution kernels of the x86 classes next to oneDNN 2.6's int8
// convolution (s8 input and weights, s32 sums, one thread), on the int32
// sums alone: our family's driver on an already padded int8 input with its
// prepared weights and its scratch from a pool allocator (as an extractor
// gives its layers), oneDNN's primitive with its own weight layout (reordered
// once, outside the timing) and its own padding. Shapes:
//   3x3 64->64 at 56x56 (pad 1): Winograd F(4,3) and im2col-gemm
//   1x1 256->64 at 56x56: im2col-gemm
//   3x3 stride 2 32->64 at 112x112 (pad 1): im2col-gemm
// Families: avx2 (next to ONEDNN_MAX_CPU_ISA=AVX2), fma, the classes' own
// 128-bit code, and sse2, the baseline class's (next to
// ONEDNN_MAX_CPU_ISA=SSE41); and the AVX-512 class's own int8 kernels
// (ours_avx512, on processors with AVX-512; next to
// ONEDNN_MAX_CPU_ISA=AVX512_CORE). Each row reports GMAC/s
// (the direct convolution's multiply-adds per second) and, for the avx2
// rows, the fraction of this core's 256-bit pair multiply-add peak
// (PairMaddPeak: 16 multiply-adds per vpmaddwd). Run from a plain build:
//   OMP_NUM_THREADS=1 ONEDNN_MAX_CPU_ISA=AVX2 build-plain/bench/nn_conv_int8_bench
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "oneapi/dnnl/dnnl.hpp"

namespace {

using mirava::vexa::Mat;
using mirava::vexa::NetOptions;
using mirava::vexa::sse2::ConvInt8Family;

struct ConvShape {
  const char* name;
  int c_in, c_out, k, stride, h, w;  // h, w: the input before padding
  bool winograd;
  int out_h() const { return (h + 2 * (k / 2) - k) / stride + 1; }
  int out_w() const { return (w + 2 * (k / 2) - k) / stride + 1; }
  double macs() const { return double(c_in) * c_out * k * k * out_h() * out_w(); }
};

const ConvShape kShapes[] = {{"3x3_64to64_56_winograd", 64, 64, 3, 1, 56, 56, true},
                             {"3x3_64to64_56_gemm", 64, 64, 3, 1, 56, 56, false},
                             {"1x1_256to64_56_gemm", 256, 64, 1, 1, 56, 56, false},
                             {"3x3s2_32to64_112_gemm", 32, 64, 3, 2, 112, 112, false}};

std::vector<int8_t> pattern(size_t n, unsigned seed) {
  std::vector<int8_t> v(n);
  unsigned x = seed;
  for (int8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<int8_t>(static_cast<int>(x >> 24) % 255 - 127);
  }
  return v;
}

// The padded input at packing 8 (c_in a multiple of 8).
Mat padded_input(const ConvShape& s, const std::vector<int8_t>& x) {
  const int p = s.k / 2;
  const int W = s.w + 2 * p, H = s.h + 2 * p;
  Mat m;
  m.create(W, H, s.c_in / 8, 8u, 8, nullptr);
  std::memset(m.data, 0, m.cstep * m.c * m.elemsize);
  for (int q = 0; q < s.c_in; q++)
    for (int y = 0; y < s.h; y++)
      for (int xx = 0; xx < s.w; xx++)
        static_cast<int8_t*>(m.data)[((q / 8) * m.cstep + size_t(y + p) * W + xx + p) * 8 + q % 8] =
            x[(size_t(q) * s.h + y) * s.w + xx];
  return m;
}

// One of our drivers on the packing-8 input with its weights for one
// thread: prepare(weights_flat, weights, opt), then run(padded, sums,
// weights, opt) timed, its scratch from a pool allocator as an extractor's.
template <typename Prepare, typename Run>
void run_driver(benchmark::State& state, const ConvShape& s, Prepare prepare, Run run) {
  const std::vector<int8_t> x = pattern(size_t(s.c_in) * s.h * s.w, 1);
  const std::vector<int8_t> w = pattern(size_t(s.c_out) * s.c_in * s.k * s.k, 2);
  Mat weights_flat;
  weights_flat.create(int(w.size()), 1u);
  std::memcpy(weights_flat.data, w.data(), w.size());
  const Mat padded = padded_input(s, x);
  Mat sums;
  sums.create(s.out_w(), s.out_h(), s.c_out / 4, 16u, 4, nullptr);
  mirava::vexa::PoolAllocator pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.temp_alloc = &pool;
  Mat weights;
  prepare(weights_flat, weights, opt);
  for (auto _ : state) {
    if (run(padded, sums, weights, opt) != 0) {
      state.SkipWithError("driver failed");
      return;
    }
    benchmark::DoNotOptimize(sums.data);
  }
  state.counters["GMAC/s"] =
      benchmark::Counter(s.macs() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void run_ours(benchmark::State& state, const ConvInt8Family& family, const ConvShape& s) {
  run_driver(
      state, s,
      [&](const Mat& weights_flat, Mat& weights, const NetOptions& opt) {
        if (s.winograd)
          family.prepare_winograd43(weights_flat, weights, s.c_in, s.c_out, opt);
        else
          family.pack_gemm(weights_flat, weights, s.c_in, s.c_out, s.k, s.k, opt);
      },
      [&](const Mat& padded, Mat& sums, const Mat& weights, const NetOptions& opt) {
        return s.winograd
                   ? family.winograd43(padded, sums, weights, 1, opt)
                   : family.gemm(padded, sums, weights, s.k, s.k, 1, 1, s.stride, s.stride, 1, opt);
      });
}

// The AVX-512 class's int8 kernels: Winograd F(4,3) or the im2col-gemm.
void run_ours_avx512(benchmark::State& state, const ConvShape& s) {
  namespace a = mirava::vexa::avx512;
  run_driver(
      state, s,
      [&](const Mat& weights_flat, Mat& weights, const NetOptions&) {
        if (s.winograd)
          a::conv_int8_winograd43_pack_weights_avx512(weights_flat, weights, s.c_out, s.c_in, 1);
        else
          a::conv_int8_pack_weights_gemm_avx512(weights_flat, weights, s.c_out, s.c_in, s.k * s.k,
                                                true, 1);
      },
      [&](const Mat& padded, Mat& sums, const Mat& weights, const NetOptions& opt) {
        return s.winograd ? a::conv_int8_winograd43_avx512(padded, sums, weights, 1, opt)
                          : a::conv_int8_im2col_gemm_avx512(padded, sums, weights, s.k, s.k, 1, 1,
                                                            s.stride, s.stride, 1, opt);
      });
}

void run_dnnl(benchmark::State& state, const ConvShape& s) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const int p = s.k / 2;
  const dnnl::memory::dims src_dims = {1, s.c_in, s.h, s.w};
  const dnnl::memory::dims wei_dims = {s.c_out, s.c_in, s.k, s.k};
  const dnnl::memory::dims dst_dims = {1, s.c_out, s.out_h(), s.out_w()};
  const dnnl::memory::desc src_any(src_dims, dt::s8, tag::any);
  const dnnl::memory::desc wei_any(wei_dims, dt::s8, tag::any);
  const dnnl::memory::desc dst_any(dst_dims, dt::s32, tag::any);
  dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                      dnnl::algorithm::convolution_auto, src_any, wei_any, dst_any,
                                      {s.stride, s.stride}, {p, p}, {p, p}),
      engine);
  const std::vector<int8_t> x = pattern(size_t(s.c_in) * s.h * s.w, 1);
  const std::vector<int8_t> w = pattern(size_t(s.c_out) * s.c_in * s.k * s.k, 2);
  dnnl::memory src_plain({src_dims, dt::s8, tag::nchw}, engine, const_cast<int8_t*>(x.data()));
  dnnl::memory wei_plain({wei_dims, dt::s8, tag::oihw}, engine, const_cast<int8_t*>(w.data()));
  dnnl::memory src(pd.src_desc(), engine), wei(pd.weights_desc(), engine),
      dst(pd.dst_desc(), engine);
  dnnl::reorder(src_plain, src).execute(stream, src_plain, src);
  dnnl::reorder(wei_plain, wei).execute(stream, wei_plain, wei);
  stream.wait();
  dnnl::convolution_forward conv(pd);
  for (auto _ : state) {
    conv.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}});
    stream.wait();
  }
  state.SetLabel(pd.impl_info_str());
  state.counters["GMAC/s"] =
      benchmark::Counter(s.macs() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The core's 256-bit pair multiply-add rate: 12 independent chains of
// vpmaddwd, 16 multiply-adds each (the instruction the kernels' inner pair
// step is made of; its 32-bit add runs beside it on other ports).
__attribute__((target("avx2"))) void PairMaddPeak(benchmark::State& state) {
  __m256i a0 = _mm256_set1_epi32(1), a1 = _mm256_set1_epi32(2), a2 = _mm256_set1_epi32(3),
          a3 = _mm256_set1_epi32(4), a4 = _mm256_set1_epi32(5), a5 = _mm256_set1_epi32(6),
          a6 = _mm256_set1_epi32(7), a7 = _mm256_set1_epi32(8), a8 = _mm256_set1_epi32(9),
          a9 = _mm256_set1_epi32(10), a10 = _mm256_set1_epi32(11), a11 = _mm256_set1_epi32(12);
  const __m256i b = _mm256_set1_epi16(1);
  const int64_t kSteps = 1 << 20;
  for (auto _ : state) {
    for (int64_t n = 0; n < kSteps; n++) {
      // Twelve independent vpmaddwd, none of which the compiler may merge.
      __asm__ volatile(
          "vpmaddwd %12, %0, %0\n\tvpmaddwd %12, %1, %1\n\tvpmaddwd %12, %2, %2\n\t"
          "vpmaddwd %12, %3, %3\n\tvpmaddwd %12, %4, %4\n\tvpmaddwd %12, %5, %5\n\t"
          "vpmaddwd %12, %6, %6\n\tvpmaddwd %12, %7, %7\n\tvpmaddwd %12, %8, %8\n\t"
          "vpmaddwd %12, %9, %9\n\tvpmaddwd %12, %10, %10\n\tvpmaddwd %12, %11, %11"
          : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7),
            "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11)
          : "x"(b));
    }
  }
  for (const __m256i& a : {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11})
    benchmark::DoNotOptimize(a);
  state.counters["GMAC/s"] = benchmark::Counter(double(kSteps) * 12 * 16 * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void register_all() {
  const bool avx2 = mirava::vexa::cpu_has_avx2() != 0;
  const bool avx512 = mirava::vexa::cpu_has_avx512() != 0;
  for (const ConvShape& s : kShapes) {
    if (avx512) {
      benchmark::RegisterBenchmark((std::string("ours_avx512/") + s.name).c_str(),
                                   [&s](benchmark::State& st) { run_ours_avx512(st, s); })
          ->Unit(benchmark::kMillisecond);
    }
    if (avx2) {
      benchmark::RegisterBenchmark(
          (std::string("ours_avx2/") + s.name).c_str(),
          [&s](benchmark::State& st) { run_ours(st, mirava::vexa::avx2::conv_int8_family(), s); })
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(
        (std::string("ours_fma/") + s.name).c_str(),
        [&s](benchmark::State& st) { run_ours(st, mirava::vexa::fma::conv_int8_family(), s); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        (std::string("ours_sse2/") + s.name).c_str(),
        [&s](benchmark::State& st) { run_ours(st, mirava::vexa::sse2::conv_int8_family(), s); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("onednn/") + s.name).c_str(),
                                 [&s](benchmark::State& st) { run_dnnl(st, s); })
        ->Unit(benchmark::kMillisecond);
  }
  if (avx2)
    benchmark::RegisterBenchmark("PairMaddPeak", PairMaddPeak)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
