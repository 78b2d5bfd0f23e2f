/*
 * Computes log-mel features by running each overlapping frame through windowing, an FFT and
 * triangular filters. The constructor prepares the window, twiddles, filter weights and the
 * non-zero range of each filter; Compute only reads these tables and keeps its working buffers on
 * the stack. Compute does not apply MeanNormalize, so a caller that wants mean-free features runs
 * it afterwards on the finished rows.
 */
#include "sdk/extensions/voiceprint_denoise/impl/fbank_computer.h"

#include <math.h>

#include <algorithm>

namespace sonaric {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kPreemphasis = 0.97f;
constexpr float kWindowPower = 0.85f;
constexpr float kLowHz = 20.0f;

double Mel(double hz) {
  return 1127.0 * log(1.0 + hz / 700.0);
}

}  // namespace

std::vector<float> MakeMelBanks(int32_t bins,
                                int32_t fft_length,
                                int32_t sample_rate,
                                float low_hz,
                                float high_hz) {
  const int32_t power_bins = fft_length / 2 + 1;
  std::vector<float> banks(static_cast<size_t>(bins) * power_bins, 0.0f);
  if (high_hz <= 0.0f)
    high_hz = sample_rate / 2.0f;
  const double low = Mel(low_hz);
  // The filters need bins + 2 equally spaced edge points, hence bins + 1 steps. Filter m rises
  // from point m to m + 1 and falls to m + 2, so neighbours overlap by half. For 80 filters from
  // 20 to 8000 Hz a step is about 34.67 mel.
  const double step = (Mel(high_hz) - low) / (bins + 1);
  for (int32_t m = 0; m < bins; ++m) {
    const double left = low + m * step;
    const double centre = low + (m + 1) * step;
    const double right = low + (m + 2) * step;
    for (int32_t j = 0; j < power_bins; ++j) {
      // Bin j lies at j * sample_rate / fft_length Hz. At 16000 Hz and 512 points bin 1 is 31.25
      // Hz, about 49.2 mel, and gets a weight of about 0.50 in the first filter, which starts at
      // 31.7 mel. Bin 0 lies below 20 Hz and so gets no weight.
      const double v = Mel(static_cast<double>(j) * sample_rate / fft_length);
      if (v <= left || v >= right)
        continue;
      const double weight =
          v <= centre ? (v - left) / (centre - left) : (right - v) / (right - centre);
      banks[static_cast<size_t>(m) * power_bins + j] = static_cast<float>(weight);
    }
  }
  return banks;
}

void ComplexFft512(float* re, float* im, const float* cos_table, const float* sin_table) {
  constexpr int32_t n = kFbankFftLength;
  // Here j counts in bit-reversed order: i = 1, 2, 3 give j = 256, 128, 384. Swapping only when i
  // < j exchanges each pair once; a second swap would undo the first.
  for (int32_t i = 1, j = 0; i < n; ++i) {
    int32_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int32_t length = 2; length <= n; length <<= 1) {
    const int32_t half = length / 2;
    // Twiddle k of this length is twiddle k * (n / length) of length n.
    const int32_t stride = n / length;
    for (int32_t start = 0; start < n; start += length) {
      for (int32_t k = 0; k < half; ++k) {
        const float wr = cos_table[k * stride];
        const float wi = sin_table[k * stride];
        float* a_re = re + start + k;
        float* a_im = im + start + k;
        float* b_re = a_re + half;
        float* b_im = a_im + half;
        // Both parts of the product are taken before b is overwritten, and b is written from a
        // before a changes. Reordering these steps would mix old and new values.
        const float t_re = *b_re * wr - *b_im * wi;
        const float t_im = *b_re * wi + *b_im * wr;
        *b_re = *a_re - t_re;
        *b_im = *a_im - t_im;
        *a_re += t_re;
        *a_im += t_im;
      }
    }
  }
}

// The vector must hold at least frames * 80 values. A single row becomes all zeros, since each
// value is its own mean.
void MeanNormalize(std::vector<float>* features, int32_t frames) {
  if (frames < 1)
    return;
  float* rows = features->data();
  for (int32_t m = 0; m < kFbankMelBins; ++m) {
    double sum = 0.0;
    for (int32_t r = 0; r < frames; ++r)
      sum += rows[static_cast<size_t>(r) * kFbankMelBins + m];
    const float mean = static_cast<float>(sum / frames);
    for (int32_t r = 0; r < frames; ++r)
      rows[static_cast<size_t>(r) * kFbankMelBins + m] -= mean;
  }
}

FbankComputer::FbankComputer()
    : window_(kFbankFrameLength),
      cos_table_(kFbankFftLength / 2),
      sin_table_(kFbankFftLength / 2),
      mel_banks_(MakeMelBanks(kFbankMelBins, kFbankFftLength, kFbankSampleRate, kLowHz, 0.0f)),
      bank_begin_(kFbankMelBins, 0),
      bank_end_(kFbankMelBins, 0) {
  for (int32_t k = 0; k < kFbankFrameLength; ++k) {
    // Dividing by the length minus 1 makes the window symmetric with both ends at zero. The Hann
    // value does not go below 0, so the fractional power is defined; 0.5 becomes about 0.55.
    const double hann = 0.5 - 0.5 * cos(2.0 * kPi * k / (kFbankFrameLength - 1));
    window_[k] = static_cast<float>(pow(hann, kWindowPower));
  }
  // Half a turn is enough, because the butterflies get the other half by subtracting.
  for (int32_t k = 0; k < kFbankFftLength / 2; ++k) {
    cos_table_[k] = static_cast<float>(cos(-2.0 * kPi * k / kFbankFftLength));
    sin_table_[k] = static_cast<float>(sin(-2.0 * kPi * k / kFbankFftLength));
  }
  // Each triangle covers a few dozen bins at most: only those are summed.
  for (int32_t m = 0; m < kFbankMelBins; ++m) {
    const float* weights = &mel_banks_[static_cast<size_t>(m) * kFbankPowerBins];
    int32_t begin = 0;
    // A filter without any non-zero weight ends up with begin equal to end, so its sum is empty
    // and its feature is the log floor.
    while (begin < kFbankPowerBins && weights[begin] == 0.0f)
      ++begin;
    int32_t end = kFbankPowerBins;
    while (end > begin && weights[end - 1] == 0.0f)
      --end;
    bank_begin_[m] = begin;
    bank_end_[m] = end;
  }
}

int32_t FbankComputer::FrameCount(size_t count) {
  // This must precede the subtraction, which would wrap around in size_t. 559 samples give one
  // frame, 560 give two, and 16000 give 98.
  if (count < static_cast<size_t>(kFbankFrameLength))
    return 0;
  return static_cast<int32_t>((count - kFbankFrameLength) / kFbankFrameShift + 1);
}

int32_t FbankComputer::Compute(const float* x, size_t count, std::vector<float>* features) {
  const int32_t frames = FrameCount(count);
  features->assign(static_cast<size_t>(frames) * kFbankMelBins, 0.0f);
  float y[kFbankFrameLength];
  float re[kFbankFftLength];
  float im[kFbankFftLength];
  float power[kFbankPowerBins];
  for (int32_t i = 0; i < frames; ++i) {
    const float* frame = x + static_cast<size_t>(i) * kFbankFrameShift;
    // The mean in double: a constant frame then cancels to (nearly) zero.
    double sum = 0.0;
    for (int32_t k = 0; k < kFbankFrameLength; ++k)
      sum += frame[k];
    const float mean = static_cast<float>(sum / kFbankFrameLength);
    for (int32_t k = 0; k < kFbankFrameLength; ++k)
      y[k] = frame[k] - mean;
    // From the last sample down, so that each step sees the sample before it
    // unchanged.
    for (int32_t k = kFbankFrameLength - 1; k > 0; --k)
      y[k] -= kPreemphasis * y[k - 1];
    // The first sample has no predecessor in the frame and stands in for its own, leaving 0.03 of
    // its value.
    y[0] -= kPreemphasis * y[0];
    for (int32_t k = 0; k < kFbankFrameLength; ++k)
      re[k] = y[k] * window_[k];
    // The 112 points after the frame are cleared each time, because the in-place FFT left the
    // previous frame's spectrum there.
    std::fill(re + kFbankFrameLength, re + kFbankFftLength, 0.0f);
    std::fill(im, im + kFbankFftLength, 0.0f);
    ComplexFft512(re, im, cos_table_.data(), sin_table_.data());
    // The input is real, so bins 257 to 511 mirror the lower ones and add nothing new.
    for (int32_t j = 0; j < kFbankPowerBins; ++j)
      power[j] = re[j] * re[j] + im[j] * im[j];
    float* out = &(*features)[static_cast<size_t>(i) * kFbankMelBins];
    for (int32_t m = 0; m < kFbankMelBins; ++m) {
      const float* weights = &mel_banks_[static_cast<size_t>(m) * kFbankPowerBins];
      float energy = 0.0f;
      for (int32_t j = bank_begin_[m]; j < bank_end_[m]; ++j)
        energy += weights[j] * power[j];
      // The floor keeps the logarithm finite: a silent frame gives about -15.94 in each bin.
      out[m] = logf(std::max(energy, kFbankLogFloor));
    }
  }
  return frames;
}

}  // namespace sonaric
