// Test signals and reference programs shared by the DSP foundation tests:
// speech from espeak-ng, conversions by sox, raw 16-bit PCM through pipes.
// Test-only.
#ifndef TESTS_SRC_COMMON_DSP_TEST_SIGNALS_H_
#define TESTS_SRC_COMMON_DSP_TEST_SIGNALS_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace dsp_test {

using Samples = std::vector<int16_t>;

inline Samples ToSamples(const std::string& bytes) {
  Samples samples(bytes.size() / sizeof(int16_t));
  if (!samples.empty())
    memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
  return samples;
}

inline std::string ToBytes(const Samples& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()),
                     samples.size() * sizeof(int16_t));
}

// sox options for raw little-endian signed 16-bit PCM.
inline std::string RawFormat(int32_t rate, int32_t channels) {
  return "-t raw -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
         " -e signed -b 16 -L";
}

// Runs a shell pipeline with |input| on its standard input; answers its
// standard output as samples. Fails the calling test when it fails.
inline Samples RunPipeline(const std::string& command, const std::string& input = "") {
  int exit_code = -1;
  // Parenthesised: RunCommand redirects the input of the whole command,
  // which would otherwise replace the pipe into the last stage.
  const std::string output = test_support::RunCommand("(" + command + ")", input, &exit_code);
  EXPECT_EQ(exit_code, 0) << command;
  return ToSamples(output);
}

// About three seconds of an English sentence spoken by espeak-ng, mono at
// |rate|.
inline Samples Speech(int32_t rate) {
  return RunPipeline(
      "espeak-ng --stdout 'The quick brown fox jumps over the lazy dog. Seven slim swans "
      "sailed south.' | sox -D -t wav - " +
      RawFormat(rate, 1) + " -");
}

// |count| samples of a sine of |frequency| Hz at |rate| with |amplitude|.
inline Samples Tone(int32_t count, double frequency, int32_t rate, double amplitude) {
  Samples samples(count);
  for (int32_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(amplitude * sin(2.0 * M_PI * frequency * i / rate));
  return samples;
}

// Signal-to-noise ratio in dB of |actual| against |reference| over indices
// [from, to).
inline double SnrDb(const std::vector<double>& reference,
                    const std::vector<double>& actual,
                    size_t from,
                    size_t to) {
  double signal = 0.0;
  double noise = 0.0;
  for (size_t i = from; i < to && i < reference.size() && i < actual.size(); ++i) {
    signal += reference[i] * reference[i];
    noise += (reference[i] - actual[i]) * (reference[i] - actual[i]);
  }
  return 10.0 * log10(signal / std::max(noise, 1e-9));
}

}  // namespace dsp_test

#endif  // TESTS_SRC_COMMON_DSP_TEST_SIGNALS_H_
