// CreateMusicResourceDecoder: makes the system's music decoder and opens
// |path| (a local file, or an http or https URL) with it.
//
// Threads: any thread; blocks for at most |open_timeout_us| (plus the
// download of a URL, which is bounded by the same time).
// Errors: null with *error_code set to the open result (see
// music_resource_decoder.h); *error_code is 0 on success. |error_code| may be
// null.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FACTORY_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FACTORY_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"

namespace mirava {

std::unique_ptr<MusicResourceDecoder> CreateMusicResourceDecoder(const std::string& path,
                                                                 int32_t* error_code,
                                                                 int32_t open_timeout_us);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FACTORY_H_
