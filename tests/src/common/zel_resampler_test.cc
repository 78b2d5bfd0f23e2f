/*
 * Checks ZelResampler_Process by running the same signal through it and through libspeexdsp and
 * requiring identical samples. Tone makes the input, ConvertInCalls feeds it to the resampler
 * piece by piece, and ConvertWithSpeex repeats the same pieces around a bare speex converter. A
 * resampler keeps filter history between calls, so a comparison needs a fresh object and the
 * pieces in stream order. Further tests cover equal rates, a change of rate in the middle of use,
 * and arguments that must yield 0 frames and leave the output alone.
 */
#include "src/common/zel_resampler.h"

#include <math.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace {

using Samples = std::vector<int16_t>;

struct ResamplerDeleter {
  void operator()(ZelResampler* resampler) const { ZelResampler_Free(resampler); }
};
using ResamplerPtr = std::unique_ptr<ZelResampler, ResamplerDeleter>;

// |frames| frames of |channels| channels: a chirp-like tone per channel with
// a channel-dependent pitch, at about -6 dBFS.
Samples Tone(int32_t frames, int32_t channels, int32_t rate, int32_t offset = 0) {
  Samples samples(static_cast<size_t>(frames) * channels);
  for (int32_t i = 0; i < frames; ++i) {
    // The offset shifts the time and not the sample index, so a second call whose offset is the
    // first call's frame count continues the first tone without a jump in phase.
    const double t = static_cast<double>(i + offset) / rate;
    for (int32_t c = 0; c < channels; ++c) {
      // The pitch depends on the channel, so swapped or wrongly mixed channels change the samples.
      // It also rises with time, so the signal does not simply repeat.
      const double pitch = 300.0 + 450.0 * c + 200.0 * t;
      samples[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(16000.0 * sin(2.0 * M_PI * pitch * t));
    }
  }
  return samples;
}

// The frames the caller must provide room for.
size_t Capacity(int32_t frames, int32_t in_rate, int32_t out_rate) {
  // The product is taken in 64 bits because frames times rate can exceed 32 bits. The division
  // rounds down and one frame is added: 441 frames from 44100 to 16000 Hz give 160 + 1 = 161, and
  // a single frame from 48000 to 16000 Hz gives 0 + 1 = 1.
  return static_cast<size_t>(static_cast<int64_t>(frames) * out_rate / in_rate + 1);
}

// Converts |input| in calls of the given frame counts (cycled), each into a
// buffer of exactly the room the resampler asks for; joins the outputs.
Samples ConvertInCalls(ZelResampler* resampler,
                       const Samples& input,
                       int32_t in_rate,
                       int32_t in_channels,
                       int32_t out_rate,
                       int32_t out_channels,
                       const std::vector<int32_t>& call_frames) {
  Samples output;
  const int32_t total = static_cast<int32_t>(input.size()) / in_channels;
  size_t call = 0;
  for (int32_t done = 0; done < total; ++call) {
    // The last call is cut to the frames that are left, so the input is never read past its end. A
    // call size larger than the whole input therefore means one call.
    const int32_t frames = std::min(call_frames[call % call_frames.size()], total - done);
    Samples out(Capacity(frames, in_rate, out_rate) * out_channels);
    const int32_t produced =
        ZelResampler_Process(resampler, &input[done * in_channels], in_rate, in_channels, frames,
                             out_rate, out_channels, out.data());
    EXPECT_LE(static_cast<size_t>(produced), Capacity(frames, in_rate, out_rate));
    // A call may produce fewer frames than its buffer holds, so just the produced part is joined.
    // Appending the whole buffer would put zeros between the calls.
    output.insert(output.end(), out.begin(), out.begin() + produced * out_channels);
    done += frames;
  }
  return output;
}

// The same stream through libspeexdsp directly: the channel layout the
// resampler documents (stereo averaged to mono before, mono doubled to
// stereo after) around a converter of quality 3 when downsampling, else 0.
Samples ConvertWithSpeex(const Samples& input,
                         int32_t in_rate,
                         int32_t in_channels,
                         int32_t out_rate,
                         int32_t out_channels,
                         const std::vector<int32_t>& call_frames) {
  // Two converter channels are needed only when both sides are stereo. In the other layouts one
  // channel is converted, with the averaging done before it or the doubling after it.
  const int32_t converter_channels = (in_channels == 2 && out_channels == 2) ? 2 : 1;
  int error = 0;
  SpeexResamplerState* state = speex_resampler_init(converter_channels, in_rate, out_rate,
                                                    out_rate < in_rate ? 3 : 0, &error);
  EXPECT_EQ(error, RESAMPLER_ERR_SUCCESS);
  Samples output;
  const int32_t total = static_cast<int32_t>(input.size()) / in_channels;
  size_t call = 0;
  for (int32_t done = 0; done < total; ++call) {
    const int32_t frames = std::min(call_frames[call % call_frames.size()], total - done);
    Samples in(input.begin() + done * in_channels, input.begin() + (done + frames) * in_channels);
    if (in_channels == 2 && out_channels == 1) {
      // Averaging in place works because the write at i never passes the reads at 2i and 2i + 1.
      // The sum is computed as int, so two loud samples do not overflow, and the division
      // truncates toward zero.
      for (int32_t i = 0; i < frames; ++i)
        in[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
    }
    Samples out(Capacity(frames, in_rate, out_rate) * converter_channels);
    spx_uint32_t in_frames = frames;
    // Both counts are per channel and work in two directions: they enter as the input offered and
    // the room available, and speex overwrites them with what it consumed and produced.
    spx_uint32_t out_frames = Capacity(frames, in_rate, out_rate);
    speex_resampler_process_interleaved_int(state, in.data(), &in_frames, out.data(), &out_frames);
    // The loop advances by the full piece whatever speex consumed. If the room were too small, the
    // unread frames would be lost and the reference would no longer be the same stream.
    EXPECT_EQ(in_frames, static_cast<spx_uint32_t>(frames)) << "all input consumed";
    for (spx_uint32_t i = 0; i < out_frames; ++i) {
      if (converter_channels == 2) {
        output.push_back(out[2 * i]);
        output.push_back(out[2 * i + 1]);
      } else {
        output.insert(output.end(), out_channels, out[i]);
      }
    }
    done += frames;
  }
  speex_resampler_destroy(state);
  return output;
}

TEST(ZelResamplerTest, ConvertsChannelsAtEqualRates) {
  struct Case {
    const char* name;
    int32_t in_channels;
    int32_t out_channels;
    Samples input;
    Samples expected;  // |dst| starts as 777s
  };
  // In the stereo to mono case the second frame gives (-3 - 4) / 2 = -3. The two 777s after it
  // show that nothing is written beyond the two mono frames.
  const Case kCases[] = {
      {"copy", 2, 2, {1, -2, 3, -4}, {1, -2, 3, -4}},
      // (1000 - 1001) / 2 truncates toward zero.
      {"stereo to mono", 2, 1, {1000, -1001, -3, -4}, {0, -3, 777, 777}},
      {"mono to stereo", 1, 2, {9, -9}, {9, 9, -9, -9}},
      {"other pairs leave dst alone", 1, 3, {9, -9}, {777, 777, 777, 777, 777, 777}},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    ResamplerPtr resampler(ZelResampler_Create());
    Samples dst(test.expected.size(), 777);
    const int32_t frames = static_cast<int32_t>(test.input.size()) / test.in_channels;
    // At equal rates the return value is the frame count in every row, even for the channel pair
    // that leaves the destination untouched.
    EXPECT_EQ(ZelResampler_Process(resampler.get(), test.input.data(), 16000, test.in_channels,
                                   frames, 16000, test.out_channels, dst.data()),
              frames);
    EXPECT_EQ(dst, test.expected);
  }
}

// Bit-exact with libspeexdsp at the documented qualities and layouts, in
// calls of uneven sizes whose outputs join into one continuous stream.
TEST(ZelResamplerTest, MatchesLibspeexdspBitForBit) {
  struct Case {
    int32_t in_rate;
    int32_t in_channels;
    int32_t out_rate;
    int32_t out_channels;
  };
  const Case kCases[] = {
      {48000, 2, 16000, 1},
      {48000, 1, 16000, 1},
      {44100, 1, 16000, 1},
      {44100, 2, 16000, 2},
      {16000, 1, 48000, 2},
      {16000, 2, 48000, 2},
      {8000, 1, 16000, 1},
      {22050, 2, 48000, 1},
      // Whole-number downsampling.
      {32000, 1, 16000, 1},
      {96000, 1, 16000, 2},
      {48000, 1, 8000, 1},
      {64000, 1, 16000, 1},
  };
  // The sizes are cycled until the input ends. Calls of 1, 3 and 7 frames are included because a
  // downsampling call that short may yield little or no output, yet its input must still count
  // toward later samples.
  const std::vector<int32_t> kUnevenCalls = {480, 441, 1, 7, 960, 1000, 3};
  for (const Case& test : kCases) {
    SCOPED_TRACE(::testing::Message() << test.in_rate << " Hz x" << test.in_channels << " -> "
                                      << test.out_rate << " Hz x" << test.out_channels);
    const Samples input = Tone(test.in_rate / 2, test.in_channels, test.in_rate);
    ResamplerPtr resampler(ZelResampler_Create());
    const Samples ours = ConvertInCalls(resampler.get(), input, test.in_rate, test.in_channels,
                                        test.out_rate, test.out_channels, kUnevenCalls);
    const Samples reference = ConvertWithSpeex(input, test.in_rate, test.in_channels, test.out_rate,
                                               test.out_channels, kUnevenCalls);
    EXPECT_EQ(ours, reference);

    // The same stream in one call gives the same samples: calls join
    // without a seam.
    ResamplerPtr whole(ZelResampler_Create());
    // The call size is the sample count, which is at least the frame count. ConvertInCalls trims
    // it to the total, so the loop runs once.
    const Samples at_once =
        ConvertInCalls(whole.get(), input, test.in_rate, test.in_channels, test.out_rate,
                       test.out_channels, {static_cast<int32_t>(input.size())});
    EXPECT_EQ(ours, at_once);
    // About out/in of the input, less the filter's delay still inside.
    EXPECT_NEAR(static_cast<double>(ours.size()) / test.out_channels, test.out_rate / 2.0,
                test.out_rate / 100.0);

    // Three times as loud, clipped: the outputs saturate as the library's.
    Samples loud(input.size());
    // The tone peaks near 16000, so tripling it reaches about 48000 and the clamp flattens the
    // peaks at the int16 limits. The filter can overshoot on such flat tops, which is where
    // saturation matters.
    for (size_t i = 0; i < input.size(); ++i)
      loud[i] = static_cast<int16_t>(std::clamp(3 * input[i], -32768, 32767));
    ResamplerPtr clipped(ZelResampler_Create());
    EXPECT_EQ(ConvertInCalls(clipped.get(), loud, test.in_rate, test.in_channels, test.out_rate,
                             test.out_channels, kUnevenCalls),
              ConvertWithSpeex(loud, test.in_rate, test.in_channels, test.out_rate,
                               test.out_channels, kUnevenCalls))
        << "loud";
  }
}

TEST(ZelResamplerTest, RebuildsOnlyWhenTheRatesChange) {
  const std::vector<int32_t> kCall = {441};
  const Samples at48 = Tone(960, 1, 48000);
  const Samples at44 = Tone(882, 1, 44100);
  const Samples more44 = Tone(882, 1, 44100, 882);

  ResamplerPtr resampler(ZelResampler_Create());
  // The output is dropped. This call only leaves the resampler with a 48000 Hz converter and its
  // history, which must not leak into the 44100 Hz stream that follows.
  ConvertInCalls(resampler.get(), at48, 48000, 1, 16000, 1, {480});
  const Samples after_switch = ConvertInCalls(resampler.get(), at44, 44100, 1, 16000, 1, kCall);
  // A stereo-to-mono call keeps the mono converter and its history.
  Samples more44_stereo;
  // Each sample is doubled into a stereo pair. Averaging gives (s + s) / 2 = s exactly, so the
  // converter sees the same mono input as the reference and any difference comes from lost
  // history.
  for (int16_t sample : more44)
    more44_stereo.insert(more44_stereo.end(), 2, sample);
  const Samples continued =
      ConvertInCalls(resampler.get(), more44_stereo, 44100, 2, 16000, 1, kCall);

  // The fresh object must take both pieces in this order, because the second comparison relies on
  // the history left by the first.
  ResamplerPtr fresh(ZelResampler_Create());
  EXPECT_EQ(after_switch, ConvertInCalls(fresh.get(), at44, 44100, 1, 16000, 1, kCall))
      << "a new input rate starts a new stream";
  EXPECT_EQ(continued, ConvertInCalls(fresh.get(), more44, 44100, 1, 16000, 1, kCall))
      << "the same rates continue the stream";
}

TEST(ZelResamplerTest, RefusesWhatItCannotConvert) {
  struct Case {
    const char* name;
    int32_t in_rate;
    int32_t in_channels;
    int32_t out_rate;
    int32_t out_channels;
    int32_t frames;
  };
  const Case kCases[] = {
      {"no input rate", 0, 1, 16000, 1, 100},      {"no output rate", 16000, 1, 0, 1, 100},
      {"three channels", 48000, 3, 16000, 3, 100}, {"to six channels", 48000, 1, 16000, 6, 100},
      {"no frames", 48000, 1, 16000, 1, 0},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    ResamplerPtr resampler(ZelResampler_Create());
    // The buffers are larger than any row needs: 100 frames of three channels read 300 samples,
    // and six output channels at a third of the rate need about 204. A stray write would land
    // inside dst and show up as a changed 777.
    const Samples input(600, 1000);
    Samples dst(2000, 777);
    EXPECT_EQ(ZelResampler_Process(resampler.get(), input.data(), test.in_rate, test.in_channels,
                                   test.frames, test.out_rate, test.out_channels, dst.data()),
              0);
    EXPECT_EQ(dst, Samples(2000, 777));
  }
  EXPECT_EQ(ZelResampler_Process(nullptr, nullptr, 48000, 1, 10, 16000, 1, nullptr), 0);
  ZelResampler_Free(nullptr);
}

}  // namespace
