// Opus packets made and decoded by libopus alone, for the tests of the Opus
// decoder and the Ogg/Opus reader (the code under test is never used to make
// or check them). Test-only: failures of libopus fail the calling test.
#ifndef TESTS_SUPPORT_OPUS_PACKETS_H_
#define TESTS_SUPPORT_OPUS_PACKETS_H_

#include <math.h>
#include <opus.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace test_support {

// The largest Opus packet: a code 3 packet of 48 frames of 1275 bytes, with
// its header.
inline constexpr size_t kMaxOpusPacketBytes = 2 + 47 * 2 + 48 * 1275;

inline int OpusPacketSamples(const std::string& packet) {
  return opus_packet_get_nb_samples(reinterpret_cast<const unsigned char*>(packet.data()),
                                    static_cast<opus_int32>(packet.size()), 48000);
}

// |count| packets of |frame_ms| ms each (2.5 to 60) of two tones at 48 kHz,
// made by the libopus encoder at |bitrate| bits per second.
inline std::vector<std::string> EncodeOpusPackets(int channels,
                                                  int count,
                                                  double frame_ms = 20,
                                                  int bitrate = OPUS_AUTO) {
  int error = 0;
  // One mode (CELT) for every packet, so that packets can be joined.
  OpusEncoder* encoder =
      opus_encoder_create(48000, channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  EXPECT_EQ(error, OPUS_OK);
  EXPECT_EQ(opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate)), OPUS_OK);
  const int frame = static_cast<int>(frame_ms * 48);
  std::vector<std::string> packets;
  std::vector<int16_t> pcm(static_cast<size_t>(frame) * channels);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < frame; ++i) {
      const double t = (p * frame + i) / 48000.0;
      for (int c = 0; c < channels; ++c)
        pcm[i * channels + c] = static_cast<int16_t>(8000 * sin(2 * M_PI * (440 + 220 * c) * t));
    }
    unsigned char out[1275];
    const int n = opus_encode(encoder, pcm.data(), frame, out, sizeof(out));
    EXPECT_GT(n, 0);
    packets.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(std::max(n, 0)));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

// Joins packets of the same mode into one packet (the repacketizer of
// libopus), the way a stream gets packets longer than one encoder frame.
inline std::string JoinOpusPackets(const std::vector<std::string>& packets) {
  OpusRepacketizer* joiner = opus_repacketizer_create();
  for (const std::string& packet : packets) {
    EXPECT_EQ(opus_repacketizer_cat(joiner, reinterpret_cast<const unsigned char*>(packet.data()),
                                    static_cast<opus_int32>(packet.size())),
              OPUS_OK);
  }
  std::vector<unsigned char> out(kMaxOpusPacketBytes);
  const int n = opus_repacketizer_out(joiner, out.data(), static_cast<opus_int32>(out.size()));
  opus_repacketizer_destroy(joiner);
  EXPECT_GT(n, 0);
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(std::max(n, 0)));
}

// libopus on its own at |sample_rate|: a fresh decoder decodes every packet
// in turn, nothing dropped.
inline std::vector<int16_t> DecodeOpusDirectly(int channels,
                                               const std::vector<std::string>& packets,
                                               int sample_rate = 48000) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(sample_rate, channels, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<int16_t> all;
  const int limit = sample_rate * 120 / 1000;
  std::vector<int16_t> buffer(static_cast<size_t>(limit) * channels);
  for (const std::string& packet : packets) {
    const int n = opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                              static_cast<opus_int32>(packet.size()), buffer.data(), limit, 0);
    EXPECT_GT(n, 0);
    all.insert(all.end(), buffer.begin(), buffer.begin() + std::max(n, 0) * channels);
  }
  opus_decoder_destroy(decoder);
  return all;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_OPUS_PACKETS_H_
