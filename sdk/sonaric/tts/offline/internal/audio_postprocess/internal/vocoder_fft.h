// Double-precision FFTs of the F0 denoise vocoder over the DSP library's real
// FFT (ZelFft). The DSP library takes multiples of 32 up to its largest size;
// sizes below 32 run a direct transform instead, and a size above the
// largest leaves the adaptor unusable with TooLarge() set, which callers
// treat as "leave this region alone" rather than as a failure.
//
// Conventions: real forward of size n takes n samples to n/2 + 1 bins,
// unnormalised (bins 0 and n/2 have no imaginary part); real inverse takes
// n/2 + 1 bins (imaginary parts of bins 0 and n/2 ignored) to n samples,
// unnormalised; the complex pair is unnormalised both ways.
//
// Threads: an adaptor belongs to one thread. Ownership: it owns its ZelFft.
//
// Departures from the documented behaviour:
// - Size 16. Described: real transforms take powers of two of at least 32
//   (smaller sizes give an unusable adaptor), while complex ones take powers
//   of two of at least 16, built from two real transforms. Here sizes below
//   32 run a direct transform. Why: the complex size 16 (the chirp-z of a
//   piece below 360 Hz) cannot be built from real transforms that refuse
//   16.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_FFT_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_FFT_H_

#include <complex>
#include <vector>

struct ZelFft;

namespace sonaric {

// The largest transform the DSP library's real FFT takes.
constexpr int kVocoderLargestFftSize = 24576;

class VocoderRealFft {
 public:
  // |size|: a power of two of at least 16 (smaller or other sizes make an
  // unusable adaptor).
  explicit VocoderRealFft(int size);
  ~VocoderRealFft();
  VocoderRealFft(const VocoderRealFft&) = delete;
  VocoderRealFft& operator=(const VocoderRealFft&) = delete;

  bool ok() const { return usable_; }
  // The size is a power of two above the DSP library's largest size.
  bool TooLarge() const { return too_large_; }
  int size() const { return size_; }

  void Forward(const double* samples, std::complex<double>* bins);
  void Inverse(const std::complex<double>* bins, double* samples);

 private:
  int size_;
  bool usable_ = false;
  bool too_large_ = false;
  ZelFft* fft_ = nullptr;  // null for the direct transform
  std::vector<float> time_;
  std::vector<float> real_;
  std::vector<float> imag_;
};

class VocoderComplexFft {
 public:
  explicit VocoderComplexFft(int size);

  bool ok() const { return real_.ok(); }
  bool TooLarge() const { return real_.TooLarge(); }
  int size() const { return real_.size(); }

  void Forward(const std::complex<double>* in, std::complex<double>* out);
  // Conjugates input and output around the forward transform.
  void Inverse(const std::complex<double>* in, std::complex<double>* out);

 private:
  VocoderRealFft real_;
  std::vector<double> part_;
  std::vector<std::complex<double>> bins_re_;
  std::vector<std::complex<double>> bins_im_;
  std::vector<std::complex<double>> conj_;
};

bool IsPowerOfTwo(long long value);
// Smallest power of two >= max(value, floor).
int NextPowerOfTwo(long long value, int floor);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_FFT_H_
