// AudioBgmDataProviderByDecode: opens a file or URL through the music
// resource decoder and decodes it, one chunk per tick, on a queue of its own
// (thread purpose 103, keyed by the provider's address) into a seekable PCM
// buffer that the playout thread reads.
//
//   auto provider = AudioBgmDataProviderByDecode::Create(bgm_id);
//   provider->Open(path, 0, 0, false, std::move(on_opened));  // main queue
//   provider->Start(10);
//   std::shared_ptr<AudioFrame> pcm = provider->ReadForward(20);  // playout
//
// Threads: see AudioBgmDataProvider. Work posted to the queue holds a strong
// reference to the provider, as does the armed decode tick until Stop or
// Release cancels it; Release therefore must be called before the last owner
// lets go. Decoder callbacks arrive on the queue, inside DecodeNext, Open,
// Seek or SetTrackIndex.
// Errors: open failures are answered through the open callback as
// (path, code, "ffmpeg_error_code:<code>|<reason>"); mid-stream
// errors of long non-precise files are retried three times (after 1, 3 and
// 5 s) before they reach OnDecodeError.
//
// Buffer sizing, two departures. Described was sizing the ring right after
// the decoder opened and storing the open's precise flag only then, so the
// sizing read the flag of the previous open: a precise range on a new
// provider got the plain 31 s and was never fully cached (its preload never
// reached 100), and a plain open after a precise one got the precise ring.
// The ring is sized by the flag of the open it serves. And described was
// Reset then Grow, which never shrinks: a plain open after a precise one
// would keep the precise ring (up to 601 s) and decode that far ahead of
// the player, past the configured cache. The ring is empty after the Reset,
// so a larger one is dropped and made afresh at the open's capacity.
// Departures from the documented behaviour:
// - The file's end. Described: ReadForward hands out a frame only when a
//   whole ms x 192 bytes are readable, and a range that ends at the file's
//   end ends when fewer than 3840 bytes are left. Here, once the whole file
//   is in, the remaining whole sample frames are handed out, and the range
//   ends below 4 bytes. Why: up to 19 ms at the end of every file were
//   never played.
// - Release leaves the provider idle. Described: it stops (state 1) and
//   deletes the decoder. Why: a later Open of the same path and flag would
//   re-range without reopening on a provider without a decoder, and never
//   decode or fail.
// - A second decode error while a retry is pending is dropped. Described:
//   reported. Why: the retry under way reports the first error when it
//   gives up, so that the playback ends once.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_DECODE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_DECODE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/engine2/bgm_service/audio_bgm_data_provider.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"
#include "audio/engine2/bgm_service/seekable_pcm_buffer.h"
#include "base/cancelable_closure.h"
#include "base/synchronization/lock.h"
#include "mirava_base/core/frequency_limiter.h"

namespace mirava {

class DispatchQueue;

class AudioBgmDataProviderByDecode
    : public AudioBgmDataProvider,
      public MusicResourceDecoderCallback,
      public std::enable_shared_from_this<AudioBgmDataProviderByDecode> {
 public:
  static std::shared_ptr<AudioBgmDataProviderByDecode> Create(int64_t bgm_id);

  // Makes and opens the decoder of a provider: (path, error code out, open
  // timeout in microseconds), as CreateMusicResourceDecoder.
  using DecoderFactory =
      std::function<std::unique_ptr<MusicResourceDecoder>(const std::string&, int32_t*, int32_t)>;
  // Tests put a scripted decoder behind the providers opened afterwards; an
  // empty factory restores CreateMusicResourceDecoder.
  static void SetDecoderFactoryForTesting(DecoderFactory factory);

  ~AudioBgmDataProviderByDecode() override;
  AudioBgmDataProviderByDecode(const AudioBgmDataProviderByDecode&) = delete;
  AudioBgmDataProviderByDecode& operator=(const AudioBgmDataProviderByDecode&) = delete;

  // AudioBgmDataProvider:
  bool AttachPcmBuffer(BgmPcmStorage) override { return true; }
  BgmPcmStorage TakePcmBuffer() override { return buffer_.TakeStorage(); }
  void Open(const std::string& path,
            int64_t start_ms,
            int64_t end_ms,
            bool enable_seek_precisely,
            OpenCallback callback) override;
  void SetListener(std::weak_ptr<AudioBgmDataProviderListener> listener) override;
  void Start(int32_t tick_ms) override;
  void Stop() override;
  void Seek(int64_t position_ms, int64_t request_time_ms) override;
  std::shared_ptr<AudioFrame> ReadForward(int32_t ms) override;
  std::shared_ptr<AudioFrame> ReadBackward(int32_t ms) override;
  int64_t GetPosition() override;
  bool IsEnd() override;
  std::string GetTrackInfo(int32_t index) override;
  int64_t GetDuration() override { return duration_ms_.load(); }
  int64_t GetStartTime() override { return start_ms_.load(); }
  int64_t GetEndTime() override { return end_ms_.load(); }
  int32_t GetRetryCount() override { return retry_count_.load(); }
  bool IsFullyCached() override;
  BgmDecodeStatistics GetStatistics() override;
  void SetTrackIndex(int32_t index) override;
  int32_t GetTrackCount() override { return track_count_.load(); }
  void Release() override;

  // MusicResourceDecoderCallback (on the queue):
  void OnDecodedData(std::shared_ptr<AudioFrame> frame) override;
  void OnDecodeError(int32_t code, const std::string& message) override;
  void OnDecodeComplete() override;

  // For tests and diagnostics: the ring's size in bytes. Any thread.
  int64_t buffer_capacity() { return buffer_.GetCapacity(); }

 private:
  enum class State : int32_t { kIdle = 0, kOpened = 1, kDecoding = 2 };

  explicit AudioBgmDataProviderByDecode(int64_t bgm_id);

  // Posts |task|, bound to a strong reference, to the provider's queue.
  void PostToQueue(void (AudioBgmDataProviderByDecode::*task)());
  template <typename Functor>
  void PostLambdaToQueue(Functor functor);

  // All below run on the queue.
  void DoOpen(const std::string& path,
              int64_t start_ms,
              int64_t end_ms,
              bool precise,
              OpenCallback callback);
  // 0 on success; otherwise the code, with |reason| set.
  int32_t OpenDecoder(const std::string& path,
                      int64_t start_ms,
                      int64_t end_ms,
                      std::string* reason);
  void SizeBuffer();
  void DoStart(int32_t tick_ms);
  void DoStop();
  void DoSeek(int64_t position_ms, int64_t request_time_ms);
  void RedecodeFrom(int64_t position_ms);
  void DoSetTrackIndex(int32_t index);
  void DoRelease();
  void ArmTick();
  void CancelTick();
  void OnTick();
  void RetryStep(int32_t code, const std::string& message);
  // Runs RetryStep on this queue after the delay of retry |count|.
  void PostRetry(int32_t count, int32_t code, const std::string& message);
  void CatchUpSeek();
  void ReportDecodeProgress(int64_t position_ms);
  void PostListenerError(int32_t code, const std::string& message);
  void CopyStatistics();

  const int64_t bgm_id_;
  SeekablePcmBuffer buffer_;

  // Written on the queue; read anywhere.
  std::atomic<int64_t> start_ms_{0};
  std::atomic<int64_t> end_ms_{0};
  std::atomic<int64_t> duration_ms_{0};
  std::atomic<bool> decode_complete_{false};
  std::atomic<bool> seek_pending_{false};
  std::atomic<int32_t> retry_count_{0};
  std::atomic<int32_t> track_count_{-1};
  std::atomic<int64_t> statistics_first_{0};
  std::atomic<int64_t> statistics_second_{0};

  // The queue's own state.
  std::string path_;
  bool enable_seek_precisely_ = false;
  std::weak_ptr<AudioBgmDataProviderListener> listener_;
  int64_t largest_chunk_ = 46080;  // 240 ms
  int32_t tick_ms_ = 10;
  std::unique_ptr<FrequencyLimiter<int64_t>> progress_limiter_;
  int64_t last_retry_time_ms_ = 0;
  bool retry_pending_ = false;
  int64_t seek_time_ms_ = 0;
  int64_t seek_target_ms_ = 0;
  int64_t compensated_ms_ = 0;
  base::CancelableClosure decode_tick_;
  bool tick_armed_ = false;
  int32_t current_track_index_ = 0;
  State state_ = State::kIdle;

  // The decoder is used on the queue; |decoder_lock_| guards replacing it
  // against GetTrackInfo on other threads.
  base::Lock decoder_lock_;
  std::unique_ptr<MusicResourceDecoder> decoder_;

  // Main queue only (the callers of the posting operations).
  std::shared_ptr<DispatchQueue> queue_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_DECODE_H_
