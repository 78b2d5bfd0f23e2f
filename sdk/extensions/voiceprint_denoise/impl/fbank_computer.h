// FbankComputer: the 80-bin log-mel filterbank features that the speaker
// model takes, from 16 kHz mono samples scaled to [-1, 1).
//
//   FbankComputer fbank;
//   std::vector<float> features;            // frames x 80, row by row
//   int32_t frames = fbank.Compute(x.data(), x.size(), &features);
//
// Frames of 400 samples (25 ms) every 160 (10 ms), no partial frame; per
// frame: DC removal, pre-emphasis 0.97, a Hann window raised to 0.85, a
// 512-point FFT, the power of bins 0..256 through 80 triangular mel filters
// (20 Hz to 8 kHz) and the natural logarithm of the energy, floored at
// 1.1920929e-7.
//
// Threads: an object is used by one thread at a time.
// Errors: none; fewer than 400 samples give no frame.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_FBANK_COMPUTER_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_FBANK_COMPUTER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sonaric {

inline constexpr int32_t kFbankSampleRate = 16000;
inline constexpr int32_t kFbankFrameLength = 400;
inline constexpr int32_t kFbankFrameShift = 160;
inline constexpr int32_t kFbankFftLength = 512;
inline constexpr int32_t kFbankPowerBins = kFbankFftLength / 2 + 1;
inline constexpr int32_t kFbankMelBins = 80;
inline constexpr float kFbankLogFloor = 1.1920929e-7f;

// |bins| triangular filters of |fft_length| / 2 + 1 weights each, row by
// row, between |low_hz| and |high_hz| (0 or less: half of |sample_rate|) on
// the mel scale 1127 ln(1 + f / 700).
std::vector<float> MakeMelBanks(int32_t bins,
                                int32_t fft_length,
                                int32_t sample_rate,
                                float low_hz,
                                float high_hz);

// In-place complex FFT of 512 points: bit-reversal permutation, then radix-2
// butterflies with twiddles cos and sin of -2 pi k / length. |cos_table| and
// |sin_table| hold the 256 twiddles of length 512.
void ComplexFft512(float* re, float* im, const float* cos_table, const float* sin_table);

// Subtracts from every feature of |frames| rows of 80 the mean of its bin
// over all rows.
void MeanNormalize(std::vector<float>* features, int32_t frames);

class FbankComputer {
 public:
  // Builds the window, the twiddles and the mel filters.
  FbankComputer();

  // Frames that |count| samples give: 0 below 400, else (count - 400) / 160 + 1.
  static int32_t FrameCount(size_t count);

  // Replaces |features| by FrameCount(count) rows of 80 features; answers
  // the row count.
  int32_t Compute(const float* x, size_t count, std::vector<float>* features);

 private:
  std::vector<float> window_;
  std::vector<float> cos_table_;
  std::vector<float> sin_table_;
  std::vector<float> mel_banks_;
  // The first and one-past-last non-zero weight of each filter.
  std::vector<int32_t> bank_begin_;
  std::vector<int32_t> bank_end_;
};

}  // namespace sonaric

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_FBANK_COMPUTER_H_
