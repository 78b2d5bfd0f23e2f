/*
 * Checks what an AudioFrame keeps, shares or drops when it is created, copied, moved, muted or
 * cleared. Samples, auxiliary buffers and plain properties follow different rules: a copy has
 * samples of its own but points at the same auxiliary bytes, and a move empties the source yet
 * leaves its properties readable. Duration depends on the codec type, being computed for PCM and
 * stored for the encoded frame. Mute and Clear reset different parts, so the tests also check what
 * survives them.
 */
#include "audio/engine2/audio_device2/audio_frame.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"

namespace mirava {
namespace {

using audio_test::FrameWith;
using audio_test::SamplesOf;

TEST(AudioFrameTest, DefaultsAndFactories) {
  AudioFrame frame;
  EXPECT_EQ(nullptr, frame.data());
  EXPECT_EQ(0u, frame.size());
  EXPECT_EQ(kAudioCodecPcm, frame.codec_type());
  EXPECT_EQ(0, frame.volume());
  EXPECT_FALSE(frame.is_muted());
  // Starts as true, so the false expected below must have been written by the call.
  bool is_voice = true;
  EXPECT_EQ(-1.0f, frame.voice_probability(&is_voice));
  EXPECT_FALSE(is_voice);

  // The 100 is only room for data; the size stays 0 until SetSize.
  auto encoded = AudioFrame::AudioFrameWithFormat(100, 16000, 1, 7);
  EXPECT_EQ(0u, encoded->size());
  EXPECT_EQ(7, encoded->codec_type());
  encoded->SetSize(100);
  EXPECT_EQ(0.0f, encoded->duration_ms());  // stored, not computed
  encoded->set_duration_ms(60.0f);
  EXPECT_EQ(60.0f, encoded->duration_ms());

  auto pcm = AudioFrame::AudioFramePcm(1920, 48000, 1);
  pcm->SetSize(1920);
  pcm->set_duration_ms(5.0f);  // ignored for PCM
  // 1920 bytes are 960 mono samples, which last 20 ms at 48 kHz.
  EXPECT_EQ(20.0f, pcm->duration_ms());
  EXPECT_EQ(960, pcm->samples_per_channel());
  // Without channels there is no frame size to divide by, and the duration is 0.
  pcm->set_channels(0);
  EXPECT_EQ(0.0f, pcm->duration_ms());
}

TEST(AudioFrameTest, VolumeAndVoiceProbability) {
  AudioFrame frame;
  frame.set_volume(0x12345);  // low 16 bits
  EXPECT_EQ(0x2345, frame.volume());
  struct Case {
    float probability;
    bool voice;
  };
  // The voice threshold of 0.7 is inclusive, and the unset value -1 counts as no voice.
  for (const Case& c : {Case{0.69999f, false}, Case{0.7f, true}, Case{-1.0f, false}}) {
    frame.set_voice_probability(c.probability);
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails.
    bool is_voice = !c.voice;
    EXPECT_EQ(c.probability, frame.voice_probability(&is_voice));
    EXPECT_EQ(c.voice, is_voice) << c.probability;
  }
}

TEST(AudioFrameTest, CopySharesAuxiliaryBuffersButNotSamples) {
  auto source = FrameWith({1, 2, 3, 4}, 16000, 2);
  source->set_timestamp_ms(77);
  source->set_pts_ms(88);
  source->set_volume(500);
  source->set_music_detect_result(2);
  source->set_voice_probability(0.9f);
  const uint8_t custom[] = {9, 8};
  source->SetCustomData(custom, 2);
  source->SetAuxDataBuffer(base::ByteBuffer(std::string("aux")));
  source->mutable_side_infos().push_back({5, base::ByteBuffer(std::string("side"))});

  AudioFrame copy(*source);
  EXPECT_NE(source->data(), copy.data());
  EXPECT_EQ(SamplesOf(*source), SamplesOf(copy));
  // Equal addresses, not just equal bytes, prove that the buffer is shared. The samples above are
  // compared both ways: different address, same content.
  EXPECT_EQ(source->custom_data().data(), copy.custom_data().data());
  EXPECT_EQ(source->aux_data().data(), copy.aux_data().data());
  ASSERT_EQ(1u, copy.side_infos().size());
  EXPECT_EQ(5, copy.side_infos()[0].type);
  EXPECT_EQ(source->side_infos()[0].data.data(), copy.side_infos()[0].data.data());
  EXPECT_EQ(77, copy.timestamp_ms());
  EXPECT_EQ(88, copy.pts_ms());
  EXPECT_EQ(500, copy.volume());
  EXPECT_EQ(2, copy.music_detect_result());
  EXPECT_EQ(0.9f, copy.voice_probability(nullptr));

  // Writing the copy leaves the source alone.
  copy.Mute();
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4}), SamplesOf(*source));

  AudioFrame assigned;
  assigned = *source;
  EXPECT_EQ(SamplesOf(*source), SamplesOf(assigned));
  EXPECT_EQ(16000, assigned.sample_rate());

  AudioFrame moved(std::move(*source));
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4}), SamplesOf(moved));
  EXPECT_EQ(1u, moved.side_infos().size());
  // Reading the source after the move is intended, because its state is defined: samples, side
  // infos and custom data are gone.
  EXPECT_EQ(0u, source->size());
  EXPECT_TRUE(source->side_infos().empty());
  EXPECT_TRUE(source->custom_data().empty());
  EXPECT_EQ(16000, source->sample_rate());  // properties are copied

  AudioFrame other;
  // Only properties travel, so the size stays 0 although the channel count becomes 2. Copying from
  // itself must change nothing.
  other.CopyPropertiesFrom(moved);
  EXPECT_EQ(0u, other.size());
  EXPECT_EQ(2, other.channels());
  other.CopyPropertiesFrom(other);
  EXPECT_EQ(2, other.channels());
}

TEST(AudioFrameTest, MuteZeroesOnceAndClearKeepsAuxAndProperties) {
  auto frame = FrameWith({100, -200, 300}, 16000, 1);
  frame->set_volume(300);
  frame->set_voice_probability(0.9f);
  AudioFrame sharing;
  sharing.mutable_data_buffer() = frame->data_buffer();  // same storage
  frame->Mute();
  EXPECT_EQ((std::vector<int16_t>{0, 0, 0}), SamplesOf(*frame));
  // The second frame uses the same storage, so zeroing in place would have silenced it too. Mute
  // therefore has to give the frame separate storage first.
  EXPECT_EQ((std::vector<int16_t>{100, -200, 300}), SamplesOf(sharing));
  EXPECT_TRUE(frame->is_muted());
  EXPECT_EQ(0, frame->volume());
  EXPECT_EQ(-1.0f, frame->voice_probability(nullptr));

  // A second Mute does not touch the samples again.
  const int16_t later[] = {5, 6, 7};
  // Writing through MutableData does not lift the muted state. The next Mute therefore skips the
  // samples, but it still sets the volume back to 0.
  memcpy(frame->MutableData(), later, sizeof(later));
  frame->set_volume(1234);
  frame->Mute();
  EXPECT_EQ((std::vector<int16_t>{5, 6, 7}), SamplesOf(*frame));
  EXPECT_EQ(0, frame->volume());

  frame->SetAuxDataBuffer(base::ByteBuffer(std::string("aux")));
  frame->SetCustomData("c", 1);
  frame->mutable_side_infos().push_back({1, base::ByteBuffer()});
  frame->Clear();
  EXPECT_EQ(0u, frame->size());
  EXPECT_TRUE(frame->custom_data().empty());
  EXPECT_TRUE(frame->side_infos().empty());
  // The three bytes of "aux" survive Clear, unlike the custom data and side infos.
  EXPECT_EQ(3u, frame->aux_data().size());
  EXPECT_EQ(16000, frame->sample_rate());
}

}  // namespace
}  // namespace mirava
