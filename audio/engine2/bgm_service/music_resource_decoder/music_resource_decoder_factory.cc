/*
 * Makes an FFmpeg-backed decoder, opens the path with it and hands it over only if that succeeded.
 * The caller then owns an open decoder and still has to set its output format and callback.
 */
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_ffmpeg.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

std::unique_ptr<MusicResourceDecoder> CreateMusicResourceDecoder(const std::string& path,
                                                                 int32_t* error_code,
                                                                 int32_t open_timeout_us) {
  auto decoder = std::make_unique<MusicResourceDecoderFfmpeg>();
  // Must come before Open, which takes its time budget from this value.
  decoder->SetOpenTimeout(open_timeout_us);
  const int32_t result = decoder->Open(path);
  // Written on success too, so the caller's variable never keeps an old code.
  if (error_code)
    *error_code = result;
  if (result == 0) {
    LogPrintfPlainTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                         "%sUse ffmpeg decoder for music resource.", "");
    return decoder;
  }
  if (result == kMusicDecoderErrorIo || result == kMusicDecoderErrorTimeout) {
    LogPrintfPlainTagged(2, __FILE__, __LINE__, &kAudioBgmLogTag, "%sUrl is unavailable: %s", "",
                         path.c_str());
  } else {
    LogPrintfPlainTagged(2, __FILE__, __LINE__, &kAudioBgmLogTag,
                         "%sCan't create decoder or open url.Error Code: %d", "", result);
  }
  // The decoder that failed to open is destroyed on return, so error_code alone tells the caller
  // why.
  return nullptr;
}

}  // namespace mirava
