// MusicResourceDecoder: turns one music file or http(s) URL into 16-bit PCM,
// chunk by chunk, for the background-music service.
//
//   int32_t error = 0;
//   std::unique_ptr<MusicResourceDecoder> decoder =
//       CreateMusicResourceDecoder(path, &error, 10 * 1000 * 1000);
//   if (!decoder) return MapOpenError(error);
//   decoder->SetOutputFormat(48000, 2);
//   decoder->SetCallback(provider);
//   decoder->DecodeNext();  // repeated until OnDecodeComplete or OnDecodeError
//
// Threads: a decoder is used by one thread at a time (the decoding
// provider's queue); every callback runs on that thread, from within Open,
// Seek, SetTrackIndex or DecodeNext. GetTrackInfo may be asked from another
// thread and answers from state fixed at Open.
//
// Ownership: the caller owns the decoder; the callback is not owned and must
// stay alive until SetCallback(nullptr) or destruction.
//
// Errors: Open answers 0 or one of the open codes below (the positive forms of
// the demuxer's error values); decoding failures go to OnDecodeError with
// BgmErrorCode::kDecodeFailed (-4002).
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

// Open results other than 0.
// The file does not exist (becomes -4005).
inline constexpr int32_t kMusicDecoderErrorFileNotFound = 2;
// Input/output failure of a URL (becomes -4006).
inline constexpr int32_t kMusicDecoderErrorIo = 5;
// The URL did not answer within the open timeout (becomes -4006).
inline constexpr int32_t kMusicDecoderErrorTimeout = 110;
// The file holds no audio stream (becomes -4007).
inline constexpr int32_t kMusicDecoderErrorNoAudioStream = 1381258232;
// Any other failure to open (becomes -4001).
inline constexpr int32_t kMusicDecoderErrorOpenFailed = -1;

// Implemented by the decoding provider. Runs on the decoder's thread.
class MusicResourceDecoderCallback {
 public:
  virtual ~MusicResourceDecoderCallback() = default;
  // One chunk of PCM in the output format; chunks may have any size.
  virtual void OnDecodedData(std::shared_ptr<AudioFrame> frame) = 0;
  // The stream cannot be decoded further; |code| is -4002 (kDecodeFailed).
  virtual void OnDecodeError(int32_t code, const std::string& message) = 0;
  // The end of the file has been delivered; once per pass through the file.
  virtual void OnDecodeComplete() = 0;
};

// The two counters of GetStatistics, in bytes.
struct MusicResourceDecoderStatistics {
  // Bytes of the file (compressed input) read since Open.
  int64_t input_bytes = 0;
  // Bytes of PCM handed to OnDecodedData since Open.
  int64_t output_bytes = 0;
};

class MusicResourceDecoder {
 public:
  // Releases everything; called after Close or after a failed Open.
  virtual ~MusicResourceDecoder() = default;
  // 0 once the file or URL is open and its format known, else an open code
  // above. Blocks for at most the open timeout. May be called again after
  // Close.
  virtual int32_t Open(const std::string& path) = 0;
  // Stops decoding; the object may be opened again.
  virtual void Close() = 0;
  // The next PCM delivered starts at |position_ms|; false when impossible.
  virtual bool Seek(int64_t position_ms) = 0;
  // Every later chunk has this rate and channel count, signed 16-bit
  // interleaved. Called with (48000, 2) right after a successful Open.
  virtual void SetOutputFormat(int32_t sample_rate, int32_t channels) = 0;
  // Microseconds; called before Open.
  virtual void SetOpenTimeout(int32_t timeout_us) = 0;
  // Not owned; null detaches it (before destruction).
  virtual void SetCallback(MusicResourceDecoderCallback* callback) = 0;
  // Switches the decoded audio track (0 .. GetTrackCount() - 1); false when
  // refused.
  virtual bool SetTrackIndex(int32_t index) = 0;
  // Decodes the next chunk into OnDecodedData, or reports the end or an
  // error through the callback.
  virtual void DecodeNext() = 0;
  // The file's duration in milliseconds; 0 when unknown.
  virtual int64_t GetDuration() = 0;
  // Number of selectable audio tracks.
  virtual int32_t GetTrackCount() = 0;
  // A description of audio track |index|; empty when there is none.
  virtual std::string GetTrackInfo(int32_t index) = 0;
  // Byte counters since the last Open; still readable after Close.
  virtual MusicResourceDecoderStatistics GetStatistics() = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_H_
