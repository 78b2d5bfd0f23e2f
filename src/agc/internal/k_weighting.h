// The K-weighting of loudness measurement (a high-frequency shelf of about
// +4 dB above 1.7 kHz and a high-pass near 38 Hz) for 48000 Hz, as one
// fourth-order section in single precision. The loudness controller runs
// it at every rate as it is: at 16000 Hz the shelf and the high-pass act a
// third as high.
#ifndef SRC_AGC_INTERNAL_K_WEIGHTING_H_
#define SRC_AGC_INTERNAL_K_WEIGHTING_H_

struct ZelKWeighting {
  float b[5];  // numerator
  float a[5];  // denominator, a[0] = 1
};

constexpr ZelKWeighting kZelKWeighting = {
    {1.5351248f, -5.7619457f, 8.11691f, -5.0884819f, 1.1983927f},
    {1.0f, -3.6807065f, 5.0870447f, -3.1315465f, 0.72520894f}};

#endif  // SRC_AGC_INTERNAL_K_WEIGHTING_H_
