#include "src/aecns/zel_residual_echo_estimator.h"

#include <math.h>

#include <cmath>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "src/aecns/noise_estimator.h"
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
  const float* echo_power() const { return echo_.power(); }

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

// Level 0's estimate written out from its description for one frame: the
// bin regression of Pe on Py with the lower clamp 0.005 A, and the
// over-estimate R3 from the smoothed reference (the reference is Py at
// this level) over bins 0 to 95, with the second noise estimate Na given.
// R is R2b, raised to R3 while fewer than 151 frames had the far end
// active.
class LevelZeroReference {
 public:
  std::vector<float> Process(const float* Pe, const float* Py, const float* Na, bool far_active) {
    std::vector<float> R(kBins);
    std::vector<float> m2(kBins);
    for (int32_t i = 0; i < kBins; ++i) {
      const float dE = Pe[i] - Em_[i];
      const float dY = Py[i] - Ym_[i];
      Em_[i] = 0.99f * Em_[i] + 0.01f * Pe[i];
      Ym_[i] = 0.99f * Ym_[i] + 0.01f * Py[i];
      const float step = 0.016f * Py[i] / Pe[i];
      const float mu = std::isnan(step) ? 0.004f : std::min(step, 0.004f);
      C_[i] = (1.0f - mu) * C_[i] + mu * dE * dY / (fabsf(dY) + 1e-10f);
      A_[i] = std::max((1.0f - mu) * A_[i] + mu * fabsf(dY), 1.0f);
      C_[i] = std::min(std::max(C_[i], 0.005f * A_[i]), A_[i]);
      const float G = C_[i] / A_[i];
      R[i] = std::min(std::max((G > 0.5f ? 1.0f : G) * Py[i], 1e-10f), Pe[i]);
      ref_smooth_[i] = std::min(0.98f * ref_smooth_[i] + 0.02f * Py[i], Pe[i]);
      m2[i] = std::max(ref_smooth_[i], Py[i]);
    }
    float sum_pe = 0.0f, sum_res = 0.0f, sum_noise = 0.0f;
    for (int32_t i = 0; i < 96; ++i) {
      const float ratio = std::min(Pe[i] / (m2[i] + 1e-10f), 64.0f);
      A1_[i] = 0.95f * A1_[i] + 0.05f * (Pe[i] - m2[i] * ratio);
      A2_[i] = 0.95f * A2_[i] + 0.05f * Pe[i];
      sum_pe += Pe[i];
      sum_res += A1_[i] * Pe[i] / (A2_[i] + 1e-10f);
      sum_noise += Na[i];
    }
    s_pe_ = 0.9f * s_pe_ + 0.1f * sum_pe;
    s_res_ = 0.9f * s_res_ + 0.1f * sum_res;
    s_noise_ = 0.9f * s_noise_ + 0.1f * sum_noise;
    const float r = s_res_ / (s_pe_ + 1e-10f);
    const float L = log10f(std::max(r, 1e-10f));
    float factor = std::min(std::max(powf(10.0f, -2.0f * L - 0.9f), 2.0f), 64.0f);
    if (s_res_ / std::max(s_noise_, 96000.0f) > 4.0f && r > 0.1f)
      factor = std::min(factor, 4.0f);
    far_active_frames_ += far_active ? 1 : 0;
    if (far_active_frames_ < 151) {
      for (int32_t i = 0; i < kBins; ++i)
        R[i] = std::max(R[i], std::min(Pe[i] / (m2[i] + 1e-10f), factor) * m2[i]);
    }
    return R;
  }

 private:
  std::vector<float> C_ = std::vector<float>(kBins, 0.0f), A_ = C_, Em_ = C_, Ym_ = C_;
  std::vector<float> ref_smooth_ = C_, A1_ = C_, A2_ = C_;
  float s_pe_ = 0.0f, s_res_ = 0.0f, s_noise_ = 0.0f;
  int far_active_frames_ = 0;
};

// Level 0 frame by frame against the reference, through 151 far-active
// frames and past them: an echo that changes strength, near-end bursts in
// the error, far-end pauses. Na is a second noise estimate of the error
// power made as the estimator makes its own (type 2).
TEST(ZelResidualEchoEstimatorTest, LevelZeroFollowsTheBinRegressionAndTheOverEstimate) {
  const std::vector<float> far = Noise(kFrame * 220, 2000.0f, 7);
  // Bursts loud enough against the echo estimate that the error power it
  // cannot explain (more than 64 times the reference in many bins) moves
  // the over-estimation factor inside its limits.
  const std::vector<float> near = Noise(kFrame * 220, 500.0f, 8);
  std::unique_ptr<ZelNoiseEstimator, void (*)(ZelNoiseEstimator*)> noise(
      ZelNoiseEstimator_Create(kRate, kBins, kFrame), ZelNoiseEstimator_Free);
  ZelNoiseEstimator_SetType(noise.get(), 2);
  ZelNoiseEstimator_Reset(noise.get());
  Harness h(0);
  LevelZeroReference reference;
  std::vector<float> Na(kBins);
  std::vector<float> played(kFrame), error(kFrame), echo(kFrame);
  for (int f = 0; f < 220; ++f) {
    const bool far_active = f % 50 < 40;
    const float strength = f < 100 ? 0.3f : 0.05f;
    for (int32_t t = 0; t < kFrame; ++t) {
      played[t] = far_active ? far[f * kFrame + t] : 0.0f;
      echo[t] = 0.1f * played[t];
      error[t] = strength * echo[t] + ((f / 30) % 2 == 1 ? near[f * kFrame + t] : 0.0f);
    }
    h.Frame(played.data(), played.data(), error.data(), echo.data(), far_active ? 1.0f : 0.0f,
            far_active ? 1 : 0);
    ZelNoiseEstimator_Process(noise.get(), h.error_power(), Na.data());
    const std::vector<float> want =
        reference.Process(h.error_power(), h.echo_power(), Na.data(), far_active);
    for (int32_t k = 0; k < kBins; ++k)
      ASSERT_NEAR(h.residual()[k], want[k], 1e-3f * want[k] + 1e-9f)
          << "frame " << f << " bin " << k;
  }
  EXPECT_GE(h.get()->far_active_frames, 151);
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
