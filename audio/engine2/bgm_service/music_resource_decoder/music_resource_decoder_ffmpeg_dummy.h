// MusicResourceDecoderFfmpegDummy: a decoder that refuses every file. Open
// logs "Used ffmpeg dummy decoder to open file!" (at most once per second)
// and answers kMusicDecoderErrorOpenFailed; the queries answer 0, false or
// empty; everything else does nothing.
//
// Threads: as MusicResourceDecoder; the log limiter is shared by every dummy
// of the process and takes its own lock.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FFMPEG_DUMMY_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FFMPEG_DUMMY_H_

#include <stdint.h>

#include <string>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"

namespace mirava {

class MusicResourceDecoderFfmpegDummy : public MusicResourceDecoder {
 public:
  int32_t Open(const std::string& path) override;
  void Close() override {}
  bool Seek(int64_t position_ms) override;
  void SetOutputFormat(int32_t /*sample_rate*/, int32_t /*channels*/) override {}
  void SetOpenTimeout(int32_t /*timeout_us*/) override {}
  void SetCallback(MusicResourceDecoderCallback* /*callback*/) override {}
  bool SetTrackIndex(int32_t index) override;
  void DecodeNext() override {}
  int64_t GetDuration() override;
  int32_t GetTrackCount() override;
  std::string GetTrackInfo(int32_t index) override;
  MusicResourceDecoderStatistics GetStatistics() override;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FFMPEG_DUMMY_H_
