// The vector math of the x86 kernels is timed per function and width
// ("ours/vmath_exp_x8/fma/16384") next to a loop of the C library's float
// function over the same 16384 values ("reference/…"), so the table's ratio
// is its speed-up over the library.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"

namespace nn_layer_bench {

namespace {

using mirava::vexa::VectorFunction;

// Shared by the input arrays, both timed loops, the item counts and the row names, so changing it
// renames every row. One array is 16384 * 4 = 65536 bytes.
constexpr int kVectorMathValues = 16384;

struct MathRow {
  const char* name;
  VectorFunction function;
  // The C library's loop over the same values (second: the second argument).
  float (*library)(float, float);
  // Both arguments are drawn from this one range, so it has to suit each of them: pow's 0.1 to 10
  // keeps its base positive, and asin's -1 to 1 stays in the domain.
  float low, high;
  // Decides whether the vector routine gets the second array or a null pointer; the library
  // function takes both values either way and ignores the one it has no use for.
  bool two_arguments;
};

const MathRow kMathRows[] = {
    {"exp", VectorFunction::kExp, [](float x, float) { return std::exp(x); }, -80, 80, false},
    {"log", VectorFunction::kLog, [](float x, float) { return std::log(x); }, 1e-3f, 1e3f, false},
    {"pow", VectorFunction::kPow, [](float a, float b) { return std::pow(a, b); }, 0.1f, 10, true},
    {"tanh", VectorFunction::kTanh, [](float x, float) { return std::tanh(x); }, -10, 10, false},
    {"sigmoid", VectorFunction::kSigmoid, [](float x, float) { return 1.f / (1.f + std::exp(-x)); },
     -10, 10, false},
    {"sin", VectorFunction::kSin, [](float x, float) { return std::sin(x); }, -100, 100, false},
    {"cosine", VectorFunction::kCosine, [](float x, float) { return std::cos(x); }, -100, 100,
     false},
    {"tan", VectorFunction::kTan, [](float x, float) { return std::tan(x); }, -1.5f, 1.5f, false},
    {"asin", VectorFunction::kAsin, [](float x, float) { return std::asin(x); }, -1, 1, false},
    {"acos", VectorFunction::kAcos, [](float x, float) { return std::acos(x); }, -1, 1, false},
    {"atan", VectorFunction::kAtan, [](float x, float) { return std::atan(x); }, -10, 10, false},
    {"atan2", VectorFunction::kAtan2, [](float y, float x) { return std::atan2(y, x); }, -10, 10,
     true},
    {"reciprocal", VectorFunction::kReciprocal, [](float x, float) { return 1.f / x; }, 0.1f, 10,
     false},
    {"quotient", VectorFunction::kQuotient, [](float a, float b) { return a / b; }, 0.1f, 10, true},
    {"sqrt", VectorFunction::kSqrt, [](float x, float) { return std::sqrt(x); }, 0.1f, 10, false},
    {"rsqrt", VectorFunction::kRSqrt, [](float x, float) { return 1.f / std::sqrt(x); }, 0.1f, 10,
     false},
};

// A linear congruential generator that relies on unsigned wraparound. The same seed gives the same
// values, which is how the two timed functions get identical inputs without sharing an array.
std::vector<float> math_values(float low, float high, unsigned seed) {
  std::vector<float> v(kVectorMathValues);
  unsigned x = seed;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves a 24-bit integer, which a float holds exactly; dividing by
    // 2^24 gives a fraction from 0 to just under 1. For example, 8388608 becomes 0.5, which lands
    // on 0 in the range -80 to 80.
    f = low + (high - low) * (static_cast<float>(x >> 8) / 16777216.f);
  }
  return v;
}

// A level name other than the three tested falls through to SSE2, so a new level needs its own
// case here and in level_widths.
mirava::vexa::IsaLevel isa_of_level() {
  using mirava::vexa::IsaLevel;
  const std::string& name = level().name;
  return name == "avx512" ? IsaLevel::kAvx512
         : name == "fma"  ? IsaLevel::kFma
         : name == "avx"  ? IsaLevel::kAvx
                          : IsaLevel::kSse2;
}

void run_vector_math(benchmark::State& state, const MathRow& row, int lanes) {
  const std::vector<float> pristine = math_values(row.low, row.high, 5u);
  const std::vector<float> second = math_values(row.low, row.high, 6u);
  std::vector<float> work = pristine;
  const mirava::vexa::VectorMathRoutine run = mirava::vexa::vector_math_routine(isa_of_level());
  for (auto _ : state) {
    // The routine overwrites its input, so each pass starts from a fresh copy; otherwise exp would
    // be fed its own results. The copy stays outside the timed section.
    std::memcpy(work.data(), pristine.data(), work.size() * 4);
    bool ran = false;
    const double seconds = seconds_of([&] {
      ran = run(row.function, lanes, 0, 0.f, 0.f, work.data(),
                row.two_arguments ? second.data() : nullptr, kVectorMathValues);
    });
    // The routine reports false for a width it does not offer; the row then ends as an error
    // instead of reporting the time of a call that computed nothing.
    if (!ran) {
      state.SkipWithError("no such width");
      break;
    }
    benchmark::DoNotOptimize(work.data());
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kVectorMathValues);
}

// Seeds and range match run_vector_math, so both sides see the same numbers. The function is
// called through the row's pointer, one value at a time.
void run_library_math(benchmark::State& state, const MathRow& row) {
  const std::vector<float> pristine = math_values(row.low, row.high, 5u);
  const std::vector<float> second = math_values(row.low, row.high, 6u);
  std::vector<float> work = pristine;
  for (auto _ : state) {
    std::memcpy(work.data(), pristine.data(), work.size() * 4);
    const double seconds = seconds_of([&] {
      for (int i = 0; i < kVectorMathValues; i++)
        work[i] = row.library(work[i], second[i]);
    });
    benchmark::DoNotOptimize(work.data());
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kVectorMathValues);
}

// Float lanes per vector, widest first, limited to what the level's registers hold: 16 floats fill
// 512 bits, 8 fill 256 and 4 fill 128.
std::vector<int> level_widths() {
  const std::string& name = level().name;
  if (name == "avx512")
    return {16, 8, 4};
  if (name == "fma" || name == "avx")
    return {8, 4};
  return {4};
}

}  // namespace

void register_vector_math_rows() {
  for (const MathRow& row : kMathRows) {
    for (int lanes : level_widths()) {
      const std::string name = std::string("vmath_") + row.name + "_x" + std::to_string(lanes) +
                               "/" + level().name + "/" + std::to_string(kVectorMathValues);
      benchmark::RegisterBenchmark(("ours/" + name).c_str(), [row, lanes](benchmark::State& st) {
        run_vector_math(st, row, lanes);
      })->UseManualTime();
      // The library loop does not depend on the width, yet it is registered again for each one so
      // that every "ours" name has a "reference" partner with the same suffix. At avx512 that
      // makes 16 functions * 3 widths * 2 = 96 benchmarks.
      benchmark::RegisterBenchmark(("reference/" + name).c_str(), [row](benchmark::State& st) {
        run_library_math(st, row);
      })->UseManualTime();
    }
  }
}

}  // namespace nn_layer_bench
