#include "src/common/resample_core_ex.h"

#include <math.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_log.h"
#include "tests/src/common/dsp_test_signals.h"

namespace {

using dsp_test::Samples;

struct CoreDeleter {
  void operator()(ResampleCoreEx* core) const { ResampleCoreEx_Free(core); }
};
using CorePtr = std::unique_ptr<ResampleCoreEx, CoreDeleter>;

CorePtr MakeCore() {
  CorePtr core(ResampleCoreEx_Create());
  EXPECT_NE(core, nullptr);
  return core;
}

// The surround-to-stereo matrix by channel count (3 to 8): channel c adds
// kLeft[c] to the left and kRight[c] to the right output.
constexpr double kH = 0.70710677;
struct Matrix {
  std::vector<double> left;
  std::vector<double> right;
};
const Matrix kMatrices[] = {
    {{1, 0, kH}, {0, 1, kH}},
    {{1, 0, kH, 0.5}, {0, 1, kH, 0.5}},
    {{1, 0, kH, 0, 0.5}, {0, 1, kH, 0, 0.5}},
    {{1, 0, kH, 0, kH, 0}, {0, 1, kH, 0, 0, kH}},
    {{1, 0, kH, 0, 0.5, kH, 0}, {0, 1, kH, 0, 0.5, 0, kH}},
    {{1, 0, kH, 0, kH, 0, kH, 0}, {0, 1, kH, 0, 0, kH, 0, kH}},
};

// The matrix of |channels| scaled so that neither side's gains sum above 1.
Matrix NormalizedMatrix(int32_t channels) {
  Matrix matrix = kMatrices[channels - 3];
  double left_sum = 0.0;
  double right_sum = 0.0;
  for (int32_t c = 0; c < channels; ++c) {
    left_sum += matrix.left[c];
    right_sum += matrix.right[c];
  }
  const double gain = 1.0 / std::max(1.0, std::max(left_sum, right_sum));
  for (int32_t c = 0; c < channels; ++c) {
    matrix.left[c] *= gain;
    matrix.right[c] *= gain;
  }
  return matrix;
}

int32_t Convert(ResampleCoreEx* core,
                const Samples& src,
                int32_t in_rate,
                int32_t in_channels,
                int32_t out_rate,
                int32_t out_channels,
                Samples* dst) {
  const int32_t frames = static_cast<int32_t>(src.size()) / in_channels;
  dst->assign(
      static_cast<size_t>((static_cast<int64_t>(frames) * out_rate / in_rate + 1) * out_channels),
      0x5555);
  return ResampleCoreEx_Process(core, src.data(), in_rate, in_channels, frames, out_rate,
                                out_channels, dst->data());
}

TEST(ResampleCoreExTest, EqualRatesCopyOrMix) {
  CorePtr core = MakeCore();
  Samples out;
  const Samples stereo = {1000, 1001, 300, 100, -7, -8};
  EXPECT_EQ(Convert(core.get(), stereo, 48000, 2, 48000, 2, &out), 3);
  EXPECT_EQ(Samples(out.begin(), out.begin() + 6), stereo);
  // Stereo to mono through the downmixer, here averaging (truncating toward
  // zero).
  EXPECT_EQ(Convert(core.get(), stereo, 48000, 2, 48000, 1, &out), 3);
  EXPECT_EQ(Samples(out.begin(), out.begin() + 3), (Samples{1000, 200, -7}));

  // Outside the contract: no output, |dst| untouched.
  struct Case {
    const char* name;
    int32_t in_channels;
    int32_t out_channels;
  };
  const Case kRefused[] = {
      {"mono to stereo", 1, 2}, {"nine channels", 9, 1}, {"three outputs", 6, 3}};
  for (const Case& test : kRefused) {
    SCOPED_TRACE(test.name);
    const Samples input(static_cast<size_t>(48) * test.in_channels, 1000);
    EXPECT_EQ(Convert(core.get(), input, 48000, test.in_channels, 16000, test.out_channels, &out),
              0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0x5555; }));
  }
  ResampleCoreEx_Reset(core.get());
  ResampleCoreEx_Reset(nullptr);
  ResampleCoreEx_Free(nullptr);
}

// Each channel alone, then all at full scale: the stereo output follows the
// normalized matrix and never wraps; the mono output averages it.
TEST(ResampleCoreExTest, MixesSurroundWithTheFixedMatrix) {
  for (int32_t channels = 3; channels <= 8; ++channels) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const Matrix matrix = NormalizedMatrix(channels);
    Samples input(static_cast<size_t>(channels + 2) * channels, 0);
    for (int32_t c = 0; c < channels; ++c)
      input[static_cast<size_t>(c) * channels + c] = 10000;
    for (int32_t c = 0; c < channels; ++c) {
      input[static_cast<size_t>(channels) * channels + c] = 32767;
      input[static_cast<size_t>(channels + 1) * channels + c] = -32768;
    }
    CorePtr core = MakeCore();
    Samples stereo;
    ASSERT_EQ(Convert(core.get(), input, 48000, channels, 48000, 2, &stereo), channels + 2);
    for (int32_t c = 0; c < channels; ++c) {
      EXPECT_NEAR(stereo[2 * c], 10000 * matrix.left[c], 1.0) << "channel " << c;
      EXPECT_NEAR(stereo[2 * c + 1], 10000 * matrix.right[c], 1.0) << "channel " << c;
    }
    EXPECT_GE(stereo[2 * channels], 32766);
    EXPECT_LE(stereo[2 * channels + 3], -32766);

    Samples mono;
    ASSERT_EQ(Convert(core.get(), input, 48000, channels, 48000, 1, &mono), channels + 2);
    for (int32_t c = 0; c < channels; ++c)
      EXPECT_NEAR(mono[c], (stereo[2 * c] + stereo[2 * c + 1]) / 2, 1.0) << "channel " << c;
  }
}

// Surround to stereo and stereo to mono across rate changes against sox:
// "remix" with the normalized matrix (averaged for mono), then "rate". The
// core's rate converter delays its output by its filter's half length (read
// from libspeexdsp), sox compensates its own, so the reference input is
// delayed by that much first. Tones of 300 Hz to 2.3 kHz lie in the pass
// band of both converters; what remains is the difference of their filters
// and rounding.
void CollectText(void* context, int32_t event, const char* text) {
  if (event == kZelLogPlain)
    static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// A buffer that cannot be had logs its failure with the requested sample
// count and converts nothing; the request here (2^31 downmixed samples) is
// refused before the input is read. The logged count is held at INT32_MAX.
TEST(ResampleCoreExTest, BufferFailureIsLoggedAndConvertsNothing) {
  CorePtr core = MakeCore();
  std::vector<std::string> lines;
  ZelSetLogDelegate(&CollectText, &lines);
  const int16_t src[3] = {1, 2, 3};
  int16_t dst[2] = {7, 7};
  EXPECT_EQ(ResampleCoreEx_Process(core.get(), src, 48000, 3, 1 << 30, 48000, 1, dst), 0);
  ZelSetLogDelegate(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ResampleCoreEx: failed to allocate buffer (nil), size: 2147483647");
  EXPECT_EQ(dst[0], 7);
}

TEST(ResampleCoreExTest, MatchesSoxAcrossRateChanges) {
  struct Case {
    const char* name;
    int32_t in_rate;
    int32_t in_channels;
    int32_t out_rate;
    int32_t out_channels;
    int32_t call_frames;
    double min_snr_db;
  };
  const Case kCases[] = {
      // Calls of 1000 frames at 44.1 to 48 kHz produce 1088 or 1089 frames
      // (more than the conversion buffer's first 1920 samples): the calls
      // with the extra frame fill the grown buffer to its last sample.
      {"5.1 at 44.1 kHz to stereo at 48 kHz", 44100, 6, 48000, 2, 1000, 55.0},
      {"5.1 at 48 kHz to stereo at 16 kHz", 48000, 6, 16000, 2, 480, 65.0},
      {"7.1 at 48 kHz to mono at 16 kHz", 48000, 8, 16000, 1, 480, 60.0},
      // 2176 or 2177 frames per call: more than the downmixer takes at once.
      {"stereo at 44.1 kHz to mono at 48 kHz", 44100, 2, 48000, 1, 2000, 55.0},
      {"stereo at 48 kHz to mono at 16 kHz", 48000, 2, 16000, 1, 480, 70.0},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    // One second; channel c carries a tone of 300 + 400 c Hz.
    const int32_t frames = test.in_rate;
    Samples input(static_cast<size_t>(frames) * test.in_channels);
    for (int32_t c = 0; c < test.in_channels; ++c) {
      const Samples tone = dsp_test::Tone(frames, 300.0 + 400.0 * c, test.in_rate, 6000.0);
      for (int32_t i = 0; i < frames; ++i)
        input[static_cast<size_t>(i) * test.in_channels + c] = tone[i];
    }

    // sox's remix: one comma-separated list of channel gains per output.
    std::vector<std::vector<double>> outputs;
    if (test.in_channels == 2) {
      outputs = {{1, 0}, {0, 1}};
    } else {
      const Matrix matrix = NormalizedMatrix(test.in_channels);
      outputs = {matrix.left, matrix.right};
    }
    if (test.out_channels == 1) {
      std::vector<double> mono(test.in_channels);
      for (int32_t c = 0; c < test.in_channels; ++c)
        mono[c] = 0.5 * (outputs[0][c] + outputs[1][c]);
      outputs = {mono};
    }
    std::string remix = "remix";
    for (const std::vector<double>& gains : outputs) {
      std::string list;
      for (int32_t c = 0; c < test.in_channels; ++c) {
        if (gains[c] == 0.0)
          continue;
        list += (list.empty() ? "" : ",") + std::to_string(c + 1) + "v" + std::to_string(gains[c]);
      }
      remix += " " + list;
    }
    // The core converts two channels when it keeps stereo, else one.
    const int32_t converter_channels = test.out_channels;
    int error = 0;
    SpeexResamplerState* state =
        speex_resampler_init(converter_channels, test.in_rate, test.out_rate,
                             test.out_rate < test.in_rate ? 3 : 0, &error);
    ASSERT_NE(state, nullptr);
    const int32_t delay = speex_resampler_get_input_latency(state);
    speex_resampler_destroy(state);
    // sox's "delay" takes one length per channel.
    std::string delays = " delay";
    for (int32_t c = 0; c < test.out_channels; ++c)
      delays += " " + std::to_string(delay) + "s";
    const Samples reference =
        dsp_test::RunPipeline("sox -D " + dsp_test::RawFormat(test.in_rate, test.in_channels) +
                                  " - " + dsp_test::RawFormat(test.out_rate, test.out_channels) +
                                  " - " + remix + delays + " rate " + std::to_string(test.out_rate),
                              dsp_test::ToBytes(input));

    CorePtr core = MakeCore();
    Samples output;
    for (int32_t done = 0; done < frames; done += test.call_frames) {
      const int32_t call = std::min(test.call_frames, frames - done);
      const int64_t capacity = static_cast<int64_t>(call) * test.out_rate / test.in_rate + 1;
      // Exactly the room the contract asks for, so that a write past it is
      // an overflow of a heap block.
      Samples out(static_cast<size_t>(capacity * test.out_channels));
      const int32_t produced = ResampleCoreEx_Process(
          core.get(), &input[static_cast<size_t>(done) * test.in_channels], test.in_rate,
          test.in_channels, call, test.out_rate, test.out_channels, out.data());
      ASSERT_LE(produced, capacity);
      output.insert(output.end(), out.begin(), out.begin() + produced * test.out_channels);
    }
    EXPECT_NEAR(static_cast<double>(output.size()), static_cast<double>(reference.size()),
                0.01 * reference.size());
    // Without the first and last 20 ms (start-up, sox's flushed tail).
    const std::vector<double> expected(reference.begin(), reference.end());
    const std::vector<double> actual(output.begin(), output.end());
    const size_t edge = static_cast<size_t>(test.out_rate / 50 * test.out_channels);
    const double snr =
        dsp_test::SnrDb(expected, actual, edge, std::min(expected.size(), actual.size()) - edge);
    EXPECT_GE(snr, test.min_snr_db);
    printf("[ %s ] SNR against sox: %.1f dB\n", test.name, snr);
  }
}

}  // namespace
