// Helpers shared by the voice-activity tests: numbers from Python reference
// programs and block-wise feature extraction. Test-only.
#ifndef TESTS_SRC_VAD_VAD_TEST_UTIL_H_
#define TESTS_SRC_VAD_VAD_TEST_UTIL_H_

#include <math.h>
#include <stdint.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/vad/zel_feature_extractor.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace vad_test {

using dsp_test::Samples;

// Runs a Python program with |input| on its standard input; answers each
// printed line as numbers.
inline std::vector<std::vector<double>> PythonRows(const std::string& program,
                                                   const std::string& input = "") {
  std::istringstream text(test_support::RunPython(program, input));
  std::vector<std::vector<double>> rows;
  for (std::string line; std::getline(text, line);) {
    std::istringstream numbers(line);
    rows.emplace_back();
    for (double value; numbers >> value;)
      rows.back().push_back(value);
  }
  return rows;
}

struct ExtractorDeleter {
  void operator()(ZelFeatureExtractor* x) const { ZelFeatureExtractor_Free(x); }
};
using ExtractorPtr = std::unique_ptr<ZelFeatureExtractor, ExtractorDeleter>;

// The outcome of one 30 ms block.
struct BlockFeatures {
  bool silent = true;
  ZelVoiceFeatures features = {};
};

// Runs a fresh extractor over every whole 480-sample block of |signal|.
inline std::vector<BlockFeatures> ExtractBlocks(const Samples& signal) {
  ExtractorPtr extractor(ZelFeatureExtractor_Create(16000, 160, 3));
  std::vector<BlockFeatures> blocks;
  for (size_t start = 0; start + 480 <= signal.size(); start += 480) {
    BlockFeatures block;
    block.silent =
        ZelFeatureExtractor_Extract(extractor.get(), signal.data() + start, &block.features) != 0;
    blocks.push_back(block);
  }
  return blocks;
}

// A voiced-like pulse train at 16 kHz: every period (fractional, in
// samples) starts a damped 700 Hz resonance.
inline Samples PulseTrain(double frequency, size_t count, double amplitude = 8000.0) {
  std::vector<double> signal(count, 0.0);
  const double period = 16000.0 / frequency;
  for (double start = 0.0; start < count; start += period) {
    const size_t first = static_cast<size_t>(ceil(start));
    for (size_t n = first; n < count && n < first + 400; ++n) {
      const double t = (n - start) / 16000.0;
      signal[n] += amplitude * exp(-t / 0.002) * sin(2.0 * M_PI * 700.0 * t);
    }
  }
  Samples samples(count);
  for (size_t n = 0; n < count; ++n)
    samples[n] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, signal[n])));
  return samples;
}

}  // namespace vad_test

#endif  // TESTS_SRC_VAD_VAD_TEST_UTIL_H_
