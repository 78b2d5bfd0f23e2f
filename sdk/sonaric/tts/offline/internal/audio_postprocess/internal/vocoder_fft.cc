/*
 * Wraps ZelFft's single-precision real FFT in double-precision transforms, and builds a complex
 * transform from two real ones. The constructor picks the path: a non-null fft_ means the library,
 * a null one the direct sums, and usable_ is what tells the direct path from a failed set-up.
 * Callers therefore check ok() before transforming. Library transforms and the complex class work
 * in member buffers, so one object cannot serve two calls at once.
 */
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_fft.h"

#include <math.h>

#include "src/common/zel_fft.h"

namespace sonaric {
namespace {

// Below this the DSP library refuses the size (multiples of 32 only).
constexpr int kSmallestZelFftSize = 32;

}  // namespace

bool IsPowerOfTwo(long long value) {
  return value > 0 && (value & (value - 1)) == 0;
}

// The result is a power of two only if floor is one (or below 1), and doubling stops at 2^30 even
// when value is larger.
int NextPowerOfTwo(long long value, int floor) {
  long long size = floor < 1 ? 1 : floor;
  while (size < value && size < (1LL << 30))
    size <<= 1;
  return static_cast<int>(size);
}

VocoderRealFft::VocoderRealFft(int size) : size_(size) {
  // A rejected size leaves the buffers empty and usable_ false, so neither transform may then be
  // called.
  if (size < 16 || !IsPowerOfTwo(size))
    return;
  if (size > kVocoderLargestFftSize) {
    too_large_ = true;
    return;
  }
  if (size >= kSmallestZelFftSize) {
    fft_ = ZelFft_Create(size, size, false);
    if (!fft_)
      return;
    time_.resize(size);
    real_.resize(size / 2 + 1);
    imag_.resize(size / 2 + 1);
  }
  usable_ = true;
}

VocoderRealFft::~VocoderRealFft() {
  ZelFft_Free(fft_);
}

void VocoderRealFft::Forward(const double* samples, std::complex<double>* bins) {
  const int n = size_;
  if (!fft_) {
    for (int k = 0; k <= n / 2; ++k) {
      double re = 0.0;
      double im = 0.0;
      for (int j = 0; j < n; ++j) {
        // (j k) mod n keeps the angle exact for the table of n points.
        const double angle = -2.0 * M_PI * static_cast<double>((j * k) % n) / n;
        re += samples[j] * cos(angle);
        im += samples[j] * sin(angle);
      }
      bins[k] = {re, im};
    }
    bins[0].imag(0.0);
    bins[n / 2].imag(0.0);
    return;
  }
  for (int j = 0; j < n; ++j)
    time_[j] = static_cast<float>(samples[j]);
  ZelFft_Forward(fft_, time_.data(), real_.data(), imag_.data(), n);
  // The DSP forward divides by n; the vocoder's transforms are unnormalised.
  for (int k = 0; k <= n / 2; ++k)
    bins[k] = {static_cast<double>(real_[k]) * n, static_cast<double>(imag_[k]) * n};
  bins[0].imag(0.0);
  bins[n / 2].imag(0.0);
}

void VocoderRealFft::Inverse(const std::complex<double>* bins, double* samples) {
  const int n = size_;
  if (!fft_) {
    for (int j = 0; j < n; ++j) {
      // Bins 0 and n/2 have no mirror image and count once; bin n/2 contributes cos(pi j), which
      // alternates in sign.
      double sum = bins[0].real() + ((j % 2) ? -bins[n / 2].real() : bins[n / 2].real());
      for (int k = 1; k < n / 2; ++k) {
        const double angle = 2.0 * M_PI * static_cast<double>((j * k) % n) / n;
        // Doubled to stand for the conjugate bin n - k, which is not stored.
        sum += 2.0 * (bins[k].real() * cos(angle) - bins[k].imag() * sin(angle));
      }
      samples[j] = sum;
    }
    return;
  }
  for (int k = 0; k <= n / 2; ++k) {
    real_[k] = static_cast<float>(bins[k].real());
    imag_[k] = static_cast<float>(bins[k].imag());
  }
  imag_[0] = 0.0f;
  imag_[n / 2] = 0.0f;
  ZelFft_Inverse(fft_, real_.data(), imag_.data(), time_.data(), n);
  for (int j = 0; j < n; ++j)
    samples[j] = time_[j];
}

VocoderComplexFft::VocoderComplexFft(int size) : real_(size) {
  if (!real_.ok())
    return;
  part_.resize(size);
  bins_re_.resize(size / 2 + 1);
  bins_im_.resize(size / 2 + 1);
  conj_.resize(size);
}

// Both parts of the input are read before the first write to out, so in and out may be the same
// array.
void VocoderComplexFft::Forward(const std::complex<double>* in, std::complex<double>* out) {
  const int n = size();
  for (int j = 0; j < n; ++j)
    part_[j] = in[j].real();
  real_.Forward(part_.data(), bins_re_.data());
  for (int j = 0; j < n; ++j)
    part_[j] = in[j].imag();
  real_.Forward(part_.data(), bins_im_.data());
  // X = R + i I, with the upper half from the conjugate symmetry of R and I.
  const std::complex<double> i_unit(0.0, 1.0);
  for (int k = 0; k <= n / 2; ++k)
    out[k] = bins_re_[k] + i_unit * bins_im_[k];
  // For n = 16, bin 9 comes from the conjugates of bin 7.
  for (int k = n / 2 + 1; k < n; ++k)
    out[k] = std::conj(bins_re_[n - k]) + i_unit * std::conj(bins_im_[n - k]);
}

void VocoderComplexFft::Inverse(const std::complex<double>* in, std::complex<double>* out) {
  const int n = size();
  for (int j = 0; j < n; ++j)
    conj_[j] = std::conj(in[j]);
  Forward(conj_.data(), out);
  for (int j = 0; j < n; ++j)
    out[j] = std::conj(out[j]);
}

}  // namespace sonaric
