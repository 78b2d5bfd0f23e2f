#include "src/aecns/zel_residual_echo_estimator.h"

#include <math.h>

#include <cmath>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_fft.h"

namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kFrame = 320;
constexpr int32_t kFftSize = 512;
constexpr int32_t kBins = 257;

struct EstimatorDeleter {
  void operator()(ZelResidualEchoEstimator* r) const { ZelResidualEchoEstimator_Free(r); }
};
using EstimatorPtr = std::unique_ptr<ZelResidualEchoEstimator, EstimatorDeleter>;

// One signal's analysis as the post-processor makes it: a history of
// kFftSize samples, its windowed spectrum and power.
class Analysis {
 public:
  Analysis()
      : fft_(ZelFft_Create(kFftSize, kFrame, true)),
        history_(kFftSize, 0.0f),
        real_(kBins),
        imag_(kBins),
        power_(kBins) {
    view_ = {real_.data(), imag_.data(), kBins, false};
  }
  ~Analysis() { ZelFft_Free(fft_); }
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  void Add(const float* block) {
    std::copy(history_.begin() + kFrame, history_.end(), history_.begin());
    std::copy(block, block + kFrame, history_.end() - kFrame);
    ZelFft_Forward(fft_, history_.data(), real_.data(), imag_.data(), kFftSize);
    for (int32_t k = 0; k < kBins; ++k)
      power_[k] = real_[k] * real_[k] + imag_[k] * imag_[k];
  }
  const ZelSpectrumView* spectrum() const { return &view_; }
  const float* power() const { return power_.data(); }

 private:
  ZelFft* fft_;
  std::vector<float> history_;
  std::vector<float> real_;
  std::vector<float> imag_;
  std::vector<float> power_;
  ZelSpectrumView view_;
};

// Drives an estimator with per-frame blocks of the four signals.
class Harness {
 public:
  explicit Harness(int32_t level)
      : estimator_(ZelResidualEchoEstimator_Create(kFrame, kRate, kFftSize, kBins)),
        noise_(kBins, 0.0f),
        residual_(kBins, 0.0f) {
    ZelResidualEchoEstimator_SetLevel(estimator_.get(), level);
  }

  void Frame(const float* far,
             const float* capture,
             const float* error,
             const float* echo,
             float far_presence,
             int32_t far_active) {
    far_.Add(far);
    capture_.Add(capture);
    error_.Add(error);
    echo_.Add(echo);
    const ZelResidualEchoInput in = {far_.spectrum(),
                                     capture_.spectrum(),
                                     error_.spectrum(),
                                     echo_.spectrum(),
                                     far_.power(),
                                     far_presence,
                                     capture_.power(),
                                     error_.power(),
                                     echo_.power(),
                                     noise_.data(),
                                     echo,
                                     far_active};
    ZelResidualEchoEstimator_Process(estimator_.get(), &in, residual_.data());
  }

  ZelResidualEchoEstimator* get() { return estimator_.get(); }
  const std::vector<float>& residual() const { return residual_; }
  const float* error_power() const { return error_.power(); }

 private:
  EstimatorPtr estimator_;
  Analysis far_, capture_, error_, echo_;
  std::vector<float> noise_;
  std::vector<float> residual_;
};

std::vector<float> Noise(size_t count, float rms, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, rms);
  std::vector<float> samples(count);
  for (float& s : samples)
    s = normal(generator);
  return samples;
}

TEST(ZelResidualEchoEstimatorTest, RefusesBadGeometryAndToleratesNull) {
  EXPECT_EQ(ZelResidualEchoEstimator_Create(320, 16000, 500, 257), nullptr);
  EXPECT_EQ(ZelResidualEchoEstimator_Create(320, 16000, 2048, 1025), nullptr);
  EXPECT_EQ(ZelResidualEchoEstimator_Create(0, 16000, 512, 257), nullptr);
  ZelResidualEchoEstimator_Free(nullptr);
  ZelResidualEchoEstimator_Reset(nullptr);
  ZelResidualEchoEstimator_Process(nullptr, nullptr, nullptr);
  float q = 5.0f;
  ZelResidualEchoEstimator_GetResidualValue(nullptr, &q);
  EXPECT_EQ(q, 5.0f);
  EstimatorPtr wide(ZelResidualEchoEstimator_Create(640, 32000, 1024, 513));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->band_points, 108);
  EstimatorPtr narrow(ZelResidualEchoEstimator_Create(320, 16000, 512, 257));
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(narrow->band_points, 72);
  EXPECT_EQ(narrow->band_edges[70], 249);
  EXPECT_EQ(narrow->band_edges[71], 257);
}

// Echo only: the capture is the far end itself and the echo estimate, the
// linear filter left a tenth of it.
struct EchoOnly {
  std::vector<float> far = Noise(kFrame * 300, 2000.0f, 3);
  std::vector<float> error = std::vector<float>(far.size());
  EchoOnly() {
    const std::vector<float> small = Noise(far.size(), 20.0f, 4);
    for (size_t i = 0; i < far.size(); ++i)
      error[i] = 0.1f * far[i] + small[i];
  }
};

TEST(ZelResidualEchoEstimatorTest, LevelMinusOneGivesNothing) {
  EchoOnly s;
  Harness h(-1);
  for (size_t f = 0; f < 20; ++f) {
    const float* far = &s.far[f * kFrame];
    h.Frame(far, far, &s.error[f * kFrame], far, 1.0f, 1);
  }
  for (float r : h.residual())
    EXPECT_EQ(r, 0.0f);
}

TEST(ZelResidualEchoEstimatorTest, LevelZeroSettlesOnTheBinRegression) {
  EchoOnly s;
  Harness h(0);
  std::vector<float> over;
  for (size_t f = 0; f < 160; ++f) {
    const float* far = &s.far[f * kFrame];
    h.Frame(far, far, &s.error[f * kFrame], far, 1.0f, 1);
    if (f == 100) {
      // Still under 151 far-active frames: the over-estimate may raise it.
      for (int32_t k = 0; k < kBins; ++k)
        EXPECT_GE(h.residual()[k], h.get()->bin_regression.R[k]) << k;
    }
  }
  EXPECT_EQ(h.get()->far_active_frames, 160);
  for (int32_t k = 0; k < kBins; ++k) {
    EXPECT_EQ(h.residual()[k], h.get()->bin_regression.R[k]) << k;
    EXPECT_LE(h.residual()[k], h.error_power()[k]) << k;
  }
}

TEST(ZelResidualEchoEstimatorTest, CoherentEchoDrivesTheCurveToZeroAndTheEstimateToTheError) {
  EchoOnly s;
  Harness h(1);
  ZelResidualEchoEstimator_SetJitter(h.get(), 1);
  for (size_t f = 0; f < 100; ++f) {
    const float* far = &s.far[f * kFrame];
    h.Frame(far, far, &s.error[f * kFrame], far, 1.0f, 1);
  }
  // No near end: the capture is explained by the far end, so h is 0, R1 the
  // whole error power and the estimate (with jitter) at least that.
  EXPECT_EQ(h.get()->near_state, 0);
  int32_t covered = 0;
  for (int32_t k = 2; k < kBins - 1; ++k)
    covered += h.residual()[k] >= 0.99f * h.error_power()[k] ? 1 : 0;
  EXPECT_GE(covered, (kBins - 3) * 95 / 100);
  // The far end explains the capture: xd_avg_min left 1.
  EXPECT_LT(h.get()->xd_avg_min, 0.75f);
}

TEST(ZelResidualEchoEstimatorTest, NearEndAloneGivesResidualValueOneAndOverdriveSix) {
  const std::vector<float> near = Noise(kFrame * 60, 3000.0f, 8);
  const std::vector<float> silence(near.size(), 0.0f);
  Harness h(1);
  for (size_t f = 0; f < 60; ++f) {
    const float* block = &near[f * kFrame];
    h.Frame(&silence[f * kFrame], block, block, &silence[f * kFrame], 0.0f, 0);
    float q = -1.0f;
    ZelResidualEchoEstimator_GetResidualValue(h.get(), &q);
    if (h.get()->level_d > 40.0f) {
      EXPECT_EQ(q, 1.0f) << f;
    }
  }
  EXPECT_GT(h.get()->level_d, 40.0f);
  // Nothing of the capture is explained by the far end: xd_avg_min stays 1
  // and with it the overdrive at 6.
  EXPECT_EQ(h.get()->xd_avg_min, 1.0f);
  EXPECT_EQ(h.get()->overdrive, 6.0f);
  // A reset clears the tracked state but keeps the level.
  ZelResidualEchoEstimator_Reset(h.get());
  EXPECT_EQ(h.get()->level, 1);
  EXPECT_EQ(h.get()->level_d, 0.0f);
  EXPECT_EQ(h.get()->beta, 0.05f);
}

// Digital silence before the far end starts (the usual start of a call)
// must not poison the regressions: 0 / 0 in their step size would stay NaN.
TEST(ZelResidualEchoEstimatorTest, SilenceFirstKeepsTheEstimateFinite) {
  EchoOnly s;
  const std::vector<float> silence(kFrame, 0.0f);
  for (int32_t level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    Harness h(level);
    for (int f = 0; f < 5; ++f)
      h.Frame(silence.data(), silence.data(), silence.data(), silence.data(), 0.0f, 0);
    for (size_t f = 0; f < 30; ++f) {
      const float* far = &s.far[f * kFrame];
      h.Frame(far, far, &s.error[f * kFrame], far, 1.0f, 1);
    }
    for (int32_t k = 0; k < kBins; ++k) {
      ASSERT_TRUE(std::isfinite(h.residual()[k])) << k;
      ASSERT_TRUE(std::isfinite(h.get()->band_regression.C[k])) << k;
    }
    EXPECT_GT(h.residual()[100], 0.0f);
  }
}

// A silent frame after echo: error and echo powers are both 0, and the
// step size of 0 / 0 takes its limit 0.004, so the regressions keep
// decaying towards the silence instead of freezing.
TEST(ZelResidualEchoEstimatorTest, SilentFrameStepsTheRegressionsAtTheLimit) {
  EchoOnly s;
  const std::vector<float> silence(kFrame, 0.0f);
  Harness h(0);
  for (size_t f = 0; f < 30; ++f) {
    const float* far = &s.far[f * kFrame];
    h.Frame(far, far, &s.error[f * kFrame], far, 1.0f, 1);
  }
  // Two frames flush the analysis histories; the third sees zero powers.
  for (int f = 0; f < 2; ++f)
    h.Frame(silence.data(), silence.data(), silence.data(), silence.data(), 0.0f, 0);
  const ZelResidualEchoEstimator before = *h.get();
  h.Frame(silence.data(), silence.data(), silence.data(), silence.data(), 0.0f, 0);
  const ZelResidualEchoEstimator* after = h.get();
  constexpr float kMu = 0.004f;
  const struct {
    const char* name;
    const float* old_A;
    const float* old_Ym;
    const float* new_A;
    int32_t count;
  } cases[] = {
      {"band", before.band_regression.A, before.band_regression.Ym, after->band_regression.A,
       before.band_points},
      {"bin", before.bin_regression.A, before.bin_regression.Ym, after->bin_regression.A, kBins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t moved = 0;
    for (int32_t i = 0; i < c.count; ++i) {
      const float dY = 0.0f - c.old_Ym[i];
      const float A = std::max((1.0f - kMu) * c.old_A[i] + kMu * fabsf(dY), 1.0f);
      ASSERT_EQ(A, c.new_A[i]) << i;
      moved += A != c.old_A[i];
    }
    EXPECT_GT(moved, 0);
  }
}

}  // namespace
