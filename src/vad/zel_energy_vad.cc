/*
 * Labels each audio frame as speech or not, in fixed-point arithmetic. ZelEnergyVad_Process halves
 * the sample rate, BandFeatures splits the result into six bands and measures them, and
 * TestAndUpdate scores the band levels against two models and then adapts those models. A hangover
 * stretches the verdict past the end of speech. Filter states, models, minima and counters live in
 * ZelEnergyVad and carry over between frames, so one detector must see one stream in order. Frames
 * with almost no energy skip the model step.
 */
#include "src/vad/zel_energy_vad.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kBands = 6;
constexpr int kGaussians = 2;
constexpr int kTableSize = kBands * kGaussians;
constexpr int kMinimaPerBand = 16;
// The largest frame: 30 ms at 16 kHz, 240 samples after decimation.
constexpr int kMaxDecimated = 240;

// The first six entries are gaussian 0 of bands 0 to 5, the last six gaussian 1. Reset copies each
// table by the size of the destination field, so table and field must keep the same length.
constexpr int16_t kInitialNoiseMeans[kTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                    7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kInitialSpeechMeans[kTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                     9473, 9571,  10879, 7581,  8180,  7483};
constexpr int16_t kInitialNoiseStds[kTableSize] = {378, 1064, 493, 582, 688, 593,
                                                   474, 697,  475, 688, 421, 455};
constexpr int16_t kInitialSpeechStds[kTableSize] = {555, 505, 567, 524,  585,  1231,
                                                    509, 828, 492, 1540, 1079, 850};

// Q7 mixture weights per gaussian index.
constexpr int16_t kNoiseWeights[kTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
constexpr int16_t kSpeechWeights[kTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
// Weights of the bands' likelihood ratios in the total score. They add up to 66, so a ratio of 1
// in each band already passes the mode 0 limits of 57 and 48.
constexpr int16_t kSpectrumWeights[kBands] = {6, 8, 10, 12, 14, 16};
constexpr int16_t kMinimumDifference[kBands] = {544, 544, 576, 576, 576, 576};  // Q5
constexpr int16_t kMaximumSpeech[kBands] = {11392, 11392, 11520, 11520, 11520, 11520};
// Q7: 72 in band 0, then 1 less per band down to 67. The clamp on single noise means in
// TestAndUpdate follows the same slope, so change both together.
constexpr int16_t kMaximumNoise[kBands] = {9216, 9088, 8960, 8832, 8704, 8576};
constexpr int16_t kMinimumSpeechMean[kGaussians] = {640, 768};
constexpr int16_t kBandEnergyOffsets[kBands] = {368, 368, 272, 176, 176, 176};  // Q4

// The three entries belong to 10, 20 and 30 ms frames. Hangovers count frames, so longer frames
// need fewer: 8, 4 and 3 frames in mode 0 last 80, 80 and 90 ms.
struct ModeTables {
  int16_t overhang_max_1[3];
  int16_t overhang_max_2[3];
  int16_t individual_threshold[3];
  int16_t total_threshold[3];
};
constexpr ModeTables kModes[4] = {
    {{8, 4, 3}, {14, 7, 5}, {24, 21, 24}, {57, 48, 57}},
    {{8, 4, 3}, {14, 7, 5}, {37, 32, 37}, {100, 80, 100}},
    {{6, 3, 2}, {9, 5, 3}, {82, 78, 82}, {285, 260, 285}},
    {{6, 3, 2}, {9, 5, 3}, {94, 94, 94}, {1100, 1050, 1100}},
};

// The low 16 bits as a signed value.
inline int16_t Low16(int32_t v) {
  // Wraps instead of saturating: 32768 becomes -32768. Where a limit matters, the value has to be
  // clamped before it gets here.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v)));
}

// 32-bit two's complement arithmetic without signed overflow.
inline int32_t Wrap(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Left shifts that bring a positive value to bit 30; 31 for 0 (also used for
// values that already reach bit 31 when seen unsigned: 0 shifts then).
int NormalizationShift(uint32_t v) {
  // 1 gives 30 and 2^30 gives 0. Each doubling in between lowers the answer by one, so
  // TestAndUpdate can use it as a coarse base-2 logarithm.
  if (v == 0)
    return 31;
  const int zeros = __builtin_clz(v);
  return zeros > 0 ? zeros - 1 : 0;
}

int BitCount(uint32_t v) {
  return v == 0 ? 0 : 32 - __builtin_clz(v);
}

// One branch of a split stage: the samples |input[0]|, |input[2]|, ... pass
// a first-order Q15 all-pass with coefficient |c|.
void AllPassBranch(const int16_t* input, int count, int16_t c, int16_t* state, int16_t* output) {
  int32_t s = Wrap(static_cast<int64_t>(*state) * 65536);
  for (int i = 0; i < count; ++i) {
    const int32_t x = input[2 * i];
    // The Q15 product is shifted by 16, so a branch comes out at half scale and the sum of two
    // branches keeps the input's level. A constant input of 1000 settles near 500 in both
    // branches, which makes the low half-band 1000 and the high one 0.
    const int16_t y = Low16(Wrap((static_cast<int64_t>(s) + c * x) >> 16));
    output[i] = y;
    s = Wrap(2 * (static_cast<int64_t>(x) * 16384 - static_cast<int64_t>(c) * y));
  }
  *state = Low16(s >> 16);
}

// Splits |count| samples into a high and a low half-band of count / 2 each.
void SplitStage(const int16_t* input,
                int count,
                int16_t* upper_state,
                int16_t* lower_state,
                int16_t* high,
                int16_t* low) {
  constexpr int16_t kUpperCoefficient = 20972;
  constexpr int16_t kLowerCoefficient = 5571;
  const int half = count / 2;
  int16_t upper[kMaxDecimated / 2];
  int16_t lower[kMaxDecimated / 2];
  AllPassBranch(input, half, kUpperCoefficient, upper_state, upper);
  AllPassBranch(input + 1, half, kLowerCoefficient, lower_state, lower);
  for (int i = 0; i < half; ++i) {
    high[i] = Low16(upper[i] - lower[i]);
    low[i] = Low16(upper[i] + lower[i]);
  }
}

// The six band log energies (Q4) and the frame's total energy.
void BandFeatures(ZelEnergyVad* vad,
                  const int16_t* signal,
                  int n,
                  int16_t features[kBands],
                  int32_t* total) {
  int16_t h1[kMaxDecimated / 2];
  int16_t l1[kMaxDecimated / 2];
  int16_t high[kMaxDecimated / 4];
  int16_t low[kMaxDecimated / 4];
  int16_t low2[kMaxDecimated / 8];
  int16_t low3[kMaxDecimated / 16];
  *total = 0;

  // Each of the five splits owns one index of the split states; sharing an index would mix the
  // filter history of two bands.
  SplitStage(signal, n, &vad->split_upper_state[0], &vad->split_lower_state[0], h1, l1);
  // 2-4 kHz into 3-4 kHz (band 5) and 2-3 kHz (band 4).
  SplitStage(h1, n / 2, &vad->split_upper_state[1], &vad->split_lower_state[1], high, low);
  // The later splits write into the same buffers, so a band has to be measured before the next
  // SplitStage call overwrites it.
  ZelEnergyVad_LogEnergy(high, n / 4, kBandEnergyOffsets[5], total, &features[5]);
  ZelEnergyVad_LogEnergy(low, n / 4, kBandEnergyOffsets[4], total, &features[4]);
  // 0-2 kHz into 1-2 kHz (band 3) and 0-1 kHz.
  SplitStage(l1, n / 2, &vad->split_upper_state[2], &vad->split_lower_state[2], high, low);
  ZelEnergyVad_LogEnergy(high, n / 4, kBandEnergyOffsets[3], total, &features[3]);
  // 0-1 kHz into 500-1000 Hz (band 2) and 0-500 Hz.
  SplitStage(low, n / 4, &vad->split_upper_state[3], &vad->split_lower_state[3], high, low2);
  ZelEnergyVad_LogEnergy(high, n / 8, kBandEnergyOffsets[2], total, &features[2]);
  // 0-500 Hz into 250-500 Hz (band 1) and 0-250 Hz.
  SplitStage(low2, n / 8, &vad->split_upper_state[4], &vad->split_lower_state[4], high, low3);
  ZelEnergyVad_LogEnergy(high, n / 16, kBandEnergyOffsets[1], total, &features[1]);

  // 0-250 Hz through the 80 Hz high-pass (band 0).
  int16_t* hp = vad->highpass_state;
  int16_t band0[kMaxDecimated / 16];
  for (int i = 0; i < n / 16; ++i) {
    const int32_t x = low3[i];
    // Q14 coefficients. The input weights 6631, -13262 and 6631 add up to zero, which cancels a
    // constant input. The states below shift oldest first, or the previous sample would be lost.
    const int32_t sum = 6631 * (x + hp[1]) - 13262 * hp[0] + 7756 * hp[2] - 5620 * hp[3];
    const int16_t y = Low16(sum >> 14);
    hp[1] = hp[0];
    hp[0] = static_cast<int16_t>(x);
    hp[3] = hp[2];
    hp[2] = y;
    band0[i] = y;
  }
  ZelEnergyVad_LogEnergy(band0, n / 16, kBandEnergyOffsets[0], total, &features[0]);
}

// The gaussian's probability term (Q20) of feature |x| (Q4) under mean |m|
// and deviation |s| (Q7); |delta| (Q11) is kept for the model update.
int32_t GaussianTerm(int16_t x, int16_t m, int16_t s, int16_t* delta) {
  // Divides by the deviation, which therefore must not be zero; TestAndUpdate never stores one
  // below 384. That value, 3.0, gives 341, a third in Q10.
  const int16_t inv = Low16((131072 + (s >> 1)) / s);          // Q10
  const int16_t inv2 = Low16(((inv >> 2) * (inv >> 2)) >> 2);  // Q14
  const int32_t d = (static_cast<int32_t>(x) << 3) - m;        // Q7
  *delta = Low16(Wrap(static_cast<int64_t>(inv2) * d) >> 10);
  // The squared distance from the mean in deviations, (x - m)^2 / s^2, in Q18. From 11266560 on, a
  // ratio of about 43, the term counts as zero.
  const int32_t e = Wrap(static_cast<int64_t>(*delta) * d);
  int32_t value = 0;
  if (e < 11266560) {
    // 2^(-t / 1024) with t = e / (2 ln 2) in Q10.
    const int16_t t = Low16((5909 * (e >> 9)) >> 12);
    // Negating first lets the shift and the mask split the exponent into a whole part and a
    // fraction that is not negative. 1024 + fraction then replaces the power of two by a straight
    // line: t = 512 gives shift 1 and fraction 512, so 1536 >> 1 = 768, where the exact value is
    // 724.
    const int16_t w = Low16(-t);
    const int shift = -(w >> 10);
    value = shift < 31 ? (1024 + (w & 1023)) >> shift : 0;
  }
  return inv * value;
}

// Division of magnitudes with the numerator's sign (C's truncation).
inline int32_t SignedQuotient(int32_t numerator, int32_t denominator) {
  return denominator == 0 ? 0 : numerator / denominator;
}

// Tracks the 16 smallest recent energies of |band|; answers the smoothed
// noise floor it keeps.
int16_t TrackMinimum(ZelEnergyVad* vad, int band, int16_t x) {
  int16_t* age = vad->minimum_age[band];
  int16_t* values = vad->minimum_values[band];

  // An entry 100 frames old leaves; every other entry grows a frame older.
  for (int i = 0; i < kMinimaPerBand; ++i) {
    // A call inserts at most one energy and starts it at age 1, so no two inserted entries expire
    // together and the search may stop at the first. Closing the gap keeps the values ascending.
    // The filler 10000 sorts behind real energies, which stay below about 2200.
    if (age[i] == 100) {
      for (int j = i; j < kMinimaPerBand - 1; ++j) {
        values[j] = values[j + 1];
        age[j] = age[j + 1];
      }
      values[kMinimaPerBand - 1] = 10000;
      age[kMinimaPerBand - 1] = 100;  // 101 after the ageing below
      break;
    }
  }
  for (int i = 0; i < kMinimaPerBand; ++i)
    age[i] = Low16(age[i] + 1);

  // Insert before the first entry that exceeds |x| (equal values first).
  int lo = 0;
  int hi = kMinimaPerBand;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (values[mid] > x)
      hi = mid;
    else
      lo = mid + 1;
  }
  // An index of 16 means that no stored value exceeds |x|, so it is not among the 16 smallest and
  // is dropped. Otherwise the largest value falls off the end.
  if (lo < kMinimaPerBand) {
    for (int j = kMinimaPerBand - 1; j > lo; --j) {
      values[j] = values[j - 1];
      age[j] = age[j - 1];
    }
    values[lo] = x;
    age[lo] = 1;
  }

  int16_t median = 1600;
  // The third smallest energy ignores one or two stray low frames. Early on, slot 2 may still hold
  // the filler, so the smallest stands in.
  if (vad->frame_counter > 2)
    median = values[2];
  else if (vad->frame_counter > 0)
    median = values[0];

  int32_t factor = 0;
  // Follows a falling floor quickly and a rising one slowly, so that speech hardly lifts it: 6553
  // keeps a fifth of the old mean, 32439 keeps 99 percent. From a mean of 400, a minimum of 300
  // leads to 320, but one of 500 only to 401.
  if (vad->frame_counter > 0)
    factor = median < vad->mean_value[band] ? 6553 : 32439;
  const int32_t mixed = (factor + 1) * vad->mean_value[band] + (32767 - factor) * median + 16384;
  vad->mean_value[band] = Low16(mixed >> 15);
  return vad->mean_value[band];
}

// Q7 times Q7 gives Q14. A band's two weights add up to 128 in both weight tables, so shifting the
// result by 6, 7 or 9 yields the mean in Q8, Q7 or Q5.
inline int32_t WeightedMean(const int16_t* means, const int16_t* weights, int band) {
  return means[band] * weights[band] + means[band + kBands] * weights[band + kBands];
}

// Tests the features against the models and adapts them; answers 1 for
// speech.
int32_t TestAndUpdate(ZelEnergyVad* vad, const int16_t features[kBands], int table) {
  int16_t delta_n[kTableSize];
  int16_t delta_s[kTableSize];
  int16_t rn[kTableSize];
  int16_t rs[kTableSize];
  int32_t speech = 0;
  int32_t sum = 0;

  // This loop only scores. How the models adapt depends on the verdict over all bands, so the
  // deltas and shares are stored for the second loop.
  for (int b = 0; b < kBands; ++b) {
    int32_t pn[kGaussians];
    int32_t ps[kGaussians];
    for (int k = 0; k < kGaussians; ++k) {
      const int g = b + kBands * k;
      pn[k] = kNoiseWeights[g] *
              GaussianTerm(features[b], vad->noise_means[g], vad->noise_stds[g], &delta_n[g]);
      ps[k] = kSpeechWeights[g] *
              GaussianTerm(features[b], vad->speech_means[g], vad->speech_stds[g], &delta_s[g]);
    }
    const int32_t h0 = pn[0] + pn[1];
    const int32_t h1 = ps[0] + ps[1];
    // About log2(h1 / h0) in whole steps: h0 = 2^10 and h1 = 2^14 give 20 - 16 = 4. One band alone
    // can decide for speech; a threshold of 24 takes a ratio of 7, as 4 * 6 does not exceed it.
    const int16_t llr = Low16(NormalizationShift(static_cast<uint32_t>(h0)) -
                              NormalizationShift(static_cast<uint32_t>(h1)));
    sum += llr * kSpectrumWeights[b];
    if (llr * 4 > vad->individual_threshold[table])
      speech = 1;

    const int16_t h0_scaled = Low16(h0 >> 12);
    if (h0_scaled > 0) {
      // Share of gaussian 0 in Q14. Clearing the low 12 bits makes the numerator as coarse as the
      // divisor, so the quotient cannot pass 16384 and the other share cannot go negative. pn[0] =
      // 3 * 4096 and h0 = 4 * 4096 give 49152 / 4 = 12288, or 0.75.
      const int32_t p4 = static_cast<int32_t>(static_cast<uint32_t>(pn[0]) & 0xFFFFF000u) << 2;
      rn[b] = Low16(p4 / h0_scaled);
      rn[b + kBands] = Low16(16384 - rn[b]);
    } else {
      rn[b] = 16384;
      rn[b + kBands] = 0;
    }
    const int16_t h1_scaled = Low16(h1 >> 12);
    if (h1_scaled > 0) {
      const int32_t p4 = static_cast<int32_t>(static_cast<uint32_t>(ps[0]) & 0xFFFFF000u) << 2;
      rs[b] = Low16(p4 / h1_scaled);
      rs[b + kBands] = Low16(16384 - rs[b]);
    } else {
      // With both shares at zero the update steps below are zero too, so a band the speech model
      // does not explain leaves that model to the clamps alone. The noise model instead gives
      // gaussian 0 the full share.
      rs[b] = 0;
      rs[b + kBands] = 0;
    }
  }
  if (sum >= vad->total_threshold[table])
    speech = 1;

  // Upper limit for the speech means, with 640 (5.0) added where it is used. Band 0 takes this
  // 12800 and each later band the ceiling of the band before it, so the order of the bands
  // matters.
  int32_t cap = 12800;
  for (int b = 0; b < kBands; ++b) {
    const int16_t floor = TrackMinimum(vad, b, features[b]);
    const int16_t noise_t8 = Low16(WeightedMean(vad->noise_means, kNoiseWeights, b) >> 6);
    // Pulls both noise means about 60 percent (154 / 256) of the way to the tracked floor, in
    // speech frames too. A floor of 20.0 against a mean of 18.0 is a gap of 512 in Q8 and gives
    // 154, or 1.2 in Q7.
    const int16_t corr = Low16((((static_cast<int32_t>(floor) << 4) - noise_t8) * 154) >> 9);

    for (int k = 0; k < kGaussians; ++k) {
      const int g = b + kBands * k;
      const int16_t nm = vad->noise_means[g];
      const int16_t sm = vad->speech_means[g];
      const int16_t ns = vad->noise_stds[g];
      const int16_t ss = vad->speech_stds[g];

      int32_t new_nm = nm;
      if (!speech) {
        const int16_t step = Low16((rn[g] * delta_n[g]) >> 11);
        // 655 is 0.02 in Q15. A full share with a delta of 1.0 makes step 16384 and moves the mean
        // by 2; the speech branch, with 6554, moves by 26 for the same step.
        new_nm += Low16((step * 655) >> 22);
      }
      new_nm += corr;
      const int32_t noise_low = (k + 5) * 128;
      const int32_t noise_high = (72 + k - b) * 128;
      if (new_nm < noise_low)
        new_nm = noise_low;
      if (new_nm > noise_high)
        new_nm = noise_high;
      vad->noise_means[g] = Low16(new_nm);

      if (speech) {
        const int16_t step = Low16((rs[g] * delta_s[g]) >> 11);
        int32_t new_sm = sm + ((Low16((step * 6554) >> 21) + 1) >> 1);
        if (new_sm < kMinimumSpeechMean[k])
          new_sm = kMinimumSpeechMean[k];
        if (new_sm > cap + 640)
          new_sm = cap + 640;
        vad->speech_means[g] = Low16(new_sm);

        // Uses the mean read before this update, because delta_s was computed from it. The factor
        // is (x - m)^2 / s^2 - 1 in Q12: a feature more than one deviation away widens the
        // gaussian, a nearer one narrows it. The scaling amounts to a rate of 1/40 here and 1/1024
        // in the noise branch.
        const int16_t a = Low16(features[b] - ((sm + 4) >> 3));
        const int32_t p = Wrap(static_cast<int64_t>(rs[g] >> 2) * (((delta_s[g] * a) >> 3) - 4096));
        const int32_t q = SignedQuotient(p >> 4, ss * 10);
        int32_t new_ss = ss + ((q + 128) >> 8);
        // 384 is 3.0 in Q7. The floor keeps the deviation usable as a divisor and stops a steady
        // signal from narrowing the gaussian until small changes look improbable.
        if (new_ss < 384)
          new_ss = 384;
        vad->speech_stds[g] = Low16(new_ss);
      } else {
        const int16_t a = Low16(features[b] - (nm >> 3));
        const int32_t p =
            Wrap(static_cast<int64_t>((rn[g] + 2) >> 2) * (((delta_n[g] * a) >> 3) - 4096));
        const int32_t q = SignedQuotient(p >> 14, ns);
        int32_t new_ns = ns + ((q + 32) >> 6);
        if (new_ns < 384)
          new_ns = 384;
        vad->noise_stds[g] = Low16(new_ns);
      }
    }

    // Keep the speech model at least the minimum difference above the noise
    // model, and both below their ceilings.
    int32_t ng = WeightedMean(vad->noise_means, kNoiseWeights, b);
    int32_t sg = WeightedMean(vad->speech_means, kSpeechWeights, b);
    const int32_t diff = Low16(sg >> 9) - Low16(ng >> 9);
    if (diff < kMinimumDifference[b]) {
      const int32_t shortfall = kMinimumDifference[b] - diff;
      // The shortfall is Q5 and the means are Q7, so the two moves together make four times the
      // shortfall: 13/16 of it raises speech, 3/16 lowers noise. A shortfall of 16 (0.5) gives 52
      // up and 12 down, 64 in all.
      const int32_t up = (13 * shortfall) >> 2;
      const int32_t down = (3 * shortfall) >> 2;
      for (int k = 0; k < kGaussians; ++k) {
        const int g = b + kBands * k;
        vad->speech_means[g] = Low16(vad->speech_means[g] + up);
        vad->noise_means[g] = Low16(vad->noise_means[g] - down);
      }
      ng = WeightedMean(vad->noise_means, kNoiseWeights, b);
      sg = WeightedMean(vad->speech_means, kSpeechWeights, b);
    }
    const int16_t speech_level = Low16(sg >> 7);
    // Both gaussians drop by the same excess, which lowers the weighted mean by that amount and
    // keeps the distance between them.
    if (speech_level > kMaximumSpeech[b]) {
      const int32_t excess = speech_level - kMaximumSpeech[b];
      vad->speech_means[b] = Low16(vad->speech_means[b] - excess);
      vad->speech_means[b + kBands] = Low16(vad->speech_means[b + kBands] - excess);
    }
    cap = kMaximumSpeech[b];
    const int16_t noise_level = Low16(ng >> 7);
    if (noise_level > kMaximumNoise[b]) {
      const int32_t excess = noise_level - kMaximumNoise[b];
      vad->noise_means[b] = Low16(vad->noise_means[b] - excess);
      vad->noise_means[b + kBands] = Low16(vad->noise_means[b + kBands] - excess);
    }
  }
  // Counted after the last band, so that TrackMinimum sees the same count for all six.
  ++vad->frame_counter;
  return speech;
}

}  // namespace

ZelEnergyVad* ZelEnergyVad_Create(int32_t mode) {
  ZelEnergyVad* vad = static_cast<ZelEnergyVad*>(calloc(1, sizeof(ZelEnergyVad)));
  if (!vad)
    return nullptr;
  vad->sample_rate = 16000;
  vad->band_count = kBands;
  vad->gaussian_count = kGaussians;
  if (mode >= 0 && mode <= 3) {
    const ModeTables& tables = kModes[mode];
    memcpy(vad->overhang_max_1, tables.overhang_max_1, sizeof(vad->overhang_max_1));
    memcpy(vad->overhang_max_2, tables.overhang_max_2, sizeof(vad->overhang_max_2));
    memcpy(vad->individual_threshold, tables.individual_threshold,
           sizeof(vad->individual_threshold));
    memcpy(vad->total_threshold, tables.total_threshold, sizeof(vad->total_threshold));
  }
  ZelEnergyVad_Reset(vad);
  return vad;
}

void ZelEnergyVad_Reset(ZelEnergyVad* vad) {
  if (!vad)
    return;
  // Each accepted frame overwrites this, so the 1 shows only until the first one.
  vad->decision = 1;
  vad->downsample_state[0] = vad->downsample_state[1] = 0;
  vad->frame_counter = 0;
  vad->overhang = 0;
  vad->speech_run = 0;
  memset(vad->split_upper_state, 0, sizeof(vad->split_upper_state));
  memset(vad->split_lower_state, 0, sizeof(vad->split_lower_state));
  memset(vad->highpass_state, 0, sizeof(vad->highpass_state));
  memset(vad->minimum_age, 0, sizeof(vad->minimum_age));
  for (int b = 0; b < kBands; ++b) {
    for (int i = 0; i < kMinimaPerBand; ++i)
      vad->minimum_values[b][i] = 10000;
    vad->mean_value[b] = 1600;
  }
  memcpy(vad->noise_means, kInitialNoiseMeans, sizeof(vad->noise_means));
  memcpy(vad->speech_means, kInitialSpeechMeans, sizeof(vad->speech_means));
  memcpy(vad->noise_stds, kInitialNoiseStds, sizeof(vad->noise_stds));
  memcpy(vad->speech_stds, kInitialSpeechStds, sizeof(vad->speech_stds));
}

void ZelEnergyVad_LogEnergy(const int16_t* x,
                            int32_t m,
                            int16_t offset,
                            int32_t* total_energy,
                            int16_t* log_energy) {
  int32_t largest = 0;
  for (int32_t i = 0; i < m; ++i) {
    const int32_t magnitude = x[i] < 0 ? -x[i] : x[i];
    if (magnitude > largest)
      largest = magnitude;
  }
  int scaling = 0;
  if (largest > 0) {
    // Chooses a shift that keeps the sum of squares below 2^31. For 60 samples with a peak of
    // 32767, bits is 6 and shifts is 1, so each square loses 5 bits.
    const int bits = BitCount(static_cast<uint32_t>(m));
    const int shifts = NormalizationShift(static_cast<uint32_t>(largest * largest));
    scaling = shifts <= bits ? bits - shifts : 0;
  }
  uint32_t energy = 0;
  for (int32_t i = 0; i < m; ++i)
    energy += static_cast<uint32_t>((x[i] * x[i]) >> scaling);
  // Zero has no logarithm and __builtin_clz(0) is undefined, so the band answers its bare offset
  // and the total stays as it was.
  if (energy == 0) {
    *log_energy = offset;
    return;
  }
  // Brings the energy to 15 bits, so its logarithm is 14 (14336 in Q10) plus a straight-line
  // fraction; 24660 converts to 10 log10 in Q4. An unscaled energy of 1000000 gives k = 5, e15 =
  // 31250, log2 = 15265 and a level of 717 + 240 = 957, which is 59.8 where 60 is exact.
  const int k = 17 - __builtin_clz(energy);
  const int r = scaling + k;
  const int32_t e15 = static_cast<int32_t>(k >= 0 ? energy >> k : energy << -k);
  const int32_t log2 = 14336 + ((e15 & 16383) >> 4);  // Q10
  int16_t level = Low16(((24660 * log2) >> 19) + ((24660 * r) >> 9));
  // Both shifts round down, so an energy of 1 comes to 674 - 675 = -1.
  if (level < 0)
    level = 0;
  *log_energy = Low16(level + offset);
  // The total only has to show whether it exceeds 10. With r >= 0 the energy is at least 2^14, so
  // adding 11 settles it; smaller energies are added as they are.
  if (*total_energy <= 10)
    *total_energy += r < 0 ? (e15 >> -r) : 11;
}

int32_t ZelEnergyVad_Process(ZelEnergyVad* vad,
                             const int16_t* samples,
                             int32_t sample_rate,
                             int32_t length) {
  if (!vad || !samples)
    return -1;
  if (length != sample_rate / 100 && length != sample_rate / 50 &&
      length != sample_rate * 30 / 1000)
    return -1;
  // Always handled as 16 kHz: at most 480 samples, 240 after decimation.
  const int n = length / 2;
  if (n <= 0 || n > kMaxDecimated)
    return -1;

  int16_t decimated[kMaxDecimated];
  int32_t s0 = vad->downsample_state[0];
  int32_t s1 = vad->downsample_state[1];
  for (int i = 0; i < n; ++i) {
    const int32_t a = samples[2 * i];
    const int32_t b = samples[2 * i + 1];
    // Even and odd samples pass separate all-pass filters at half scale, so u + v keeps the level
    // of the input. 5243 acts as 0.32 under the shift by 14 and as 1.28 under the shift by 12.
    const int16_t u = Low16((s0 >> 1) + ((5243 * a) >> 14));
    s0 = a - ((5243 * u) >> 12);
    const int16_t v = Low16((s1 >> 1) + ((1392 * b) >> 14));
    s1 = b - ((1392 * v) >> 12);
    decimated[i] = Low16(u + v);
  }
  vad->downsample_state[0] = s0;
  vad->downsample_state[1] = s1;

  int16_t features[kBands];
  int32_t total = 0;
  BandFeatures(vad, decimated, n, features, &total);

  const int table = n == 80 ? 0 : (n == 160 ? 1 : 2);
  int32_t speech = 0;
  // A nearly silent frame counts as no speech and leaves models, minima and frame count alone, so
  // silence cannot drag the noise floor down. The hangover below still runs.
  if (total > 10)
    speech = TestAndUpdate(vad, features, table);

  if (speech) {
    ++vad->speech_run;
    // The seventh speech frame in a row earns the longer hangover. Holding the run at 6 lets each
    // further speech frame earn it again without the counter growing.
    if (vad->speech_run > 6) {
      vad->speech_run = 6;
      vad->overhang = vad->overhang_max_2[table];
    } else {
      vad->overhang = vad->overhang_max_1[table];
    }
    vad->decision = 1;
  } else {
    if (vad->overhang > 0) {
      // After one speech frame in mode 0 at 10 ms, the decision runs 10, 9 and so on down to 3
      // over eight frames, all reported as 1, and then drops to 0.
      vad->decision = 2 + vad->overhang;
      --vad->overhang;
    } else {
      vad->decision = 0;
    }
    vad->speech_run = 0;
  }
  return vad->decision > 0 ? 1 : 0;
}
