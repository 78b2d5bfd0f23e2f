// Forward plus inverse real FFT at the sizes the DSP library's callers use
// (the linear echo filters 128, 160, 256, 320; the post-processor 512,
// 1024; the noise-suppression filters 320, 512, 1280; the vocoder's 1024,
// 2048; GCC-PHAT 12288): the library's engine next to FFTW 3 (single
// precision, FFTW_MEASURE, one thread) in the same run, then the time per
// transform of each and their ratio. Also two forward transforms of 512,
// 1024 and 12288 points through ZelFft, one after the other and paired
// (BM_ZelFftTwoForward/<n>/<paired>), as the post-processor and GCC-PHAT
// run them.
#include <fftw3.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>

#include "benchmark/benchmark.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_fft_engine.h"

namespace {

const int kSizes[] = {128, 160, 256, 320, 512, 1024, 1280, 2048, 12288};

float* AlignedFloats(int n) {
  void* memory = nullptr;
  if (posix_memalign(&memory, 64, n * sizeof(float)) != 0)
    abort();
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  float* values = static_cast<float*>(memory);
  for (int i = 0; i < n; ++i)
    values[i] = uniform(random);
  return values;
}

void BM_ZelFftEngine(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ZelFftEngineSetup* setup = ZelFftEngine_NewSetup(n, kFftReal);
  float* signal = AlignedFloats(n);
  float* spectrum = AlignedFloats(n);
  float* work = AlignedFloats(n);
  for (auto _ : state) {
    ZelFftEngine_TransformOrdered(setup, signal, spectrum, work, kFftForward);
    ZelFftEngine_TransformOrdered(setup, spectrum, signal, work, kFftBackward);
    benchmark::DoNotOptimize(signal);
    benchmark::ClobberMemory();
  }
  free(signal);
  free(spectrum);
  free(work);
  ZelFftEngine_DestroySetup(setup);
}

void BM_Fftw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  float* signal = fftwf_alloc_real(n);
  fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, signal, spectrum, FFTW_MEASURE);
  fftwf_plan backward = fftwf_plan_dft_c2r_1d(n, spectrum, signal, FFTW_MEASURE);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (int i = 0; i < n; ++i)
    signal[i] = uniform(random);
  for (auto _ : state) {
    fftwf_execute(forward);
    fftwf_execute(backward);
    benchmark::DoNotOptimize(signal);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(backward);
  fftwf_free(signal);
  fftwf_free(spectrum);
}

// Two forward transforms through ZelFft: one after the other (paired 0)
// or side by side on AVX (paired 1, two single ones without AVX).
void BM_ZelFftTwoForward(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool paired = state.range(1) != 0;
  ZelFft* fft = ZelFft_Create(n, n / 2, false);
  float* a = AlignedFloats(n);
  float* b = AlignedFloats(n);
  float* spectra = AlignedFloats(2 * n + 8);
  float* a_re = spectra;
  float* a_im = spectra + n / 2 + 1;
  float* b_re = spectra + n + 2;
  float* b_im = spectra + 3 * n / 2 + 3;
  for (auto _ : state) {
    if (paired) {
      ZelFft_ForwardPair(fft, a, a_re, a_im, b, b_re, b_im);
    } else {
      ZelFft_Forward(fft, a, a_re, a_im, n);
      ZelFft_Forward(fft, b, b_re, b_im, n);
    }
    benchmark::DoNotOptimize(spectra);
    benchmark::ClobberMemory();
  }
  state.SetLabel(ZelFftEngine_HasPairForward() ? "avx" : "no avx");
  free(a);
  free(b);
  free(spectra);
  ZelFft_Free(fft);
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  for (int n : kSizes)
    benchmark->Arg(n);
}

BENCHMARK(BM_ZelFftEngine)->Apply(Sizes);
BENCHMARK(BM_ZelFftTwoForward)->ArgsProduct({{512, 1024, 12288}, {0, 1}});
BENCHMARK(BM_Fftw)->Apply(Sizes);

// Keeps each run's time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        nanoseconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // One iteration is a forward and an inverse transform: half of it per
  // transform.
  void PrintRatios() const {
    printf("\nreal FFT, ns per transform (forward and inverse averaged), ours / FFTW 3:\n");
    for (int n : kSizes) {
      const std::string suffix = "/" + std::to_string(n);
      const auto ours = nanoseconds_.find("BM_ZelFftEngine" + suffix);
      const auto fftw = nanoseconds_.find("BM_Fftw" + suffix);
      if (ours == nanoseconds_.end() || fftw == nanoseconds_.end())
        continue;
      printf("  %5d points: %8.1f ns vs %8.1f ns, ratio %.2f\n", n, ours->second / 2,
             fftw->second / 2, ours->second / fftw->second);
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
