// The background-music loudness equaliser, measured with ffmpeg's EBU R128
// meter on music decoded by the music decoder.
#include "audio/engine2/effects/audio_bgm_volume_equalizer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "audio/engine2/codec/music/music_resource_decoder_ffmpeg.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

using test_support::RunCommand;

constexpr int32_t kRate = 48000;
// Counts interleaved int16 values, not sample pairs: 48000 / 50 * 2 = 1920, so 960 per channel.
constexpr int32_t kFrameSamples = kRate / 50 * 2;  // 20 ms of stereo

// Gathers the decoder's output into one interleaved buffer and turns its end and error callbacks
// into flags that the decode loop polls.
class Collect : public MusicResourceDecoderCallback {
 public:
  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override {
    const int16_t* p = reinterpret_cast<const int16_t*>(frame->data());
    // The frame size is in bytes, so half of it is the number of int16 values to append.
    pcm.insert(pcm.end(), p, p + frame->size() / 2);
  }
  void OnDecodeError(int32_t, const std::string&) override { failed = true; }
  void OnDecodeComplete() override { complete = true; }
  std::vector<int16_t> pcm;
  bool failed = false;
  bool complete = false;
};

// Integrated loudness (LUFS) of 48 kHz stereo PCM, by ffmpeg's ebur128.
double MeasureLufs(const std::string& folder, const std::vector<int16_t>& pcm) {
  const std::string raw = folder + "/measure.raw";
  // The temporary stream closes at the end of this statement, so the data is on disk before ffmpeg
  // opens it. Each call overwrites the same file.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()),
             static_cast<std::streamsize>(pcm.size() * 2));
  // ffmpeg reports on stderr, hence the redirect into the captured output.
  const std::string out = RunCommand("ffmpeg -hide_banner -nostats -f s16le -ar 48000 -ac 2 -i '" +
                                     raw + "' -af ebur128 -f null - 2>&1");
  // The filter also logs running values labelled "I:" while it works. Searching from the last
  // summary heading picks the final figure; without a heading the search starts at the beginning.
  const size_t summary = out.rfind("Integrated loudness:");
  const size_t at = out.find("I:", summary == std::string::npos ? 0 : summary);
  EXPECT_NE(at, std::string::npos) << out;
  // Skips the two characters of "I:"; atof then passes over the padding and stops at the unit.
  return at == std::string::npos ? 0 : atof(out.c_str() + at + 2);
}

TEST(AudioBgmVolumeEqualizerTest, QuietAndLoudMusicEndAtTheTarget) {
  test_support::TempFolder folder;
  struct Case {
    const char* name;
    const char* gain;
  };
  const Case kCases[] = {{"quiet.flac", "-36"}, {"loud.flac", "-4"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.path() + "/" + c.name;
    // Starts as a failure, so a command that never sets it cannot pass for success.
    int code = -1;
    RunCommand("sox -n -r 44100 -c 2 '" + path + "' synth 30 sine 330 sine 550 gain " + c.gain +
                   " 2>/dev/null",
               "", &code);
    ASSERT_EQ(code, 0);
    MusicResourceDecoderFfmpeg decoder;
    ASSERT_EQ(decoder.Open(path), 0);
    Collect collect;
    decoder.SetCallback(&collect);
    // The bound makes a decoder that reports neither end nor error fail the test instead of
    // hanging it.
    for (int i = 0; i < 100000 && !collect.complete && !collect.failed; ++i)
      decoder.DecodeNext();
    // The collector is declared after the decoder and so is destroyed first; detaching it leaves
    // the decoder no dangling pointer.
    decoder.SetCallback(nullptr);
    ASSERT_TRUE(collect.complete);

    auto equalizer = std::make_shared<AudioBgmVolumeEqualizer>();
    std::vector<int16_t> out;
    // Integer division drops a tail shorter than 20 ms, so every frame passed on is full.
    const size_t frames = collect.pcm.size() / kFrameSamples;
    for (size_t f = 0; f < frames; ++f) {
      std::vector<int16_t> samples(collect.pcm.begin() + f * kFrameSamples,
                                   collect.pcm.begin() + (f + 1) * kFrameSamples);
      std::shared_ptr<AudioFrame> frame = audio_test::FrameWith(samples, kRate, 2);
      if (f == 0)
        equalizer->ResetState();
      equalizer->Process(frame);
      const std::vector<int16_t> done = audio_test::SamplesOf(*frame);
      out.insert(out.end(), done.begin(), done.end());
    }
    // 10 * 48000 * 2 = 960000 values. Measuring only the end of the 30 s tone leaves the
    // equaliser's first 20 s out of the result.
    const size_t last_ten = static_cast<size_t>(10 * kRate * 2);
    const double before = MeasureLufs(
        folder.path(), std::vector<int16_t>(collect.pcm.end() - last_ten, collect.pcm.end()));
    const double after =
        MeasureLufs(folder.path(), std::vector<int16_t>(out.end() - last_ten, out.end()));
    // Passes only below -22 or above -6 LUFS, so music already near -14 cannot satisfy the test by
    // going through unchanged.
    EXPECT_GT(std::abs(before + 14.0), 8.0) << before;  // far from the target before
    EXPECT_NEAR(after, -14.0, 1.0);
  }
}

TEST(AudioBgmVolumeEqualizerTest, HandleIsMadeByTheFirstFrame) {
  // The handle is not visible from here, so its creation and reset are observed through the log
  // lines.
  logger_test::HilogLines lines;
  AudioBgmVolumeEqualizer equalizer;
  equalizer.ResetState();  // no handle yet: nothing
  equalizer.Process(nullptr);
  EXPECT_TRUE(lines.TextsWith("reset state.").empty());
  EXPECT_TRUE(lines.TextsWith("create dsp handle.").empty());

  // Frames other than 20 ms pass unchanged, but make the handle.
  const std::vector<int16_t> odd(441 * 2, 1000);
  // 441 samples per channel at 44100 Hz last 10 ms; 20 ms would take 882.
  std::shared_ptr<AudioFrame> frame = audio_test::FrameWith(odd, 44100, 2);
  equalizer.Process(frame);
  EXPECT_EQ(audio_test::SamplesOf(*frame), odd);
  EXPECT_EQ(lines.TextsWith("create dsp handle.").size(), 1u);
  // The same call logged nothing before the handle existed; now it logs once.
  equalizer.ResetState();
  EXPECT_EQ(lines.TextsWith("reset state.").size(), 1u);
}

}  // namespace
}  // namespace mirava
