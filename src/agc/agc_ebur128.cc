/*
 * Brings mono or stereo 16-bit audio toward a target loudness, -14 LUFS after creation, measured
 * on the input before any gain. Processing runs frame by frame: a ring buffer collects
 * fixed-length blocks, and each full block goes through AnalyseBlock, which decides whether it
 * counts as speech, feeds the loudness meter and sets a desired gain. The applied gain follows
 * that by a small fraction per frame, and one limiter per channel runs before conversion back to
 * 16 bits. While state is 1 the gain follows the meter; in state 0 it stays where it was. Voice
 * and music results serve one block and must be set again for the next.
 */
#include "src/agc/agc_ebur128.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/audio_utils.h"
#include "src/common/zel_log.h"

namespace {

// Loudness of no measurement.
constexpr float kNoLoudness = -200.0f;
// Offset between mean-square energy of the weighted signal and LUFS.
constexpr double kLoudnessOffset = -0.691;
// Blocks below a tenth of the mean energy, 10 dB under it, drop out of the integrated loudness.
constexpr double kRelativeGate = 0.1;
constexpr float kLogStepDb = 1.0f;

// Histogram of block energies: bin i spans loudness -70 + i / 10 to
// -70 + (i + 1) / 10 LUFS; its energy is that of the bin's middle.
struct HistogramTables {
  // Both tables invert loudness = 10 log10(energy) - 0.691. Bin 10, for example, spans -69.0 to
  // -68.9 LUFS and counts as -68.95; the extra bound closes the last bin.
  double bounds[kZelLoudnessHistogramBins + 1];
  double energies[kZelLoudnessHistogramBins];
};

const HistogramTables& Tables() {
  // Built on first use and shared by every meter; C++ makes the initialisation of a local static
  // thread-safe.
  static const HistogramTables tables = [] {
    HistogramTables t;
    for (int i = 0; i <= kZelLoudnessHistogramBins; ++i)
      t.bounds[i] = pow(10.0, (i / 10.0 - 70.0 - kLoudnessOffset) / 10.0);
    for (int i = 0; i < kZelLoudnessHistogramBins; ++i)
      t.energies[i] = pow(10.0, (i / 10.0 - 69.95 - kLoudnessOffset) / 10.0);
    return t;
  }();
  return tables;
}

// The largest i with bounds[i] <= value, for value >= bounds[0]; at most
// the last bin.
int32_t HistogramIndex(double value) {
  const double* bounds = Tables().bounds;
  int32_t low = 0;
  int32_t high = kZelLoudnessHistogramBins;
  // bounds[low] <= value holds throughout and high is never returned, so a value past the last
  // bound lands in the last bin. A value below bounds[0] would also give 0, so callers compare
  // with bounds[0] first.
  while (high - low > 1) {
    const int32_t middle = (low + high) / 2;
    if (bounds[middle] <= value)
      low = middle;
    else
      high = middle;
  }
  return low;
}

void MeterReset(ZelLoudnessMeter* meter) {
  memset(meter->filter_state, 0, sizeof(meter->filter_state));
  meter->channel_sums[0] = meter->channel_sums[1] = 0.0f;
  meter->block_frames = 0;
  meter->missing_frames = kZelLoudnessBlockFrames;
  memset(meter->energies, 0, sizeof(meter->energies));
  meter->energy_index = 0;
  meter->energy_count = 0;
  memset(meter->histogram, 0, sizeof(meter->histogram));
}

void MeterFeed(ZelLoudnessMeter* meter, const int16_t* block, int32_t channels, int32_t frames) {
  const float* b = kZelKWeighting.b;
  const float* a = kZelKWeighting.a;
  for (int32_t c = 0; c < channels; ++c) {
    float* z = meter->filter_state[c];
    float sum = 0.0f;
    for (int32_t t = 0; t < frames; ++t) {
      const float x = block[t * channels + c] / 32767.0f;
      // Fourth-order filter in transposed form. The states must be updated in rising order, as
      // each takes the old value of the next. They persist between calls, so the filter runs on
      // across blocks that were not fed.
      const float y = b[0] * x + z[0];
      z[0] = b[1] * x - a[1] * y + z[1];
      z[1] = b[2] * x - a[2] * y + z[2];
      z[2] = b[3] * x - a[3] * y + z[3];
      z[3] = b[4] * x - a[4] * y;
      sum += y * y;
    }
    meter->channel_sums[c] += sum;
  }
  meter->block_frames += frames;
  meter->missing_frames -= frames;
  if (meter->missing_frames > 0)
    return;
  // Channel energies are added, not averaged: the same signal in both channels reads 3 dB louder
  // than in one.
  float energy = 0.0f;
  for (int32_t c = 0; c < channels; ++c)
    energy += meter->channel_sums[c];
  energy /= static_cast<float>(meter->block_frames);
  meter->energies[meter->energy_index] = energy;
  meter->energy_index = (meter->energy_index + 1) % kZelLoudnessShortTermBlocks;
  if (meter->energy_count < kZelLoudnessShortTermBlocks)
    meter->energy_count += 1;
  // Blocks under -70 LUFS stay out of the integrated loudness, though the short-term ring above
  // has already taken them.
  if (energy >= Tables().bounds[0])
    meter->histogram[HistogramIndex(energy)] += 1;
  meter->channel_sums[0] = meter->channel_sums[1] = 0.0f;
  meter->block_frames = 0;
  meter->missing_frames = kZelLoudnessBlockFrames;
}

float ShortTermLoudness(const ZelLoudnessMeter* meter) {
  // At least four blocks are needed. Until the ring wraps, the filled entries are 0 to
  // energy_count - 1; after that all are valid, and their order does not matter for a mean.
  if (meter->energy_count <= 3)
    return kNoLoudness;
  double sum = 0.0;
  for (int32_t i = 0; i < meter->energy_count; ++i)
    sum += meter->energies[i];
  const double mean = sum / meter->energy_count;
  // Written as a negation so that NaN, like digital silence, counts as no measurement and never
  // reaches log10.
  if (!(mean > 0.0))
    return kNoLoudness;
  return static_cast<float>(10.0 * log10(mean) + kLoudnessOffset);
}

float IntegratedLoudness(const ZelLoudnessMeter* meter) {
  const HistogramTables& tables = Tables();
  double count = 0.0;
  double total = 0.0;
  for (int32_t i = 0; i < kZelLoudnessHistogramBins; ++i) {
    count += static_cast<double>(meter->histogram[i]);
    total += static_cast<double>(meter->histogram[i]) * tables.energies[i];
  }
  if (count == 0.0)
    return kNoLoudness;
  const double gate = kRelativeGate * total / count;
  int32_t first = 0;
  // A gate below the first bound keeps every bin. Otherwise the gate's own bin stays only if its
  // middle energy reaches the gate, since the middle stands for all blocks in it.
  if (gate >= tables.bounds[0]) {
    first = HistogramIndex(gate);
    if (gate > tables.energies[first])
      first += 1;
  }
  if (first >= kZelLoudnessHistogramBins)
    return kNoLoudness;
  double gated_count = 0.0;
  double gated_total = 0.0;
  for (int32_t i = first; i < kZelLoudnessHistogramBins; ++i) {
    gated_count += static_cast<double>(meter->histogram[i]);
    gated_total += static_cast<double>(meter->histogram[i]) * tables.energies[i];
  }
  if (gated_count == 0.0)
    return kNoLoudness;
  return static_cast<float>(10.0 * log10(gated_total / gated_count) + kLoudnessOffset);
}

void StartHolding(ZelAgcEbuR128* agc) {
  // Freezes the gain actually reached, not the desired one, so that the smoothing stops where it
  // is. The meter is left alone and carries its history into the next speech segment.
  agc->held_gain_db = agc->smooth_gain_db;
  agc->state = 0;
  agc->quiet_count = 0;
  agc->update_count = 0;
  agc->voice_drop_count = 0;
}

// One complete block of kZelLoudnessBlockFrames frames.
void AnalyseBlock(ZelAgcEbuR128* agc, const int16_t* block, int32_t channels) {
  const float peak = int16_max_abs(block, kZelLoudnessBlockFrames * channels);
  // An unset music result is -1 and selects the non-music threshold; an unset voice probability is
  // also -1 and counts as unvoiced.
  const int32_t music = agc->music_result > 0.5f ? 1 : 0;
  const float voice_threshold = agc->voice_threshold[music];
  const bool voiced = agc->voice_probability > voice_threshold;
  bool feed = false;
  if (agc->state == 1) {
    if (peak >= agc->quiet_peak) {
      agc->quiet_count = 0;
      if (!voiced) {
        // Only a loud voiced block clears this count, so quiet blocks in between do not. With the
        // limit of 5, four unvoiced blocks are still measured and the fifth starts holding.
        agc->voice_drop_count += 1;
        if (agc->voice_drop_count >= agc->voice_drop_limit)
          StartHolding(agc);
        else
          feed = true;
      } else {
        agc->voice_drop_count = 0;
        feed = true;
      }
    } else {
      // Any block at or above quiet_peak restarts this count. With the limit of 3, two quiet
      // blocks in a row are still measured and the third starts holding.
      agc->quiet_count += 1;
      if (agc->quiet_count < agc->quiet_limit)
        feed = true;
      else
        StartHolding(agc);
    }
  } else {
    const float floor_min = db_to_amplitude(agc->floor_min_db) * 32768.0f;
    const float rate =
        agc->block_count >= agc->floor_fast_blocks ? agc->floor_rate_slow : agc->floor_rate_fast;
    // The floor is 0 only after a reset and then starts at its minimum. It moves only in state 0,
    // so measured speech does not raise it.
    if (agc->floor < 1e-9f)
      agc->floor = floor_min;
    else
      agc->floor += (fmaxf(peak, floor_min) - agc->floor) * rate;
    // The floor has already moved toward this block: at the fast rate, a floor of 400 and a peak
    // of 2000 give 560 to compare against. The block that starts the measurement is itself fed to
    // the meter.
    if (peak > db_to_amplitude(agc->onset_margin_db) * agc->floor && voiced) {
      agc->state = 1;
      agc->update_count = 0;
      agc->voice_drop_count = 0;
      agc->quiet_count = 0;
      feed = true;
    }
  }
  agc->block_count += 1;
  if (feed)
    MeterFeed(&agc->meter, block, channels, kZelLoudnessBlockFrames);

  const float short_term = ShortTermLoudness(&agc->meter);
  const float integrated = IntegratedLoudness(&agc->meter);
  // Read after the state change above, so a block that starts holding already uses the gain just
  // frozen.
  float gain_db = agc->held_gain_db;
  if (agc->state == 1) {
    float loudness;
    if (short_term > kNoLoudness && integrated > kNoLoudness)
      loudness = (short_term + integrated) / 2.0f;
    else if (short_term > kNoLoudness)
      loudness = short_term;
    else if (integrated > kNoLoudness)
      loudness = integrated;
    else
      loudness = agc->target_lufs - agc->last_gain_db;
    // Loudness of -24 LUFS against a target of -14 asks for 10 dB; input above the target gets 0
    // dB, not a cut. With no measurement yet, the substitute loudness makes this return
    // last_gain_db.
    gain_db = fmaxf(agc->target_lufs - loudness, 0.0f);
    agc->last_gain_db = gain_db;
    if (agc->update_count > 0)
      agc->held_gain_db = gain_db;
    agc->update_count += 1;
  }
  agc->desired_gain_db = fminf(fmaxf(gain_db, agc->min_gain_db), agc->max_gain_db);
  agc->music = music;

  if (fabsf(agc->smooth_gain_db - agc->logged_gain_db) > kLogStepDb) {
    ZEL_LOG(kZelLogAgcGainChanged,
            "ebur128 agc: state=%d, desired_gain=%.1f dB, smooth_gain=%.1f dB, st_lufs=%.1f, "
            "lt_lufs=%.1f, peak_db=%.1f, music=%d",
            agc->state, agc->desired_gain_db, agc->smooth_gain_db, short_term, integrated,
            20.0f * log10f(peak / 32768.0f + 1e-9f), music);
    agc->logged_gain_db = agc->smooth_gain_db;
  }
  // Consumes both results, so an old voice decision cannot carry over to the next block.
  agc->voice_probability = -1.0f;
  agc->music_result = -1.0f;
}

}  // namespace

ZelAgcEbuR128* ZelAgcEbuR128_Create() {
  ZelAgcEbuR128* agc = static_cast<ZelAgcEbuR128*>(calloc(1, sizeof(ZelAgcEbuR128)));
  if (!agc)
    return nullptr;
  agc->target_lufs = -14.0f;
  agc->max_gain_db = 30.0f;
  agc->min_gain_db = -10.0f;
  agc->onset_margin_db = 9.0f;
  agc->voice_drop_limit = 5;
  agc->quiet_limit = 3;
  agc->quiet_peak = 328.0f;
  agc->floor_rate_fast = 0.1f;
  agc->floor_rate_slow = 0.00166f;
  agc->floor_fast_blocks = 50;
  agc->floor_min_db = -40.0f;
  agc->voice_threshold[0] = 0.75f;
  agc->voice_threshold[1] = 0.9f;
  // Per-frame steps toward the desired gain: without music down in about
  // 160 and up in about 16000 frames; with music twentyfold slower.
  agc->smoothing[0] = 0.006221652f;
  agc->smoothing[1] = 6.2406063e-05f;
  agc->smoothing[2] = 0.00031203032f;
  agc->smoothing[3] = 3.0994415e-06f;
  agc->ring = ZelRingBuffer_Create(2 * kZelLoudnessBlockFrames, sizeof(int16_t));
  agc->block = static_cast<int16_t*>(calloc(2 * kZelLoudnessBlockFrames, sizeof(int16_t)));
  agc->limiters[0] = ZelPeakLimiter_Create();
  agc->limiters[1] = ZelPeakLimiter_Create();
  // Checked before the reset, which uses the ring and both limiters.
  if (!agc->ring || !agc->block || !agc->limiters[0] || !agc->limiters[1]) {
    ZelAgcEbuR128_Free(agc);
    return nullptr;
  }
  ZelAgcEbuR128_Reset(agc);
  return agc;
}

void ZelAgcEbuR128_Free(ZelAgcEbuR128* agc) {
  if (!agc)
    return;
  ZelRingBuffer_Free(agc->ring);
  free(agc->block);
  free(agc->limiters[0]);
  free(agc->limiters[1]);
  free(agc);
}

// Clears signal history and gains but keeps the settings made at creation; the gain restarts at 0
// dB.
void ZelAgcEbuR128_Reset(ZelAgcEbuR128* agc) {
  if (!agc)
    return;
  agc->state = 0;
  agc->desired_gain_db = 0.0f;
  agc->smooth_gain_db = 0.0f;
  agc->held_gain_db = 0.0f;
  agc->last_gain_db = 0.0f;
  agc->floor = 0.0f;
  agc->block_count = 0;
  agc->update_count = 0;
  agc->voice_drop_count = 0;
  agc->quiet_count = 0;
  agc->voice_probability = -1.0f;
  agc->music_result = -1.0f;
  agc->music = 0;
  agc->logged_gain_db = 0.0f;
  MeterReset(&agc->meter);
  ZelRingBuffer_Reset(agc->ring);
  ZelPeakLimiter_Reset(agc->limiters[0]);
  ZelPeakLimiter_Reset(agc->limiters[1]);
}

void ZelAgcEbuR128_SetVoiceProbability(ZelAgcEbuR128* agc, float probability) {
  // Negative values and NaN fail the comparison and leave the earlier value, as -1 is reserved for
  // no result. The last value set before a block completes applies to the whole block.
  if (agc && probability >= 0.0f)
    agc->voice_probability = probability;
}

void ZelAgcEbuR128_SetMusicResult(ZelAgcEbuR128* agc, float music) {
  if (agc && music >= 0.0f)
    agc->music_result = music;
}

void ZelAgcEbuR128_Process(ZelAgcEbuR128* agc,
                           int16_t* pcm,
                           int32_t sample_rate,
                           int32_t channels,
                           int32_t frames) {
  if (!agc || !pcm || sample_rate < 1 || channels < 1 || channels > 2 || frames < 1 ||
      frames * channels > kZelAgcEbuR128MaxSamples)
    return;
  // Counted in samples, so a stereo block needs twice as many. An incomplete block stays in the
  // ring for the next call.
  const size_t block_samples = static_cast<size_t>(kZelLoudnessBlockFrames) * channels;
  float samples[kZelAgcEbuR128MaxSamples];
  for (int32_t t = 0; t < frames; ++t) {
    const int16_t* frame = pcm + t * channels;
    // Takes the unprocessed input: pcm is overwritten only at the end, so the meter never sees its
    // own gain.
    ZelRingBuffer_WriteAudioData(agc->ring, frame, channels);
    if (ZelRingBuffer_AvailableToRead(agc->ring) >= block_samples) {
      ZelRingBuffer_ReadAudioData(agc->ring, agc->block, block_samples);
      AnalyseBlock(agc, agc->block, channels);
    }
    // Picks the smoothing entry: 0 falling and 1 rising without music, 2 and 3 with music. A block
    // completed by this frame already affects this frame's gain.
    const int32_t rising = agc->smooth_gain_db <= agc->desired_gain_db ? 1 : 0;
    agc->smooth_gain_db +=
        (agc->desired_gain_db - agc->smooth_gain_db) * agc->smoothing[2 * agc->music + rising];
    const float gain = powf(10.0f, agc->smooth_gain_db / 20.0f);
    for (int32_t c = 0; c < channels; ++c)
      samples[t * channels + c] = frame[c] * gain;
  }
  if (channels == 1) {
    ZelPeakLimiter_Process(agc->limiters[0], samples, sample_rate, frames, samples);
  } else {
    // Half the maximum is enough per channel, because the check at the top limits frames times
    // channels.
    float planes[2][kZelAgcEbuR128MaxSamples / 2];
    for (int32_t t = 0; t < frames; ++t) {
      planes[0][t] = samples[2 * t];
      planes[1][t] = samples[2 * t + 1];
    }
    ZelPeakLimiter_Process(agc->limiters[0], planes[0], sample_rate, frames, planes[0]);
    ZelPeakLimiter_Process(agc->limiters[1], planes[1], sample_rate, frames, planes[1]);
    for (int32_t t = 0; t < frames; ++t) {
      samples[2 * t] = planes[0][t];
      samples[2 * t + 1] = planes[1][t];
    }
  }
  // Samples kept their 16-bit scale in floating point, so the factor is 1.
  float_to_int16_scaled(samples, pcm, frames * channels, 1.0f);
}
