// The Opus decoder and its decoder record, checked against libopus called
// directly on packets that the libopus encoder made.
#include "audio/engine2/codec/opus/opus_decoder2.h"

#include <opus.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/codec/audio_decoder.h"
#include "audio/engine2/codec/opus/internal/opus_decoder_state.h"
#include "gtest/gtest.h"
#include "tests/support/opus_packets.h"

namespace mirava {
namespace {

using Samples = std::vector<int16_t>;
using test_support::DecodeOpusDirectly;
using test_support::EncodeOpusPackets;
using test_support::JoinOpusPackets;
using test_support::OpusPacketSamples;

std::shared_ptr<AudioFrame> PacketFrame(const std::string& packet, int sample_rate, int channels) {
  auto frame = std::make_shared<AudioFrame>();
  frame->set_sample_rate(sample_rate);
  frame->set_channels(channels);
  frame->set_codec_type(kAudioCodecOpus);
  frame->set_volume(1);
  frame->SetData(packet.data(), packet.size());
  return frame;
}

Samples SamplesOf(const AudioFrame& frame) {
  Samples samples(frame.size() / 2);
  if (!samples.empty())
    memcpy(samples.data(), frame.data(), samples.size() * 2);
  return samples;
}

// ---------------------------------------------------------------------------
// OpusDecoder2

TEST(OpusDecoder2Test, IsTheEngineDecoderOfKindTwo) {
  std::unique_ptr<AudioDecoder> decoder = std::make_unique<OpusDecoder2>();
  EXPECT_EQ(decoder->kind(), AudioDecoderKind::kOpus);
  EXPECT_EQ(static_cast<int32_t>(decoder->kind()), 2);

  // 20 ms of mono at 48 kHz through the interface.
  const std::string packet = EncodeOpusPackets(1, 1)[0];
  std::shared_ptr<AudioFrame> pcm = decoder->Decode(PacketFrame(packet, 48000, 1));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->samples_per_channel(), 960);
  EXPECT_EQ(pcm->size(), 1920u);
  EXPECT_EQ(SamplesOf(*pcm), DecodeOpusDirectly(1, {packet}));
}

TEST(OpusDecoder2Test, DecodesPacketsOfEveryDurationLikeLibopus) {
  struct Case {
    const char* name;
    int channels;
    double frame_ms;
    int joined;  // encoder frames in one packet
  };
  const Case kCases[] = {
      {"20 ms mono", 1, 20, 1},    {"2.5 ms stereo", 2, 2.5, 1}, {"60 ms mono", 1, 60, 1},
      {"80 ms stereo", 2, 40, 2},  {"100 ms mono", 1, 20, 5},    {"120 ms mono", 1, 20, 6},
      {"120 ms stereo", 2, 60, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string packet = JoinOpusPackets(EncodeOpusPackets(c.channels, c.joined, c.frame_ms));
    const int samples = static_cast<int>(c.frame_ms * c.joined * 48);
    ASSERT_EQ(OpusPacketSamples(packet), samples);

    OpusDecoder2 decoder;
    std::shared_ptr<AudioFrame> input = PacketFrame(packet, 48000, c.channels);
    input->set_timestamp_ms(1234);
    input->SetCustomData("tag", 3);
    std::shared_ptr<AudioFrame> pcm = decoder.Decode(input);
    ASSERT_TRUE(pcm);
    EXPECT_NE(pcm, input);
    EXPECT_EQ(pcm->codec_type(), kAudioCodecPcm);
    EXPECT_EQ(pcm->sample_rate(), 48000);
    EXPECT_EQ(pcm->channels(), c.channels);
    EXPECT_EQ(pcm->timestamp_ms(), 1234);
    EXPECT_EQ(pcm->custom_data().data(), input->custom_data().data());
    EXPECT_EQ(pcm->samples_per_channel(), samples);
    EXPECT_EQ(decoder.last_result(), samples);
    EXPECT_EQ(SamplesOf(*pcm), DecodeOpusDirectly(c.channels, {packet}));

    // Volume 0 asks for silence of the same length.
    input->set_volume(0);
    pcm = decoder.Decode(input);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->samples_per_channel(), samples);
    EXPECT_EQ(SamplesOf(*pcm), Samples(static_cast<size_t>(samples) * c.channels));
  }
}

TEST(OpusDecoder2Test, RemakesTheDecoderForEachDeclaredFormat) {
  // A mono packet decodes to any declared channel count; what a fresh libopus
  // decoder of the declared format makes shows that the decoder was made
  // anew (a decoder that goes on decodes the same packet differently).
  const std::string packet = EncodeOpusPackets(1, 1)[0];
  struct Step {
    int sample_rate;
    int channels;
    int repeats;  // the same packet again with the format unchanged
  };
  const Step kSteps[] = {{48000, 1, 2}, {48000, 2, 2}, {48000, 1, 1},
                         {48000, 2, 1}, {16000, 2, 1}, {16000, 1, 2}};
  OpusDecoder2 decoder;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::to_string(step.sample_rate) + " Hz, " + std::to_string(step.channels) +
                 " channels");
    const std::vector<std::string> packets(step.repeats, packet);
    const Samples expected = DecodeOpusDirectly(step.channels, packets, step.sample_rate);
    Samples decoded;
    for (int i = 0; i < step.repeats; ++i) {
      std::shared_ptr<AudioFrame> pcm =
          decoder.Decode(PacketFrame(packet, step.sample_rate, step.channels));
      ASSERT_TRUE(pcm);
      EXPECT_EQ(pcm->channels(), step.channels);
      EXPECT_EQ(pcm->samples_per_channel(), step.sample_rate / 50);
      const Samples samples = SamplesOf(*pcm);
      decoded.insert(decoded.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(decoded, expected);
  }
}

TEST(OpusDecoder2Test, RefusesBadInputAndGoesOn) {
  const std::vector<std::string> packets = EncodeOpusPackets(1, 3);
  // What libopus makes of the packets that reach it below: the first is
  // decoded twice (the second time its length is refused afterwards).
  const Samples all = DecodeOpusDirectly(1, {packets[0], packets[0], packets[1], packets[2]});
  OpusDecoder2 decoder;
  std::shared_ptr<AudioFrame> input = PacketFrame(packets[0], 48000, 1);
  ASSERT_TRUE(decoder.Decode(input));

  // A declared duration that the packet does not have; the right one.
  input->set_duration_ms(40);
  EXPECT_FALSE(decoder.Decode(input));
  input = PacketFrame(packets[1], 48000, 1);
  input->set_duration_ms(20);
  EXPECT_TRUE(decoder.Decode(input));

  // A code 3 packet that declares no frames: refused, and the libopus state
  // survives it (the next packet continues the stream).
  EXPECT_FALSE(decoder.Decode(PacketFrame(std::string("\x03\x00", 2), 48000, 1)));
  EXPECT_EQ(decoder.last_result(), -1);
  std::shared_ptr<AudioFrame> pcm = decoder.Decode(PacketFrame(packets[2], 48000, 1));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(SamplesOf(*pcm), Samples(all.begin() + 3 * 960, all.end()));

  // No input, no payload: nothing is decoded, not even a concealed packet.
  EXPECT_FALSE(decoder.Decode(nullptr));
  EXPECT_FALSE(decoder.Decode(PacketFrame(std::string(), 48000, 1)));
  EXPECT_EQ(decoder.last_result(), 960);

  // A format libopus cannot make leaves no decoder; the next input makes one.
  EXPECT_FALSE(decoder.Decode(PacketFrame(packets[0], 48000, 3)));
  EXPECT_FALSE(decoder.Decode(PacketFrame(packets[0], 44100, 1)));
  pcm = decoder.Decode(PacketFrame(packets[0], 48000, 1));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(SamplesOf(*pcm), Samples(all.begin(), all.begin() + 960));
}

// ---------------------------------------------------------------------------
// The decoder record

struct StateDeleter {
  void operator()(OpusDecoderState* state) const { OpusDecoderStateDestroy(state); }
};
using StatePtr = std::unique_ptr<OpusDecoderState, StateDeleter>;

StatePtr MakeState(int sample_rate, int channels) {
  int error = OPUS_OK;
  StatePtr state(OpusDecoderStateCreate(sample_rate, channels, &error));
  EXPECT_EQ(error, OPUS_OK);
  return state;
}

int DecodeInto(OpusDecoderState* state, const std::string& packet, Samples* pcm, int limit) {
  return OpusDecoderStateDecode(state, reinterpret_cast<const uint8_t*>(packet.data()),
                                static_cast<int32_t>(packet.size()), pcm->data(), limit);
}

TEST(OpusDecoderStateTest, ConcealsALostPacketWithTheLastFrameSize) {
  const StatePtr state = MakeState(48000, 1);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_frame_size, 960);
  EXPECT_EQ(state->sample_rate, 48000);
  EXPECT_EQ(state->channels, 1);
  EXPECT_EQ(state->in_dtx, 0);

  // The same losses and packets through libopus directly: a lost packet is
  // concealed with as many samples as the packet before it had.
  const std::string packet = EncodeOpusPackets(1, 1, 40)[0];
  int error = OPUS_OK;
  OpusDecoder* direct = opus_decoder_create(48000, 1, &error);
  ASSERT_EQ(error, OPUS_OK);
  Samples pcm(5760), expected(5760);
  struct Step {
    const char* name;
    bool lost;
    int limit;
    int samples;
  };
  const Step kSteps[] = {
      {"lost before any packet", true, 5760, 960}, {"a 40 ms packet", false, 5760, 1920},
      {"lost after it", true, 5760, 1920},         {"lost with room for less", true, 480, 480},
      {"lost after that", true, 5760, 480},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    const int n = DecodeInto(state.get(), step.lost ? std::string() : packet, &pcm, step.limit);
    ASSERT_EQ(n, step.samples);
    EXPECT_EQ(state->last_frame_size, step.samples);
    const int m =
        step.lost ? opus_decode(direct, nullptr, 0, expected.data(), step.samples, 0)
                  : opus_decode(direct, reinterpret_cast<const unsigned char*>(packet.data()),
                                static_cast<opus_int32>(packet.size()), expected.data(), 5760, 0);
    ASSERT_EQ(m, n);
    EXPECT_EQ(Samples(pcm.begin(), pcm.begin() + n),
              Samples(expected.begin(), expected.begin() + m));
  }
  opus_decoder_destroy(direct);
}

TEST(OpusDecoderStateTest, MarksDiscontinuousTransmissionForOneAndTwoBytePackets) {
  // Silence with discontinuous transmission on: the encoder soon sends
  // packets of a byte or two.
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(encoder, OPUS_SET_DTX(1));
  const Samples silence(960);
  std::string dtx_packet;
  for (int i = 0; i < 100 && dtx_packet.empty(); ++i) {
    unsigned char out[1275];
    const int n = opus_encode(encoder, silence.data(), 960, out, sizeof(out));
    ASSERT_GT(n, 0);
    if (n <= 2)
      dtx_packet.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  }
  opus_encoder_destroy(encoder);
  ASSERT_FALSE(dtx_packet.empty());
  const std::string speech = EncodeOpusPackets(1, 1)[0];
  // A SILK frame of one and of two bytes behind the table of contents.
  const std::string two_bytes("\x08\x55", 2);
  const std::string three_bytes("\x08\x55\xAA", 3);

  const StatePtr state = MakeState(48000, 1);
  ASSERT_TRUE(state);
  Samples pcm(5760);
  struct Step {
    const char* name;
    std::string packet;  // empty: lost
    int in_dtx;
  };
  const Step kSteps[] = {
      {"speech", speech, 0},       {"discontinuous transmission", dtx_packet, 1},
      {"lost", std::string(), 1},  {"three bytes", three_bytes, 0},
      {"two bytes", two_bytes, 1}, {"lost again", std::string(), 1},
      {"speech again", speech, 0}, {"lost in speech", std::string(), 0},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    EXPECT_GE(DecodeInto(state.get(), step.packet, &pcm, 5760), 0);
    EXPECT_EQ(state->in_dtx, step.in_dtx);
  }
}

TEST(OpusDecoderStateTest, LeavesNothingForAFormatLibopusRefuses) {
  int error = OPUS_OK;
  EXPECT_EQ(OpusDecoderStateCreate(48000, 3, &error), nullptr);
  EXPECT_EQ(error, OPUS_BAD_ARG);
  EXPECT_EQ(OpusDecoderStateCreate(44100, 1, &error), nullptr);
  EXPECT_EQ(error, OPUS_BAD_ARG);
}

}  // namespace
}  // namespace mirava
