// The music decoder on any file held in memory: open, then decode to the end
// with a seek part way. Properties: no crash and no hang (DecodeNext is
// called a bounded number of times and must end the stream by then), every
// chunk is whole 48 kHz stereo PCM, and at most one end or one error is
// reported per pass.
#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_ffmpeg.h"
#include "fuzz/fuzz_target.h"

namespace {

class Checker : public mirava::MusicResourceDecoderCallback {
 public:
  void OnDecodedData(std::shared_ptr<mirava::AudioFrame> frame) override {
    FUZZ_CHECK(frame != nullptr);
    FUZZ_CHECK(frame->sample_rate() == 48000);
    FUZZ_CHECK(frame->channels() == 2);
    FUZZ_CHECK(frame->codec_type() == mirava::kAudioCodecPcm);
    FUZZ_CHECK(frame->size() > 0 && frame->size() % 4 == 0);
    bytes += static_cast<int64_t>(frame->size());
  }
  void OnDecodeError(int32_t code, const std::string&) override {
    FUZZ_CHECK(code == -4002);
    ++ends;
  }
  void OnDecodeComplete() override { ++ends; }

  int64_t bytes = 0;
  int ends = 0;
};

// Calls of DecodeNext one pass may take. Each call reads at least one packet
// (or ends the stream), and a packet holds at least one byte of input, so a
// file of N bytes ends within about N calls plus the draining ones.
int64_t StepBound(size_t size) {
  return static_cast<int64_t>(size) + 4096;
}

void DecodePass(mirava::MusicResourceDecoderFfmpeg* decoder, Checker* checker, size_t size) {
  const int ends_before = checker->ends;
  for (int64_t step = 0; step < StepBound(size) && checker->ends == ends_before; ++step)
    decoder->DecodeNext();
  FUZZ_CHECK(checker->ends == ends_before + 1);
  decoder->DecodeNext();  // nothing more after the end
  FUZZ_CHECK(checker->ends == ends_before + 1);
}

}  // namespace

MIRAVA_FUZZ_TARGET(music_decoder) {
  mirava::MusicResourceDecoderFfmpeg decoder;
  decoder.SetOpenTimeout(2 * 1000 * 1000);
  if (decoder.OpenMemory(data, size) != 0)
    return 0;
  decoder.SetOutputFormat(48000, 2);
  FUZZ_CHECK(decoder.GetTrackCount() >= 1);
  FUZZ_CHECK(decoder.GetDuration() >= 0);
  Checker checker;
  decoder.SetCallback(&checker);
  DecodePass(&decoder, &checker, size);
  const int64_t duration = decoder.GetDuration();
  if (decoder.Seek(duration > 0 ? duration / 2 : 0))
    DecodePass(&decoder, &checker, size);
  decoder.SetCallback(nullptr);
  FUZZ_CHECK(decoder.GetStatistics().output_bytes == checker.bytes);
  return 0;
}
