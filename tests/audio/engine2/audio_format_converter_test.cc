#include "audio/engine2/audio_format_converter.h"

#include <math.h>
#include <speex/speex_resampler.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"
#include "tests/base/files/temp_dir.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

using audio_test::SamplesOf;

using Samples = std::vector<int16_t>;

AudioFrame MakeFrame(const Samples& samples, int32_t rate, int32_t channels, int32_t timestamp) {
  AudioFrame frame;
  frame.SetData(samples.data(), samples.size() * sizeof(int16_t));
  frame.set_sample_rate(rate);
  frame.set_channels(channels);
  frame.set_timestamp_ms(timestamp);
  return frame;
}

// Converts |input| frame by frame (|frame_ms| each) and joins the outputs.
Samples ConvertStream(AudioFormatConverter* converter,
                      const Samples& input,
                      int32_t rate,
                      int32_t channels,
                      int32_t frame_ms) {
  const size_t step = static_cast<size_t>(rate / 1000 * frame_ms * channels);
  Samples output;
  AudioFrame target;
  for (size_t begin = 0; begin + step <= input.size(); begin += step) {
    const Samples chunk(input.begin() + begin, input.begin() + begin + step);
    converter->Convert(MakeFrame(chunk, rate, channels, 0), &target);
    const Samples converted = SamplesOf(target);
    output.insert(output.end(), converted.begin(), converted.end());
  }
  return output;
}

Samples Ramp(size_t count, int16_t start, int16_t step) {
  Samples samples(count);
  for (size_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(start + step * static_cast<int32_t>(i));
  return samples;
}

TEST(AudioFormatConverterTest, ConvertsChannelsAtTheSameRate) {
  const Samples stereo = {1000, -1001, 300, 100, -7, -8};
  const Samples six = {6, 6, 6, 0, 0, 0, -1, -2, -3, -4, -5, -6};
  struct Case {
    const char* name;
    int32_t rate;
    Samples input;
    int32_t in_channels;
    int32_t out_channels;
    Samples expected;
  };
  const Case kCases[] = {
      {"mono copies", 16000, {1, -2, 32767, -32768}, 1, 1, {1, -2, 32767, -32768}},
      {"stereo to mono averages", 48000, stereo, 2, 1, {0, 200, -7}},
      {"mono to stereo doubles", 16000, {5, -6}, 1, 2, {5, 5, -6, -6}},
      // (6+6+6+0+0+0)/6 = 3 and (-21)/6 = -3, each on both channels.
      {"six channels to two average", 48000, six, 6, 2, {3, 3, -3, -3}},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    auto converter = CreateAudioFormatConverter();
    converter->Configure(test.rate, test.in_channels, test.rate, test.out_channels);
    AudioFrame target;
    converter->Convert(MakeFrame(test.input, test.rate, test.in_channels, 1234), &target);
    EXPECT_EQ(SamplesOf(target), test.expected);
    EXPECT_EQ(target.sample_rate(), test.rate);
    EXPECT_EQ(target.channels(), test.out_channels);
    EXPECT_EQ(target.timestamp_ms(), 1234);
  }
}

TEST(AudioFormatConverterTest, ResamplesSurroundAfterAveragingItsChannels) {
  // 20 ms of six channels at 48 kHz, every channel the same ramp: the
  // average is the ramp itself, so the result equals a mono conversion.
  Samples mono = Ramp(960, -9000, 19);
  Samples six;
  for (int16_t sample : mono)
    six.insert(six.end(), 6, sample);
  auto surround = CreateAudioFormatConverter();
  surround->Configure(48000, 6, 16000, 1);
  auto plain = CreateAudioFormatConverter();
  plain->Configure(48000, 1, 16000, 1);
  AudioFrame from_surround;
  AudioFrame from_mono;
  surround->Convert(MakeFrame(six, 48000, 6, 0), &from_surround);
  plain->Convert(MakeFrame(mono, 48000, 1, 0), &from_mono);
  EXPECT_EQ(from_surround.size(), 640u);  // 320 frames at 16 kHz
  EXPECT_EQ(SamplesOf(from_surround), SamplesOf(from_mono));
}

TEST(AudioFormatConverterTest, KeepsTheStreamUntilTheFormatChanges) {
  const Samples first = Ramp(1920, -20000, 21);
  const Samples second = Ramp(1920, 12000, -13);

  auto continuous = CreateAudioFormatConverter();
  continuous->Configure(48000, 2, 16000, 1);
  AudioFrame target;
  continuous->Convert(MakeFrame(first, 48000, 2, 0), &target);
  continuous->Convert(MakeFrame(second, 48000, 2, 0), &target);
  const Samples continued = SamplesOf(target);

  auto fresh = CreateAudioFormatConverter();
  fresh->Configure(48000, 2, 16000, 1);
  fresh->Convert(MakeFrame(second, 48000, 2, 0), &target);
  const Samples restarted = SamplesOf(target);
  ASSERT_NE(continued, restarted) << "the filter history must show in the output";

  auto reconfigured = CreateAudioFormatConverter();
  reconfigured->Configure(48000, 2, 16000, 1);
  reconfigured->Convert(MakeFrame(first, 48000, 2, 0), &target);
  reconfigured->Configure(48000, 2, 16000, 1);
  reconfigured->Convert(MakeFrame(second, 48000, 2, 0), &target);
  EXPECT_EQ(SamplesOf(target), continued) << "the same format again keeps the history";

  reconfigured->Configure(44100, 2, 16000, 1);
  reconfigured->Configure(48000, 2, 16000, 1);
  reconfigured->Convert(MakeFrame(second, 48000, 2, 0), &target);
  EXPECT_EQ(SamplesOf(target), restarted) << "a format change drops the history";
}

TEST(AudioFormatConverterTest, EmptyOrUnconvertibleSourcesGiveAnEmptyTarget) {
  struct Case {
    const char* name;
    int32_t source_rate;
    int32_t source_channels;
    Samples input;
  };
  const Case kCases[] = {
      {"empty source", 48000, 2, {}},
      {"no source rate", 0, 1, Ramp(160, 0, 1)},
      {"less than one surround frame", 48000, 6, {1, 2, 3}},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    auto converter = CreateAudioFormatConverter();
    converter->Configure(test.source_rate, test.source_channels, 16000, 1);
    AudioFrame target;
    target.SetData(Ramp(50, 1, 1).data(), 100);
    converter->Convert(MakeFrame(test.input, test.source_rate, test.source_channels, 7), &target);
    EXPECT_EQ(target.size(), 0u);
    EXPECT_EQ(target.sample_rate(), 16000);
    EXPECT_EQ(target.channels(), 1);
    EXPECT_EQ(target.timestamp_ms(), 7);
  }
}

// The converter against an independent rate converter: sox's "rate 16k" of
// the same input, mixed to mono by sox's "channels 1". The DSP resampler
// delays its output by its filter's half length (read from libspeexdsp); sox
// compensates its own delay, so the reference input is delayed by that much
// first and the two outputs line up sample for sample.
class SoxReferenceTest : public ::testing::Test {
 protected:
  static Samples ReadRaw(const base::FilePath& path) {
    std::ifstream in(path.value(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Samples samples(bytes.size() / sizeof(int16_t));
    memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
    return samples;
  }

  // Runs a shell command and fails the test when it does not succeed.
  static void Run(const std::string& command) {
    int exit_code = -1;
    const std::string output = test_support::RunCommand(command + " 2>&1", "", &exit_code);
    ASSERT_EQ(exit_code, 0) << command << "\n" << output;
  }

  static std::string RawFormat(int32_t rate, int32_t channels) {
    return "-t raw -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
           " -e signed -b 16 -L";
  }

  // Input samples delayed by the DSP resampler before its first output.
  static int32_t ResamplerInputDelay(int32_t in_rate) {
    int error = 0;
    SpeexResamplerState* state = speex_resampler_init(1, in_rate, 16000, 3, &error);
    const int32_t delay = speex_resampler_get_input_latency(state);
    speex_resampler_destroy(state);
    return delay;
  }

  // Signal-to-noise ratio of |actual| against |reference| in dB, over their
  // common length without the first and last 20 ms (start-up and sox's
  // flushed tail).
  static double SnrDb(const Samples& reference, const Samples& actual) {
    const size_t length = std::min(reference.size(), actual.size());
    double signal = 0.0;
    double noise = 0.0;
    for (size_t i = 320; i + 320 < length; ++i) {
      const double difference = static_cast<double>(reference[i]) - actual[i];
      signal += static_cast<double>(reference[i]) * reference[i];
      noise += difference * difference;
    }
    return 10.0 * log10(signal / std::max(noise, 1e-9));
  }

  files_test::TempDir dir_;
};

TEST_F(SoxReferenceTest, MatchesSoxAt16kHzForSinesAndSpeech) {
  const std::string speech = dir_.Child("speech.wav").value();
  Run("espeak-ng -w '" + speech +
      "' 'The quick brown fox jumps over the lazy dog. Seven slim swans sailed south.'");
  struct Case {
    const char* name;
    int32_t rate;
    int32_t channels;
    std::string make_input;  // sox arguments that write the input to the file after them
    double min_snr_db;
  };
  const Case kCases[] = {
      // Two different tones, so that the mix to mono matters.
      {"sines 48 kHz stereo", 48000, 2, "-n", 70.0},
      {"sine 44.1 kHz mono", 44100, 1, "-n", 70.0},
      // Speech below 6 kHz lies in both filters' pass bands.
      {"speech 48 kHz stereo", 48000, 2, "'" + speech + "'", 70.0},
      // Full-band speech: the two filters' transition bands above 7 kHz
      // differ, which bounds the match.
      {"full-band speech 44.1 kHz stereo", 44100, 2, "'" + speech + "'", 25.0},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    const std::string input = dir_.Child("input.raw").value();
    const std::string reference = dir_.Child("reference.raw").value();
    std::string effects;
    if (test.make_input == "-n")
      effects =
          test.channels == 2 ? "synth 2 sine 440 sine 1250 vol 0.5" : "synth 2 sine 440 vol 0.5";
    else if (test.rate == 48000)
      effects = "sinc -6k";
    Run("sox -D " + test.make_input + " " + RawFormat(test.rate, test.channels) + " '" + input +
        "' " + effects);
    Run("sox -D " + RawFormat(test.rate, test.channels) + " '" + input + "' " +
        RawFormat(16000, 1) + " '" + reference + "' channels 1 delay " +
        std::to_string(ResamplerInputDelay(test.rate)) + "s rate 16k");

    auto converter = CreateAudioFormatConverter();
    converter->Configure(test.rate, test.channels, 16000, 1);
    // 10 ms frames: 441 input frames at 44.1 kHz, not a whole output count.
    const Samples output = ConvertStream(converter.get(), ReadRaw(base::FilePath(input)), test.rate,
                                         test.channels, 10);
    const Samples expected = ReadRaw(base::FilePath(reference));
    ASSERT_GT(output.size(), 16000u);
    EXPECT_NEAR(static_cast<double>(output.size()), static_cast<double>(expected.size()), 200.0);
    const double snr = SnrDb(expected, output);
    EXPECT_GE(snr, test.min_snr_db);
    printf("[ %s ] SNR against sox: %.1f dB\n", test.name, snr);
  }
}

}  // namespace
}  // namespace mirava
