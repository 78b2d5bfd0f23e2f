// The background-music loudness equaliser, measured on music decoded by the
// music decoder.
#include "audio/engine2/bgm_service/audio_bgm_volume_equalizer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_ffmpeg.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_frame_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

using test_support::RunCommand;

constexpr int32_t kRate = 48000;
constexpr int32_t kFrameSamples = kRate / 50 * 2;  // 20 ms of stereo

class Collect : public MusicResourceDecoderCallback {
 public:
  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override {
    const int16_t* p = reinterpret_cast<const int16_t*>(frame->data());
    pcm.insert(pcm.end(), p, p + frame->size() / 2);
  }
  void OnDecodeError(int32_t, const std::string&) override { failed = true; }
  void OnDecodeComplete() override { complete = true; }
  std::vector<int16_t> pcm;
  bool failed = false;
  bool complete = false;
};

// Peak level in dBFS of interleaved PCM.
double PeakDbfs(const std::vector<int16_t>& pcm, size_t from, size_t to) {
  int32_t peak = 1;
  for (size_t i = from; i < to; ++i)
    peak = std::max(peak, std::abs(static_cast<int32_t>(pcm[i])));
  return 20.0 * log10(peak / 32768.0);
}

// The equaliser is the DSP instance's adaptive gain control at strength 0:
// it moves the loudest passages into its band, above -12 and at most -9
// dBFS, as far as its gain range (+4 to -6 dB) reaches. A quiet file (peaks
// at -14 dBFS) comes up and a loud one (-4 dBFS) goes down into it.
TEST(AudioBgmVolumeEqualizerTest, QuietAndLoudMusicEndInTheTargetBand) {
  constexpr double kBandLowDb = -12.0;
  constexpr double kTargetDb = -9.0;
  test_support::TempFolder folder;
  struct Case {
    const char* name;
    const char* gain;
  };
  const Case kCases[] = {{"quiet.flac", "-14"}, {"loud.flac", "-4"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.path() + "/" + c.name;
    int code = -1;
    RunCommand("sox -n -r 44100 -c 2 '" + path + "' synth 30 sine 330 sine 550 gain " + c.gain +
                   " 2>/dev/null",
               "", &code);
    ASSERT_EQ(code, 0);
    MusicResourceDecoderFfmpeg decoder;
    ASSERT_EQ(decoder.Open(path), 0);
    Collect collect;
    decoder.SetCallback(&collect);
    for (int i = 0; i < 100000 && !collect.complete && !collect.failed; ++i)
      decoder.DecodeNext();
    decoder.SetCallback(nullptr);
    ASSERT_TRUE(collect.complete);

    auto equalizer = std::make_shared<AudioBgmVolumeEqualizer>();
    std::vector<int16_t> out;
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
    // The last 10 s, long after the gain settled.
    const size_t last_ten = static_cast<size_t>(10 * kRate * 2);
    const double before = PeakDbfs(collect.pcm, collect.pcm.size() - last_ten, collect.pcm.size());
    const double after = PeakDbfs(out, out.size() - last_ten, out.size());
    printf("%s: peaks %.1f dBFS before, %.1f dBFS after\n", c.name, before, after);
    EXPECT_TRUE(before < kBandLowDb - 1.0 || before > kTargetDb + 1.0) << before;
    EXPECT_GT(after, kBandLowDb);
    EXPECT_LE(after, kTargetDb + 0.1);
  }
}

TEST(AudioBgmVolumeEqualizerTest, HandleIsMadeByTheFirstFrame) {
  logger_test::HilogLines lines;
  AudioBgmVolumeEqualizer equalizer;
  equalizer.ResetState();  // no handle yet: nothing
  equalizer.Process(nullptr);
  EXPECT_TRUE(lines.TextsWith("reset state.").empty());
  EXPECT_TRUE(lines.TextsWith("create dsp handle.").empty());

  // Frames other than 20 ms pass unchanged, but make the handle.
  const std::vector<int16_t> odd(441 * 2, 1000);
  std::shared_ptr<AudioFrame> frame = audio_test::FrameWith(odd, 44100, 2);
  equalizer.Process(frame);
  EXPECT_EQ(audio_test::SamplesOf(*frame), odd);
  EXPECT_EQ(lines.TextsWith("create dsp handle.").size(), 1u);
  equalizer.ResetState();
  EXPECT_EQ(lines.TextsWith("reset state.").size(), 1u);
}

}  // namespace
}  // namespace mirava
