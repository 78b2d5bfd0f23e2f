/*
 * Replaces noisy frames in masked stretches of speech with a version synthesized without pitch,
 * and blends that into the original samples. Token durations become a per-sample mask, and runs of
 * the mask become widened regions. Each region is cut out and handled on its own: its frames are
 * classified, the vocoder analyses it and synthesizes it with F0 cleared on flagged frames, and
 * each flagged run is crossfaded in. Sample and frame positions within a piece count from that
 * region's start. Results gather in a working copy that reaches the caller only if no region
 * failed.
 */
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"

#include <math.h>

#include <algorithm>
#include <complex>
#include <limits>
#include <unordered_set>

#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_analysis.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_fft.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {
namespace {

// Result of one piece that needs a larger transform than the DSP library
// offers: the piece stays as it is.
constexpr int kPieceTooLarge = 1;

// Must stay a whole number, because F0DenoiseFrameCount casts it to an integer, and must match the
// vocoder's frame period, because flags and F0 values are paired by index.
constexpr double kFramePeriodMs = 5.0;
constexpr double kMarginMs = 10.0;
constexpr double kClassifierWindowSeconds = 0.025;
// Crossfade ramps: at most five frames (25 ms).
constexpr int64_t kRampFrames = 5;

// Frame rules: a noise-dominated spectrum either has little energy between
// 1 and 3 kHz or much of it there next to much above 3 kHz.
constexpr double kHighBandHz = 3000.0;
constexpr double kMidBandLowHz = 1000.0;
// The loudness floor is relative to the loudest analysed frame of the same piece, so the same
// frame can pass in one region and fail in another.
constexpr double kRmsShareOfLoudest = 0.05;

// Both arguments are shares of the summed magnitude. For example, (0.7, 0.1) passes the first rule
// and (0.58, 0.32) the second, while (0.7, 0.2) passes neither.
bool IsFlaggedSpectrum(double high, double mid) {
  return (high > 0.6 && mid < 0.15) || (high > 0.55 && mid >= 0.3);
}

}  // namespace

// Each frame is rounded from its exact position, so errors do not add up. At 22050 Hz a frame is
// 110.25 samples, and frames 0 to 4 start at 0, 110, 221, 331 and 441.
int64_t F0DenoiseFramePosition(int64_t frame, int sample_rate, int64_t samples) {
  const double position =
      static_cast<double>(sample_rate) * kFramePeriodMs * static_cast<double>(frame) / 1000.0;
  if (!std::isfinite(position) || position <= 0.0)
    return 0;
  if (position >= static_cast<double>(samples))
    return samples;
  return llround(position);
}

// 1600 samples at 16 kHz give 20 + 1 = 21 frames, the last starting at the piece's end. An empty
// piece still has one frame. The rate must not be 0.
int64_t F0DenoiseFrameCount(int64_t samples, int sample_rate) {
  return samples * 1000 / (static_cast<int64_t>(kFramePeriodMs) * sample_rate) + 1;
}

// Durations count hops. With a hop of 256, durations 2, 3, 4 and tokens PAD, target, other, the
// mask has 2304 entries and the first 1280 are 1.
bool BuildF0DenoiseMask(const std::vector<int32_t>& token_ids,
                        const std::vector<int32_t>& durations,
                        size_t pcm_samples,
                        int32_t hop_length,
                        int32_t pad_id,
                        const std::vector<int32_t>& target_ids,
                        std::vector<uint8_t>* mask) {
  if (!mask || pad_id < 0 || hop_length <= 0 || token_ids.size() != durations.size())
    return false;
  // A false return from here on leaves the mask empty, whereas the argument check above leaves it
  // as it was.
  mask->clear();
  int64_t total_frames = 0;
  for (int32_t duration : durations) {
    if (duration < 1 || __builtin_add_overflow(total_frames, duration, &total_frames))
      return false;
  }
  int64_t total_samples = 0;
  // The exact match keeps every fill below inside the mask.
  if (__builtin_mul_overflow(total_frames, static_cast<int64_t>(hop_length), &total_samples) ||
      static_cast<uint64_t>(total_samples) != pcm_samples)
    return false;
  mask->assign(pcm_samples, 0);
  const std::unordered_set<int32_t> targets(target_ids.begin(), target_ids.end());
  int64_t frame = 0;
  for (size_t j = 0; j < token_ids.size(); ++j) {
    const int64_t duration = durations[j];
    if (targets.count(token_ids[j])) {
      // The pause before a target phoneme is processed with it.
      int64_t start = frame;
      if (j > 0 && token_ids[j - 1] == pad_id)
        start -= durations[j - 1];
      std::fill(mask->begin() + start * hop_length, mask->begin() + (frame + duration) * hop_length,
                1);
    }
    frame += duration;
  }
  return true;
}

// At 16 kHz the margin is 160 samples, so runs [1000, 1100) and [1300, 1400) widen to [840, 1260)
// and [1140, 1560) and merge into [840, 1560).
std::vector<std::pair<size_t, size_t>> F0DenoiseRegions(const std::vector<uint8_t>& mask,
                                                        int sample_rate) {
  const size_t n = mask.size();
  const double margin_exact = static_cast<double>(sample_rate) * kMarginMs / 1000.0;
  const size_t margin =
      margin_exact >= static_cast<double>(n) ? n : static_cast<size_t>(llround(margin_exact));
  std::vector<std::pair<size_t, size_t>> regions;
  size_t p = 0;
  while (p < n) {
    if (!mask[p]) {
      ++p;
      continue;
    }
    size_t q = p;
    while (q < n && mask[q])
      ++q;
    const size_t start = p > margin ? p - margin : 0;
    const size_t end = std::min(q + margin, n);
    if (!regions.empty() && start <= regions.back().second)
      regions.back().second = std::max(regions.back().second, end);
    else
      regions.emplace_back(start, end);
    // The scan resumes at the end of the run, not of the widened region, so that a run starting
    // inside the margin is still found and merged.
    p = q;
  }
  return regions;
}

// Works in two passes, since the loudness threshold needs the RMS of all analysed frames before
// one can be flagged. The mask must have the piece's length.
int ClassifyF0DenoiseFrames(const std::vector<double>& piece,
                            const std::vector<uint8_t>& mask,
                            int sample_rate,
                            std::vector<uint8_t>* flags) {
  const int64_t n = static_cast<int64_t>(piece.size());
  const int64_t frame_count = F0DenoiseFrameCount(n, sample_rate);
  flags->assign(static_cast<size_t>(frame_count), 0);
  const int d = static_cast<int>(kClassifierWindowSeconds * sample_rate);
  if (d <= 0 || n < d)
    return 0;
  int64_t analysed = 0;
  // Frames near the end whose window would run past the piece keep flag 0. With 1600 samples and a
  // 400-sample window, frames 0 to 15 of 21 are analysed.
  while (analysed < frame_count && F0DenoiseFramePosition(analysed, sample_rate, n) <= n - d)
    ++analysed;
  if (analysed == 0)
    return 0;

  std::vector<double> window(d, 1.0);
  if (d > 1) {
    for (int i = 0; i < d; ++i)
      window[i] = 0.5 - 0.5 * cos(2.0 * M_PI * i / (d - 1));
  }

  // The exact d-point DFT by the chirp-z transform: X[b] = c[b] sum x[j] c[j]
  // conj(c[b - j]) with c[j] = exp(-i pi j^2 / d), the sum a circular
  // convolution of F >= 2d - 1 points.
  const int fft_points = NextPowerOfTwo(2LL * d - 1, 16);
  VocoderComplexFft fft(fft_points);
  // Kept apart from a failed setup: this result makes Process skip one region, while -1 fails the
  // whole call.
  if (fft.TooLarge())
    return kPieceTooLarge;
  if (!fft.ok())
    return -1;
  std::vector<std::complex<double>> chirp(d);
  for (int j = 0; j < d; ++j) {
    // j^2 mod 2d keeps the angle small and exact.
    const int64_t square = (static_cast<int64_t>(j) * j) % (2LL * d);
    const double angle = -M_PI * static_cast<double>(square) / d;
    chirp[j] = {cos(angle), sin(angle)};
  }
  std::vector<std::complex<double>> kernel(fft_points), kernel_bins(fft_points);
  kernel[0] = std::conj(chirp[0]);
  // Negative lags wrap to the end of the buffer and share the value of the positive ones, as j and
  // -j have the same square.
  for (int j = 1; j < d; ++j)
    kernel[j] = kernel[fft_points - j] = std::conj(chirp[j]);
  fft.Forward(kernel.data(), kernel_bins.data());

  const int bins = d / 2 + 1;
  std::vector<double> rms(analysed), high(analysed), mid(analysed);
  std::vector<std::complex<double>> work(fft_points), spectrum(fft_points);
  for (int64_t k = 0; k < analysed; ++k) {
    const int64_t start = F0DenoiseFramePosition(k, sample_rate, n);
    double energy = 0.0;
    // The previous frame's inverse transform filled the whole buffer, so the padding past the
    // window must be zeroed again.
    std::fill(work.begin(), work.end(), std::complex<double>());
    for (int j = 0; j < d; ++j) {
      const double x = piece[start + j] * window[j];
      energy += x * x;
      work[j] = x * chirp[j];
    }
    rms[k] = sqrt(energy / d);
    fft.Forward(work.data(), spectrum.data());
    for (int i = 0; i < fft_points; ++i)
      spectrum[i] *= kernel_bins[i];
    fft.Inverse(spectrum.data(), work.data());
    double magnitude_sum = 0.0;
    double high_sum = 0.0;
    double mid_sum = 0.0;
    for (int b = 0; b < bins; ++b) {
      const double magnitude = std::abs(work[b] / static_cast<double>(fft_points) * chirp[b]);
      // Bins are 40 Hz apart at 16 kHz. Exactly 3000 Hz counts as mid band, and bins below 1 kHz
      // enter only the total.
      const double hz = static_cast<double>(b) * sample_rate / d;
      magnitude_sum += magnitude;
      if (hz > kHighBandHz)
        high_sum += magnitude;
      else if (hz >= kMidBandLowHz)
        mid_sum += magnitude;
    }
    const double total = 1e-12 + magnitude_sum;
    high[k] = high_sum / total;
    mid[k] = mid_sum / total;
  }
  // In a silent piece the threshold is 0 and the strict comparison below flags nothing.
  const double threshold = kRmsShareOfLoudest * *std::max_element(rms.begin(), rms.end());
  for (int64_t k = 0; k < analysed; ++k) {
    const int64_t from = F0DenoiseFramePosition(k, sample_rate, n);
    const int64_t to = F0DenoiseFramePosition(k + 1, sample_rate, n);
    // The frame's own 5 ms must hold a masked sample; one elsewhere in its 25 ms window does not
    // count.
    const bool allowed = std::find(mask.begin() + from, mask.begin() + to, 1) != mask.begin() + to;
    if (allowed && rms[k] > threshold && IsFlaggedSpectrum(high[k], mid[k]))
      (*flags)[k] = 1;
  }
  return 0;
}

// With a length of 10 and a ramp of 3 the weights are 0, 0.5, 1, then 1 up to sample 7, 0.5 and 0.
// A ramp of 1 has its own case because ramp - 1 is a divisor.
double F0DenoiseCrossfadeWeight(int64_t i, int64_t length, int64_t ramp) {
  if (ramp == 1 && i == 0)
    return 0.0;
  if (ramp >= 2 && i < ramp)
    return static_cast<double>(i) / static_cast<double>(ramp - 1);
  if (ramp >= 2 && i >= length - ramp)
    return static_cast<double>(length - 1 - i) / static_cast<double>(ramp - 1);
  return 1.0;
}

namespace {

// One region: 0 with |out| of the piece's length, kPieceTooLarge (|out|
// unchanged), or -1 (logged).
int ProcessPiece(const std::vector<float>& pcm,
                 const std::vector<uint8_t>& mask,
                 int fs,
                 std::vector<float>* out) {
  const int64_t n = static_cast<int64_t>(pcm.size());
  std::vector<double> x(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) {
    if (!std::isfinite(pcm[i])) {
      OFFLINE_TTS_LOG(kOfflineLogError, "F0 denoise input contains a non-finite sample");
      return -1;
    }
    x[i] = pcm[i];
  }
  std::vector<uint8_t> flags;
  int status = ClassifyF0DenoiseFrames(x, mask, fs, &flags);
  if (status != 0) {
    if (status < 0)
      OFFLINE_TTS_LOG(kOfflineLogError, "F0 denoise frame classifier FFT could not be set up");
    return status;
  }
  *out = pcm;
  // The output already equals the input here, so a piece without flagged frames skips the costly
  // vocoder.
  if (std::find(flags.begin(), flags.end(), 1) == flags.end())
    return 0;

  VocoderAnalysis analysis;
  status = AnalyzeVocoder(x, fs, &analysis);
  if (status == kVocoderTooLarge)
    return kPieceTooLarge;
  if (status != 0 || analysis.f0.size() != flags.size() ||
      analysis.hop != std::max(1, static_cast<int>(fs * 0.005))) {
    OFFLINE_TTS_LOG(kOfflineLogError, "F0 denoise analysis failed");
    return -1;
  }
  std::vector<double> f0 = analysis.f0;
  for (size_t k = 0; k < flags.size(); ++k) {
    // An F0 of 0 makes the frame unvoiced, while its envelope and aperiodicity stay as analysed.
    if (flags[k])
      f0[k] = 0.0;
  }
  std::vector<double> y;
  status = SynthesizeVocoder(f0, analysis, fs, n, &y);
  if (status == kVocoderTooLarge)
    return kPieceTooLarge;
  if (status != 0 || static_cast<int64_t>(y.size()) != n) {
    OFFLINE_TTS_LOG(kOfflineLogError, "F0 denoise synthesis failed");
    return -1;
  }

  const int64_t ramp_limit = F0DenoiseFramePosition(kRampFrames, fs, n);
  const int64_t frames = static_cast<int64_t>(flags.size());
  for (int64_t a = 0; a < frames;) {
    if (!flags[a]) {
      ++a;
      continue;
    }
    int64_t b = a;
    while (b < frames && flags[b])
      ++b;
    const int64_t s0 = F0DenoiseFramePosition(a, fs, n);
    const int64_t s1 = F0DenoiseFramePosition(b, fs, n);
    const int64_t length = s1 - s0;
    // Half the run at most, so that the two ramps cannot overlap. At 16 kHz a single frame of 80
    // samples gets ramps of 40, and long runs get 400.
    const int64_t ramp = std::min(length / 2, ramp_limit);
    for (int64_t i = 0; i < length; ++i) {
      const int64_t s = s0 + i;
      // A flagged frame can reach past the mask's edge, so each sample is checked again; a
      // non-finite synthesized value keeps the original sample.
      if (!mask[s] || !std::isfinite(y[s]))
        continue;
      const double w = F0DenoiseCrossfadeWeight(i, length, ramp);
      (*out)[s] = static_cast<float>(y[s] * w + static_cast<double>(pcm[s]) * (1.0 - w));
    }
    a = b;
  }
  return 0;
}

}  // namespace

int F0DenoisePostProcessor::Process(const std::vector<float>& pcm,
                                    int sample_rate,
                                    const std::vector<uint8_t>& allowed_mask,
                                    std::vector<float>* out) const {
  if (sample_rate <= 0 || !out) {
    OFFLINE_TTS_LOG(kOfflineLogError, "F0 denoise input is invalid");
    if (out)
      *out = pcm;
    return -1;
  }
  if (allowed_mask.size() != pcm.size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "F0 denoise allowed PCM mask size does not match input");
    *out = pcm;
    return -1;
  }
  std::vector<float> working = pcm;
  int status = 0;
  // Regions are disjoint, so no piece overwrites another's result, and an all-zero mask gives no
  // regions and a plain copy.
  for (const auto& [start, end] : F0DenoiseRegions(allowed_mask, sample_rate)) {
    const std::vector<float> piece(pcm.begin() + start, pcm.begin() + end);
    const std::vector<uint8_t> piece_mask(allowed_mask.begin() + start, allowed_mask.begin() + end);
    std::vector<float> processed;
    const int piece_status = ProcessPiece(piece, piece_mask, sample_rate, &processed);
    if (piece_status == kPieceTooLarge) {
      OFFLINE_TTS_LOG(kOfflineLogWarning,
                      "F0 denoise region of %zu samples needs a larger FFT than %d points; "
                      "region left unchanged",
                      end - start, kVocoderLargestFftSize);
      continue;
    }
    // One failed region discards the finished ones too, as the working copy is then not handed
    // over.
    if (piece_status != 0 || processed.size() != piece.size()) {
      status = -1;
      break;
    }
    std::copy(processed.begin(), processed.end(), working.begin() + start);
  }
  if (status == 0 && working.size() == pcm.size()) {
    *out = std::move(working);
    return 0;
  }
  *out = pcm;
  return status == 0 ? -1 : status;
}

}  // namespace sonaric
