// CheapTrick (spectral envelope), D4C (aperiodicity) and the waveform
// synthesis of the F0 denoise vocoder.
#include <math.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_analysis.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_fft.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_random.h"

namespace sonaric {
namespace {

using Complex = std::complex<double>;

// Both the lower F0 limit given to HarvestF0 and the pitch that sizes the FFT in VocoderFftSize,
// so a change moves the search range and the window capacity together.
constexpr double kFloorF0 = 71.0;
// Being negative, it lifts the compensation lifter above 1 away from quefrency 0, which offsets
// part of what the sinc lifter takes off.
constexpr double kCheapTrickQ1 = -0.15;
constexpr double kCheapTrickDefaultF0 = 500.0;
// Keeps logarithms and divisions finite when a power or a sum is zero.
constexpr double kPowerFloor = 1e-18;
constexpr double kSafeGuard = 1e-12;
// Just under 1, so that 1 - ratio stays positive in synthesis. It is also the value left in the
// rows of frames D4CAperiodicity skips.
constexpr double kAperiodicityMax = 1.0 - 1e-12;
// D4C.
constexpr double kD4CFloorF0 = 47.0;
constexpr double kVoicingTestLowestF0 = 40.0;
constexpr double kD4CThreshold = 0.85;
// Both the spacing of the bands and the half-width of each one, so neighbouring bands overlap by
// half.
constexpr double kD4CBandHz = 3000.0;
constexpr double kD4CUpperHz = 15000.0;
constexpr double kD4CDither = 1e-6;
// Synthesis: the F0 of unvoiced stretches, for pulse spacing only.
constexpr double kSynthesisDefaultF0 = 500.0;

int RoundHalfAway(double value) {
  return static_cast<int>(value < 0.0 ? value - 0.5 : value + 0.5);
}

// yi = y interpolated at xi on the grid x0 + k delta (delta may be negative).
void Interp1Q(double x0,
              double delta,
              const double* y,
              int length,
              const double* xi,
              int xi_length,
              double* yi) {
  for (int i = 0; i < xi_length; ++i) {
    double position = (xi[i] - x0) / delta;
    int base = static_cast<int>(floor(position));
    double fraction = position - base;
    // Positions off either end of the grid take the end value; nothing is extrapolated.
    if (base < 0) {
      base = 0;
      fraction = 0.0;
    }
    if (base >= length - 1) {
      base = length - 1;
      fraction = 0.0;
    }
    // The last point has no right neighbour, so a zero step keeps the read inside y.
    const double step = base + 1 < length ? y[base + 1] - y[base] : 0.0;
    yi[i] = y[base] + step * fraction;
  }
}

// Adds the power mirrored at F0 to the bins below it (the window's energy
// that an F0 near 0 Hz folds back).
void DcCorrection(std::vector<double>* power, double f0, int fs, int fft_size) {
  // At 200 Hz, 24000 Hz and size 1024, F0 lies at bin 8.53, so upper_limit is 10 and bins 0 to 8
  // receive a replica.
  const int upper_limit = 2 + static_cast<int>(f0 * fft_size / fs);
  const int replica_count = std::min(upper_limit - 1, fft_size / 2 + 1);
  if (replica_count <= 0)
    return;
  std::vector<double> axis(replica_count), replica(replica_count);
  for (int i = 0; i < replica_count; ++i)
    axis[i] = static_cast<double>(fs) * i / fft_size;
  // The grid starts at F0 and steps downwards, so bin i reads the power at F0 minus its own
  // frequency. The replica is finished before anything is added, so no bin reads an already
  // corrected value.
  Interp1Q(f0 - axis[0], -static_cast<double>(fs) / fft_size, power->data(),
           std::min(upper_limit + 1, fft_size / 2 + 1), axis.data(), replica_count, replica.data());
  for (int i = 0; i < replica_count; ++i)
    (*power)[i] += replica[i];
}

// Moving average over |width| Hz by the difference of a cumulative sum of
// the spectrum mirrored at both ends.
void LinearSmoothing(const std::vector<double>& input,
                     double width,
                     int fs,
                     int fft_size,
                     std::vector<double>* output) {
  const int half = fft_size / 2;
  // The padding has to cover half the width beyond each end. A width of 200 Hz at 24000 Hz and
  // size 1024 spans 8.53 bins and gives 9 bins of padding.
  const int boundary = static_cast<int>(width * fft_size / fs) + 1;
  const int length = half + boundary * 2 + 1;
  std::vector<double> mirrored(length);
  // The mirror leaves out bin 0 itself: the entry next to it holds bin 1. The bound on the index
  // matters when the padding is wider than the spectrum.
  for (int i = 0; i < boundary; ++i)
    mirrored[i] = input[std::min(boundary - i, half)];
  for (int i = boundary; i < half + boundary + 1; ++i)
    mirrored[i] = input[i - boundary];
  for (int i = half + boundary + 1; i < length; ++i)
    mirrored[i] = input[std::max(half - (i - (half + boundary)), 0)];
  const double bin_hz = static_cast<double>(fs) / fft_size;
  std::vector<double> segment(length);
  segment[0] = mirrored[0] * bin_hz;
  for (int i = 1; i < length; ++i)
    segment[i] = mirrored[i] * bin_hz + segment[i - 1];
  std::vector<double> axis(half + 1), low(half + 1), high(half + 1);
  for (int i = 0; i <= half; ++i)
    axis[i] = i * bin_hz - width / 2.0;
  // Each cumulative sum belongs to the upper edge of its bin, half a bin above the centre. Without
  // this offset the average would be shifted in frequency.
  const double origin = -(boundary - 0.5) * bin_hz;
  Interp1Q(origin, bin_hz, segment.data(), length, axis.data(), half + 1, low.data());
  for (int i = 0; i <= half; ++i)
    axis[i] += width;
  Interp1Q(origin, bin_hz, segment.data(), length, axis.data(), half + 1, high.data());
  output->resize(half + 1);
  for (int i = 0; i <= half; ++i)
    (*output)[i] = (high[i] - low[i]) / width;
}

enum class WindowKind { kHann, kBlackman };

// An F0-adaptive window of |periods| periods centred on |centre| (sample),
// scaled to unit energy when |unit_energy| is set, filled with the clamped
// waveform plus the optional dither, with its window-weighted mean removed.
// False when it is longer than |fft_size|.
bool WindowedWaveform(const std::vector<double>& x,
                      int fs,
                      double f0,
                      int centre,
                      WindowKind kind,
                      double periods,
                      bool unit_energy,
                      int fft_size,
                      VocoderRandom* dither,
                      std::vector<double>* waveform,
                      std::vector<double>* window_out) {
  // Three periods of 200 Hz at 24000 Hz give a half of 180 and a window of 361 samples.
  const int half = RoundHalfAway(periods / 2.0 * fs / f0);
  const int length = half * 2 + 1;
  // Checked before the outputs are touched, so on failure they keep their former contents.
  if (length > fft_size)
    return false;
  const int last = static_cast<int>(x.size()) - 1;
  waveform->assign(fft_size, 0.0);
  window_out->assign(length, 0.0);
  double energy = 0.0;
  for (int i = 0; i < length; ++i) {
    // Runs from about -0.5 to 0.5 across the window, whatever the pitch, so the cosines taper to
    // zero near both ends.
    const double position = static_cast<double>(i - half) / fs * f0 / periods;
    const double w = kind == WindowKind::kHann ? 0.5 * cos(2.0 * M_PI * position) + 0.5
                                               : 0.42 + 0.5 * cos(2.0 * M_PI * position) +
                                                     0.08 * cos(4.0 * M_PI * position);
    (*window_out)[i] = w;
    energy += w * w;
  }
  if (unit_energy) {
    const double norm = sqrt(std::max(energy, kPowerFloor));
    for (double& w : *window_out)
      w /= norm;
  }
  double window_sum = 0.0;
  double waveform_sum = 0.0;
  for (int i = 0; i < length; ++i) {
    // Past either end of the signal the edge sample repeats. This needs a non-empty x, which
    // AnalyzeVocoder checks.
    const int index = std::clamp(centre + i - half, 0, last);
    double sample = x[index];
    if (dither)
      sample += kD4CDither * dither->Gaussian();
    const double w = (*window_out)[i];
    (*waveform)[i] = sample * w;
    window_sum += w;
    waveform_sum += (*waveform)[i];
  }
  // Subtracting the window times this mean makes the samples sum to zero, which empties bin 0
  // without putting steps at the window's ends.
  const double mean = waveform_sum / std::max(window_sum, kPowerFloor);
  for (int i = 0; i < length; ++i)
    (*waveform)[i] -= (*window_out)[i] * mean;
  return true;
}

std::vector<double> PowerSpectrum(VocoderRealFft* fft, const std::vector<double>& waveform) {
  const int n = fft->size();
  std::vector<Complex> bins(n / 2 + 1);
  fft->Forward(waveform.data(), bins.data());
  std::vector<double> power(n / 2 + 1);
  for (int i = 0; i <= n / 2; ++i)
    power[i] = std::norm(bins[i]);
  return power;
}

std::vector<double> NuttallWindow(int length) {
  std::vector<double> window(length);
  for (int i = 0; i < length; ++i) {
    // A single-point window would otherwise divide by zero.
    const double t = length > 1 ? static_cast<double>(i) / (length - 1) : 0.0;
    window[i] = 0.355768 - 0.487396 * cos(2.0 * M_PI * t) + 0.144232 * cos(4.0 * M_PI * t) -
                0.012604 * cos(6.0 * M_PI * t);
  }
  return window;
}

}  // namespace

// Sized for three periods at the lowest pitch, or 25 ms if that is longer. At 24000 Hz the two are
// 1015 and 600 samples, giving 1024. Synthesis must use the same size, because it fixes the length
// of the spectrogram and aperiodicity rows.
int VocoderFftSize(int fs) {
  const long long need = std::max(static_cast<long long>(ceil(3.0 * fs / kFloorF0)),
                                  static_cast<long long>(0.025 * fs));
  return NextPowerOfTwo(need, 32);
}

int CheapTrickEnvelope(const std::vector<double>& x,
                       int fs,
                       const std::vector<double>& f0,
                       int fft_size,
                       std::vector<std::vector<double>>* spectrogram) {
  VocoderRealFft fft(fft_size);
  if (fft.TooLarge())
    return kVocoderTooLarge;
  if (!fft.ok())
    return -1;
  const int half = fft_size / 2;
  // Above this pitch the three-period window fits: its length comes to at most fft_size - 1 after
  // rounding. At 24000 Hz and size 1024 the limit is about 70.5 Hz.
  const double lowest = 3.0 * fs / (fft_size - 3.0);
  spectrogram->assign(f0.size(), std::vector<double>(half + 1));
  std::vector<double> waveform, window, smoothed, cepstrum_in(fft_size), liftered(fft_size);
  std::vector<Complex> bins(half + 1);
  for (size_t k = 0; k < f0.size(); ++k) {
    // Unvoiced frames, whose F0 is 0, also need an envelope, so they are analysed with a window
    // fitted to the default pitch.
    const double current_f0 = f0[k] > lowest ? f0[k] : kCheapTrickDefaultF0;
    const double t = static_cast<double>(k) * 0.005;
    const int centre = RoundHalfAway(t * fs + 0.001);
    if (!WindowedWaveform(x, fs, current_f0, centre, WindowKind::kHann, 3.0, true, fft_size,
                          nullptr, &waveform, &window))
      return -1;
    std::vector<double> power = PowerSpectrum(&fft, waveform);
    DcCorrection(&power, current_f0, fs, fft_size);
    // Averaging over two thirds of F0 fills the dips between harmonics before the logarithm is
    // taken.
    LinearSmoothing(power, current_f0 * 2.0 / 3.0, fs, fft_size, &smoothed);
    // Cepstral smoothing and recovery lifters.
    for (int i = 0; i <= half; ++i)
      cepstrum_in[i] = log(std::max(smoothed[i], kPowerFloor));
    // Mirroring makes the log spectrum even, so its transform is real and the imaginary parts can
    // be dropped below.
    for (int i = 1; i < half; ++i)
      cepstrum_in[fft_size - i] = cepstrum_in[i];
    fft.Forward(cepstrum_in.data(), bins.data());
    // Handled apart because the sinc below would be 0 / 0 at quefrency 0, where both lifters tend
    // to 1. The division by fft_size undoes the gain of the forward and inverse pair.
    bins[0] = {bins[0].real() / fft_size, 0.0};
    for (int i = 1; i <= half; ++i) {
      const double quefrency = static_cast<double>(i) / fs;
      // Zero at multiples of the pitch period, which removes the ripple that the harmonics leave
      // in the log spectrum.
      const double smoothing = sin(M_PI * current_f0 * quefrency) / (M_PI * current_f0 * quefrency);
      // With the constant at -0.15 this is 1.3 - 0.3 cos(...). At half a period it is 1.6 against
      // a sinc of 0.637, so their product is about 1.02.
      const double compensation = (1.0 - 2.0 * kCheapTrickQ1) +
                                  2.0 * kCheapTrickQ1 * cos(2.0 * M_PI * current_f0 * quefrency);
      bins[i] = {bins[i].real() * smoothing * compensation / fft_size, 0.0};
    }
    fft.Inverse(bins.data(), liftered.data());
    // The logarithm was of power, so rows hold power; synthesis halves the logarithm to get back
    // to amplitude.
    for (int i = 0; i <= half; ++i)
      (*spectrogram)[k][i] = exp(liftered[i]);
  }
  return 0;
}

namespace {

struct D4CWorkspace {
  int fs;
  int fft_size;
  VocoderRealFft* fft;
  VocoderRandom* random;
};

// Energy-normalised centroid spectrum of a 4-period Blackman window.
bool Centroid(const std::vector<double>& x,
              const D4CWorkspace& ws,
              double f0,
              double position,
              std::vector<double>* centroid) {
  std::vector<double> waveform, window;
  // Half a period before or after the first frame's start the centre can be negative, which the
  // clamp in WindowedWaveform absorbs.
  const int centre = static_cast<int>(position * ws.fs + 0.501);
  if (!WindowedWaveform(x, ws.fs, f0, centre, WindowKind::kBlackman, 4.0, false, ws.fft_size,
                        ws.random, &waveform, &window))
    return false;
  double power = 0.0;
  for (double v : waveform)
    power += v * v;
  // Unit energy lets the two centroids that D4CFrame adds count equally, even if the level changes
  // between them.
  const double norm = sqrt(std::max(power, kPowerFloor));
  for (double& v : waveform)
    v /= norm;
  const int half = ws.fft_size / 2;
  std::vector<Complex> plain(half + 1), weighted(half + 1);
  ws.fft->Forward(waveform.data(), plain.data());
  for (int i = 0; i < ws.fft_size; ++i)
    waveform[i] *= i + 1.0;
  // The transform of the samples weighted by time, combined below with the plain one as the real
  // part of conj(plain) * weighted, is the group delay times the power. D4CFrame divides the power
  // out.
  ws.fft->Forward(waveform.data(), weighted.data());
  centroid->resize(half + 1);
  for (int i = 0; i <= half; ++i)
    (*centroid)[i] = plain[i].real() * weighted[i].real() + plain[i].imag() * weighted[i].imag();
  return true;
}

// Coarse aperiodicity (dB) of one voiced frame in |bands| bands.
bool D4CFrame(const std::vector<double>& x,
              const D4CWorkspace& ws,
              double f0,
              double position,
              const std::vector<double>& band_window,
              int bands,
              double* coarse) {
  std::vector<double> centroid1, centroid2;
  // The two windows sit a quarter period either side of the frame, half a period apart. They are
  // evaluated in this order, which fixes which dither values each one gets.
  if (!Centroid(x, ws, f0, position - 0.25 / f0, &centroid1) ||
      !Centroid(x, ws, f0, position + 0.25 / f0, &centroid2))
    return false;
  const int half = ws.fft_size / 2;
  std::vector<double> static_centroid(half + 1);
  for (int i = 0; i <= half; ++i)
    static_centroid[i] = centroid1[i] + centroid2[i];
  DcCorrection(&static_centroid, f0, ws.fs, ws.fft_size);

  std::vector<double> waveform, window;
  const int centre = static_cast<int>(position * ws.fs + 0.501);
  if (!WindowedWaveform(x, ws.fs, f0, centre, WindowKind::kHann, 4.0, false, ws.fft_size, ws.random,
                        &waveform, &window))
    return false;
  std::vector<double> power = PowerSpectrum(ws.fft, waveform);
  DcCorrection(&power, f0, ws.fs, ws.fft_size);
  std::vector<double> smoothed_power;
  // Smoothing over a full F0 keeps the divisor below from collapsing between harmonics.
  LinearSmoothing(power, f0, ws.fs, ws.fft_size, &smoothed_power);

  std::vector<double> group_delay(half + 1), smoothed, twice_smoothed;
  for (int i = 0; i <= half; ++i)
    group_delay[i] = static_centroid[i] / std::max(smoothed_power[i], kPowerFloor);
  LinearSmoothing(group_delay, f0 / 2.0, ws.fs, ws.fft_size, &smoothed);
  LinearSmoothing(smoothed, f0, ws.fs, ws.fft_size, &twice_smoothed);
  // Subtracting the wider average removes the slow trend and leaves the ripple at the harmonic
  // spacing, whose regularity the bands measure.
  for (int i = 0; i <= half; ++i)
    group_delay[i] = smoothed[i] - twice_smoothed[i];

  const int window_length = static_cast<int>(band_window.size());
  // Roughly the number of bins the window's main lobe spreads over. With size 2048 and a window of
  // 513 points this is 32.
  const int boundary = RoundHalfAway(ws.fft_size * 8.0 / window_length);
  const int half_window = window_length / 2;
  std::vector<double> segment(ws.fft_size);
  for (int b = 0; b < bands; ++b) {
    const int center = static_cast<int>(kD4CBandHz * (b + 1) * ws.fft_size / ws.fs);
    std::fill(segment.begin(), segment.end(), 0.0);
    // The band is copied to the start of the segment and the rest stays zero. Its position does
    // not matter, since only the power of the transform is used.
    for (int j = 0; j < window_length; ++j) {
      const int index = std::clamp(center - half_window + j, 0, half);
      segment[j] = group_delay[index] * band_window[j];
    }
    std::vector<double> band_power = PowerSpectrum(ws.fft, segment);
    // Sorting makes the running sum add the weakest bins first, so an entry holds the total of
    // everything up to that strength.
    std::sort(band_power.begin(), band_power.end());
    for (int j = 1; j <= half; ++j)
      band_power[j] += band_power[j - 1];
    // With half 1024 and boundary 32 this is 991, so the ratio is the share of power outside the
    // 33 strongest bins. A regular ripple gathers in few bins and gives a low ratio.
    const int pick = std::max(half - boundary - 1, 0);
    const double ratio = band_power[pick] / std::max(band_power[half], kPowerFloor);
    // A ratio of 0.01 is -20 dB, and an F0 of 200 Hz adds 2 dB, giving -18. The cap at 0 dB keeps
    // the aperiodicity from exceeding 1.
    coarse[b] = std::min(0.0, 10.0 * log10(std::max(ratio, kPowerFloor)) + (f0 - 100.0) / 50.0);
  }
  return true;
}

// Voicing test: the share of 100-4000 Hz in the 100-7900 Hz power of a
// 3-period Blackman window; negative when the window does not fit.
double VoicingTest(const std::vector<double>& x,
                   int fs,
                   double f0,
                   double position,
                   VocoderRealFft* fft,
                   VocoderRandom* random) {
  const int n = fft->size();
  std::vector<double> waveform, window;
  const int centre = static_cast<int>(position * fs + 0.501);
  if (!WindowedWaveform(x, fs, f0, centre, WindowKind::kBlackman, 3.0, false, n, random, &waveform,
                        &window))
    return -1.0;
  std::vector<double> power = PowerSpectrum(fft, waveform);
  // At 24000 Hz and size 2048 the three limits are bins 9, 342 and 675. The upper two are held to
  // n/2 for low sample rates.
  const int boundary0 = static_cast<int>(ceil(100.0 * n / fs));
  const int boundary1 = std::min(static_cast<int>(ceil(4000.0 * n / fs)), n / 2);
  const int boundary2 = std::min(static_cast<int>(ceil(7900.0 * n / fs)), n / 2);
  for (int i = 0; i <= boundary0 && i <= n / 2; ++i)
    power[i] = 0.0;
  // A running sum, so one entry at each limit gives the power of a whole range.
  for (int i = boundary0 + 1; i <= n / 2; ++i)
    power[i] += power[i - 1];
  return power[boundary1] / std::max(power[boundary2], kPowerFloor);
}

}  // namespace

int D4CAperiodicity(const std::vector<double>& x,
                    int fs,
                    const std::vector<double>& f0,
                    int fft_size,
                    std::vector<std::vector<double>>* aperiodicity) {
  const int half = fft_size / 2;
  // Frames skipped below keep this fill, which makes synthesis treat them as noise.
  aperiodicity->assign(f0.size(), std::vector<double>(half + 1, kAperiodicityMax));
  const int estimate_size = NextPowerOfTwo(static_cast<long long>(4.0 * fs / kD4CFloorF0 + 1), 32);
  const int voicing_size =
      NextPowerOfTwo(static_cast<long long>(3.0 * fs / kVoicingTestLowestF0 + 1), 32);
  VocoderRealFft estimate_fft(estimate_size);
  VocoderRealFft voicing_fft(voicing_size);
  if (estimate_fft.TooLarge() || voicing_fft.TooLarge())
    return kVocoderTooLarge;
  if (!estimate_fft.ok() || !voicing_fft.ok())
    return -1;
  // Three bands at 24000 Hz, five at 48000 Hz, and none at 8000 Hz, where only the two end points
  // of the grid remain.
  const int bands = static_cast<int>(std::min(kD4CUpperHz, fs / 2.0 - kD4CBandHz) / kD4CBandHz);
  const int window_length = static_cast<int>(kD4CBandHz * estimate_size / fs) * 2 + 1;
  const std::vector<double> band_window = NuttallWindow(window_length);
  // Coarse grid: 0 Hz, every band centre, fs/2.
  std::vector<double> coarse_axis(bands + 2), coarse(bands + 2);
  for (int b = 0; b <= bands; ++b)
    coarse_axis[b] = b * kD4CBandHz;
  // The last band centre is at least one band spacing below fs/2 when there is a band, so the axis
  // stays ascending.
  coarse_axis[bands + 1] = fs / 2.0;
  // The ends are fixed rather than measured: an amplitude ratio of 0.001 at 0 Hz and practically 1
  // at fs/2.
  coarse[0] = -60.0;
  coarse[bands + 1] = -kSafeGuard;

  // One stream serves both the voicing test and the frame estimate, so adding, dropping or
  // reordering a window changes the dither of those after it.
  VocoderRandom random;
  D4CWorkspace ws{fs, estimate_size, &estimate_fft, &random};
  for (size_t k = 0; k < f0.size(); ++k) {
    if (f0[k] <= 0.0)
      continue;
    const double t = static_cast<double>(k) * 0.005;
    const double voicing =
        VoicingTest(x, fs, std::max(f0[k], kVoicingTestLowestF0), t, &voicing_fft, &random);
    // A window that did not fit returned -1 and also ends here as unvoiced, whereas a failure in
    // D4CFrame aborts the whole analysis.
    if (voicing <= kD4CThreshold)
      continue;
    // The estimate starts at coarse[1], so the fixed end points survive from frame to frame.
    if (!D4CFrame(x, ws, std::max(kD4CFloorF0, f0[k]), t, band_window, bands, &coarse[1]))
      return -1;
    std::vector<double>& row = (*aperiodicity)[k];
    for (int i = 0; i <= half; ++i) {
      const double hz = static_cast<double>(i) * fs / fft_size;
      int b = 0;
      while (b + 1 < bands + 2 && coarse_axis[b + 1] < hz)
        ++b;
      // Keeps b + 1 on the grid when hz reaches the last point.
      b = std::min(b, bands);
      const double span = coarse_axis[b + 1] - coarse_axis[b];
      const double a = span > 0.0 ? (hz - coarse_axis[b]) / span : 0.0;
      const double db = coarse[b] + (coarse[b + 1] - coarse[b]) * a;
      // Dividing by 20 makes this an amplitude ratio, which synthesis squares. Halfway between
      // bands at -20 and -10 dB the value is -15 dB, or about 0.178.
      row[i] = pow(10.0, db / 20.0);
    }
  }
  return 0;
}

namespace {

// Minimum-phase spectrum (bins 0..n/2) of the log amplitude |log_amplitude|.
void MinimumPhase(VocoderRealFft* fft,
                  const std::vector<double>& log_amplitude,
                  std::vector<Complex>* spectrum) {
  const int n = fft->size();
  const int half = n / 2;
  std::vector<Complex> bins(half + 1);
  // A real, even log spectrum gives a real cepstrum that is symmetric in time.
  for (int i = 0; i <= half; ++i)
    bins[i] = {log_amplitude[i], 0.0};
  std::vector<double> cepstrum(n);
  fft->Inverse(bins.data(), cepstrum.data());
  for (int i = 0; i < n; ++i)
    cepstrum[i] /= n;
  // Folds the second half of the cepstrum onto the first: entries 1 to half - 1 double, 0 and half
  // stay, and the rest are cleared. The log magnitude is unchanged, while the imaginary part
  // becomes the minimum phase.
  for (int i = 1; i < half; ++i)
    cepstrum[i] *= 2.0;
  for (int i = half + 1; i < n; ++i)
    cepstrum[i] = 0.0;
  fft->Forward(cepstrum.data(), bins.data());
  spectrum->resize(half + 1);
  for (int i = 0; i <= half; ++i)
    (*spectrum)[i] = std::exp(bins[i]);
}

// Linear interpolation of a frame-wise row at |frame_position|, each frame's
// value first clamped to [low, high].
void InterpolateRow(const std::vector<std::vector<double>>& rows,
                    double frame_position,
                    std::vector<double>* out,
                    double low = -HUGE_VAL,
                    double high = HUGE_VAL) {
  const int last = static_cast<int>(rows.size()) - 1;
  // Past the last frame both indices stop at it, so its row is held to the end of the output.
  const int lower = std::min(static_cast<int>(floor(frame_position)), last);
  const int upper = std::min(lower + 1, last);
  const double a = frame_position - floor(frame_position);
  out->resize(rows[lower].size());
  for (size_t i = 0; i < out->size(); ++i) {
    const double below = std::clamp(rows[lower][i], low, high);
    const double above = std::clamp(rows[upper][i], low, high);
    (*out)[i] = lower == upper ? below : (1.0 - a) * below + a * above;
  }
}

}  // namespace

// Builds the waveform by overlap-adding one response per pulse, each a periodic part plus shaped
// noise. The pitch comes from f0, not from analysis.f0, so it may differ from the analysed one but
// must have as many frames.
int SynthesizeVocoder(const std::vector<double>& f0,
                      const VocoderAnalysis& analysis,
                      int fs,
                      int64_t samples,
                      std::vector<double>* out) {
  const int fft_size = analysis.fft_size;
  const int half = fft_size / 2;
  if (f0.empty() || analysis.spectrogram.size() != f0.size() ||
      analysis.aperiodicity.size() != f0.size() || samples < 0)
    return -1;
  VocoderRealFft fft(fft_size);
  if (fft.TooLarge())
    return kVocoderTooLarge;
  if (!fft.ok())
    return -1;
  out->assign(static_cast<size_t>(samples), 0.0);
  if (samples == 0)
    return 0;

  // Per-sample F0 and voicing, then pulses where the wrapped phase jumps.
  const int last = static_cast<int>(f0.size()) - 1;
  // About 24.4 Hz at 24000 Hz and size 1024. Frames below it count as unvoiced.
  const double lowest = static_cast<double>(fs) / fft_size + 1.0;
  std::vector<double> sample_f0(samples);
  std::vector<uint8_t> voiced(samples);
  for (int64_t t = 0; t < samples; ++t) {
    const double v = static_cast<double>(t) / fs / 0.005;
    const int i0 = std::min(static_cast<int>(floor(v)), last);
    const int i1 = std::min(i0 + 1, last);
    const double frac = i0 < last ? v - floor(v) : 0.0;
    const double f_a = f0[i0] < lowest ? 0.0 : f0[i0];
    const double f_b = f0[i1] < lowest ? 0.0 : f0[i1];
    // A sample is voiced when the voiced frames hold more than half the weight. A quarter of the
    // way from a 200 Hz frame to an unvoiced one the weight is 0.75 and the pitch 150 Hz; exactly
    // halfway is unvoiced.
    const double vuv = (1.0 - frac) * (f_a > 0.0) + frac * (f_b > 0.0);
    voiced[t] = vuv > 0.5;
    sample_f0[t] = voiced[t] ? (1.0 - frac) * f_a + frac * f_b : kSynthesisDefaultF0;
  }
  std::vector<double> wrapped(samples);
  double total_phase = 0.0;
  for (int64_t t = 0; t < samples; ++t) {
    total_phase += 2.0 * M_PI * sample_f0[t] / fs;
    wrapped[t] = fmod(total_phase, 2.0 * M_PI);
  }
  std::vector<int64_t> pulses;
  std::vector<double> shifts;  // seconds
  for (int64_t t = 0; t + 1 < samples; ++t) {
    // The phase advances by far less than pi per sample at speech pitches, so a larger change
    // means it wrapped. At 200 Hz and 24000 Hz that happens every 120 samples.
    if (fabs(wrapped[t + 1] - wrapped[t]) > M_PI) {
      const double y1 = wrapped[t] - 2.0 * M_PI;
      const double y2 = wrapped[t + 1];
      // Where between the two samples the phase crossed a full turn. Going from 6.263 to 0.032, y1
      // is -0.020 and the fraction about 0.39.
      const double fraction = std::clamp(-y1 / (y2 - y1), 0.0, 1.0);
      pulses.push_back(t);
      shifts.push_back(fraction / fs);
    }
  }
  const size_t pulse_count = pulses.size();
  // Too short for a single pulse: the output stays silent and this still counts as success.
  if (pulse_count == 0)
    return 0;

  // Noise for every pulse, drawn up front in pulse order.
  VocoderRandom random;
  std::vector<std::vector<double>> noise(pulse_count);
  for (size_t p = 0; p < pulse_count; ++p) {
    int64_t length;
    if (pulse_count == 1)
      length = std::max<int64_t>(1, fs / 500);
    else if (p + 1 < pulse_count)
      length = std::max<int64_t>(1, pulses[p + 1] - pulses[p]);
    else
      length = std::max<int64_t>(1, pulses[p] - pulses[p - 1]);
    // The noise has to fit the transform's input buffer.
    length = std::min<int64_t>(fft_size, length);
    noise[p].resize(length);
    double mean = 0.0;
    for (double& v : noise[p]) {
      v = random.Gaussian();
      mean += v;
    }
    // Without its mean the noise adds no offset; a burst of a single sample becomes zero.
    mean /= length;
    for (double& v : noise[p])
      v -= mean;
  }

  // DC remover: a Hann bump of unit sum.
  std::vector<double> dc_remover(fft_size);
  double dc_sum = 0.0;
  for (int i = 0; i < half; ++i) {
    dc_remover[i] = 0.5 - 0.5 * cos(2.0 * M_PI * (i + 1.0) / (1.0 + fft_size));
    dc_remover[fft_size - i - 1] = dc_remover[i];
    // Doubled because each value is stored twice, once in each half.
    dc_sum += dc_remover[i] * 2.0;
  }
  for (double& v : dc_remover)
    v /= dc_sum;

  std::vector<double> envelope, ratio, log_amplitude(half + 1), periodic(fft_size),
      aperiodic(fft_size), time(fft_size), noise_in(fft_size);
  std::vector<Complex> spectrum, bins(half + 1), noise_bins(half + 1);
  for (size_t p = 0; p < pulse_count; ++p) {
    const int64_t index = pulses[p];
    const double time_s = static_cast<double>(index) / fs;
    const double frame_position = time_s / 0.005;
    InterpolateRow(analysis.spectrogram, frame_position, &envelope);
    // Each frame's aperiodicity is clamped before the two are interpolated.
    InterpolateRow(analysis.aperiodicity, frame_position, &ratio, kSafeGuard, kAperiodicityMax);
    // The spectrogram holds power, so the amplitude ratio is squared to split it.
    for (double& r : ratio)
      r *= r;
    const bool pulse_voiced = voiced[index];
    std::fill(periodic.begin(), periodic.end(), 0.0);
    // A ratio near 1 at 0 Hz marks frames that D4CAperiodicity skipped, since those it measured
    // start at -60 dB. Such pulses get noise only.
    if (pulse_voiced && ratio[0] <= 0.999) {
      for (int i = 0; i <= half; ++i)
        log_amplitude[i] =
            log(std::max(envelope[i] * (1.0 - ratio[i]) + kSafeGuard, kPowerFloor)) / 2.0;
      MinimumPhase(&fft, log_amplitude, &spectrum);
      // The phase slope that delays the response by the pulse's fraction of a sample, so the pitch
      // is not rounded to whole samples.
      const double coefficient = 2.0 * M_PI * shifts[p] * fs / fft_size;
      for (int i = 0; i <= half; ++i)
        bins[i] = spectrum[i] * std::exp(Complex(0.0, -coefficient * i));
      fft.Inverse(bins.data(), time.data());
      // Swaps the halves so that time zero sits at index half, with room for the part before the
      // pulse.
      for (int i = 0; i < half; ++i) {
        periodic[i] = time[i + half];
        periodic[i + half] = time[i];
      }
      // The DC of the response from the pulse on is removed; the half before
      // the pulse is replaced by the remover's share alone.
      double dc = 0.0;
      for (int i = half; i < fft_size; ++i)
        dc += periodic[i];
      for (int i = 0; i < half; ++i)
        periodic[i] = -dc * dc_remover[i];
      // The remover sums to 1, so the two loops together take away exactly dc and the finished
      // pulse sums to zero.
      for (int i = half; i < fft_size; ++i)
        periodic[i] -= dc * dc_remover[i];
    }
    for (int i = 0; i <= half; ++i) {
      // The periodic part took envelope * (1 - ratio), so the two powers add up to the envelope.
      const double power = pulse_voiced ? envelope[i] * ratio[i] : envelope[i];
      log_amplitude[i] = log(std::max(power, kPowerFloor)) / 2.0;
    }
    MinimumPhase(&fft, log_amplitude, &spectrum);
    std::fill(noise_in.begin(), noise_in.end(), 0.0);
    std::copy(noise[p].begin(), noise[p].end(), noise_in.begin());
    fft.Forward(noise_in.data(), noise_bins.data());
    // Multiplying the spectra filters the noise burst with the minimum-phase response.
    for (int i = 0; i <= half; ++i)
      bins[i] = spectrum[i] * noise_bins[i];
    fft.Inverse(bins.data(), time.data());
    for (int i = 0; i < half; ++i) {
      aperiodic[i] = time[i + half];
      aperiodic[i + half] = time[i];
    }
    // A burst of L unit-variance samples has energy of about L, so the pulse is raised by sqrt(L)
    // to match: 120 samples give a factor of about 10.95.
    const double noise_scale = sqrt(static_cast<double>(noise[p].size()));
    // Places index half, the response's time zero, on sample index + 1.
    const int64_t offset = index - half + 1;
    for (int i = 0; i < fft_size; ++i) {
      const int64_t s = offset + i;
      // Responses near either end reach past the output, and those samples are dropped.
      if (s < 0 || s >= samples)
        continue;
      (*out)[s] += (periodic[i] * noise_scale + aperiodic[i]) / fft_size;
    }
  }
  return 0;
}

// F0 has to come first because the envelope and aperiodicity fit their windows to it. A non-zero
// status is passed on at once, leaving the later fields of the analysis as they were.
int AnalyzeVocoder(const std::vector<double>& x, int fs, VocoderAnalysis* analysis) {
  if (x.empty())
    return -1;  // the analysis windows are clamped to the last sample
  analysis->frame_period = 5.0;
  analysis->hop = std::max(1, static_cast<int>(5.0 / 1000.0 * fs));
  int status = HarvestF0(x, fs, kFloorF0, 800.0, &analysis->f0);
  if (status != 0)
    return status;
  analysis->fft_size = VocoderFftSize(fs);
  status = CheapTrickEnvelope(x, fs, analysis->f0, analysis->fft_size, &analysis->spectrogram);
  if (status != 0)
    return status;
  return D4CAperiodicity(x, fs, analysis->f0, analysis->fft_size, &analysis->aperiodicity);
}

}  // namespace sonaric
