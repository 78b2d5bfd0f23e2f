/*
 * Turns a stream of 64-sample hops into 32-bit words by which two signals can be compared. Process
 * slides a hop into the frame, transforms the whole frame, sums its power over the edge table and
 * compares the steps between neighbouring bands with those kept from the call before. The frame
 * and the kept energies carry over between calls, so hops must arrive in order and each signal
 * needs an instance of its own.
 */
#include "src/delay/internal/audio_fingerprint.h"

#include <stdlib.h>
#include <string.h>

#include "src/common/zel_fft.h"

const int32_t kZelFingerprintBandEdges[kZelFingerprintBands + 1] = {
    14, 15, 17, 18, 20, 22, 24,  26,  28,  31,  33,  37,  40,  44,  48,  52,  57,
    62, 68, 74, 81, 88, 96, 105, 115, 126, 137, 150, 164, 179, 195, 213, 233, 254};

ZelAudioFingerprint* ZelAudioFingerprint_Create() {
  ZelAudioFingerprint* fingerprint =
      static_cast<ZelAudioFingerprint*>(calloc(1, sizeof(ZelAudioFingerprint)));
  if (!fingerprint)
    return nullptr;
  // A flat length of one hop makes the rise longer than half the frame,
  // which gives the plain Hann window over all 256 samples.
  fingerprint->fft = ZelFft_Create(kZelFingerprintFrameSize, kZelFingerprintHop, true);
  fingerprint->real = static_cast<float*>(calloc(kZelFingerprintFrameSize, sizeof(float)));
  fingerprint->imag = static_cast<float*>(calloc(kZelFingerprintFrameSize, sizeof(float)));
  if (!fingerprint->fft || !fingerprint->real || !fingerprint->imag) {
    // calloc left the pointers of buffers that could not be made null, and free ignores null, so a
    // partly built instance can go through the normal release.
    ZelAudioFingerprint_Free(fingerprint);
    return nullptr;
  }
  return fingerprint;
}

void ZelAudioFingerprint_Free(ZelAudioFingerprint* fingerprint) {
  if (!fingerprint)
    return;
  ZelFft_Free(fingerprint->fft);
  free(fingerprint->real);
  free(fingerprint->imag);
  free(fingerprint);
}

void ZelAudioFingerprint_Reset(ZelAudioFingerprint* fingerprint) {
  if (!fingerprint)
    return;
  memset(fingerprint->frame, 0, sizeof(fingerprint->frame));
  memset(fingerprint->previous_energy, 0, sizeof(fingerprint->previous_energy));
}

uint32_t ZelAudioFingerprint_Process(ZelAudioFingerprint* fingerprint, const int16_t* hop) {
  constexpr int32_t kKept = kZelFingerprintFrameSize - kZelFingerprintHop;
  constexpr int32_t kBins = kZelFingerprintFrameSize / 2 + 1;
  // The 192 kept samples overlap their destination, hence memmove rather than memcpy.
  memmove(fingerprint->frame, fingerprint->frame + kZelFingerprintHop, kKept * sizeof(float));
  for (int32_t i = 0; i < kZelFingerprintHop; ++i)
    fingerprint->frame[kKept + i] = static_cast<float>(hop[i]);

  ZelFft_Forward(fingerprint->fft, fingerprint->frame, fingerprint->real, fingerprint->imag,
                 kZelFingerprintFrameSize);
  float* power = fingerprint->power;
  for (int32_t k = 0; k < kBins; ++k)
    power[k] =
        fingerprint->real[k] * fingerprint->real[k] + fingerprint->imag[k] * fingerprint->imag[k];
  // The upper bands read past bin 128, up to bin 253, so the mirrored half must be filled before
  // the sums; power[200], for instance, takes power[56].
  for (int32_t k = kBins; k < kZelFingerprintFrameSize; ++k)
    power[k] = power[kZelFingerprintFrameSize - k];

  float energy[kZelFingerprintBands];
  for (int32_t b = 0; b < kZelFingerprintBands; ++b) {
    float sum = 0.0f;
    // The upper edge is excluded, so neighbouring bands share no bin: band 0 is bin 14 alone, band
    // 1 is bins 15 and 16.
    for (int32_t k = kZelFingerprintBandEdges[b]; k < kZelFingerprintBandEdges[b + 1]; ++k)
      sum += power[k];
    energy[b] = sum;
  }
  uint32_t bits = 0;
  for (int32_t b = 0; b < 32; ++b) {
    const float step = energy[b] - energy[b + 1];
    const float previous_step =
        fingerprint->previous_energy[b] - fingerprint->previous_energy[b + 1];
    // Strictly greater, so silence after a reset gives 0. With energies 9 and 4 now against 5 and
    // 3 before, the step grew from 2 to 5 and the bit is set.
    if (step > previous_step)
      bits |= 1u << b;
  }
  memcpy(fingerprint->previous_energy, energy, sizeof(energy));
  return bits;
}
