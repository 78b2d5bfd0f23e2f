// The FFT engine, the real FFT object and the voice features' real DFT
// against numpy's FFTs.
#include "src/common/zel_fft.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/internal/fft_engine_setup.h"
#include "src/common/zel_fft_engine.h"
#include "src/common/zel_real_dft.h"
#if defined(__x86_64__)
#include "src/common/x86/real_dft_avx.h"
#endif
#include "tests/support/command_output.h"

namespace {

struct AlignedDeleter {
  void operator()(float* p) const { free(p); }
};
using AlignedFloats = std::unique_ptr<float[], AlignedDeleter>;

// |count| zeroed floats on a 64-byte boundary (plus |offset| floats).
AlignedFloats Aligned(size_t count) {
  void* memory = nullptr;
  EXPECT_EQ(posix_memalign(&memory, 64, (count + 16) * sizeof(float)), 0);
  std::fill_n(static_cast<float*>(memory), count + 16, 0.0f);
  return AlignedFloats(static_cast<float*>(memory));
}

struct SetupDeleter {
  void operator()(ZelFftEngineSetup* setup) const { ZelFftEngine_DestroySetup(setup); }
};
using SetupPtr = std::unique_ptr<ZelFftEngineSetup, SetupDeleter>;

struct FftDeleter {
  void operator()(ZelFft* fft) const { ZelFft_Free(fft); }
};
using FftPtr = std::unique_ptr<ZelFft, FftDeleter>;

std::vector<float> RandomSignal(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> signal(count);
  for (float& x : signal)
    x = uniform(random);
  return signal;
}

std::string AsBytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

std::string Indented(const std::string& program) {
  std::string result;
  std::istringstream lines(program);
  for (std::string line; std::getline(lines, line);)
    result += "    " + line + "\n";
  return result;
}

// Runs |program| once per input (numpy imported as np, the input as the
// float32 array x) in one Python process, and reads the numbers it leaves in
// |out| for each.
std::vector<std::vector<double>> NumpyEach(const std::string& program,
                                           const std::vector<std::vector<float>>& inputs) {
  std::string lengths;
  std::string bytes;
  for (const std::vector<float>& input : inputs) {
    lengths += std::to_string(input.size()) + ",";
    bytes += AsBytes(input);
  }
  const std::string full =
      "import sys\nimport numpy as np\n"
      "data = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32)\n"
      "pos = 0\n"
      "for length in [" +
      lengths +
      "]:\n"
      "    x = data[pos:pos + length]\n"
      "    pos += length\n" +
      Indented(program) + "    print(' '.join(repr(float(v)) for v in np.ravel(out)))\n";
  std::istringstream text(test_support::RunPython(full, bytes));
  std::vector<std::vector<double>> results;
  for (std::string line; std::getline(text, line);) {
    std::istringstream numbers(line);
    results.emplace_back();
    for (double value; numbers >> value;)
      results.back().push_back(value);
  }
  EXPECT_EQ(results.size(), inputs.size());
  results.resize(inputs.size());
  return results;
}

// numpy.fft.rfft of x in the engine's ordered real layout.
const char kOrderedRfft[] =
    "X = np.fft.rfft(x.astype(np.float64))\n"
    "out = np.empty(len(x))\n"
    "out[0], out[1] = X[0].real, X[-1].real\n"
    "out[2::2], out[3::2] = X[1:-1].real, X[1:-1].imag";

double MaxAbs(const std::vector<double>& values) {
  double largest = 0.0;
  for (double v : values)
    largest = std::max(largest, fabs(v));
  return largest;
}

// Every element within 1e-5 of the reference's largest magnitude.
void ExpectClose(const float* actual, const std::vector<double>& expected, double scale = 1.0) {
  const double tolerance = 1e-5 * MaxAbs(expected) * scale;
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i] * scale, tolerance) << "at " << i;
}

// The sizes the library's callers transform (the real kind): the linear
// echo filters (128, 160, 256, 320), the post-processor and residual echo
// estimator (512, 1024), the stereo downmixer (128), the fingerprint delay
// estimator (256), GCC-PHAT (12288), the noise-suppression filters (320,
// 512, 1280), the vocoder's powers of two and the model adapter's lengths.
const int32_t kCallerSizes[] = {32,   64,   96,   128,  160,  256,   320,   512,  640,
                                1024, 1280, 2048, 4096, 8192, 12288, 16384, 24576};

TEST(ZelFftEngineTest, MatchesNumpyAndInvertsForEveryAllowedSize) {
  struct Case {
    ZelFftTransform kind;
    int32_t size;
  };
  std::vector<Case> cases;
  for (int32_t size : kCallerSizes)
    cases.push_back({kFftReal, size});
  // Complex sizes whose quarters take every radix first and last.
  for (int32_t size : {16, 32, 48, 80, 96, 320, 480, 1024, 12288})
    cases.push_back({kFftComplex, size});
  // The kind rides along as the last value of each input.
  std::vector<std::vector<float>> inputs;
  for (const Case& test : cases) {
    inputs.push_back(RandomSignal(test.kind == kFftReal ? test.size : 2 * test.size, test.size));
    inputs.back().push_back(static_cast<float>(test.kind));
  }
  const std::vector<std::vector<double>> references = NumpyEach(
      "kind, x = x[-1], x[:-1]\n"
      "if kind != 0:\n"
      "    out = np.fft.fft(x[0::2] + 1j * x[1::2].astype(np.float64))\n"
      "    out = np.column_stack([out.real, out.imag])\n"
      "else:\n" +
          Indented(kOrderedRfft),
      inputs);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& test = cases[c];
    SCOPED_TRACE(std::string(test.kind == kFftReal ? "real " : "complex ") +
                 std::to_string(test.size));
    SetupPtr setup(ZelFftEngine_NewSetup(test.size, test.kind));
    ASSERT_TRUE(setup);
    const size_t floats = test.kind == kFftReal ? test.size : 2 * test.size;
    const std::vector<float> signal(inputs[c].begin(), inputs[c].end() - 1);
    const std::vector<double>& expected = references[c];
    ASSERT_EQ(expected.size(), floats);

    AlignedFloats input = Aligned(floats), output = Aligned(floats), work = Aligned(floats);
    std::copy(signal.begin(), signal.end(), input.get());
    ZelFftEngine_TransformOrdered(setup.get(), input.get(), output.get(), work.get(), kFftForward);
    ExpectClose(output.get(), expected);

    // Null work and in-place transforms compute exactly the same.
    AlignedFloats same = Aligned(floats);
    std::copy(signal.begin(), signal.end(), same.get());
    ZelFftEngine_TransformOrdered(setup.get(), same.get(), same.get(), nullptr, kFftForward);
    ASSERT_TRUE(std::equal(same.get(), same.get() + floats, output.get()));

    // Backward of forward: N times the input, in place and apart.
    AlignedFloats back = Aligned(floats);
    ZelFftEngine_TransformOrdered(setup.get(), output.get(), back.get(), work.get(), kFftBackward);
    ZelFftEngine_TransformOrdered(setup.get(), same.get(), same.get(), nullptr, kFftBackward);
    ASSERT_TRUE(std::equal(same.get(), same.get() + floats, back.get()));
    const std::vector<double> original(signal.begin(), signal.end());
    ExpectClose(back.get(), original, test.size);
  }
}

// The factor rule, told apart from the engine's list-building: n = N/4
// loses all its 4s, then a 2, its 3s and its 5s (real kind), or its 5s, its
// 3s, its 4s and a 2 (complex kind); the 2, if any, leads.
std::vector<int32_t> FactorRule(int32_t n, ZelFftTransform kind) {
  auto take = [&n](int32_t radix) {
    int32_t count = 0;
    while (n % radix == 0)
      n /= radix, ++count;
    return count;
  };
  std::vector<int32_t> factors;
  if (kind == kFftReal) {
    const int32_t fours = take(4), twos = take(2), threes = take(3), fives = take(5);
    factors.insert(factors.end(), twos, 2);
    factors.insert(factors.end(), fours, 4);
    factors.insert(factors.end(), threes, 3);
    factors.insert(factors.end(), fives, 5);
  } else {
    const int32_t fives = take(5), threes = take(3), fours = take(4), twos = take(2);
    factors.insert(factors.end(), twos, 2);
    factors.insert(factors.end(), fives, 5);
    factors.insert(factors.end(), threes, 3);
    factors.insert(factors.end(), fours, 4);
  }
  EXPECT_EQ(n, 1);
  return factors;
}

TEST(ZelFftEngineTest, SetupFollowsTheFactorRule) {
  struct Case {
    ZelFftTransform kind;
    int32_t size;
    int32_t vector_count;  // N/8 real, N/4 complex
    std::vector<int32_t> factors;
  };
  const Case kCases[] = {
      {kFftReal, 96, 12, {2, 4, 3}},     {kFftReal, 320, 40, {4, 4, 5}},
      {kFftReal, 512, 64, {2, 4, 4, 4}}, {kFftComplex, 96, 24, {2, 3, 4}},
      {kFftComplex, 320, 80, {5, 4, 4}}, {kFftComplex, 512, 128, {2, 4, 4, 4}},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::string(test.kind == kFftReal ? "real " : "complex ") +
                 std::to_string(test.size));
    ASSERT_EQ(FactorRule(test.size / 4, test.kind), test.factors);
    SetupPtr setup(ZelFftEngine_NewSetup(test.size, test.kind));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->size, test.size);
    EXPECT_EQ(setup->kind, test.kind);
    EXPECT_EQ(setup->vector_count, test.vector_count);
    EXPECT_EQ(setup->factors[0], test.size / 4);
    ASSERT_EQ(setup->factors[1], static_cast<int32_t>(test.factors.size()));
    EXPECT_EQ(std::vector<int32_t>(setup->factors + 2, setup->factors + 2 + setup->factors[1]),
              test.factors);
    // One block, 64-byte aligned: 6 * vector count floats of lane twiddles,
    // then the pass twiddles.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(setup->storage) % 64, 0u);
    EXPECT_EQ(setup->lane_twiddles, setup->storage);
    EXPECT_EQ(setup->pass_twiddles, setup->storage + 6 * test.vector_count);
  }
}

// Where the processor has AVX, single transforms run two butterflies at a
// time and paired forward transforms two transforms at a time; both must
// give the baseline's values bit for bit, in both directions, in place or
// apart, at every size the callers use and complex sizes of every radix.
TEST(ZelFftEngineTest, AvxTransformsEqualTheBaselineBitForBit) {
  if (!ZelFftEngine_HasPairForward())
    GTEST_SKIP() << "no AVX on this processor";
  struct Case {
    ZelFftTransform kind;
    int32_t size;
  };
  std::vector<Case> cases;
  for (int32_t size : kCallerSizes)
    cases.push_back({kFftReal, size});
  for (int32_t size : {16, 32, 48, 80, 96, 160, 480, 1024, 12288})
    cases.push_back({kFftComplex, size});
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.kind == kFftReal ? "real " : "complex ") +
                 std::to_string(test.size));
    SetupPtr setup(ZelFftEngine_NewSetup(test.size, test.kind));
    ASSERT_TRUE(setup);
    const size_t floats = test.kind == kFftReal ? test.size : 2 * test.size;
    const size_t bytes = floats * sizeof(float);
    const std::vector<float> signal = RandomSignal(floats, test.size + 1);
    AlignedFloats input = Aligned(floats), work = Aligned(floats);
    AlignedFloats expected = Aligned(floats), actual = Aligned(floats);
    for (ZelFftDirection direction : {kFftForward, kFftBackward}) {
      std::copy(signal.begin(), signal.end(), input.get());
      ZelFftEngine_TransformOrderedBaseline(setup.get(), input.get(), expected.get(), work.get(),
                                            direction);
      ZelFftEngine_TransformOrdered(setup.get(), input.get(), actual.get(), work.get(), direction);
      ASSERT_EQ(memcmp(actual.get(), expected.get(), bytes), 0) << "direction " << direction;
      ZelFftEngine_TransformOrdered(setup.get(), input.get(), input.get(), nullptr, direction);
      ASSERT_EQ(memcmp(input.get(), expected.get(), bytes), 0) << "in place, " << direction;
    }
    if (test.kind != kFftReal)
      continue;
    // Two forward transforms side by side: each as the baseline's.
    const std::vector<float> other = RandomSignal(floats, test.size + 2);
    AlignedFloats a = Aligned(floats), b = Aligned(floats), expected_b = Aligned(floats);
    AlignedFloats out_a = Aligned(floats), out_b = Aligned(floats), pair_work = Aligned(4 * floats);
    std::copy(signal.begin(), signal.end(), a.get());
    std::copy(other.begin(), other.end(), b.get());
    ZelFftEngine_TransformOrderedBaseline(setup.get(), a.get(), expected.get(), work.get(),
                                          kFftForward);
    ZelFftEngine_TransformOrderedBaseline(setup.get(), b.get(), expected_b.get(), work.get(),
                                          kFftForward);
    ASSERT_TRUE(ZelFftEngine_TransformPairForward(setup.get(), a.get(), b.get(), out_a.get(),
                                                  out_b.get(), pair_work.get()));
    ASSERT_EQ(memcmp(out_a.get(), expected.get(), bytes), 0) << "pair, first";
    ASSERT_EQ(memcmp(out_b.get(), expected_b.get(), bytes), 0) << "pair, second";
  }
}

TEST(ZelFftEngineTest, ConstantAndAlternatingSignals) {
  for (int32_t n : {96, 320, 512}) {
    SCOPED_TRACE(n);
    SetupPtr setup(ZelFftEngine_NewSetup(n, kFftReal));
    ASSERT_TRUE(setup);
    AlignedFloats signal = Aligned(n), spectrum = Aligned(n);
    std::fill_n(signal.get(), n, 0.25f);
    ZelFftEngine_TransformOrdered(setup.get(), signal.get(), spectrum.get(), nullptr, kFftForward);
    EXPECT_NEAR(spectrum[0], 0.25f * n, 1e-4f);
    for (int32_t i = 1; i < n; ++i)
      ASSERT_NEAR(spectrum[i], 0.0f, 1e-4f) << i;
    for (int32_t i = 0; i < n; ++i)
      signal[i] = i % 2 ? -1.0f : 1.0f;
    ZelFftEngine_TransformOrdered(setup.get(), signal.get(), spectrum.get(), nullptr, kFftForward);
    EXPECT_NEAR(spectrum[1], static_cast<float>(n), 1e-4f);
    EXPECT_NEAR(spectrum[0], 0.0f, 1e-4f);
    for (int32_t i = 2; i < n; ++i)
      ASSERT_NEAR(spectrum[i], 0.0f, 1e-4f) << i;
  }
}

TEST(ZelFftEngineTest, RefusesSizesItCannotTransform) {
  struct Case {
    ZelFftTransform kind;
    int32_t size;
  };
  const Case kCases[] = {
      {kFftReal, 224},  // 224 / 4 = 56 = 8 * 7
      {kFftReal, 0},
      {kFftReal, -32},
      {kFftReal, 100},     // not a multiple of 32
      {kFftReal, 48},      // a multiple of 16 only
      {kFftReal, 24608},   // 6152 = 8 * 769 (and above the largest buffer)
      {kFftComplex, 112},  // 28 = 4 * 7
      {kFftComplex, 24},
      {kFftComplex, 12304},
      {static_cast<ZelFftTransform>(2), 128},
      // Sizes that factor (6400 = 2^8 * 5^2, 3200 = 2^7 * 5^2 points of N/4),
      // with buffers above the 24576 floats a transform may take on the stack.
      {kFftReal, 25600},
      {kFftComplex, 12800},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::to_string(test.kind) + " " + std::to_string(test.size));
    EXPECT_EQ(ZelFftEngine_NewSetup(test.size, test.kind), nullptr);
  }
  ZelFftEngine_DestroySetup(nullptr);
}

// The complex kind's internal vector pair k (four real parts, then four
// imaginary parts) goes to ordered group k/4 + (k mod 4) N/16 of four
// interleaved values; the real kind's reorder is a permutation too. Both
// directions undo each other.
TEST(ZelFftEngineTest, ReorderMovesBetweenInternalAndOrderedLayouts) {
  for (ZelFftTransform kind : {kFftReal, kFftComplex}) {
    for (int32_t size : {96, 320, 512}) {
      SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(size));
      SetupPtr setup(ZelFftEngine_NewSetup(size, kind));
      ASSERT_TRUE(setup);
      const int32_t floats = kind == kFftReal ? size : 2 * size;
      AlignedFloats internal = Aligned(floats), ordered = Aligned(floats), back = Aligned(floats);
      for (int32_t i = 0; i < floats; ++i)
        internal[i] = static_cast<float>(i);
      ZelFftEngine_Reorder(setup.get(), internal.get(), ordered.get(), kFftForward);
      if (kind == kFftComplex) {
        const int32_t groups_per_slot = size / 16;
        for (int32_t k = 0; k < size / 4; ++k) {
          const int32_t group = k / 4 + (k % 4) * groups_per_slot;
          for (int32_t s = 0; s < 4; ++s) {
            ASSERT_EQ(ordered[8 * group + 2 * s], internal[8 * k + s]) << k;
            ASSERT_EQ(ordered[8 * group + 2 * s + 1], internal[8 * k + 4 + s]) << k;
          }
        }
      }
      std::vector<float> sorted(ordered.get(), ordered.get() + floats);
      std::sort(sorted.begin(), sorted.end());
      ASSERT_TRUE(std::equal(sorted.begin(), sorted.end(), internal.get()));
      ZelFftEngine_Reorder(setup.get(), ordered.get(), back.get(), kFftBackward);
      EXPECT_TRUE(std::equal(back.get(), back.get() + floats, internal.get()));
    }
  }
}

TEST(ZelFftTest, WindowsMatchTheirDefinitions) {
  struct Case {
    int32_t n, m;
  };
  // m = n/2: the periodic square-root Hann window; slopes of 60 with a flat
  // top; slopes longer than half: the Hann window.
  const Case kCases[] = {{128, 64}, {320, 260}, {320, 100}};
  std::vector<std::vector<float>> inputs;
  for (const Case& test : kCases)
    inputs.push_back({static_cast<float>(test.n), static_cast<float>(test.m)});
  const std::vector<std::vector<double>> references = NumpyEach(
      "n, m = int(x[0]), int(x[1])\n"
      "r, i = n - m, np.arange(n)\n"
      "if r > n // 2:\n"
      "    out = np.hanning(n)\n"
      "else:\n"
      "    out = np.ones(n)\n"
      "    out[:r] = np.sqrt(0.5 - 0.5 * np.cos(np.pi * i[:r] / r))\n"
      "    out[m:] = np.sqrt(0.5 - 0.5 * np.cos(np.pi * (n - i[m:]) / r))\n"
      "if m * 2 == n:\n"
      "    assert np.allclose(out, np.sqrt(0.5 - 0.5 * np.cos(2 * np.pi * i / n)))",
      inputs);
  for (size_t c = 0; c < sizeof(kCases) / sizeof(kCases[0]); ++c) {
    const Case& test = kCases[c];
    SCOPED_TRACE(std::to_string(test.n) + " " + std::to_string(test.m));
    FftPtr fft(ZelFft_Create(test.n, test.m, true));
    ASSERT_TRUE(fft);
    ASSERT_EQ(references[c].size(), static_cast<size_t>(test.n));
    for (int32_t i = 0; i < test.n; ++i)
      ASSERT_NEAR(fft->window[i], references[c][i], 1e-6) << i;
  }
  FftPtr plain(ZelFft_Create(128, 64, false));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::all_of(plain->window, plain->window + 128, [](float w) { return w == 1.0f; }));
}

// Forward: numpy's rfft of the windowed signal over n; inverse: n times
// irfft, windowed. Caller buffers aligned and not.
TEST(ZelFftTest, MatchesNumpyWithScalingAndWindow) {
  struct Case {
    int32_t n;
    bool use_window;
    int offset;  // floats past an aligned start
  };
  std::vector<Case> cases;
  for (int32_t n : {96, 128, 160, 256, 320, 512, 640, 1024, 1280, 12288}) {
    for (bool use_window : {false, true}) {
      for (int offset : {0, 1})
        cases.push_back({n, use_window, offset});
    }
  }
  // Each input: the signal, then the window.
  std::vector<FftPtr> ffts;
  std::vector<std::vector<float>> inputs;
  for (const Case& test : cases) {
    ffts.emplace_back(ZelFft_Create(test.n, test.n / 2, test.use_window));
    ASSERT_TRUE(ffts.back());
    inputs.push_back(RandomSignal(test.n, test.n + test.offset));
    inputs.back().insert(inputs.back().end(), ffts.back()->window, ffts.back()->window + test.n);
  }
  const std::vector<std::vector<double>> references = NumpyEach(
      "s, w = x[:len(x)//2].astype(np.float64), x[len(x)//2:].astype(np.float64)\n"
      "n = len(s)\n"
      "X = np.fft.rfft(w * s) / n\n"
      "back = w * n * np.fft.irfft(X, n)\n"
      "out = np.concatenate([X.real, X.imag, back])",
      inputs);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& test = cases[c];
    const int32_t n = test.n;
    SCOPED_TRACE(std::to_string(n) + (test.use_window ? " windowed" : " plain") +
                 (test.offset ? " unaligned" : " aligned"));
    ZelFft* fft = ffts[c].get();
    const int32_t bins = n / 2 + 1;
    const std::vector<float> signal(inputs[c].begin(), inputs[c].begin() + n);
    const std::vector<double>& expected = references[c];
    ASSERT_EQ(expected.size(), static_cast<size_t>(2 * bins + n));

    AlignedFloats time = Aligned(n + 1), re = Aligned(bins), im = Aligned(bins);
    std::copy(signal.begin(), signal.end(), time.get() + test.offset);
    ZelFft_Forward(fft, time.get() + test.offset, re.get(), im.get(), n);
    const std::vector<double> spectrum(expected.begin(), expected.begin() + 2 * bins);
    const double tolerance = 1e-5 * MaxAbs(spectrum);
    for (int32_t k = 0; k < bins; ++k) {
      ASSERT_NEAR(re[k], expected[k], tolerance) << k;
      ASSERT_NEAR(im[k], expected[bins + k], tolerance) << k;
    }
    AlignedFloats back = Aligned(n + 1);
    ZelFft_Inverse(fft, re.get(), im.get(), back.get() + test.offset, n);
    ExpectClose(back.get() + test.offset,
                std::vector<double>(expected.begin() + 2 * bins, expected.end()));
    if (!test.use_window) {
      for (int32_t i = 0; i < n; ++i)
        ASSERT_NEAR(back[test.offset + i], signal[i], 1e-5f) << i;
    }
  }
}

TEST(ZelFftTest, ConstantInputAndInterleavedSpectrum) {
  FftPtr fft(ZelFft_Create(320, 160, false));
  ASSERT_TRUE(fft);
  std::vector<float> ones(320, 1.0f), re(161), im(161);
  ZelFft_Forward(fft.get(), ones.data(), re.data(), im.data(), 320);
  EXPECT_FLOAT_EQ(re[0], 1.0f);
  for (int k = 1; k < 161; ++k) {
    ASSERT_NEAR(re[k], 0.0f, 1e-6f) << k;
    ASSERT_NEAR(im[k], 0.0f, 1e-6f) << k;
  }
  for (int k = 0; k < 161; ++k)
    re[k] = static_cast<float>(k), im[k] = -static_cast<float>(k);
  std::vector<float> interleaved(322, 7.0f);
  const ZelSpectrumView view = {re.data(), im.data(), 161, false};
  ZelFft_InterleaveSpectrum(interleaved.data(), &view, 2, 5);
  EXPECT_EQ(interleaved[3], 7.0f);
  EXPECT_EQ(interleaved[4], 2.0f);
  EXPECT_EQ(interleaved[5], -2.0f);
  EXPECT_EQ(interleaved[9], -4.0f);
  EXPECT_EQ(interleaved[10], 7.0f);

  EXPECT_EQ(ZelFft_Create(224, 112, false), nullptr);
  ZelFft_Free(nullptr);
}

// The twiddle and cosine tables as the transform's description builds them:
// angles formed in single precision, cosines and sines in double stored as
// single, the twiddles in natural order and then bit-reversed as pairs.
const char kRealDftTables[] =
    "n = len(x)\n"
    "f = np.float32\n"
    "def trig(fn, angle):\n"
    "    return f(fn(np.float64(angle)))\n"
    "t = np.zeros(n // 2, dtype=np.float32)\n"
    "nw = n // 4\n"
    "if nw > 2:\n"
    "    nwh = nw // 2\n"
    "    delta = f(0.7853982) / f(nwh)\n"
    "    t[0], t[1] = 1, 0\n"
    "    t[nwh] = t[nwh + 1] = trig(np.cos, delta * f(nwh))\n"
    "    for j in range(2, nwh - 1, 2):\n"
    "        a = delta * f(j)\n"
    "        t[j], t[j + 1] = trig(np.cos, a), trig(np.sin, a)\n"
    "        t[nw - j], t[nw - j + 1] = trig(np.sin, a), trig(np.cos, a)\n"
    "    pairs = nw // 2\n"
    "    bits = pairs.bit_length() - 1\n"
    "    order = [int(format(p, '0%db' % bits)[::-1], 2) if bits else 0 for p in range(pairs)]\n"
    "    t[:nw] = t[:nw].reshape(pairs, 2)[order].ravel()\n"
    "nc = n // 4\n"
    "c = t[nw:]\n"
    "if nc > 1:\n"
    "    nch = nc // 2\n"
    "    delta = f(0.7853982) / f(nch)\n"
    "    c[0] = trig(np.cos, delta * f(nch))\n"
    "    c[nch] = f(0.5) * c[0]\n"
    "    for j in range(1, nch):\n"
    "        a = delta * f(j)\n"
    "        c[j] = f(0.5 * np.cos(np.float64(a)))\n"
    "        c[nc - j] = f(0.5 * np.sin(np.float64(a)))\n"
    "out = t";

TEST(ZelRealDftTest, MatchesNumpyAndRebuildsTables) {
  struct Case {
    const char* name;
    int n;
    std::vector<float> signal;
  };
  std::vector<float> impulse(512, 0.0f);
  impulse[0] = 1.0f;
  std::vector<Case> cases = {
      {"impulse", 512, impulse},
      {"ones", 512, std::vector<float>(512, 1.0f)},
      {"random 512", 512, RandomSignal(512, 5)},
  };
  // Every stage order: n/2 an even power of two (a radix-4 last stage) and
  // an odd one (radix-2 last).
  for (int n : {4, 8, 16, 32, 64, 128, 256, 1024, 2048})
    cases.push_back({"random", n, RandomSignal(n, n)});
  std::vector<std::vector<float>> inputs;
  for (const Case& test : cases)
    inputs.push_back(test.signal);
  const std::vector<std::vector<double>> references = NumpyEach(kOrderedRfft, inputs);
  const std::vector<std::vector<double>> tables = NumpyEach(kRealDftTables, inputs);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& test = cases[c];
    SCOPED_TRACE(std::string(test.name) + " " + std::to_string(test.n));
    const std::vector<double>& expected = references[c];
    std::vector<size_t> work(2 + 32, 0);
    std::vector<float> table(test.n / 2, 0.0f);
    std::vector<float> data = test.signal;
    ZelRealDft_Transform(test.n, 1, data.data(), work.data(), table.data());
    ExpectClose(data.data(), expected);
    EXPECT_EQ(work[0], static_cast<size_t>(test.n / 4));
    EXPECT_EQ(work[1], static_cast<size_t>(test.n / 4));
    ASSERT_EQ(tables[c].size(), table.size());
    for (size_t i = 0; i < table.size(); ++i)
      ASSERT_EQ(table[i], tables[c][i]) << "table entry " << i;
    // Tables already built, then rebuilt after zeroing work[0].
    data = test.signal;
    ZelRealDft_Transform(test.n, 1, data.data(), work.data(), table.data());
    ExpectClose(data.data(), expected);
    std::vector<float> again = test.signal;
    work[0] = 0;
    ZelRealDft_Transform(test.n, 1, again.data(), work.data(), table.data());
    EXPECT_EQ(again, data);
  }
  // Unusable arguments leave the data alone.
  std::vector<size_t> work(34, 0);
  std::vector<float> table(256), data(512, 1.0f);
  ZelRealDft_Transform(384, 1, data.data(), work.data(), table.data());
  ZelRealDft_Transform(512, -1, data.data(), work.data(), table.data());
  ZelRealDft_Transform(512, 1, data.data(), nullptr, table.data());
  EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](float x) { return x == 1.0f; }));
}

#if defined(__x86_64__)
// The AVX radix-4 group against the butterfly one value at a time, as the
// baseline writes it, on random values with zeros of either sign among
// them: the same floats bit for bit at every quarter length it takes, with
// twiddles and without (group 0).
TEST(ZelRealDftTest, AvxGroupEqualsTheButterflyBitForBit) {
  if (!__builtin_cpu_supports("avx"))
    GTEST_SKIP() << "no AVX on this processor";
  for (int m : {4, 16, 64}) {
    for (bool twiddled : {true, false}) {
      SCOPED_TRACE(std::to_string(m) + (twiddled ? " twiddled" : " group 0"));
      std::vector<float> data = RandomSignal(8 * m, m);
      data[3] = 0.0f;
      data[2 * m + 1] = -0.0f;
      const std::vector<float> w = RandomSignal(6, m + 1);
      std::vector<float> want = data;
      for (int k = 0; k < m; ++k) {
        float* q[4];
        for (int i = 0; i < 4; ++i)
          q[i] = want.data() + 2 * (k + i * m);
        const float sabr = q[0][0] + q[1][0], sabi = q[0][1] + q[1][1];
        const float dabr = q[0][0] - q[1][0], dabi = q[0][1] - q[1][1];
        const float scdr = q[2][0] + q[3][0], scdi = q[2][1] + q[3][1];
        const float dcdr = q[2][0] - q[3][0], dcdi = q[2][1] - q[3][1];
        const float x[3][2] = {
            {dabr - dcdi, dabi + dcdr}, {sabr - scdr, sabi - scdi}, {dabr + dcdi, dabi - dcdr}};
        q[0][0] = sabr + scdr, q[0][1] = sabi + scdi;
        for (int i = 0; i < 3; ++i) {
          const float wr = w[2 * i], wi = w[2 * i + 1];
          q[i + 1][0] = twiddled ? x[i][0] * wr - x[i][1] * wi : x[i][0];
          q[i + 1][1] = twiddled ? x[i][0] * wi + x[i][1] * wr : x[i][1];
        }
      }
      zel_real_dft::avx::RadixFourGroup(data.data(), m, twiddled ? w.data() : nullptr);
      EXPECT_EQ(memcmp(data.data(), want.data(), sizeof(float) * data.size()), 0);
    }
  }
}
#endif

}  // namespace

// Two forward transforms at once equal the same two one after the other,
// bit for bit: with and without the window, from aligned and unaligned
// signals, over sizes of every radix. Where the processor has no AVX the
// pair path is the two single transforms, and the comparison still holds.
TEST(ZelFftTest, PairedForwardTransformsEqualSingleOnes) {
  if (!ZelFftEngine_HasPairForward())
    printf("no AVX here: the paired transform runs as two single ones\n");
  struct Case {
    int32_t size;
    bool window;
    size_t offset;  // floats past an aligned start
  };
  const Case kCases[] = {{96, false, 0},   {160, true, 0},    {320, false, 1},  {640, true, 3},
                         {1280, false, 0}, {12288, false, 0}, {12288, true, 2}, {512, false, 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.window ? " windowed" : "") + " offset " +
                 std::to_string(c.offset));
    FftPtr fft(ZelFft_Create(c.size, c.size / 2, c.window));
    ASSERT_NE(fft, nullptr);
    AlignedFloats a = Aligned(c.size + c.offset);
    AlignedFloats b = Aligned(c.size + c.offset);
    const std::vector<float> signal_a = RandomSignal(c.size, 21);
    const std::vector<float> signal_b = RandomSignal(c.size, 22);
    std::copy(signal_a.begin(), signal_a.end(), a.get() + c.offset);
    std::copy(signal_b.begin(), signal_b.end(), b.get() + c.offset);
    const size_t bins = c.size / 2 + 1;
    std::vector<float> single_re[2], single_im[2], pair_re[2], pair_im[2];
    for (int k = 0; k < 2; ++k) {
      single_re[k].assign(bins, NAN);
      single_im[k].assign(bins, NAN);
      pair_re[k].assign(bins, NAN);
      pair_im[k].assign(bins, NAN);
    }
    ZelFft_Forward(fft.get(), a.get() + c.offset, single_re[0].data(), single_im[0].data(), c.size);
    ZelFft_Forward(fft.get(), b.get() + c.offset, single_re[1].data(), single_im[1].data(), c.size);
    ZelFft_ForwardPair(fft.get(), a.get() + c.offset, pair_re[0].data(), pair_im[0].data(),
                       b.get() + c.offset, pair_re[1].data(), pair_im[1].data());
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(0, memcmp(pair_re[k].data(), single_re[k].data(), bins * sizeof(float)))
          << "transform " << k << ", real parts";
      EXPECT_EQ(0, memcmp(pair_im[k].data(), single_im[k].data(), bins * sizeof(float)))
          << "transform " << k << ", imaginary parts";
    }
    // In packed order and unscaled: scaled as ZelFft_Forward scales, the
    // same bins.
    AlignedFloats packed[2] = {Aligned(c.size + 2), Aligned(c.size + 2)};
    ZelFft_ForwardPairPacked(fft.get(), a.get() + c.offset, packed[0].get(), b.get() + c.offset,
                             packed[1].get());
    const float n = static_cast<float>(c.size);
    for (int k = 0; k < 2; ++k) {
      std::vector<float> re(bins, 0.0f), im(bins, 0.0f);
      re[0] = packed[k][0] / n;
      re[bins - 1] = packed[k][1] * (1.0f / n);
      for (size_t bin = 1; bin + 1 < bins; ++bin) {
        re[bin] = packed[k][2 * bin] * (1.0f / n);
        im[bin] = packed[k][2 * bin + 1] * (1.0f / n);
      }
      EXPECT_EQ(0, memcmp(re.data(), single_re[k].data(), bins * sizeof(float)))
          << "packed transform " << k << ", real parts";
      EXPECT_EQ(0, memcmp(im.data(), single_im[k].data(), bins * sizeof(float)))
          << "packed transform " << k << ", imaginary parts";
    }
  }
}
