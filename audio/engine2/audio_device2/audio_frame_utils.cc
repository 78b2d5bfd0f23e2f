/*
 * Converts interleaved int16 audio between channel layouts, mixes it and measures its level. The
 * conversions share PrepareDestination, which sets only the channel count and the size, so rate
 * and timestamps of a separate destination remain the caller's task. They take sizes from the
 * source first and fetch its sample pointer after the destination is ready, because both may be
 * the same frame and its storage may have moved. The stereo downmix can also carry a caller-held
 * detector from frame to frame, fed by ChannelCorrelation, to choose between sum and difference.
 */
#include "audio/engine2/audio_device2/audio_frame_utils.h"

#include <math.h>
#include <stdlib.h>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {
namespace {

// A frame whose left and right channels correlate below this is anti-phase.
constexpr float kAntiPhaseCorrelation = -0.80001f;
// How long the detector watches a stream before it decides, milliseconds.
constexpr int32_t kAntiPhaseDecisionMs = 2000;

// A plain cast would wrap 40000 to a negative sample; here it becomes 32767.
inline int16_t ClampToInt16(int32_t value) {
  if (value > 32767)
    return 32767;
  if (value < -32768)
    return -32768;
  return static_cast<int16_t>(value);
}

// Writable samples of |dst| once it holds |n_bytes|; the bytes it already
// had stay in place (so |dst| may be the source).
int16_t* PrepareDestination(AudioFrame* dst, size_t n_bytes, int32_t channels) {
  dst->set_channels(channels);
  // Own the storage before shrinking: a detach copies only the current
  // length, and an in-place caller still reads past the new one.
  dst->MutableData();
  dst->SetSize(n_bytes);
  // Asked for again because the resize may have moved the storage.
  return reinterpret_cast<int16_t*>(dst->MutableData());
}

}  // namespace

void DownmixStereoToMono(const AudioFrame& src, AudioFrame* dst, AntiPhaseDetector* detector) {
  const size_t in_bytes = src.size();
  // Read before |dst| changes: it may be |src|.
  const float duration_ms = src.duration_ms();
  const int16_t* in = reinterpret_cast<const int16_t*>(src.data());
  if (detector) {
    // With 20 ms frames the total reaches 2000 at frame 100, which is still counted; frame 101
    // makes it 2020 and decides.
    detector->elapsed_ms = static_cast<int32_t>(detector->elapsed_ms + duration_ms);
    if (detector->elapsed_ms > kAntiPhaseDecisionMs) {
      if (detector->anti_phase_frames > 0 || detector->in_phase_frames > 0) {
        // A tie selects the sum. Clearing both counters makes the verdict final, since elapsed_ms
        // stays above the limit here and no later frame is counted.
        detector->use_difference = detector->anti_phase_frames > detector->in_phase_frames;
        detector->anti_phase_frames = 0;
        detector->in_phase_frames = 0;
      }
    } else if (ChannelCorrelation(in, in_bytes, src.channels()) < kAntiPhaseCorrelation) {
      ++detector->anti_phase_frames;
    } else {
      ++detector->in_phase_frames;
    }
  }
  const bool use_difference = detector && detector->use_difference;
  // Two int16 samples make 4 bytes per stereo frame; a trailing partial frame is not read.
  const size_t frames = in_bytes / 4;
  int16_t* out = PrepareDestination(dst, in_bytes / 2, 1);
  in = reinterpret_cast<const int16_t*>(src.data());
  // Forward: output sample i overwrites input sample i / 2 at the earliest.
  for (size_t i = 0; i < frames; ++i) {
    const int32_t left = in[2 * i];
    const int32_t right = in[2 * i + 1];
    // Anti-phase channels cancel in a sum: left 1000 and right -1000 give 0, but half their
    // difference gives 1000. The int32 arithmetic holds the sum, and halving brings it back into
    // the int16 range.
    out[i] = static_cast<int16_t>(use_difference ? (left - right) / 2 : (left + right) / 2);
  }
}

void UpmixMonoToStereo(const AudioFrame& src, AudioFrame* dst) {
  const size_t samples = src.size() / 2;
  int16_t* out = PrepareDestination(dst, samples * 4, 2);
  const int16_t* in = reinterpret_cast<const int16_t*>(src.data());
  // Backward, so that |dst| may be |src|.
  for (size_t i = samples; i > 0; --i) {
    // Sample k lands at 2k and 2k + 1, never below k, so the samples still to be read are intact
    // when working in place.
    const int16_t sample = in[i - 1];
    out[2 * (i - 1)] = sample;
    out[2 * (i - 1) + 1] = sample;
  }
}

void ExtractStereoChannel(const AudioFrame& src, AudioFrame* dst, bool use_left) {
  const size_t frames = src.size() / 4;
  // Going forward is enough in place: output i is written no later than its source position, 2i or
  // 2i + 1, is read.
  int16_t* out = PrepareDestination(dst, frames * 2, 1);
  const int16_t* in = reinterpret_cast<const int16_t*>(src.data());
  const size_t channel = use_left ? 0 : 1;
  for (size_t i = 0; i < frames; ++i)
    out[i] = in[2 * i + channel];
}

// Each output channel gets the mean of all input channels, so even stereo to stereo loses its
// separation. |dst| may be |src| only if out_channels does not exceed in_channels; otherwise the
// forward loop overwrites input it has yet to read. The early returns leave |dst| untouched.
void RemixChannels(const AudioFrame& src,
                   int32_t in_channels,
                   AudioFrame* dst,
                   int32_t out_channels) {
  if (in_channels <= 0 || out_channels <= 0)
    return;
  const size_t frames = (src.size() / static_cast<size_t>(in_channels)) >> 1;
  if (frames < 1)
    return;
  int16_t* out =
      PrepareDestination(dst, frames * static_cast<size_t>(out_channels) * 2, out_channels);
  const int16_t* in = reinterpret_cast<const int16_t*>(src.data());
  for (size_t i = 0; i < frames; ++i) {
    int32_t sum = 0;
    for (int32_t c = 0; c < in_channels; ++c)
      sum += in[i * in_channels + c];
    const int16_t mean = static_cast<int16_t>(sum / in_channels);
    for (int32_t c = 0; c < out_channels; ++c)
      out[i * out_channels + c] = mean;
  }
}

// Adds |src| into |dst| in place; 30000 plus 10000 is held at 32767.
void MixSaturating(const int16_t* src, size_t n_bytes, int16_t* dst) {
  if (!src || !dst || n_bytes == 0)
    return;
  const size_t samples = n_bytes / 2;
  for (size_t i = 0; i < samples; ++i)
    dst[i] = ClampToInt16(static_cast<int32_t>(src[i]) + dst[i]);
}

// Computes the normalised correlation of left and right, from about -1 for opposite signals to 1
// for equal ones. Anything but stereo yields 0, which the downmix detector counts as in phase.
float ChannelCorrelation(const int16_t* samples, size_t n_bytes, int32_t channels) {
  if (!samples || n_bytes < 4 || channels != 2)
    return 0.0f;
  const size_t n = n_bytes / 4;
  int64_t left_sum = 0;
  int64_t right_sum = 0;
  for (size_t i = 0; i < n; ++i) {
    left_sum += samples[2 * i];
    right_sum += samples[2 * i + 1];
  }
  // Subtracting the means keeps a constant offset in a channel from passing for correlation.
  const float left_mean = static_cast<float>(left_sum) / static_cast<float>(n);
  const float right_mean = static_cast<float>(right_sum) / static_cast<float>(n);
  double cross = 0.0;
  double left_energy = 0.0;
  double right_energy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double l = samples[2 * i] - left_mean;
    const double r = samples[2 * i + 1] - right_mean;
    cross += l * r;
    left_energy += l * l;
    right_energy += r * r;
  }
  // The small term keeps the divisor above zero, so silence gives 0 instead of a division by zero.
  return static_cast<float>(cross / sqrt(left_energy * right_energy + 0.0001));
}

int16_t PeakOfSamples(const int16_t* samples, size_t n_bytes) {
  if (!samples || n_bytes == 0)
    return 0;
  int32_t peak = 0;
  const size_t count = n_bytes / 2;
  for (size_t i = 0; i < count; ++i) {
    // Widened first, because the magnitude of -32768 does not fit in int16; the return caps it at
    // 32767.
    const int32_t magnitude = abs(static_cast<int32_t>(samples[i]));
    if (magnitude > peak)
      peak = magnitude;
  }
  return static_cast<int16_t>(peak > 32767 ? 32767 : peak);
}

int32_t AmplitudeToVolumeLevel(int32_t amplitude) {
  // Segment bounds in thousands of amplitude; segment s spans levels
  // s * 10 to s * 10 + 10.
  static constexpr int32_t kBounds[] = {0, 1, 2, 3, 4, 6, 10, 15, 19, 22, 32};
  static constexpr int32_t kSegmentOf[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                             7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  if (amplitude < 0)
    amplitude = 0;
  if (amplitude > 32767)
    amplitude = 32767;
  // The clamps above keep the index within 0 to 32. Amplitude 5000 falls in segment 4, from 4000
  // to 6000, and gives 40 + 10000 / 2000 = 45; 32767 gives 90 + 10 = 100.
  const int32_t segment = kSegmentOf[amplitude / 1000];
  const int32_t low = kBounds[segment];
  const int32_t high = kBounds[segment + 1];
  return segment * 10 + (amplitude * 10 - low * 10000) / ((high - low) * 1000);
}

// Raises the held peak to this block's peak if that is higher, and returns the block's own peak
// rather than the held one.
int16_t PeakLevelMeter::Update(const int16_t* samples, size_t n_bytes) {
  const int16_t peak = PeakOfSamples(samples, n_bytes);
  int16_t stored = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads |stored|, so the loop ends as soon as another thread has stored an
  // equal or higher peak.
  while (peak > stored && !peak_.compare_exchange_weak(stored, peak, std::memory_order_relaxed)) {
  }
  return peak;
}

}  // namespace mirava
