// The three adaptive linear echo filters (types 0, 1 and 2) on a synthetic
// echo path: steady-state echo return loss enhancement for white noise and
// espeak-ng speech at 16 and 32 kHz, re-convergence after a path change,
// the bulk delay, recovery from non-finite input, and the shared block
// machinery (divergence guard, constraint schedule).
#include <math.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/aecns/internal/linear_filter_blocks.h"
#include "src/aecns/zel_linear_filter_amdf.h"
#include "src/aecns/zel_linear_filter_mdf.h"
#include "src/aecns/zel_linear_filter_smdf.h"
#include "src/common/zel_fft.h"
#include "src/common/zel_log.h"
#include "src/common/zel_spectral_activity.h"
#include "tests/src/common/dsp_test_signals.h"

namespace {

using Signal = std::vector<float>;

// One filter type behind a common face, so that every test runs over all.
struct Kind {
  const char* name;
  int32_t block_ms_num;  // block length = rate * num / 4000 (4 ms or 5 ms)
  void* (*create)(int32_t block, int32_t rate);
  void (*free)(void* filter);
  void (*reset)(void* filter);
  int32_t (
      *process)(void* filter, const float* capture, const float* far, float* error, float* echo);
  int32_t (*delay)(const void* filter);
  int32_t (*block_count)(const void* filter);
  bool echo_is_capture_minus_error;
  int32_t fresh_delay_partition;  // dominant partition of an all-zero filter
};

const Kind kKinds[] = {
    {"mdf", 16,
     [](int32_t block, int32_t rate) -> void* { return ZelLinearFilterMdf_Create(block, rate); },
     [](void* f) { ZelLinearFilterMdf_Free(static_cast<ZelLinearFilterMdf*>(f)); },
     [](void* f) { ZelLinearFilterMdf_Reset(static_cast<ZelLinearFilterMdf*>(f)); },
     [](void* f, const float* d, const float* x, float* e, float* y) {
       return ZelLinearFilterMdf_Process(static_cast<ZelLinearFilterMdf*>(f), d, x, e, y);
     },
     [](const void* f) {
       return ZelLinearFilterMdf_GetDelay(static_cast<const ZelLinearFilterMdf*>(f));
     },
     [](const void* f) { return static_cast<const ZelLinearFilterMdf*>(f)->block_count; }, true, 0},
    {"amdf", 20, [](int32_t block, int32_t) -> void* { return ZelLinearFilterAmdf_Create(block); },
     [](void* f) { ZelLinearFilterAmdf_Free(static_cast<ZelLinearFilterAmdf*>(f)); },
     [](void* f) { ZelLinearFilterAmdf_Reset(static_cast<ZelLinearFilterAmdf*>(f)); },
     [](void* f, const float* d, const float* x, float* e, float* y) {
       return ZelLinearFilterAmdf_Process(static_cast<ZelLinearFilterAmdf*>(f), d, x, e, y);
     },
     [](const void* f) {
       return ZelLinearFilterAmdf_GetDelay(static_cast<const ZelLinearFilterAmdf*>(f));
     },
     [](const void* f) { return static_cast<const ZelLinearFilterAmdf*>(f)->block_count; }, false,
     kZelAmdfPartitions - 1},
    {"smdf", 16,
     [](int32_t block, int32_t rate) -> void* { return ZelLinearFilterSmdf_Create(block, rate); },
     [](void* f) { ZelLinearFilterSmdf_Free(static_cast<ZelLinearFilterSmdf*>(f)); },
     [](void* f) { ZelLinearFilterSmdf_Reset(static_cast<ZelLinearFilterSmdf*>(f)); },
     [](void* f, const float* d, const float* x, float* e, float* y) {
       return ZelLinearFilterSmdf_Process(static_cast<ZelLinearFilterSmdf*>(f), d, x, e, y);
     },
     [](const void* f) {
       return ZelLinearFilterSmdf_GetDelay(static_cast<const ZelLinearFilterSmdf*>(f));
     },
     [](const void* f) { return static_cast<const ZelLinearFilterSmdf*>(f)->block_count; }, true,
     0},
};

int32_t BlockOf(const Kind& kind, int32_t rate) {
  return rate * kind.block_ms_num / 4000;
}

struct FilterHandle {
  FilterHandle(const Kind& k, int32_t rate)
      : kind(k), block(BlockOf(k, rate)), filter(k.create(block, rate)) {}
  ~FilterHandle() { kind.free(filter); }
  const Kind& kind;
  int32_t block;
  void* filter;
};

struct Output {
  Signal error;
  Signal echo;
};

// Runs |capture| and |far| through the filter block by block; answers both
// outputs. Checks the sample-by-sample relation of the MDF echo output.
Output RunFilter(FilterHandle& handle, const Signal& capture, const Signal& far) {
  const size_t n = static_cast<size_t>(handle.block);
  Output out{Signal(capture.size()), Signal(capture.size())};
  const size_t whole = capture.size() / n * n;
  for (size_t start = 0; start < whole; start += n) {
    handle.kind.process(handle.filter, &capture[start], &far[start], &out.error[start],
                        &out.echo[start]);
  }
  if (handle.kind.echo_is_capture_minus_error) {
    for (size_t i = 0; i < whole; i += 97)
      EXPECT_EQ(out.echo[i], capture[i] - out.error[i]) << i;
  }
  return out;
}

double Energy(const Signal& s, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to && i < s.size(); ++i)
    sum += static_cast<double>(s[i]) * s[i];
  return sum;
}

// Echo return loss enhancement over [from, to): capture energy over error
// energy, in dB.
double ErleDb(const Signal& capture, const Signal& error, size_t from, size_t to) {
  return 10.0 * log10(Energy(capture, from, to) / std::max(Energy(error, from, to), 1e-9));
}

Signal WhiteNoise(size_t count, float deviation, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> gaussian(0.0f, deviation);
  Signal s(count);
  for (float& v : s)
    v = gaussian(random);
  return s;
}

// A room response of |ms| milliseconds at |rate|: a 2 ms direct-path delay,
// then random taps under an exponential decay of 30 dB over the span,
// scaled so that the echo has a quarter of the far end's power.
Signal RoomResponse(int32_t rate, int32_t ms, uint32_t seed) {
  const size_t length = static_cast<size_t>(rate) * ms / 1000;
  const size_t direct = static_cast<size_t>(rate) * 2 / 1000;
  Signal h = WhiteNoise(length, 1.0f, seed);
  double power = 0.0;
  for (size_t i = 0; i < length; ++i) {
    h[i] = i < direct ? 0.0f
                      : h[i] * static_cast<float>(pow(10.0, -1.5 * static_cast<double>(i) /
                                                                static_cast<double>(length)));
    power += static_cast<double>(h[i]) * h[i];
  }
  const float scale = static_cast<float>(0.5 / sqrt(power));
  for (float& v : h)
    v *= scale;
  return h;
}

// Linear convolution of |x| with |h| (truncated to the length of x), by
// overlap-add over 8192-point transforms.
Signal Convolve(const Signal& x, const Signal& h) {
  constexpr int32_t kSize = 8192;
  constexpr int32_t kBins = kSize / 2 + 1;
  const size_t hop = kSize - h.size() + 1;
  std::unique_ptr<ZelFft, void (*)(ZelFft*)> fft(ZelFft_Create(kSize, kSize / 2, false),
                                                 ZelFft_Free);
  Signal frame(kSize, 0.0f);
  std::copy(h.begin(), h.end(), frame.begin());
  std::vector<float> h_re(kBins), h_im(kBins), x_re(kBins), x_im(kBins);
  ZelFft_Forward(fft.get(), frame.data(), h_re.data(), h_im.data(), kSize);
  Signal y(x.size() + kSize, 0.0f);
  for (size_t start = 0; start < x.size(); start += hop) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    std::copy(x.begin() + start, x.begin() + std::min(x.size(), start + hop), frame.begin());
    ZelFft_Forward(fft.get(), frame.data(), x_re.data(), x_im.data(), kSize);
    // Both spectra carry 1/n: one n restores the product's scale.
    for (int32_t k = 0; k < kBins; ++k) {
      const float re = x_re[k] * h_re[k] - x_im[k] * h_im[k];
      const float im = x_re[k] * h_im[k] + x_im[k] * h_re[k];
      x_re[k] = re * kSize;
      x_im[k] = im * kSize;
    }
    ZelFft_Inverse(fft.get(), x_re.data(), x_im.data(), frame.data(), kSize);
    for (int32_t i = 0; i < kSize; ++i)
      y[start + i] += frame[i];
  }
  y.resize(x.size());
  return y;
}

// Capture = echo of |far| through |h| plus near-end noise 50 dB below the
// echo of white noise (a deviation of 3 on the 16-bit scale).
Signal Capture(const Signal& far, const Signal& h, uint32_t seed) {
  Signal capture = Convolve(far, h);
  const Signal near = WhiteNoise(far.size(), 3.0f, seed);
  for (size_t i = 0; i < capture.size(); ++i)
    capture[i] += near[i];
  return capture;
}

// Three repetitions of the espeak-ng sentence (about nine seconds).
Signal SpeechFarEnd(int32_t rate) {
  const dsp_test::Samples speech = dsp_test::Speech(rate);
  Signal s;
  for (int repeat = 0; repeat < 3; ++repeat)
    s.insert(s.end(), speech.begin(), speech.end());
  return s;
}

struct Workload {
  Signal far;
  Signal capture;
  size_t measure_from;  // steady state: the last third
};

// Built once per (signal, rate) and shared by the three filter types.
const Workload& GetWorkload(bool speech, int32_t rate) {
  static std::unique_ptr<Workload> cache[2][2];
  std::unique_ptr<Workload>& slot = cache[speech ? 1 : 0][rate == 32000 ? 1 : 0];
  if (!slot) {
    slot = std::make_unique<Workload>();
    slot->far = speech ? SpeechFarEnd(rate) : WhiteNoise(static_cast<size_t>(rate) * 9, 3000.0f, 5);
    slot->capture = Capture(slot->far, RoomResponse(rate, 80, 7), 9);
    slot->measure_from = slot->far.size() * 2 / 3;
  }
  return *slot;
}

class LinearEchoFilterTest : public ::testing::Test {
 protected:
  void TearDown() override { ZelSetLogDelegate(nullptr, nullptr); }
};

TEST_F(LinearEchoFilterTest, SteadyStateErleOnAnEightyMillisecondRoom) {
  struct Case {
    bool speech;
    double minimum_db;
  };
  const Case kCases[] = {{false, 25.0}, {true, 15.0}};
  for (const Case& c : kCases) {
    for (int32_t rate : {16000, 32000}) {
      const Workload& work = GetWorkload(c.speech, rate);
      ASSERT_GT(work.far.size(), static_cast<size_t>(rate) * 6);
      for (const Kind& kind : kKinds) {
        SCOPED_TRACE(std::string(kind.name) + (c.speech ? " speech " : " noise ") +
                     std::to_string(rate));
        FilterHandle handle(kind, rate);
        ASSERT_NE(handle.filter, nullptr);
        const Output out = RunFilter(handle, work.capture, work.far);
        const double erle = ErleDb(work.capture, out.error, work.measure_from, work.far.size());
        printf("%-5s %-6s %5d Hz: ERLE %.1f dB\n", kind.name, c.speech ? "speech" : "noise", rate,
               erle);
        EXPECT_GE(erle, c.minimum_db);
      }
    }
  }
}

// The adaptation time constant of each type, in seconds: 500 blocks, from
// the state transition 1 - A^2 = 0.002 of the Kalman filter and from the
// leak estimate's smoothing weight beta_max = 0.5 N / rate of the MDF
// filters.
double TimeConstantSeconds(const Kind& kind) {
  return 500.0 * kind.block_ms_num / 4000.0;
}

// After the path changes at T the filters have re-converged (15 dB) two
// time constants later. When the filter is reset on the change, as the
// echo core does when the delay moves, it converges anew from scratch and
// is back at 25 dB within two seconds: the start-up phases last 250
// (MDF filters) and 300 (Kalman filter) blocks, about a second and a half.
TEST_F(LinearEchoFilterTest, ReconvergesAfterAnEchoPathChange) {
  for (int32_t rate : {16000, 32000}) {
    const size_t change = static_cast<size_t>(rate) * 5;
    const size_t total = static_cast<size_t>(rate) * 11;
    const Signal far = WhiteNoise(total, 3000.0f, 21);
    const Signal before = Capture(far, RoomResponse(rate, 80, 31), 1);
    const Signal after = Capture(far, RoomResponse(rate, 80, 41), 2);
    Signal capture(before.begin(), before.begin() + change);
    capture.insert(capture.end(), after.begin() + change, after.end());
    for (const Kind& kind : kKinds) {
      for (bool reset : {false, true}) {
        SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(rate) +
                     (reset ? " reset on change" : " no reset"));
        // Resetting, one second of history is enough to reset from.
        const size_t begin = reset ? change - static_cast<size_t>(rate) : 0;
        const size_t end = reset ? change + static_cast<size_t>(rate) * 3 : total;
        const Signal part(capture.begin() + begin, capture.begin() + end);
        const size_t part_change = change - begin;
        FilterHandle handle(kind, rate);
        Output out = RunFilter(handle, Signal(part.begin(), part.begin() + part_change),
                               Signal(far.begin() + begin, far.begin() + change));
        if (reset)
          kind.reset(handle.filter);
        const Output rest = RunFilter(handle, Signal(part.begin() + part_change, part.end()),
                                      Signal(far.begin() + change, far.begin() + end));
        out.error.insert(out.error.end(), rest.error.begin(), rest.error.end());
        if (!reset) {
          EXPECT_GE(ErleDb(part, out.error, part_change - rate, part_change), 25.0);
        }
        const double from_s = reset ? 2.0 : 2.0 * TimeConstantSeconds(kind);
        const size_t from = part_change + static_cast<size_t>(from_s * rate);
        const double erle = ErleDb(part, out.error, from, from + rate);
        printf("%-5s %5d Hz %-8s: %.1f dB at %.1f s after the change\n", kind.name, rate,
               reset ? "reset" : "no reset", erle, from_s);
        EXPECT_GE(erle, reset ? 25.0 : 15.0);
      }
    }
  }
}

// A pure delay of p blocks and a half lands in partition p: the bulk delay
// is p N. A reset reports 0; once a block has run on the all-zero filter the
// tie goes to the last partition (Kalman filter) or the first (MDF filters).
TEST_F(LinearEchoFilterTest, BulkDelayIsTheDominantPartition) {
  constexpr int32_t kPartition = 7;
  const int32_t rate = 16000;
  const Signal far = WhiteNoise(static_cast<size_t>(rate) * 2, 3000.0f, 51);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    FilterHandle handle(kind, rate);
    const size_t n = static_cast<size_t>(handle.block);
    EXPECT_EQ(kind.delay(handle.filter), 0);
    RunFilter(handle, Signal(n, 0.0f), Signal(n, 0.0f));
    EXPECT_EQ(kind.delay(handle.filter), kind.fresh_delay_partition * handle.block);
    Signal h(static_cast<size_t>(kPartition * handle.block + handle.block / 2 + 1), 0.0f);
    h.back() = 0.5f;
    RunFilter(handle, Capture(far, h, 53), far);
    EXPECT_EQ(kind.delay(handle.filter), kPartition * handle.block);
    kind.reset(handle.filter);
    EXPECT_EQ(kind.delay(handle.filter), 0);
  }
}

void CollectLine(void* context, int32_t event, const char* text) {
  static_cast<std::vector<std::pair<int32_t, std::string>>*>(context)->emplace_back(event, text);
}

// One non-finite sample in either input: that block's error output is
// silent and both outputs stay finite, the filter starts over at once (the
// Kalman filter logs the reset), and it converges again on clean input.
TEST_F(LinearEchoFilterTest, NonFiniteInputResetsInsteadOfPoisoning) {
  struct Case {
    const char* name;
    bool in_far;
    float value;
  };
  const Case kCases[] = {
      {"NaN far end", true, NAN},
      {"NaN capture", false, NAN},
      {"infinite far end", true, INFINITY},
      {"negative infinite capture", false, -INFINITY},
  };
  const int32_t rate = 16000;
  const Signal far = WhiteNoise(static_cast<size_t>(rate) * 4, 3000.0f, 61);
  const Signal capture = Capture(far, RoomResponse(rate, 80, 63), 65);
  const size_t bad_at = static_cast<size_t>(rate);
  for (const Case& c : kCases) {
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.name) + " " + c.name);
      std::vector<std::pair<int32_t, std::string>> lines;
      ZelSetLogDelegate(&CollectLine, &lines);
      FilterHandle handle(kind, rate);
      const size_t n = static_cast<size_t>(handle.block);
      const size_t block_start = bad_at / n * n;
      Signal bad_far = far;
      Signal bad_capture = capture;
      (c.in_far ? bad_far : bad_capture)[block_start + 3] = c.value;
      RunFilter(handle, Signal(bad_capture.begin(), bad_capture.begin() + block_start),
                Signal(bad_far.begin(), bad_far.begin() + block_start));
      ASSERT_GT(kind.block_count(handle.filter), 0);
      Signal error(n), echo(n);
      kind.process(handle.filter, &bad_capture[block_start], &bad_far[block_start], error.data(),
                   echo.data());
      EXPECT_EQ(kind.block_count(handle.filter), 0);
      for (size_t t = 0; t < n; ++t) {
        EXPECT_EQ(error[t], 0.0f) << t;
        EXPECT_TRUE(isfinite(echo[t])) << t;
      }
      const bool kalman = kind.fresh_delay_partition != 0;
      ASSERT_EQ(lines.size(), kalman ? 1u : 0u);
      if (kalman) {
        EXPECT_EQ(lines[0].first, kZelLogLinearFilterReset);
        EXPECT_NE(lines[0].second.find("reset linear filter because of divergence"),
                  std::string::npos);
      }
      const size_t resume = block_start + n;
      const Output rest = RunFilter(handle, Signal(capture.begin() + resume, capture.end()),
                                    Signal(far.begin() + resume, far.end()));
      for (size_t i = 0; i < rest.error.size(); ++i)
        ASSERT_TRUE(isfinite(rest.error[i]) && isfinite(rest.echo[i])) << i;
      const Signal tail(capture.begin() + resume, capture.end());
      EXPECT_GE(ErleDb(tail, rest.error, tail.size() - rate, tail.size()), 25.0);
      ZelSetLogDelegate(nullptr, nullptr);
    }
  }
}

TEST(LinearFilterBlocksTest, DivergenceGuardScoresAndResets) {
  constexpr int32_t kFftSize = 128;
  const float huge = 1e11f * kFftSize;
  struct Case {
    const char* name;
    ZelBlockEnergies energies;  // tested, final, Syy, Sdd, Sxx
    bool abnormal;
    int32_t score_from_10;  // the score after the block when it was 10
  };
  const Case kCases[] = {
      {"quiet block clears the score", {10, 10, 5, 10, 50}, false, 0},
      {"error above 100 Sdd + 100 adds one", {1201, 1201, 5, 11, 50}, false, 11},
      {"error at 100 Sdd + 100 clears", {1200, 1200, 5, 11, 50}, false, 0},
      {"NaN echo energy", {10, 10, NAN, 10, 50}, true, 60},
      {"infinite capture energy", {INFINITY, INFINITY, 5, INFINITY, 50}, true, 60},
      {"negative far energy", {10, 10, 5, 10, -1}, true, 60},
      {"negative final error only", {10, -1, 5, 10, 50}, true, 60},
      {"runaway echo with a large error", {1e6f, 1e6f, huge, 10, 50}, true, 60},
      {"runaway echo, error within 6 Sdd + 6", {66, 66, huge, 10, 50}, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int32_t score = 10;
    const ZelGuardResult result = ZelDivergenceGuard(&score, c.energies, kFftSize);
    EXPECT_EQ(result.abnormal, c.abnormal);
    EXPECT_EQ(score, c.score_from_10);
    EXPECT_EQ(result.reset, score >= 50);
  }
  // Persistent divergence resets on the 50th block in a row.
  int32_t score = 0;
  const ZelBlockEnergies diverging = {1e5f, 1e5f, 5, 10, 50};
  for (int block = 1; block < 50; ++block)
    ASSERT_FALSE(ZelDivergenceGuard(&score, diverging, kFftSize).reset) << block;
  EXPECT_TRUE(ZelDivergenceGuard(&score, diverging, kFftSize).reset);
}

TEST(LinearFilterBlocksTest, ConstraintSchedule) {
  // Partition 0 every block; with 20 partitions, partition k >= 1 when the
  // block count is k - 1 modulo 19: each once every 19 blocks.
  for (int32_t block_count = 1; block_count <= 60; ++block_count) {
    int32_t others = 0;
    EXPECT_TRUE(ZelPartitionConstrainedNow(block_count, 20, 0));
    for (int32_t k = 1; k < 20; ++k) {
      if (ZelPartitionConstrainedNow(block_count, 20, k)) {
        ++others;
        EXPECT_EQ(block_count % 19, k - 1);
      }
    }
    EXPECT_EQ(others, 1) << block_count;
  }
  EXPECT_TRUE(ZelPartitionConstrainedNow(24, 25, 1));  // 24 mod 24 = 0
  EXPECT_TRUE(ZelPartitionConstrainedNow(23, 25, 24));
}

// The Kalman filter starts its uncertainty over when the capture comes back
// after ten or more quiet blocks (mean absolute value at most 5), once.
TEST_F(LinearEchoFilterTest, KalmanUncertaintyRestartsOnNearEndUnmute) {
  for (int32_t quiet_blocks : {9, 10, 25}) {
    SCOPED_TRACE(quiet_blocks);
    std::vector<std::pair<int32_t, std::string>> lines;
    ZelSetLogDelegate(&CollectLine, &lines);
    std::unique_ptr<ZelLinearFilterAmdf, void (*)(ZelLinearFilterAmdf*)> filter(
        ZelLinearFilterAmdf_Create(80), ZelLinearFilterAmdf_Free);
    const Signal loud = WhiteNoise(80, 1000.0f, 71);
    const Signal quiet(80, 5.0f);  // mean absolute value exactly 5: still quiet
    Signal error(80), echo(80);
    ZelLinearFilterAmdf_Process(filter.get(), loud.data(), loud.data(), error.data(), echo.data());
    for (int i = 0; i < quiet_blocks; ++i)
      ZelLinearFilterAmdf_Process(filter.get(), quiet.data(), loud.data(), error.data(),
                                  echo.data());
    EXPECT_EQ(filter->near_muted_count, quiet_blocks);
    for (int i = 0; i < 3; ++i)
      ZelLinearFilterAmdf_Process(filter.get(), loud.data(), loud.data(), error.data(),
                                  echo.data());
    if (quiet_blocks < 10) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].first, kZelLogLinearFilterUnmuteReset);
      const std::string expected = "linear filter: pts " + std::to_string((quiet_blocks + 2) * 5) +
                                   " ms, reset P because of nearend unmute";
      EXPECT_EQ(lines[0].second, expected);
    }
    ZelSetLogDelegate(nullptr, nullptr);
  }
}

// For blocks 1 to 249 after a reset the two-path filter learns at the
// start-up rate 0.5 / (far power + 10), adding 0.5 to sum_adapt per block.
// Past that, the normal rate needs a leak estimate above 0.03 and an echo
// estimate: here the far end stays silent until block 300, and the normal
// rate takes over once the echo arrives and the filter starts to track it.
TEST_F(LinearEchoFilterTest, TwoPathStartUpRate) {
  constexpr int32_t kSilentBlocks = 300;
  std::unique_ptr<ZelLinearFilterSmdf, void (*)(ZelLinearFilterSmdf*)> filter(
      ZelLinearFilterSmdf_Create(64, 16000), ZelLinearFilterSmdf_Free);
  Signal far = WhiteNoise(64 * 500, 3000.0f, 81);
  std::fill(far.begin(), far.begin() + 64 * kSilentBlocks, 0.0f);
  const Signal capture = Capture(far, RoomResponse(16000, 40, 83), 85);
  Signal error(64), echo(64);
  int32_t adapted_at = 0;
  for (int32_t block = 1; block <= 500 && adapted_at == 0; ++block) {
    const size_t start = static_cast<size_t>(block - 1) * 64;
    ZelLinearFilterSmdf_Process(filter.get(), &capture[start], &far[start], error.data(),
                                echo.data());
    if (block <= 249) {
      ASSERT_EQ(filter->sum_adapt, 0.5f * static_cast<float>(block)) << block;
      for (int32_t i = 0; i < filter->bins; ++i)
        ASSERT_EQ(filter->rate.data[i], 0.5f / (filter->far_power.data[i] + 10.0f)) << i;
    }
    if (filter->adapted == 1)
      adapted_at = block;
  }
  EXPECT_GT(adapted_at, kSilentBlocks);
  bool normal_rate = false;
  for (int32_t i = 0; i < filter->bins; ++i)
    normal_rate |= filter->rate.data[i] != 0.5f / (filter->far_power.data[i] + 10.0f);
  EXPECT_TRUE(normal_rate);
}

// The Kalman filter hands back the unprocessed capture while filtering
// would add energy (error above 1.1 times the capture), with a 10-sample
// crossfade at each switch. A filter that models an echo of twice the far
// end, with a capture that holds no echo at all, makes it switch.
TEST_F(LinearEchoFilterTest, KalmanBypassesWhenFilteringAddsEnergy) {
  std::unique_ptr<ZelLinearFilterAmdf, void (*)(ZelLinearFilterAmdf*)> filter(
      ZelLinearFilterAmdf_Create(80), ZelLinearFilterAmdf_Free);
  ZelLinearFilterAmdf* f = filter.get();
  for (int32_t i = 0; i < f->bins; ++i) {
    f->W[0].real[i] = 2.0f;  // h = 2 delta: the modelled echo is 2 x(t)
    for (int32_t k = 0; k < f->partitions; ++k)
      f->P[k].data[i] = 1e-6f;  // certain of it: adaptation barely moves it
  }
  const Signal far = WhiteNoise(80 * 3, 1000.0f, 91);
  const dsp_test::Samples tone = dsp_test::Tone(80 * 3, 440.0, 16000, 800.0);
  const Signal near(tone.begin(), tone.end());
  Signal error(80), echo(80);
  ZelLinearFilterAmdf_Process(f, &near[0], &far[0], error.data(), echo.data());
  EXPECT_EQ(f->bypass, 1);
  EXPECT_NE(error[0], near[0]);  // the first sample stays filtered
  for (int32_t i = 1; i < 10; ++i)
    EXPECT_NE(error[i], near[i]) << i;  // fading
  for (int32_t i = 10; i < 80; ++i)
    ASSERT_EQ(error[i], near[i]) << i;
  ZelLinearFilterAmdf_Process(f, &near[80], &far[80], error.data(), echo.data());
  EXPECT_EQ(f->bypass, 1);
  for (int32_t i = 0; i < 80; ++i)
    ASSERT_EQ(error[i], near[80 + i]) << i;
  // Back to filtering once the model is right: the first sample is the
  // capture's, the rest fades to the filtered output.
  for (int32_t i = 0; i < f->bins; ++i)
    f->W[0].real[i] = 0.0f;
  ZelLinearFilterAmdf_Process(f, &near[160], &far[160], error.data(), echo.data());
  EXPECT_EQ(f->bypass, 0);
  EXPECT_EQ(error[0], near[160]);
}

// The Kalman filter written out from its steps for blocks of 80 samples:
// pre-emphasis, the partition shift, the first pass, the activity of the
// echo power (a tracker of the same kind), the step factor, the smoothed
// error power, the innovation, the per-bin Kalman update of mu, P and W in
// double where described, the constraint schedule, the second pass, the
// posterior shaping, de-emphasis and the bypass crossfades. The transforms
// are the FFT object's (size 160, no window).
class KalmanReference {
 public:
  static constexpr int kN = 80, kL = 160, kBins = 81, kM = 20;
  KalmanReference()
      : fft_(ZelFft_Create(kL, kN, false)), activity_(ZelSpectralActivity_Create(kBins)) {
    ZelSpectralActivity_Reset(activity_);
    for (int k = 0; k < kM; ++k) {
      xr_[k].assign(kBins, 0.0f), xi_[k] = wr_[k] = wi_[k] = far_power_[k] = xr_[k];
      p_[k].assign(kBins, 20.0f);
    }
  }
  ~KalmanReference() {
    ZelFft_Free(fft_);
    ZelSpectralActivity_Free(activity_);
  }

  void Process(const float* capture, const float* far_block, float* out_error, float* out_echo) {
    ++block_count_;
    double magnitude = 0.0;
    for (int t = 0; t < kN; ++t)
      magnitude += fabsf(capture[t]);
    if (magnitude / kN > 5.0) {
      if (near_muted_ >= 10) {
        for (auto& p : p_)
          std::fill(p.begin(), p.end(), 20.0f);
      }
      near_muted_ = 0;
    } else {
      ++near_muted_;
    }
    Emphasise(capture, near_, &near_memory_);
    Emphasise(far_block, far_, &far_memory_);
    for (int k = kM - 1; k > 0; --k) {
      xr_[k] = xr_[k - 1], xi_[k] = xi_[k - 1], far_power_[k] = far_power_[k - 1];
    }
    ZelFft_Forward(fft_, far_.data(), xr_[0].data(), xi_[0].data(), kL);
    std::vector<float> er(kBins), ei(kBins), error_power(kBins), echo_power(kBins);
    std::vector<float> echo(kL), error(kL, 0.0f);
    Filter(&echo, &error, &echo_power);
    ZelFft_Forward(fft_, error.data(), er.data(), ei.data(), kL);
    for (int i = 0; i < kBins; ++i) {
      far_power_[0][i] = xr_[0][i] * xr_[0][i] + xi_[0][i] * xi_[0][i];
      error_power[i] = er[i] * er[i] + ei[i] * ei[i];
    }
    const float a = ZelSpectralActivity_Process(activity_, echo_power.data(), kBins);
    if (a >= 0.3f)
      ++active_total_, ++active_in_period_;
    float s = 1.0f;
    if (active_total_ >= 300) {
      if (block_count_ % 3000 == 0)
        active_in_period_ = 0;
      else if (active_in_period_ >= 300)
        s = a;
    }
    std::vector<float> innovation(kBins), gain_sum(kBins, 0.0f);
    for (int i = 0; i < kBins; ++i) {
      error_power_smooth_[i] = 0.98f * error_power_smooth_[i] + 0.01999998f * error_power[i];
      innovation[i] = error_power_smooth_[i];
    }
    for (int k = 0; k < kM; ++k) {
      for (int i = 0; i < kBins; ++i)
        innovation[i] += p_[k][i] * far_power_[k][i];
    }
    std::vector<float> energy(kM, 0.0f);
    const float transition = 0.998001f;
    for (int i = 0; i < kBins; ++i) {
      for (int k = 0; k < kM; ++k) {
        const float mu =
            static_cast<float>(static_cast<double>(p_[k][i]) / (innovation[i] + 1e-10)) * s;
        const float g = far_power_[k][i] * mu;
        gain_sum[i] += g;
        const float w2 = wr_[k][i] * wr_[k][i] + wi_[k][i] * wi_[k][i];
        energy[k] += w2;
        const double c = std::min(std::max(static_cast<double>(g), 1e-4), 1.0);
        const float next =
            static_cast<float>(w2 * (1.0 - static_cast<double>(transition)) +
                               p_[k][i] * static_cast<double>(transition) * (1.0 - 0.5 * c));
        p_[k][i] = std::min(std::max(next, 1e-6f), 5.0f);
        wr_[k][i] += mu * (xr_[k][i] * er[i] + xi_[k][i] * ei[i]);
        wi_[k][i] += mu * (xr_[k][i] * ei[i] - xi_[k][i] * er[i]);
      }
    }
    dominant_ = 0;
    for (int k = 1; k < kM; ++k) {
      if (energy[k] >= energy[dominant_])
        dominant_ = k;
    }
    for (int k = 0; k < kM; ++k) {
      if (k == 0 || block_count_ % (kM - 1) == k - 1) {
        std::vector<float> scratch(kL);
        ZelFft_Inverse(fft_, wr_[k].data(), wi_[k].data(), scratch.data(), kL);
        std::fill(scratch.begin() + kN, scratch.end(), 0.0f);
        ZelFft_Forward(fft_, scratch.data(), wr_[k].data(), wi_[k].data(), kL);
      }
    }
    Filter(&echo, &error, &echo_power);
    if (active_total_ <= 300 && a >= 0.3f) {
      ZelFft_Forward(fft_, error.data(), er.data(), ei.data(), kL);
      for (int i = 0; i < kBins; ++i) {
        const float scale = 1.0f - std::min(std::max(gain_sum[i], 1e-4f), 1.0f);
        er[i] *= scale, ei[i] *= scale;
      }
      ZelFft_Inverse(fft_, er.data(), ei.data(), error.data(), kL);
    }
    double see = 0.0, sdd = 0.0;
    for (int t = 0; t < kN; ++t) {
      out_error[t] = error[kN + t] + 0.9f * error_memory_;
      error_memory_ = out_error[t];
      out_echo[t] = echo[kN + t] + 0.9f * echo_memory_;
      echo_memory_ = out_echo[t];
      see += static_cast<double>(error[kN + t]) * error[kN + t];
      sdd += static_cast<double>(near_[kN + t]) * near_[kN + t];
    }
    if (1.1 * sdd >= see) {
      if (bypass_) {
        out_error[0] = capture[0];
        for (int i = 1; i < 10; ++i)
          out_error[i] =
              static_cast<float>((1.0 - i / 10.0) * capture[i] + (i / 10.0) * out_error[i]);
      }
      bypass_ = false;
    } else {
      if (!bypass_) {
        for (int i = 1; i < 10; ++i)
          out_error[i] =
              static_cast<float>((i / 10.0) * capture[i] + (1.0 - i / 10.0) * out_error[i]);
        std::copy(capture + 10, capture + kN, out_error + 10);
      } else {
        std::copy(capture, capture + kN, out_error);
      }
      bypass_ = true;
    }
  }
  int dominant() const { return dominant_; }

 private:
  // s'(t) = s(t) - 0.9 s(t - 1) into the second half, the first half the
  // previous block's.
  static void Emphasise(const float* block, std::vector<float>& buffer, float* memory) {
    std::copy(buffer.begin() + kN, buffer.end(), buffer.begin());
    for (int t = 0; t < kN; ++t) {
      buffer[kN + t] = block[t] - 0.9f * *memory;
      *memory = block[t];
    }
  }
  // Y = sum X_k W_k, the echo buffer and the error buffer [0, d - y].
  void Filter(std::vector<float>* echo, std::vector<float>* error, std::vector<float>* echo_power) {
    std::vector<float> yr(kBins, 0.0f), yi(kBins, 0.0f);
    for (int i = 0; i < kBins; ++i) {
      for (int k = 0; k < kM; ++k) {
        yr[i] += xr_[k][i] * wr_[k][i] - xi_[k][i] * wi_[k][i];
        yi[i] += xr_[k][i] * wi_[k][i] + xi_[k][i] * wr_[k][i];
      }
      (*echo_power)[i] = yr[i] * yr[i] + yi[i] * yi[i] + 1e-10f;
    }
    ZelFft_Inverse(fft_, yr.data(), yi.data(), echo->data(), kL);
    for (int t = 0; t < kN; ++t)
      (*error)[kN + t] = near_[kN + t] - (*echo)[kN + t];
  }

  ZelFft* fft_;
  ZelSpectralActivity* activity_;
  std::vector<float> near_ = std::vector<float>(kL, 0.0f), far_ = near_;
  std::vector<float> xr_[kM], xi_[kM], wr_[kM], wi_[kM], far_power_[kM], p_[kM];
  std::vector<float> error_power_smooth_ = std::vector<float>(kBins, 1e-4f);
  float near_memory_ = 0.0f, far_memory_ = 0.0f, error_memory_ = 0.0f, echo_memory_ = 0.0f;
  int block_count_ = 0, active_total_ = 0, active_in_period_ = 0, near_muted_ = 0, dominant_ = 0;
  bool bypass_ = false;
};

// Both outputs of the Kalman filter block by block against the reference,
// on white noise through a 5 ms room with near-end noise, a quiet stretch of
// the capture (its uncertainty restarts on unmute), and an echo path change;
// the dominant partition too. The sums may be taken in another order than
// the reference's, so samples agree within a small part of the signal.
TEST(LinearEchoFilterKalmanTest, OutputsFollowTheDescribedSteps) {
  constexpr int kN = KalmanReference::kN;
  constexpr int kBlocks = 600;
  const Signal far = WhiteNoise(kN * kBlocks, 3000.0f, 31);
  Signal capture = Capture(far, RoomResponse(16000, 5, 32), 33);
  const Signal moved = Capture(far, RoomResponse(16000, 5, 34), 35);
  for (int t = 300 * kN; t < kN * kBlocks; ++t)
    capture[t] = moved[t];
  for (int t = 150 * kN; t < 165 * kN; ++t)
    capture[t] = 0.0f;
  std::unique_ptr<ZelLinearFilterAmdf, void (*)(ZelLinearFilterAmdf*)> filter(
      ZelLinearFilterAmdf_Create(kN), ZelLinearFilterAmdf_Free);
  KalmanReference reference;
  Signal error(kN), echo(kN), want_error(kN), want_echo(kN);
  for (int b = 0; b < kBlocks; ++b) {
    ZelLinearFilterAmdf_Process(filter.get(), &capture[b * kN], &far[b * kN], error.data(),
                                echo.data());
    reference.Process(&capture[b * kN], &far[b * kN], want_error.data(), want_echo.data());
    for (int t = 0; t < kN; ++t) {
      ASSERT_NEAR(error[t], want_error[t], 0.05f + 1e-4f * fabsf(want_error[t]))
          << "block " << b << " sample " << t;
      ASSERT_NEAR(echo[t], want_echo[t], 0.05f + 1e-4f * fabsf(want_echo[t]))
          << "block " << b << " sample " << t;
    }
    ASSERT_EQ(filter->dominant_partition, reference.dominant()) << "block " << b;
  }
}

TEST(LinearEchoFilterCreateTest, RefusesBadGeometryAndToleratesNull) {
  // Blocks beyond the buffers' capacity would overrun them even where the
  // FFT accepts twice the length (2 x 192 and 2 x 160 are valid sizes).
  EXPECT_EQ(ZelLinearFilterAmdf_Create(0), nullptr);
  EXPECT_EQ(ZelLinearFilterAmdf_Create(192), nullptr);
  EXPECT_EQ(ZelLinearFilterMdf_Create(160, 32000), nullptr);
  EXPECT_EQ(ZelLinearFilterSmdf_Create(160, 32000), nullptr);
  EXPECT_EQ(ZelLinearFilterMdf_Create(64, 0), nullptr);
  EXPECT_EQ(ZelLinearFilterSmdf_Create(64, 0), nullptr);
  EXPECT_EQ(ZelLinearFilterMdf_Create(-64, 16000), nullptr);
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    float samples[4] = {};
    kind.free(nullptr);
    kind.reset(nullptr);
    EXPECT_EQ(kind.delay(nullptr), 0);
    EXPECT_EQ(kind.process(nullptr, samples, samples, samples, samples), 0);
    for (int32_t rate : {16000, 32000}) {
      void* filter = kind.create(BlockOf(kind, rate), rate);
      EXPECT_NE(filter, nullptr) << rate;
      kind.free(filter);
    }
  }
}

}  // namespace
