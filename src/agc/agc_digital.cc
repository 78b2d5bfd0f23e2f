#include "src/agc/agc_digital.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int32_t kUnitGain = 65536;  // 0 dB in Q16

// Leading zero bits of a non-negative 32-bit value; 31 for 0, as the gain
// table has no entry past 31.
int32_t LeadingZeros(int32_t value) {
  if (value <= 0)
    return 31;
  return __builtin_clz(static_cast<uint32_t>(value));
}

// x * factor / 65536 on the high and low 16-bit halves of x, so that the
// product never leaves 32 bits.
int32_t MulQ16Halves(int32_t x, int32_t factor) {
  return (x >> 16) * factor + (((x & 0xFFFF) * factor) >> 16);
}

int16_t Saturate16(int64_t value) {
  if (value > 32767)
    return 32767;
  if (value < -32768)
    return -32768;
  return static_cast<int16_t>(value);
}

void BuildGainTable(ZelDigitalAgc* agc) {
  // Single precision throughout: the table's values are defined by it.
  const float a = agc->max_gain_db;
  const float b = agc->knee_gain_db;
  const float k = agc->knee_softness;
  const float slope = k * (1.0f - 1.0f / agc->ratio);
  const float g = expf(-k * (a - b));
  const float denominator = logf(1.0f / (expf(k * (a - b)) + 1.0f));
  const float log_g1 = logf(g + 1.0f);
  for (int32_t i = 0; i < kZelDigitalAgcTableSize; ++i) {
    const float level_db = 10.0f * log10f(exp2f(static_cast<float>(1 - i)));
    const float f = expf(slope * level_db);
    const float gain_db = b + (a - b) * (logf(f + g) - log_g1) / denominator;
    agc->gain_table[i] =
        static_cast<int32_t>(lrintf(exp2f(gain_db * 0.05f * 3.321928094887362f) * kUnitGain));
  }
}

// Release of the slow envelope, Q16 per subframe (0 to -65): none while
// voice is unlikely, fastest when it is all but certain.
int32_t DecayFromVoiceProbability(float probability) {
  float p = probability > 0.0f ? probability : 0.0f;  // NaN counts as 0
  if (p > 0.99f)
    p = 0.99f;
  // ln(p / (1 - p)) is -infinity at p = 0: limit it while still a float.
  float logit = p > 0.0f ? logf(p / (1.0f - p)) * 1024.0f : -2048.0f;
  logit = fminf(fmaxf(logit, -2048.0f), 2048.0f);
  const int32_t v = static_cast<int32_t>(lrintf(logit));
  if (v > 1024)
    return -65;
  if (v < 0)
    return 0;
  return (v * -65) >> 10;
}

}  // namespace

ZelDigitalAgc* ZelDigitalAgc_Create() {
  ZelDigitalAgc* agc = static_cast<ZelDigitalAgc*>(calloc(1, sizeof(ZelDigitalAgc)));
  if (!agc)
    return nullptr;
  agc->max_gain_db = 25.0f;
  agc->knee_gain_db = -4.0f;
  agc->ratio = 8.0f;
  agc->knee_softness = 0.2f;
  agc->subframe_length = kZelDigitalAgcSubframeLength;
  ZelDigitalAgc_Reset(agc);
  return agc;
}

void ZelDigitalAgc_Free(ZelDigitalAgc* agc) {
  free(agc);
}

void ZelDigitalAgc_Reset(ZelDigitalAgc* agc) {
  if (!agc)
    return;
  agc->voice_probability = 1.0f;
  agc->slow_envelope = 0;
  agc->fast_envelope = 0;
  agc->last_gain = kUnitGain;
  agc->gate_state = 0;
  BuildGainTable(agc);
}

void ZelDigitalAgc_SetVoiceProbability(ZelDigitalAgc* agc, float probability) {
  if (agc)
    agc->voice_probability = probability;
}

void ZelDigitalAgc_Process(ZelDigitalAgc* agc, int16_t* pcm, int32_t frames) {
  if (!agc || !pcm || frames < kZelDigitalAgcMinFrames || frames > kZelDigitalAgcMaxFrames)
    return;
  const int32_t length = kZelDigitalAgcSubframeLength;
  const int32_t subframes = frames / length;
  agc->subframe_count = static_cast<int16_t>(subframes);
  agc->remainder = frames % length;
  const int32_t* table = agc->gain_table;
  int32_t* gains = agc->gains;
  const int32_t decay = DecayFromVoiceProbability(agc->voice_probability);

  for (int32_t j = 0; j < subframes; ++j) {
    int32_t peak = 0;
    for (int32_t i = 0; i < length; ++i) {
      const int32_t x = pcm[j * length + i];
      if (x * x > peak)
        peak = x * x;
    }
    agc->envelope[j] = peak;
  }
  gains[0] = agc->last_gain;

  int32_t zeros = 31;
  int32_t fraction = 0;
  for (int32_t j = 0; j < subframes; ++j) {
    int32_t fast = agc->fast_envelope - MulQ16Halves(agc->fast_envelope, 1000);
    if (fast < agc->envelope[j])
      fast = agc->envelope[j];
    agc->fast_envelope = fast;
    if (agc->envelope[j] > agc->slow_envelope)
      agc->slow_envelope += MulQ16Halves(agc->envelope[j] - agc->slow_envelope, 500);
    else
      agc->slow_envelope += MulQ16Halves(agc->slow_envelope, decay);
    const int32_t level = agc->slow_envelope > fast ? agc->slow_envelope : fast;
    zeros = LeadingZeros(level);
    // The 12 bits below the leading one.
    fraction = static_cast<int32_t>((static_cast<uint32_t>(level) << zeros) >> 19) & 0xFFF;
    // Energies stay at or below 2^30, so |zeros| is at least 1.
    const int64_t step = static_cast<int64_t>(table[zeros - 1] - table[zeros]) * fraction;
    gains[j + 1] = table[zeros] + static_cast<int32_t>(step >> 12);
  }

  // Gate: how far the level sits above the fast envelope's floor, in
  // 1/512ths of 3 dB.
  const int32_t fast_zeros = LeadingZeros(agc->fast_envelope);
  const int32_t fast_fraction =
      static_cast<int32_t>((static_cast<uint32_t>(agc->fast_envelope) << fast_zeros) >> 22) & 0x1FF;
  int16_t gate =
      static_cast<int16_t>(1000 + 512 * fast_zeros - fast_fraction - 512 * zeros + fraction / 8);
  if (gate < 0) {
    agc->gate_state = 0;
  } else {
    gate = static_cast<int16_t>((7 * agc->gate_state + gate) >> 3);
    agc->gate_state = gate;
  }
  const int32_t multiplier = gate >= 2500 ? 178 : 178 + ((2500 - gate) >> 5);
  for (int32_t j = 1; j <= subframes; ++j) {
    const int64_t difference = gains[j] - table[0];
    const int64_t scaled =
        difference > (1 << 23) ? (difference >> 8) * multiplier : (difference * multiplier) >> 8;
    gains[j] = table[0] + static_cast<int32_t>(scaled);
  }
  // Take each reduction one subframe early, so that an onset meets the
  // lower gain already.
  for (int32_t j = 1; j < subframes; ++j) {
    if (gains[j + 1] < gains[j])
      gains[j] = gains[j + 1];
  }
  agc->last_gain = gains[subframes];

  for (int32_t j = 0; j < subframes; ++j) {
    int64_t gain = static_cast<int64_t>(gains[j]) * 16;
    const int64_t delta = static_cast<int64_t>(gains[j + 1]) - gains[j];
    for (int32_t i = 0; i < length; ++i) {
      int16_t& sample = pcm[j * length + i];
      if (j == 0) {
        const int64_t t = ((gain + 127) >> 7) * sample;
        if (t >= (1 << 28))
          sample = 32767;
        else if (t < -(1 << 28))
          sample = -32768;
        else
          sample = static_cast<int16_t>(((gain >> 4) * sample) >> 16);
      } else {
        // Later subframes may meet a gain raised past the start of the
        // block: saturate them too rather than let them wrap.
        sample = Saturate16(((gain >> 4) * sample) >> 16);
      }
      gain += delta;
    }
  }
  const int64_t tail_gain = gains[subframes - 1];
  for (int32_t i = subframes * length; i < frames; ++i)
    pcm[i] = Saturate16((pcm[i] * tail_gain) >> 16);
}
