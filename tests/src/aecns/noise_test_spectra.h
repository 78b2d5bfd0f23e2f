// Test-only: the post-processor's framing for the noise suppression tests.
// 20 ms blocks go into a windowed FFT history (512 points at 16 kHz, 1024 at
// 32 kHz, square-root Hann rise and fall over the overlap) and come back by
// overlap-add, 192 (384) samples late; plus noise makers.
#ifndef TESTS_SRC_AECNS_NOISE_TEST_SPECTRA_H_
#define TESTS_SRC_AECNS_NOISE_TEST_SPECTRA_H_

#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_fft.h"

namespace noise_test {

class Stft {
 public:
  explicit Stft(int32_t rate)
      : frame_(rate / 50),
        size_(rate == 16000 ? 512 : 1024),
        bins_(size_ / 2 + 1),
        fft_(ZelFft_Create(size_, frame_, true)),
        history_(size_, 0.0f),
        accumulator_(size_, 0.0f),
        time_(size_),
        real_(bins_),
        imag_(bins_),
        power_(bins_) {}
  ~Stft() { ZelFft_Free(fft_); }
  Stft(const Stft&) = delete;
  Stft& operator=(const Stft&) = delete;

  int32_t frame() const { return frame_; }
  int32_t bins() const { return bins_; }
  int32_t delay() const { return size_ - frame_; }
  std::vector<float>& real() { return real_; }
  std::vector<float>& imag() { return imag_; }
  const std::vector<float>& power() const { return power_; }

  // Appends one block of frame() samples; the spectrum and its power follow.
  void Analyze(const float* block) {
    std::copy(history_.begin() + frame_, history_.end(), history_.begin());
    std::copy(block, block + frame_, history_.end() - frame_);
    ZelFft_Forward(fft_, history_.data(), real_.data(), imag_.data(), size_);
    for (int32_t k = 0; k < bins_; ++k)
      power_[k] = real_[k] * real_[k] + imag_[k] * imag_[k];
  }
  // real() and imag(), each scaled by its bin's gain, back to frame() samples.
  void Synthesize(const float* gains, float* out) {
    for (int32_t k = 0; k < bins_; ++k) {
      real_[k] *= gains[k];
      imag_[k] *= gains[k];
    }
    ZelFft_Inverse(fft_, real_.data(), imag_.data(), time_.data(), size_);
    for (int32_t i = 0; i < size_; ++i)
      accumulator_[i] += time_[i];
    std::copy(accumulator_.begin(), accumulator_.begin() + frame_, out);
    std::copy(accumulator_.begin() + frame_, accumulator_.end(), accumulator_.begin());
    std::fill(accumulator_.end() - frame_, accumulator_.end(), 0.0f);
  }

 private:
  int32_t frame_;
  int32_t size_;
  int32_t bins_;
  ZelFft* fft_;
  std::vector<float> history_;
  std::vector<float> accumulator_;
  std::vector<float> time_;
  std::vector<float> real_;
  std::vector<float> imag_;
  std::vector<float> power_;
};

// Gaussian white noise of |rms| on the 16-bit scale.
inline std::vector<float> WhiteNoise(size_t count, float rms, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, rms);
  std::vector<float> samples(count);
  for (float& s : samples)
    s = normal(generator);
  return samples;
}

}  // namespace noise_test

#endif  // TESTS_SRC_AECNS_NOISE_TEST_SPECTRA_H_
