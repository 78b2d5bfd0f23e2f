// ZelAudioFingerprint: one 32-bit spectral fingerprint per 64-sample hop of
// a 5536 Hz signal. Each hop completes a 256-sample Hann-windowed frame; its
// power spectrum is summed into 33 logarithmic bands between 300 and 5500
// Hz, and bit b says whether the energy step between bands b and b + 1 grew
// since the previous hop. Two signals that differ only by a delay give the
// same fingerprints shifted by that delay.
//
// Threads: none inside. Ownership: ZelAudioFingerprint_Create allocates,
// ZelAudioFingerprint_Free releases (null accepted).
#ifndef SRC_DELAY_INTERNAL_AUDIO_FINGERPRINT_H_
#define SRC_DELAY_INTERNAL_AUDIO_FINGERPRINT_H_

#include <stdint.h>

struct ZelFft;

constexpr int32_t kZelFingerprintFrameSize = 256;
constexpr int32_t kZelFingerprintHop = 64;
constexpr int32_t kZelFingerprintBands = 33;

struct ZelAudioFingerprint {
  float frame[kZelFingerprintFrameSize];        // the last 256 samples, oldest first
  float previous_energy[kZelFingerprintBands];  // bands of the previous hop
  float power[kZelFingerprintFrameSize];        // power spectrum, mirrored above bin 128
  ZelFft* fft;                                  // size 256, Hann window
  float* real;                                  // 256 floats each (129 bins used)
  float* imag;
};

// The band edges, in bins of the 256-point spectrum: the nearest bins of 34
// frequencies spaced evenly on a log scale from 300 to 5500 Hz (a factor of
// about 1.09214); the upper ones lie in the mirrored half.
extern const int32_t kZelFingerprintBandEdges[kZelFingerprintBands + 1];

// Null when any part cannot be made.
ZelAudioFingerprint* ZelAudioFingerprint_Create();
void ZelAudioFingerprint_Free(ZelAudioFingerprint* fingerprint);
// Empties the frame and forgets the previous band energies.
void ZelAudioFingerprint_Reset(ZelAudioFingerprint* fingerprint);
// Appends one hop of kZelFingerprintHop samples and answers its fingerprint.
uint32_t ZelAudioFingerprint_Process(ZelAudioFingerprint* fingerprint, const int16_t* hop);

#endif  // SRC_DELAY_INTERNAL_AUDIO_FINGERPRINT_H_
