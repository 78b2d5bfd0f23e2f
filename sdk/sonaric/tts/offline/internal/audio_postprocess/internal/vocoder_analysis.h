// The vocoder behind the F0 denoise post-processor: F0 by Harvest, the
// spectral envelope by CheapTrick, the aperiodicity by D4C, and the
// waveform synthesis from the three, all at 5 ms frames.
//
// Every call allocates its transforms and frees them before returning,
// except Harvest's per-thread cache of band-pass filter spectra.
//
// Threads: any thread. Errors: 0, -1 for a failure, kVocoderTooLarge when a
// transform would exceed the DSP library's largest FFT size.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_ANALYSIS_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_ANALYSIS_H_

#include <stdint.h>

#include <vector>

namespace sonaric {

constexpr int kVocoderTooLarge = 1;

struct VocoderAnalysis {
  std::vector<double> f0;                         // Hz per frame, 0 = unvoiced
  std::vector<std::vector<double>> spectrogram;   // frames x (fft_size/2 + 1)
  std::vector<std::vector<double>> aperiodicity;  // same shape, 0..1
  int32_t hop = 0;                                // samples per frame
  int32_t fft_size = 0;
  double frame_period = 5.0;  // ms
};

// Harvest F0 of |x| at 5 ms frames: floor(N x 1000 / (5 fs)) + 1 values.
int HarvestF0(const std::vector<double>& x,
              int fs,
              double f0_floor,
              double f0_ceiling,
              std::vector<double>* f0);

// CheapTrick's fft size for |fs| and a floor of 71 Hz.
int VocoderFftSize(int fs);

int CheapTrickEnvelope(const std::vector<double>& x,
                       int fs,
                       const std::vector<double>& f0,
                       int fft_size,
                       std::vector<std::vector<double>>* spectrogram);

int D4CAperiodicity(const std::vector<double>& x,
                    int fs,
                    const std::vector<double>& f0,
                    int fft_size,
                    std::vector<std::vector<double>>* aperiodicity);

// All three at 5 ms frames, floor 71 Hz, ceiling 800 Hz.
int AnalyzeVocoder(const std::vector<double>& x, int fs, VocoderAnalysis* analysis);

// |samples| samples from |f0| (possibly modified) and the analysis' envelope
// and aperiodicity.
int SynthesizeVocoder(const std::vector<double>& f0,
                      const VocoderAnalysis& analysis,
                      int fs,
                      int64_t samples,
                      std::vector<double>* out);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_INTERNAL_VOCODER_ANALYSIS_H_
