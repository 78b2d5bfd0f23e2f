// AudioFormat: the sample format of a track's audio.
#ifndef AUDIO_ENGINE2_AUDIO_FORMAT_H_
#define AUDIO_ENGINE2_AUDIO_FORMAT_H_

#include <stdint.h>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

struct AudioFormat {
  int32_t sample_rate = 0;              // Hz
  int32_t channels = 0;                 // interleaved
  int32_t codec_type = kAudioCodecPcm;  // PCM is the only codec tracks carry

  bool operator==(const AudioFormat& other) const {
    return sample_rate == other.sample_rate && channels == other.channels &&
           codec_type == other.codec_type;
  }
  bool operator!=(const AudioFormat& other) const { return !(*this == other); }
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_FORMAT_H_
