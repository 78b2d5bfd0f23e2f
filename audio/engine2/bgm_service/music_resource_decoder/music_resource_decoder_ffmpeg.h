// MusicResourceDecoderFfmpeg: the music decoder that CreateMusicResourceDecoder
// makes, over FFmpeg's demuxers, decoders and resampler. It reads local
// files and http(s) URLs (mp3, m4a/aac, ogg/opus, flac, wav and whatever else
// the demuxers recognise).
//
// Untrusted input: FFmpeg never opens anything itself. A local file is read
// through our own I/O context; a URL is first downloaded with the SDK's HTTP
// client (TLS verified against "com.mirava.audio.bgm.ca.bundle" or the system
// trust store, the client's proxy handling) into a private temporary file of
// at most "com.mirava.audio.bgm.download.max.bytes" bytes within the open
// timeout, removed again at Close, on failure and at destruction. Schemes
// other than http and https are refused. Probing, packet sizes and the work
// of one DecodeNext are bounded, and every corrupt or truncated input ends
// in an open code or an OnDecodeError(-4002), never a crash or a hang.
//
// Chunk size, our choice (the interface leaves it open): one DecodeNext
// hands at least kMinChunkMs of PCM to OnDecodedData, as one chunk, unless
// the stream ends or fails first or the call met its bound of packets that
// give no audio. The decoding provider asks for one chunk per 10 ms tick,
// and a codec frame may be far shorter than that (2.5 or 5 ms of Opus, a
// FLAC block of 256 samples): one frame per call decoded slower than the
// music plays, and the player heard gaps. 40 ms is four ticks' worth, so
// decoding stays ahead of the player even when the ticks come four times
// later than asked, and it stays below the 240 ms of room the provider keeps
// for a chunk.
//
// Threads, ownership and errors: as MusicResourceDecoder. GetTrackInfo and
// GetTrackCount take a lock so that another thread may ask them.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FFMPEG_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FFMPEG_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"

namespace mirava {

// Config keys of the URL download (see the file comment).
// string: PEM file of CA certificates; "" uses the system's trust store.
extern const char kBgmCaBundleConfigKey[];
// int: largest download in bytes; default kBgmDefaultMaxDownloadBytes.
extern const char kBgmMaxDownloadBytesConfigKey[];
inline constexpr int64_t kBgmDefaultMaxDownloadBytes = 200LL * 1024 * 1024;

class MusicResourceDecoderFfmpeg : public MusicResourceDecoder {
 public:
  // The least PCM one DecodeNext delivers (see the chunk size above).
  static constexpr int32_t kMinChunkMs = 40;

  MusicResourceDecoderFfmpeg();
  ~MusicResourceDecoderFfmpeg() override;
  MusicResourceDecoderFfmpeg(const MusicResourceDecoderFfmpeg&) = delete;
  MusicResourceDecoderFfmpeg& operator=(const MusicResourceDecoderFfmpeg&) = delete;

  // Opens an in-memory file (not copied; must outlive the decoder's use of
  // it). Answers as Open. Used by the fuzz target and tests.
  int32_t OpenMemory(const uint8_t* data, size_t size);

  int32_t Open(const std::string& path) override;
  void Close() override;
  bool Seek(int64_t position_ms) override;
  void SetOutputFormat(int32_t sample_rate, int32_t channels) override;
  void SetOpenTimeout(int32_t timeout_us) override;
  void SetCallback(MusicResourceDecoderCallback* callback) override;
  bool SetTrackIndex(int32_t index) override;
  void DecodeNext() override;
  int64_t GetDuration() override;
  int32_t GetTrackCount() override;
  std::string GetTrackInfo(int32_t index) override;
  MusicResourceDecoderStatistics GetStatistics() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_MUSIC_RESOURCE_DECODER_FFMPEG_H_
