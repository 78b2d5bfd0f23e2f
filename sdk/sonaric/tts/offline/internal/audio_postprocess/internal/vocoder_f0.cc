// Harvest: F0 from the zero crossings, peaks and dips of band-pass filtered
// copies of the (decimated) signal, refined by instantaneous frequency,
// pruned, joined into a contour and smoothed, at 1 ms frames; the caller's
// 5 ms frames take the nearest 1 ms value.
#include <math.h>

#include <algorithm>
#include <complex>
#include <deque>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_analysis.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_fft.h"

namespace sonaric {
namespace {

using Complex = std::complex<double>;
using Matrix = std::vector<std::vector<double>>;

// Neighbouring channels differ by a factor of 2^(1/40), about 1.7 %. A steady tone passes the 10 %
// check of ChannelCandidates in 11 or 12 neighbouring channels, so the required run of 10 asks for
// nearly all of them.
constexpr double kChannelsInOctave = 40.0;
// The step 3 and step 4 limits and the smoothing padding below count these frames, so changing the
// period changes their length in time.
constexpr double kInternalFramePeriodMs = 1.0;
constexpr double kSafeGuard = 1e-12;
// Each channel's candidates reappear shifted by up to this many frames on
// either side.
constexpr int kOverlapFrames = 3;
// One column for the frame's own candidate, three for earlier frames and three for later ones.
constexpr int kOverlapFactor = 2 * kOverlapFrames + 1;
// A run of at least this many neighbouring channels agreeing on an F0 makes
// a candidate.
constexpr int kMinimumChannelRun = 10;
// The score is the inverse of the mean relative error of the harmonics, so 2.5 admits a mean error
// of up to 0.4.
constexpr double kMinimumScore = 2.5;
constexpr double kUnreliableError = 0.05;
constexpr double kStep1Range = 0.008;
constexpr double kStep3Range = 0.18;
constexpr int kStep3MaxExtension = 100;
// An exclusive limit: gaps of 1 to 8 frames are bridged.
constexpr int kStep4MaxGap = 9;
constexpr int kSmoothingPadding = 300;
constexpr size_t kFilterCacheEntries = 256;

// The cast drops the fraction towards zero, so half is added away from zero first: 2.5 gives 3 and
// -2.5 gives -3.
int RoundHalfAway(double value) {
  return static_cast<int>(value < 0.0 ? value - 0.5 : value + 0.5);
}

// The four terms sum to 0 at both ends and to 1 in the middle.
std::vector<double> NuttallWindow(int length) {
  std::vector<double> window(length);
  for (int i = 0; i < length; ++i) {
    const double t = length > 1 ? static_cast<double>(i) / (length - 1) : 0.0;
    window[i] = 0.355768 - 0.487396 * cos(2.0 * M_PI * t) + 0.144232 * cos(4.0 * M_PI * t) -
                0.012604 * cos(6.0 * M_PI * t);
  }
  return window;
}

// Per-thread spectra of the band-pass filters, by (channel F0, FFT size,
// working rate); the oldest entry goes when a new one joins a full cache.
struct FilterCache {
  using Key = std::tuple<double, int, double>;
  std::map<Key, std::vector<Complex>> entries;
  // Holds the same keys as the map, in order of insertion. A hit does not move its key, so
  // eviction goes by age and not by last use.
  std::deque<Key> order;

  // The returned reference stays good until its entry is evicted, since map nodes do not move on
  // insertion. HarvestF0 finishes with each filter before asking for the next.
  const std::vector<Complex>& Get(double boundary_f0, double fs, VocoderRealFft* fft) {
    const Key key{boundary_f0, fft->size(), fs};
    auto found = entries.find(key);
    if (found != entries.end())
      return found->second;
    if (entries.size() >= kFilterCacheEntries) {
      entries.erase(order.front());
      order.pop_front();
    }
    const int n = fft->size();
    // Two periods on each side of the centre: at 8000 Hz and 100 Hz, 160 samples and a filter of
    // 321 taps. The centre lies at this index, a delay that HarvestF0 takes out again.
    const int half_length = RoundHalfAway(fs / boundary_f0 * 2.0);
    const std::vector<double> base = NuttallWindow(half_length * 2 + 1);
    std::vector<double> filter(n, 0.0);
    for (int i = 0; i < std::min(half_length * 2 + 1, n); ++i)
      filter[i] = base[i] * cos(2.0 * M_PI * boundary_f0 * (i - half_length) / fs);
    std::vector<Complex> spectrum(n / 2 + 1);
    fft->Forward(filter.data(), spectrum.data());
    order.push_back(key);
    return entries.emplace(key, std::move(spectrum)).first->second;
  }
};

// One cache per thread needs no lock, but every thread that runs the analysis keeps its own
// spectra until it ends.
FilterCache& ThreadFilterCache() {
  thread_local FilterCache cache;
  return cache;
}

// Zero-phase low-pass (windowed sinc at 0.9 of the new Nyquist) and every
// |ratio|-th sample.
std::vector<double> Decimate(const std::vector<double>& x, int ratio) {
  if (ratio <= 1)
    return x;
  // The filter grows with the ratio: a ratio of 6 takes 48 taps on each side of the centre, 97 in
  // all.
  const int half = 8 * ratio;
  const double cutoff = 0.9 / ratio;  // of the input's Nyquist
  std::vector<double> taps(2 * half + 1);
  double sum = 0.0;
  for (int i = -half; i <= half; ++i) {
    // The centre tap is the limit of the sinc, where the formula would divide 0 by 0.
    const double sinc = i == 0 ? cutoff : sin(M_PI * cutoff * i) / (M_PI * i);
    const double window = 0.5 + 0.5 * cos(M_PI * i / (half + 1));
    taps[i + half] = sinc * window;
    sum += taps[i + half];
  }
  const int length = static_cast<int>(x.size());
  // Rounded up so that the tail is kept: 10 samples at a ratio of 3 give 4, taken at 0, 3, 6 and
  // 9.
  const int out_length = (length + ratio - 1) / ratio;
  std::vector<double> y(out_length);
  for (int k = 0; k < out_length; ++k) {
    const int centre = k * ratio;
    double acc = 0.0;
    // Past either end the edge sample is repeated; dividing by the sum of the taps then leaves a
    // constant signal unchanged.
    for (int i = -half; i <= half; ++i)
      acc += taps[i + half] * x[std::clamp(centre + i, 0, length - 1)];
    y[k] = acc / sum;
  }
  return y;
}

// Negative-going zero crossings of |signal| (first |length| samples) as
// interval locations (s) and interval frequencies (Hz).
void ZeroCrossings(const std::vector<double>& signal,
                   int length,
                   double fs,
                   std::vector<double>* locations,
                   std::vector<double>* intervals) {
  std::vector<double> edges;
  for (int i = 0; i + 1 < length; ++i) {
    // Positions are one-based and interpolated: values 3 and -1 at i and i + 1 cross at i + 1.75.
    // The strict test on the left and the loose one on the right count a sample of exactly 0 once
    // and keep the divisor from being 0.
    if (signal[i] > 0.0 && signal[i + 1] <= 0.0)
      edges.push_back(i + 1 - signal[i] / (signal[i + 1] - signal[i]));
  }
  locations->clear();
  intervals->clear();
  for (size_t i = 0; i + 1 < edges.size(); ++i) {
    intervals->push_back(fs / (edges[i + 1] - edges[i]));
    locations->push_back((edges[i] + edges[i + 1]) / 2.0 / fs);
  }
}

// Linear interpolation with linear extrapolation past both ends. |*above|
// is the number of x values <= xi; the caller keeps it between calls with
// rising xi, so that the search resumes where the last one ended.
double Interp1(const std::vector<double>& x,
               const std::vector<double>& y,
               double xi,
               size_t* above) {
  const size_t n = x.size();
  if (n == 1)
    return y[0];
  while (*above < n && x[*above] <= xi)
    ++*above;
  // The clamp picks the first segment for a time before all points and the last segment for one
  // after them, which gives the extrapolation.
  const size_t k = std::clamp<size_t>(*above, 1, n - 1);
  const double h = x[k] - x[k - 1];
  const double s = h != 0.0 ? (xi - x[k - 1]) / h : 0.0;
  return y[k - 1] + s * (y[k] - y[k - 1]);
}

// One channel's raw F0 contour: the mean of four interval estimates where
// they lie near the channel's F0 and in range, else 0.
void ChannelCandidates(const std::vector<double>& filtered,
                       int length,
                       double fs,
                       double boundary_f0,
                       double f0_floor,
                       double f0_ceiling,
                       const std::vector<double>& times,
                       std::vector<double>* candidates) {
  std::vector<double> signal = filtered;
  std::vector<double> loc[4], val[4];
  ZeroCrossings(signal, length, fs, &loc[0], &val[0]);
  for (double& v : signal)
    v = -v;
  ZeroCrossings(signal, length, fs, &loc[1], &val[1]);
  // The signal is still negated here, so this yields the filtered signal's next sample minus the
  // current one. Its falls through zero mark the peaks, and after the next change of sign the
  // dips. The loop may work in place because it reads each entry before overwriting it.
  for (int i = 0; i + 1 < length; ++i)
    signal[i] = signal[i] - signal[i + 1];
  // The last sample has no successor and was not differenced, so it is left out.
  ZeroCrossings(signal, length - 1, fs, &loc[2], &val[2]);
  for (double& v : signal)
    v = -v;
  ZeroCrossings(signal, length - 1, fs, &loc[3], &val[3]);
  candidates->assign(times.size(), 0.0);
  for (int e = 0; e < 4; ++e) {
    // All four estimates are needed for the mean, so one with fewer than two intervals leaves the
    // whole channel at 0.
    if (loc[e].size() < 2)
      return;
  }
  // The crossing locations rise, as do the times.
  size_t above[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < times.size(); ++i) {
    double mean = 0.0;
    for (int e = 0; e < 4; ++e)
      mean += Interp1(loc[e], val[e], times[i], &above[e]);
    mean /= 4.0;
    // A channel at 200 Hz accepts means from 180 to 220 Hz. The outer limits are the caller's own,
    // not the widened ones used to place the channels.
    if (mean > boundary_f0 * 1.1 || mean < boundary_f0 * 0.9 || mean > f0_ceiling ||
        mean < f0_floor)
      mean = 0.0;
    (*candidates)[i] = mean;
  }
}

// What the refinement of every candidate of one analysis reuses: one
// transform per size and the buffers of one window.
struct RefineWorkspace {
  // Keyed by transform size and kept for the whole analysis, as many candidates share a size.
  std::map<int, std::unique_ptr<VocoderRealFft>> ffts;
  std::vector<double> main_window, diff_window, main_in, diff_in;
  int written = 0;  // the leading entries of main_in and diff_in not zero
  std::vector<int> index;
  std::vector<Complex> main_bins, diff_bins;
};

// F0 and score of one candidate by the instantaneous frequency of its first
// harmonics under a 3-period Blackman window.
void RefineCandidate(const std::vector<double>& x,
                     double fs,
                     double time,
                     double f0,
                     double f0_floor,
                     double f0_ceiling,
                     RefineWorkspace* ws,
                     double* refined,
                     double* score) {
  *refined = 0.0;
  *score = 0.0;
  // The caller passes the same slot for the input and for |refined|. The input came by value, so
  // the reset above does not change it.
  if (f0 <= 0.0)
    return;
  const int half_length = static_cast<int>(1.5 * fs / f0 + 1.0);
  const int length = half_length * 2 + 1;
  const double window_seconds = length / fs;
  // Gives a power of two of more than twice the window. At 8000 Hz and 100 Hz the window has 243
  // samples, log2 truncates to 7 and the size is 512.
  const int fft_size = 1 << (2 + static_cast<int>(log2(static_cast<double>(length))));
  auto& slot = ws->ffts[fft_size];
  if (!slot)
    slot = std::make_unique<VocoderRealFft>(fft_size);
  VocoderRealFft* fft = slot.get();
  if (!fft->ok())
    return;
  const int last = static_cast<int>(x.size()) - 1;
  std::vector<double>& main_window = ws->main_window;
  std::vector<double>& diff_window = ws->diff_window;
  std::vector<int>& index = ws->index;
  main_window.resize(length);
  diff_window.resize(length);
  index.resize(length);
  for (int i = 0; i < length; ++i) {
    const double base_time = static_cast<double>(i - half_length) / fs;
    index[i] = RoundHalfAway((time + base_time) * fs);
    // The index is one-based, so the sample read below is index - 1. Taking the window at that
    // sample's true distance from the frame time keeps rounding to whole samples from shifting it.
    const double t = (index[i] - 1.0) / fs - time;
    main_window[i] = 0.42 + 0.5 * cos(2.0 * M_PI * t / window_seconds) +
                     0.08 * cos(4.0 * M_PI * t / window_seconds);
  }
  // Minus the central difference of the main window, with zeros assumed beyond both ends.
  diff_window[0] = -main_window[1] / 2.0;
  for (int i = 1; i + 1 < length; ++i)
    diff_window[i] = -(main_window[i + 1] - main_window[i - 1]) / 2.0;
  diff_window[length - 1] = main_window[length - 2] / 2.0;
  // Zero padding past the window: only what an earlier, longer window of
  // this size wrote needs clearing.
  std::vector<double>& main_in = ws->main_in;
  std::vector<double>& diff_in = ws->diff_in;
  if (static_cast<int>(main_in.size()) != fft_size) {
    main_in.assign(fft_size, 0.0);
    diff_in.assign(fft_size, 0.0);
    // Both buffers are fresh zeros now, so nothing from an earlier window is left to clear.
    ws->written = 0;
  }
  for (int i = length; i < ws->written; ++i)
    main_in[i] = diff_in[i] = 0.0;
  ws->written = length;
  for (int i = 0; i < length; ++i) {
    const double sample = x[std::clamp(index[i] - 1, 0, last)];
    main_in[i] = sample * main_window[i];
    diff_in[i] = sample * diff_window[i];
  }
  std::vector<Complex>& main_bins = ws->main_bins;
  std::vector<Complex>& diff_bins = ws->diff_bins;
  main_bins.resize(fft_size / 2 + 1);
  diff_bins.resize(fft_size / 2 + 1);
  fft->Forward(main_in.data(), main_bins.data());
  fft->Forward(diff_in.data(), diff_bins.data());
  // Harmonics above half the rate do not exist: at 8000 Hz, 800 Hz leaves 5, while 100 Hz is held
  // to 6. A candidate above half the rate has none and stays rejected.
  const int harmonics = std::min(static_cast<int>(fs / 2.0 / f0), 6);
  double numerator = 0.0;
  double denominator = 0.0;
  double error = 0.0;
  for (int h = 0; h < harmonics; ++h) {
    const int bin = std::min(RoundHalfAway(f0 * fft_size / fs * (h + 1)), fft_size / 2);
    const double power = std::norm(main_bins[bin]);
    // The imaginary part of conj(main) times diff. Divided by the power it is the distance of the
    // true frequency from the bin's centre in radians per sample, which the next statement turns
    // into Hz.
    const double cross = main_bins[bin].real() * diff_bins[bin].imag() -
                         main_bins[bin].imag() * diff_bins[bin].real();
    const double frequency =
        power == 0.0 ? 0.0 : bin * fs / fft_size + cross / power * fs / 2.0 / M_PI;
    const double amplitude = sqrt(power);
    numerator += amplitude * frequency;
    denominator += amplitude * (h + 1.0);
    error += fabs((frequency / (h + 1.0) - f0) / f0);
  }
  if (harmonics == 0)
    return;
  // Louder harmonics weigh more. Amplitudes 2 and 1 at 201 and 404 Hz give (402 + 404) / (2 + 2) =
  // 201.5 Hz.
  const double value = numerator / (denominator + kSafeGuard);
  const double value_score = 1.0 / (error / harmonics + kSafeGuard);
  if (value > f0_ceiling || value < f0_floor || value_score < kMinimumScore)
    return;
  *refined = value;
  *score = value_score;
}

// Returns the candidate nearest to |reference| by relative error, the later one on a tie, or 0
// with |best_error| equal to |range| when none fits. The reference must not be 0. An empty
// candidate of 0 has an error of 1, which lies outside the range used in step 3.
double SelectBestF0(double reference,
                    const std::vector<double>& candidates,
                    double range,
                    double* best_error) {
  double best = 0.0;
  *best_error = range;
  for (double candidate : candidates) {
    const double error = fabs(reference - candidate) / reference;
    if (error > *best_error)
      continue;
    best = candidate;
    *best_error = error;
  }
  return best;
}

// Voiced sections as inclusive [start, end] pairs.
std::vector<std::pair<int, int>> VoicedSections(const std::vector<double>& f0) {
  std::vector<std::pair<int, int>> sections;
  const int n = static_cast<int>(f0.size());
  int i = 0;
  while (i < n) {
    if (f0[i] <= 0.0) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < n && f0[j + 1] > 0.0)
      ++j;
    sections.emplace_back(i, j);
    i = j + 1;
  }
  return sections;
}

// Builds one F0 per frame from the best-scored candidates in four passes. Each pass reads the
// finished result of the one before and writes its own copy, so that a removal does not affect
// later decisions in the same pass.
std::vector<double> FixContour(const Matrix& candidates, const Matrix& scores, double f0_floor) {
  const int frames = static_cast<int>(candidates.size());
  std::vector<double> base(frames, 0.0);
  for (int i = 0; i < frames; ++i) {
    double best_score = 0.0;
    for (size_t j = 0; j < candidates[i].size(); ++j) {
      // Rejected candidates score 0 and cannot win, so a frame without a valid one stays unvoiced.
      if (scores[i][j] > best_score) {
        best_score = scores[i][j];
        base[i] = candidates[i][j];
      }
    }
  }
  // Step 1: drop jumps against both the linear prediction and the previous
  // frame.
  std::vector<double> step1(frames, 0.0);
  for (int i = 2; i < frames; ++i) {
    if (base[i] == 0.0)
      continue;
    // Earlier values come from the raw contour, so a dropped frame still serves as reference. For
    // 0, 0, 200, 201 the 200 goes, but 201 stays because it is within 0.8 % of 200. Frames 0 and 1
    // have no prediction and stay unvoiced.
    const double predicted = base[i - 1] * 2.0 - base[i - 2];
    const bool off_prediction =
        fabs((base[i] - predicted) / (predicted + kSafeGuard)) > kStep1Range;
    const bool off_previous =
        fabs((base[i] - base[i - 1]) / (base[i - 1] + kSafeGuard)) > kStep1Range;
    step1[i] = off_prediction && off_previous ? 0.0 : base[i];
  }
  // Step 2: drop voiced sections shorter than a few periods of the floor.
  const int minimum_section =
      static_cast<int>(0.5 + 1000.0 / kInternalFramePeriodMs / f0_floor) * 2 + 1;
  std::vector<double> step2 = step1;
  for (const auto& [start, end] : VoicedSections(step1)) {
    // A floor of 71 Hz gives a minimum of 14 * 2 + 1 = 29. As the end is inclusive, a section
    // needs 30 frames to stay.
    if (end - start >= minimum_section)
      continue;
    for (int j = start; j <= end; ++j)
      step2[j] = 0.0;
  }
  // Step 3: extend each section through neighbouring candidates that stay
  // within range of the contour.
  std::vector<double> step3 = step2;
  for (const auto& [start, end] : VoicedSections(step2)) {
    double reference = step2[end];
    // The reference moves along with each accepted frame, so the range limits the step per frame
    // and not the total drift. Extension stops at any frame already voiced, including one that an
    // earlier section's extension filled.
    for (int i = end + 1; i < frames && i <= end + kStep3MaxExtension && step3[i] == 0.0; ++i) {
      double error;
      const double next = SelectBestF0(reference, candidates[i], kStep3Range, &error);
      if (next == 0.0)
        break;
      step3[i] = next;
      reference = next;
    }
    reference = step2[start];
    for (int i = start - 1; i >= 0 && i >= start - kStep3MaxExtension && step3[i] == 0.0; --i) {
      double error;
      const double next = SelectBestF0(reference, candidates[i], kStep3Range, &error);
      if (next == 0.0)
        break;
      step3[i] = next;
      reference = next;
    }
  }
  // Step 4: bridge short unvoiced gaps linearly.
  std::vector<double> step4 = step3;
  for (int i = 0; i + 1 < frames; ++i) {
    if (step3[i] == 0.0 || step3[i + 1] != 0.0)
      continue;
    int j = i + 1;
    while (j < frames && step3[j] == 0.0)
      ++j;
    // A gap that runs to the end of the contour has no right edge and stays unvoiced.
    if (j >= frames || j - i - 1 >= kStep4MaxGap)
      continue;
    // Between 200 Hz and 206 Hz three frames later, the two missing frames become 202 and 204 Hz.
    for (int k = i + 1; k < j; ++k)
      step4[k] = step3[i] + (step3[j] - step3[i]) * (k - i) / static_cast<double>(j - i);
  }
  return step4;
}

// Zero-phase second-order low-pass over each voiced section, its ends held
// constant through the padding.
std::vector<double> SmoothContour(const std::vector<double>& f0) {
  // The feedforward sum, kB[0] twice plus kB[1], equals 1 - kA[0] - kA[1], so the filter has unit
  // gain at 0 Hz and a constant F0 passes unchanged.
  static const double kB[2] = {0.0078202080334971724, 0.015640416066994345};
  static const double kA[2] = {1.7347257688092754, -0.76600660094326412};
  const int frames = static_cast<int>(f0.size());
  const int padded = frames + kSmoothingPadding * 2;
  std::vector<double> out(frames, 0.0);
  std::vector<double> x(padded), forward(padded), y(padded);
  for (const auto& [start, end] : VoicedSections(f0)) {
    const int st = start + kSmoothingPadding;
    const int ed = end + kSmoothingPadding;
    // Every frame outside the section takes the value of its nearer end, so other sections and
    // unvoiced zeros do not leak in, and the filter can settle from its zero state before the
    // section begins.
    for (int i = 0; i < padded; ++i)
      x[i] = f0[std::clamp(i, st, ed) - kSmoothingPadding];
    double w0 = 0.0, w1 = 0.0;
    for (int i = 0; i < padded; ++i) {
      const double wt = x[i] + kA[0] * w0 + kA[1] * w1;
      // Written back to front, so the second pass runs backwards in time and cancels the delay of
      // the first. Its own reversed write restores the order.
      forward[padded - i - 1] = kB[0] * wt + kB[1] * w0 + kB[0] * w1;
      w1 = w0;
      w0 = wt;
    }
    w0 = w1 = 0.0;
    for (int i = 0; i < padded; ++i) {
      const double wt = forward[i] + kA[0] * w0 + kA[1] * w1;
      y[padded - i - 1] = kB[0] * wt + kB[1] * w0 + kB[0] * w1;
      w1 = w0;
      w0 = wt;
    }
    for (int i = start; i <= end; ++i)
      out[i] = y[i + kSmoothingPadding];
  }
  return out;
}

}  // namespace

int HarvestF0(const std::vector<double>& x,
              int fs,
              double f0_floor,
              double f0_ceiling,
              std::vector<double>* f0) {
  const int64_t length = static_cast<int64_t>(x.size());
  // The same count as F0DenoiseFrameCount, which the post-processor checks before it pairs flags
  // with F0 values.
  const int64_t frames_5ms = length * 1000 / (5LL * fs) + 1;
  f0->assign(static_cast<size_t>(frames_5ms), 0.0);
  if (length < 2)
    return 0;
  // The channels reach 10 % past both limits so that an F0 near a limit still has channels on
  // either side of it.
  const double floor_adjusted = f0_floor * 0.9;
  const double ceiling_adjusted = f0_ceiling * 1.1;
  // A floor of 71 Hz and a ceiling of 800 Hz give 152 channels. The filter cache therefore holds
  // one full set for a given rate and transform size, but not two.
  const int channels =
      1 + static_cast<int>(log(ceiling_adjusted / floor_adjusted) / log(2.0) * kChannelsInOctave);
  std::vector<double> boundary_f0(channels);
  for (int i = 0; i < channels; ++i)
    boundary_f0[i] = floor_adjusted * pow(2.0, (i + 1) / kChannelsInOctave);
  // Brings the working rate near 8 kHz: 48000 Hz is divided by 6, and 44100 Hz also by 6, to 7350
  // Hz.
  const int ratio = std::clamp(RoundHalfAway(fs / 8000.0), 1, 12);
  std::vector<double> y = Decimate(x, ratio);
  const int y_length = static_cast<int>(y.size());
  const double actual_fs = static_cast<double>(fs) / ratio;
  // Room for the signal plus the longest filter, that of the lowest channel. With less, the
  // circular convolution would wrap the filter's tail onto the start.
  const long long needed =
      y_length + 5 + 2 * static_cast<long long>(2.0 * actual_fs / boundary_f0[0]);
  // The next power of two strictly above the need, so 4096 becomes 8192.
  const long long fft_size = 1LL << (static_cast<int>(log2(static_cast<double>(needed))) + 1);
  if (fft_size > kVocoderLargestFftSize)
    return kVocoderTooLarge;
  VocoderRealFft fft(static_cast<int>(fft_size));
  if (!fft.ok())
    return -1;
  double mean = 0.0;
  for (double v : y)
    mean += v;
  mean /= y_length;
  std::vector<double> padded(fft_size, 0.0);
  for (int i = 0; i < y_length; ++i) {
    // The mean comes off the signal itself as well as the padded copy, because RefineCandidate
    // later reads the signal.
    y[i] -= mean;
    padded[i] = y[i];
  }
  std::vector<Complex> y_spectrum(fft_size / 2 + 1);
  fft.Forward(padded.data(), y_spectrum.data());

  const int frames = static_cast<int>(1000.0 * length / fs / kInternalFramePeriodMs) + 1;
  std::vector<double> times(frames);
  for (int i = 0; i < frames; ++i)
    times[i] = i * kInternalFramePeriodMs / 1000.0;

  // Raw candidates per channel.
  Matrix raw(channels);
  std::vector<Complex> product(fft_size / 2 + 1);
  std::vector<double> filtered_full(fft_size), filtered(y_length);
  FilterCache& cache = ThreadFilterCache();
  for (int c = 0; c < channels; ++c) {
    const std::vector<Complex>& filter = cache.Get(boundary_f0[c], actual_fs, &fft);
    for (size_t i = 0; i < product.size(); ++i)
      product[i] = y_spectrum[i] * filter[i];
    // The scale of the inverse does not matter, as the channel step uses only where the signal
    // crosses zero.
    fft.Inverse(product.data(), filtered_full.data());
    // Takes out the filter's delay of half its length. The extra 1 matches the one-based positions
    // that ZeroCrossings returns.
    const int bias = RoundHalfAway(actual_fs / boundary_f0[c] * 2.0) + 1;
    for (int i = 0; i < y_length; ++i)
      filtered[i] = i + bias < fft_size ? filtered_full[i + bias] : 0.0;
    ChannelCandidates(filtered, y_length, actual_fs, boundary_f0[c], f0_floor, f0_ceiling, times,
                      &raw[c]);
  }

  // Official candidates: the mean over each long enough run of channels.
  const int max_candidates = RoundHalfAway(channels / 10.0);
  Matrix candidates(frames, std::vector<double>(max_candidates * kOverlapFactor, 0.0));
  int candidate_count = 0;
  for (int i = 0; i < frames; ++i) {
    int count = 0;
    int c = 1;
    // The lowest and highest channels are left out of the runs. |end| is exclusive, so end - c is
    // the number of channels that agree.
    while (c < channels - 1 && count < max_candidates) {
      if (raw[c][i] <= 0.0) {
        ++c;
        continue;
      }
      int end = c;
      while (end < channels - 1 && raw[end][i] > 0.0)
        ++end;
      if (end - c >= kMinimumChannelRun) {
        double sum = 0.0;
        for (int k = c; k < end; ++k)
          sum += raw[k][i];
        candidates[i][count++] = sum / (end - c);
      }
      c = end;
    }
    // The largest count of any frame becomes the column stride of the overlap below.
    candidate_count = std::max(candidate_count, count);
  }
  // Overlap: every candidate also serves the frames up to three away.
  for (int shift = 1; shift <= kOverlapFrames; ++shift) {
    // With 2 candidates, columns 0 and 1 are the frame's own, 2 to 7 come from earlier frames and
    // 8 to 13 from later ones. The source columns are not written here, so the order of the shifts
    // does not matter.
    for (int j = 0; j < candidate_count; ++j) {
      for (int k = shift; k < frames; ++k)
        candidates[k][j + candidate_count * shift] = candidates[k - shift][j];
      for (int k = 0; k + shift < frames; ++k)
        candidates[k][j + candidate_count * (shift + kOverlapFrames)] = candidates[k + shift][j];
    }
  }
  const int total_candidates = candidate_count * kOverlapFactor;
  for (auto& row : candidates)
    row.resize(total_candidates);

  // Refinement, one transform per window size.
  Matrix scores(frames, std::vector<double>(total_candidates, 0.0));
  RefineWorkspace refine;
  for (int i = 0; i < frames; ++i) {
    // A borrowed candidate is measured anew at this frame's time, so it survives only if the
    // signal here supports it.
    for (int j = 0; j < total_candidates; ++j)
      RefineCandidate(y, actual_fs, times[i], candidates[i][j], f0_floor, f0_ceiling, &refine,
                      &candidates[i][j], &scores[i][j]);
  }
  // Candidates with no neighbour within 5 % in the frame before or after go.
  const Matrix before = candidates;
  // Neighbours are read from the copy, so that one removal does not set off the next. The first
  // and last frames lack a neighbour and are not checked.
  for (int i = 1; i + 1 < frames; ++i) {
    for (int j = 0; j < total_candidates; ++j) {
      const double reference = candidates[i][j];
      if (reference == 0.0)
        continue;
      double error_next, error_previous;
      // With a range of 1, the error stays at 1 when the neighbour has only empty candidates, well
      // above the limit.
      SelectBestF0(reference, before[i + 1], 1.0, &error_next);
      SelectBestF0(reference, before[i - 1], 1.0, &error_previous);
      if (std::min(error_next, error_previous) <= kUnreliableError)
        continue;
      candidates[i][j] = 0.0;
      scores[i][j] = 0.0;
    }
  }
  const std::vector<double> contour = SmoothContour(FixContour(candidates, scores, f0_floor));
  for (int64_t k = 0; k < frames_5ms; ++k) {
    // Output frame k lies at 5k ms, which is index 5k of the 1 ms contour, held to its last frame.
    const int64_t index = std::min<int64_t>(llround(5.0 * k), frames - 1);
    (*f0)[k] = contour[index];
  }
  return 0;
}

}  // namespace sonaric
