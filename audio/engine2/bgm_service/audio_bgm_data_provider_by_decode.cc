/*
 * Decodes a music file step by step into a PCM ring buffer from which the playout side reads.
 * Control calls are posted to a dispatch queue, where the Do... methods change the state: Open
 * gives kOpened, Start kDecoding, Stop goes back to kOpened and Release to kIdle. While decoding,
 * a self-renewing tick asks the decoder for the next chunk whenever the buffer has room, and the
 * decoder answers through the OnDecode... callbacks. Buffer offsets count bytes from the start of
 * the file, so positions and seek targets convert directly. Results, progress and errors are
 * posted to the main queue.
 */
#include "audio/engine2/bgm_service/audio_bgm_data_provider_by_decode.h"

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"
#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "audio/engine2/bgm_service/internal/bgm_provider_util.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_factory.h"
#include "base/bind.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kOpenTimeoutUs = 10 * 1000 * 1000;
// The longest range a precise provider keeps: 601 s.
constexpr int64_t kPreciseMaxBytes = 115392000;
// 31 s, the default memory cache.
constexpr int64_t kDefaultCacheBytes = 5952000;
// History kept behind the read offset: at most 5 s.
constexpr int64_t kMaxHistoryBytes = 960000;
// Errors with more than 20 ms still buffered are left to play out.
constexpr int64_t kErrorIgnoreBytes = 3840;
// Only non-precise files longer than this are retried.
constexpr int64_t kRetryMinDurationMs = 30000;
// A retry more than this after the last one starts counting afresh.
constexpr int64_t kRetryResetMs = 5000;
constexpr int32_t kMaxRetries = 3;
// Seek compensation never skips more than this.
constexpr int64_t kMaxCompensationMs = 60;

int64_t NowMs() {
  return base::MonotonicTime::NowInMilliseconds();
}

AudioBgmDataProviderByDecode::DecoderFactory& DecoderFactoryForTesting() {
  // Allocated once and not freed, so no destructor runs at exit while another thread may still use
  // it.
  static auto* const factory = new AudioBgmDataProviderByDecode::DecoderFactory();
  return *factory;
}

base::Lock& DecoderFactoryLock() {
  static base::Lock* const lock = new base::Lock();
  return *lock;
}

std::unique_ptr<MusicResourceDecoder> MakeDecoder(const std::string& path,
                                                  int32_t* error_code,
                                                  int32_t open_timeout_us) {
  AudioBgmDataProviderByDecode::DecoderFactory factory;
  {
    // The factory is copied under the lock and run outside it, so a slow open does not hold up
    // SetDecoderFactoryForTesting.
    base::AutoLock hold(DecoderFactoryLock());
    factory = DecoderFactoryForTesting();
  }
  if (factory)
    return factory(path, error_code, open_timeout_us);
  return CreateMusicResourceDecoder(path, error_code, open_timeout_us);
}

// Gives 1 s before the first retry, 3 s before the second and 5 s before the third; a count
// outside 0 to 2 is clamped to the ends of the table.
int64_t RetryDelayUs(int32_t count) {
  static constexpr int64_t kDelaysS[] = {1, 3, 5};
  return kDelaysS[std::clamp(count, 0, 2)] * 1000 * 1000;
}

}  // namespace

std::shared_ptr<AudioBgmDataProviderByDecode> AudioBgmDataProviderByDecode::Create(int64_t bgm_id) {
  return std::shared_ptr<AudioBgmDataProviderByDecode>(new AudioBgmDataProviderByDecode(bgm_id));
}

void AudioBgmDataProviderByDecode::SetDecoderFactoryForTesting(DecoderFactory factory) {
  base::AutoLock hold(DecoderFactoryLock());
  DecoderFactoryForTesting() = std::move(factory);
}

AudioBgmDataProviderByDecode::AudioBgmDataProviderByDecode(int64_t bgm_id) : bgm_id_(bgm_id) {}

AudioBgmDataProviderByDecode::~AudioBgmDataProviderByDecode() {
  // Release normally ran on the queue already; what is left runs wherever the
  // last reference went.
  decode_tick_.Cancel();
  base::AutoLock hold(decoder_lock_);
  if (decoder_) {
    // The callback is detached before Close, so closing cannot call back into a half-destroyed
    // provider.
    decoder_->SetCallback(nullptr);
    decoder_->Close();
    decoder_.reset();
  }
}

void AudioBgmDataProviderByDecode::PostToQueue(void (AudioBgmDataProviderByDecode::*task)()) {
  PostLambdaToQueue([task](AudioBgmDataProviderByDecode* self) { (self->*task)(); });
}

template <typename Functor>
void AudioBgmDataProviderByDecode::PostLambdaToQueue(Functor functor) {
  // The queue is fetched on first use. The task carries a strong reference, so the provider
  // outlives each posted call; shared_from_this needs an owning shared_ptr, which Create provides.
  if (!queue_)
    queue_ = GetDispatchQueue(kThreadBizIdBgm, reinterpret_cast<intptr_t>(this));
  std::shared_ptr<AudioBgmDataProviderByDecode> self = shared_from_this();
  queue_->PostTaskDirect(FROM_HERE,
                         base::BindOnce([](std::shared_ptr<AudioBgmDataProviderByDecode> provider,
                                           Functor body) { body(provider.get()); },
                                        std::move(self), std::move(functor)));
}

void AudioBgmDataProviderByDecode::Open(const std::string& path,
                                        int64_t start_ms,
                                        int64_t end_ms,
                                        bool enable_seek_precisely,
                                        OpenCallback callback) {
  // A lambda's by-value captures are const when it runs, so the one-shot callback sits in a shared
  // holder from which the task can move it out. The task must therefore run its body only once.
  auto holder = std::make_shared<OpenCallback>(std::move(callback));
  PostLambdaToQueue(
      [path, start_ms, end_ms, enable_seek_precisely, holder](AudioBgmDataProviderByDecode* self) {
        self->DoOpen(path, start_ms, end_ms, enable_seek_precisely, std::move(*holder));
      });
}

void AudioBgmDataProviderByDecode::SetListener(
    std::weak_ptr<AudioBgmDataProviderListener> listener) {
  // Set on the queue like the other state, so the posting helpers there read listener_ without a
  // lock.
  PostLambdaToQueue([listener](AudioBgmDataProviderByDecode* self) { self->listener_ = listener; });
}

void AudioBgmDataProviderByDecode::Start(int32_t tick_ms) {
  PostLambdaToQueue([tick_ms](AudioBgmDataProviderByDecode* self) { self->DoStart(tick_ms); });
}

void AudioBgmDataProviderByDecode::Stop() {
  PostToQueue(&AudioBgmDataProviderByDecode::DoStop);
}

void AudioBgmDataProviderByDecode::Seek(int64_t position_ms, int64_t request_time_ms) {
  // Raised on the calling thread, before the task is posted: from this moment until DoSeek has
  // finished, IsEnd answers false and ReadForward gives no shortened last frame, although the old
  // decoding may be complete.
  seek_pending_.store(true);
  PostLambdaToQueue([position_ms, request_time_ms](AudioBgmDataProviderByDecode* self) {
    self->DoSeek(position_ms, request_time_ms);
  });
}

void AudioBgmDataProviderByDecode::SetTrackIndex(int32_t index) {
  PostLambdaToQueue([index](AudioBgmDataProviderByDecode* self) { self->DoSetTrackIndex(index); });
}

void AudioBgmDataProviderByDecode::Release() {
  // No queue means nothing was posted since creation or the last Release, so there is no decoder
  // to close.
  if (!queue_)
    return;
  PostToQueue(&AudioBgmDataProviderByDecode::DoRelease);
  queue_.reset();
}

std::shared_ptr<AudioFrame> AudioBgmDataProviderByDecode::ReadForward(int32_t ms) {
  // Once the whole file is decoded, its last few milliseconds come as a
  // shorter frame.
  const bool at_file_end =
      decode_complete_.load() && !seek_pending_.load() && end_ms_.load() >= duration_ms_.load();
  // The shorter frame is allowed only if the range reaches the end of the file. For a 30 s range
  // in a 200 s file at_file_end stays false.
  return bgm_internal::ReadPcmFrame(&buffer_, ms, /*backward=*/false, at_file_end);
}

std::shared_ptr<AudioFrame> AudioBgmDataProviderByDecode::ReadBackward(int32_t ms) {
  return bgm_internal::ReadPcmFrame(&buffer_, ms, /*backward=*/true);
}

int64_t AudioBgmDataProviderByDecode::GetPosition() {
  return bgm_internal::BgmBytesToMs(buffer_.GetRead());
}

bool AudioBgmDataProviderByDecode::IsEnd() {
  if (!decode_complete_.load() || seek_pending_.load())
    return false;
  return bgm_internal::IsPcmRangeEnd(&buffer_, end_ms_.load(), duration_ms_.load());
}

std::string AudioBgmDataProviderByDecode::GetTrackInfo(int32_t index) {
  // The lock keeps the decoder alive during the call, since OpenDecoder and DoRelease take it out
  // of decoder_ under the same lock. After a release the answer is an empty string.
  base::AutoLock hold(decoder_lock_);
  return decoder_ ? decoder_->GetTrackInfo(index) : std::string();
}

bool AudioBgmDataProviderByDecode::IsFullyCached() {
  // A head of 0 means that the buffer still holds the PCM from the first byte of the file, with no
  // history dropped.
  return decode_complete_.load() && buffer_.GetHead() == 0 && buffer_.GetWritten() > 0;
}

BgmDecodeStatistics AudioBgmDataProviderByDecode::GetStatistics() {
  return {statistics_first_.load(), statistics_second_.load()};
}

// Copies the decoder's counters into atomics, so that GetStatistics can answer on other threads
// without touching the decoder or its lock.
void AudioBgmDataProviderByDecode::CopyStatistics() {
  if (!decoder_)
    return;
  const MusicResourceDecoderStatistics statistics = decoder_->GetStatistics();
  statistics_first_.store(statistics.input_bytes);
  statistics_second_.store(statistics.output_bytes);
}

void AudioBgmDataProviderByDecode::DoOpen(const std::string& path,
                                          int64_t start_ms,
                                          int64_t end_ms,
                                          bool precise,
                                          OpenCallback callback) {
  int32_t code = 0;
  std::string message;
  // Opening the same path again in the same mode keeps the decoder and the buffered PCM; only the
  // range changes, followed by a seek to its start without compensation.
  if (state_ == State::kOpened && path == path_ && precise == enable_seek_precisely_) {
    const bgm_internal::PlayRange range =
        bgm_internal::CheckPlayRange(duration_ms_.load(), start_ms, end_ms);
    if (range.valid) {
      start_ms_.store(range.start_ms);
      end_ms_.store(range.end_ms);
      DoSeek(range.start_ms, 0);
    } else {
      code = -1;
      message = "Play range invalid";
    }
  } else if (state_ == State::kDecoding) {
    code = -1;
    message = "AudioBgmDataProviderByDecode is started.";
  } else {
    // Reached when idle, or when opened with another path or seek mode. The retry history belongs
    // to the earlier file and is cleared before the new decoder is made.
    last_retry_time_ms_ = 0;
    retry_count_.store(0);
    track_count_.store(-1);
    decode_complete_.store(false);
    std::string reason;
    code = OpenDecoder(path, start_ms, end_ms, &reason);
    if (code == 0) {
      enable_seek_precisely_ = precise;
      SizeBuffer();
      state_ = State::kOpened;
    } else {
      message = "ffmpeg_error_code:" + std::to_string(code) + "|" + reason;
    }
  }
  // Success and failure both go through the main queue, so the caller gets its result after Open
  // has returned.
  PostTaskToMainQueue(FROM_HERE, base::BindOnce(
                                     [](OpenCallback done, const std::string& opened_path,
                                        int32_t result, const std::string& text) {
                                       if (done)
                                         done.RunWith(opened_path, result, text);
                                     },
                                     std::move(callback), path, code, message));
}

int32_t AudioBgmDataProviderByDecode::OpenDecoder(const std::string& path,
                                                  int64_t start_ms,
                                                  int64_t end_ms,
                                                  std::string* reason) {
  int32_t error = 0;
  std::unique_ptr<MusicResourceDecoder> decoder = MakeDecoder(path, &error, kOpenTimeoutUs);
  if (!decoder) {
    *reason = "Path:" + path;
    // A missing decoder without an error code still yields -1, because DoOpen takes 0 for success.
    return error != 0 ? error : -1;
  }
  decoder->SetCallback(this);
  decoder->SetOutputFormat(kBgmSampleRate, kBgmChannels);
  const int64_t duration_ms = decoder->GetDuration();
  // Every failure below detaches the callback before the decoder goes.
  auto fail = [&decoder, reason](const char* text) {
    decoder->SetCallback(nullptr);
    decoder->Close();
    *reason = text;
    return -1;
  };
  if (duration_ms < 1)
    return fail("File duration invalid.");
  const bgm_internal::PlayRange range = bgm_internal::CheckPlayRange(duration_ms, start_ms, end_ms);
  if (!range.valid)
    return fail("Play range invalid.");
  // A start of 0 needs no seek, as a newly opened decoder is already there.
  if (range.start_ms > 0 && !decoder->Seek(range.start_ms))
    return fail("Failed to seek to start position.");

  std::unique_ptr<MusicResourceDecoder> previous;
  {
    // The swap happens only after all checks have passed, so a failed open leaves the earlier
    // decoder in place. The old one is closed after the lock is let go, which keeps GetTrackInfo
    // from waiting on Close.
    base::AutoLock hold(decoder_lock_);
    previous = std::move(decoder_);
    decoder_ = std::move(decoder);
  }
  if (previous) {
    previous->SetCallback(nullptr);
    previous->Close();
  }
  path_ = path;
  duration_ms_.store(duration_ms);
  start_ms_.store(range.start_ms);
  end_ms_.store(range.end_ms);
  track_count_.store(decoder_->GetTrackCount());
  return 0;
}

void AudioBgmDataProviderByDecode::SizeBuffer() {
  const int64_t start_ms = start_ms_.load();
  const int64_t end_ms = end_ms_.load();
  // The range plus one second.
  const int64_t frames = ((end_ms - start_ms) * 48000 + 48000000) / 1000;
  // Four bytes per frame are two channels of 16 bits. A range of 10000 ms gives 528000 frames, or
  // 2112000 bytes, which is 11 s. In precise mode a range of up to 600 s therefore fits whole
  // under the 601 s limit.
  const int64_t bytes = frames * 4;
  int64_t capacity;
  if (enable_seek_precisely_) {
    capacity = std::min(bytes, kPreciseMaxBytes);
  } else {
    const int32_t seconds = GetBgmMemoryCacheSeconds();
    int64_t cache_bytes = kDefaultCacheBytes;
    if (seconds >= 1 && seconds <= 31) {
      cache_bytes = static_cast<int64_t>(seconds) * 192000;
    } else {
      LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                      "Invalid cloud config value, bgm_memory_cache_duration_in_seconds: %d",
                      seconds);
    }
    capacity = std::min(bytes, cache_bytes);
  }
  // The buffer starts at the byte offset of the range start, not at 0, so GetPosition gives the
  // time in the file.
  buffer_.Reset(start_ms * kBgmBytesPerMs);
  // Grow keeps a larger ring: the empty one of an earlier (precise) open is
  // dropped so that this open keeps no more than its own capacity.
  if (buffer_.GetCapacity() > capacity)
    buffer_.DropStorage();
  buffer_.Grow(capacity);
  // Up to 960000 bytes (5 s) all space goes to audio still to be played. Above that a third is
  // history, until that third reaches the 5 s limit: 2112000 bytes keep 704000, about 3.7 s.
  int64_t history;
  if (capacity < 960001)
    history = 0;
  else if (capacity < 2880003)
    history = capacity / 3;
  else
    history = kMaxHistoryBytes;
  buffer_.SetHistory(history);
}

void AudioBgmDataProviderByDecode::DoStart(int32_t tick_ms) {
  if (state_ != State::kOpened)
    return;
  statistics_first_.store(0);
  statistics_second_.store(0);
  // With the whole file still buffered there is nothing to decode, so the end position is reported
  // at once and no tick is armed.
  if (IsFullyCached()) {
    ReportDecodeProgress(duration_ms_.load());
  } else {
    tick_ms_ = tick_ms >= 2 ? tick_ms : 1;
    // The limiter belongs to the provider, so a strong reference in its callback would be a cycle
    // that keeps both alive.
    std::weak_ptr<AudioBgmDataProviderByDecode> weak_self = weak_from_this();
    progress_limiter_ = std::make_unique<FrequencyLimiter<int64_t>>(
        300,
        base::BindRepeating(
            [](std::weak_ptr<AudioBgmDataProviderByDecode> weak, const int64_t& position_ms) {
              if (std::shared_ptr<AudioBgmDataProviderByDecode> self = weak.lock())
                self->ReportDecodeProgress(position_ms);
            },
            weak_self),
        nullptr, /*leading=*/true, /*restart_on_every_call=*/false, /*use_current_runner=*/true);
    ArmTick();
  }
  // Set after ArmTick, which only posts a delayed task; OnTick requires this state when it later
  // runs on the same queue.
  state_ = State::kDecoding;
}

// Keeps the decoder and the buffered PCM, so a later Start goes on from where decoding stopped. An
// idle provider stays idle.
void AudioBgmDataProviderByDecode::DoStop() {
  if (state_ != State::kIdle) {
    CancelTick();
    state_ = State::kOpened;
  }
  seek_time_ms_ = 0;
  compensated_ms_ = 0;
  CopyStatistics();
}

// Moves playback within the buffer if it can and restarts decoding at the target if not. When the
// caller passed its request time, the target also moves ahead by the time the request spent
// waiting.
void AudioBgmDataProviderByDecode::DoSeek(int64_t position_ms, int64_t request_time_ms) {
  if (state_ == State::kIdle) {
    seek_pending_.store(false);
    return;
  }
  if (request_time_ms > 0) {
    const int64_t now = NowMs();
    seek_time_ms_ = now;
    // A request made at 1000 and handled at 1045 skips 45 ms; one handled at 1200 skips only the
    // maximum of 60. What is left of the 60 is CatchUpSeek's budget.
    compensated_ms_ = std::clamp<int64_t>(now - request_time_ms, 0, kMaxCompensationMs);
    position_ms += compensated_ms_;
  } else {
    seek_time_ms_ = 0;
    compensated_ms_ = 0;
  }
  position_ms = std::clamp(position_ms, start_ms_.load(), end_ms_.load());
  seek_target_ms_ = position_ms;
  const int64_t result = buffer_.Seek(position_ms * kBgmBytesPerMs);
  // A result of 0 keeps the buffered PCM in both modes, a positive one only in precise mode.
  // Anything else needs fresh decoding.
  const bool inside = result == 0 || (result > 0 && enable_seek_precisely_);
  if (!inside)
    RedecodeFrom(position_ms);
  // Lowered only after the buffer and decode_complete_ match the new position; earlier, IsEnd
  // could judge the new position by the old decoding.
  seek_pending_.store(false);
  AudioBgmPositionWatcher::GetInstance()->SetCurrentPosition(static_cast<int32_t>(bgm_id_),
                                                             GetPosition());
}

// Decoder and buffer must move to the same position together, otherwise the offsets of later
// chunks would no longer match their time in the file. The tick returns only if decoding was
// running, so a seek while stopped does not start it.
void AudioBgmDataProviderByDecode::RedecodeFrom(int64_t position_ms) {
  decode_complete_.store(false);
  CancelTick();
  if (decoder_)
    decoder_->Seek(position_ms);
  buffer_.Reset(position_ms * kBgmBytesPerMs);
  if (state_ == State::kDecoding)
    ArmTick();
}

void AudioBgmDataProviderByDecode::DoSetTrackIndex(int32_t index) {
  if (index == current_track_index_ || !decoder_)
    return;
  if (decoder_->SetTrackIndex(index)) {
    current_track_index_ = index;
    // Decoding restarts at the read position, which drops audio of the old track that was buffered
    // ahead and lets the new one continue from the same time.
    RedecodeFrom(GetPosition());
    return;
  }
  CancelTick();
  PostListenerError(kBgmTrackSwitchFailed, "SetMusicTrack failed");
}

void AudioBgmDataProviderByDecode::DoRelease() {
  // Stopping first cancels the tick, whose closure holds a strong reference to the provider, and
  // copies the last statistics while the decoder still exists.
  DoStop();
  progress_limiter_.reset();
  std::unique_ptr<MusicResourceDecoder> decoder;
  {
    base::AutoLock hold(decoder_lock_);
    decoder = std::move(decoder_);
  }
  if (decoder) {
    decoder->SetCallback(nullptr);
    decoder->Close();
  }
  state_ = State::kIdle;
}

void AudioBgmDataProviderByDecode::ArmTick() {
  // The closure keeps the provider alive until it runs or is cancelled.
  decode_tick_.Reset(
      base::BindOnce([](std::shared_ptr<AudioBgmDataProviderByDecode> self) { self->OnTick(); },
                     shared_from_this()));
  // OnTick checks this flag as well, so a tick that runs after CancelTick does nothing.
  tick_armed_ = true;
  if (IsOnDispatchQueue()) {
    CurrentDispatchQueue()->PostDelayedTask(FROM_HERE, decode_tick_.callback(),
                                            base::TimeDelta::FromMilliseconds(tick_ms_));
  }
}

void AudioBgmDataProviderByDecode::CancelTick() {
  tick_armed_ = false;
  decode_tick_.Cancel();
}

void AudioBgmDataProviderByDecode::OnTick() {
  if (decode_complete_.load() || !tick_armed_ || state_ != State::kDecoding || !decoder_)
    return;
  // Armed again before decoding, so that a CancelTick from a callback made inside DecodeNext
  // stands. In the other order the new tick would undo it.
  ArmTick();
  // The size of the next chunk is not known beforehand, so the largest one seen so far is the room
  // required. With less room the tick only polls until playback has freed some.
  if (buffer_.GetFreeSpace() >= largest_chunk_) {
    decoder_->DecodeNext();
    CopyStatistics();
  }
}

void AudioBgmDataProviderByDecode::OnDecodedData(std::shared_ptr<AudioFrame> frame) {
  if (!frame || frame->size() == 0)
    return;
  const int64_t size = static_cast<int64_t>(frame->size());
  largest_chunk_ = std::max(largest_chunk_, size);
  buffer_.Write(frame->data(), size);
  const int64_t written_ms = bgm_internal::BgmBytesToMs(buffer_.GetWritten());
  // The decoder does not know the range, so a range that ends inside the file is finished here,
  // once a chunk passes its end: with an end of 30000, 30000 goes on and 30020 stops. A range up
  // to the file end waits for OnDecodeComplete.
  if (written_ms > end_ms_.load() && end_ms_.load() != duration_ms_.load()) {
    decode_complete_.store(true);
    CancelTick();
  }
  if (progress_limiter_)
    progress_limiter_->Post(written_ms);
  if (seek_time_ms_ > 0)
    CatchUpSeek();
}

void AudioBgmDataProviderByDecode::OnDecodeComplete() {
  decode_complete_.store(true);
  CancelTick();
  // The limiter is stopped before the final report, which goes out directly and carries the file's
  // duration.
  if (progress_limiter_)
    progress_limiter_->Stop();
  ReportDecodeProgress(duration_ms_.load());
}

void AudioBgmDataProviderByDecode::OnDecodeError(int32_t code, const std::string& message) {
  // The tick stays armed here, so decoding is tried again while the buffered audio plays.
  if (buffer_.GetReadableForward() > kErrorIgnoreBytes)
    return;
  if (!enable_seek_precisely_ && duration_ms_.load() > kRetryMinDurationMs) {
    const int64_t now = NowMs();
    if (now - last_retry_time_ms_ > kRetryResetMs)
      retry_count_.store(0);
    const int32_t count = retry_count_.load();
    // Retries are delayed tasks on the current queue, hence the check for one. The pending flag
    // makes further errors during the wait fall silent instead of starting a second chain.
    if (count >= 0 && count < kMaxRetries && !retry_pending_ && IsOnDispatchQueue()) {
      CancelTick();
      retry_pending_ = true;
      PostRetry(count, code, message);
    }
    // Either a retry is on its way or one is already pending.
    if (retry_pending_)
      return;
  }
  CancelTick();
  PostListenerError(code, message);
}

// Reopens the same decoder after the delay. If each attempt fails, the count goes 1, 2, 3 with
// waits of 1, 3 and 5 s before them, and the third failure sends the original error to the
// listener.
void AudioBgmDataProviderByDecode::RetryStep(int32_t code, const std::string& message) {
  // The provider may have been stopped or released during the wait. Clearing the flag lets a later
  // error start a new retry.
  if (!decoder_ || state_ != State::kDecoding) {
    retry_pending_ = false;
    return;
  }
  const int32_t count = retry_count_.fetch_add(1) + 1;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag, "%sRetry decode count=%d", "", count);
  decoder_->Close();
  if (decoder_->Open(path_) == 0) {
    decoder_->SetOutputFormat(kBgmSampleRate, kBgmChannels);
    // Decoding resumes at the write offset, not the read offset, so new PCM joins what is already
    // buffered. The retry count is kept: another error within 5 s of this success continues with
    // the next longer delay.
    if (decoder_->Seek(bgm_internal::BgmBytesToMs(buffer_.GetWritten()))) {
      last_retry_time_ms_ = NowMs();
      ArmTick();
      retry_pending_ = false;
      return;
    }
  }
  if (count < 0 || count >= kMaxRetries || !IsOnDispatchQueue()) {
    retry_pending_ = false;
    PostListenerError(code, message);
    return;
  }
  PostRetry(count, code, message);
}

void AudioBgmDataProviderByDecode::PostRetry(int32_t count,
                                             int32_t code,
                                             const std::string& message) {
  CurrentDispatchQueue()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce([](std::shared_ptr<AudioBgmDataProviderByDecode> provider, int32_t error_code,
                        const std::string& text) { provider->RetryStep(error_code, text); },
                     shared_from_this(), code, message),
      base::TimeDelta::FromMicroseconds(RetryDelayUs(count)));
}

// Runs for each decoded chunk after a timed seek and discards PCM until playback is where it would
// be had the seek taken no time.
void AudioBgmDataProviderByDecode::CatchUpSeek() {
  const int64_t now = NowMs();
  // The wanted position moves on with the clock: with a target of 10000, 50 ms since the seek and
  // a position still at 10000, the lag is 50.
  const int64_t lag = seek_target_ms_ + (now - seek_time_ms_) - GetPosition();
  if (seek_time_ms_ <= 0 || compensated_ms_ >= kMaxCompensationMs || enable_seek_precisely_ ||
      lag <= 0) {
    seek_time_ms_ = 0;
    compensated_ms_ = 0;
    return;
  }
  const int64_t readable_ms = bgm_internal::BgmBytesToMs(buffer_.GetReadableForward());
  // With a lag of 50, 40 ms readable and 45 ms already compensated, only 15 ms are skipped, which
  // uses up the 60.
  const int64_t n = std::min({lag, readable_ms, kMaxCompensationMs - compensated_ms_});
  // Nothing readable yet: the seek time stays set, so the next chunk tries again.
  if (n <= 0)
    return;
  std::vector<uint8_t> discarded(static_cast<size_t>(n * kBgmBytesPerMs));
  // Reading into a scratch buffer is what moves the read position forward; the bytes themselves
  // are not used.
  buffer_.ReadBytes(discarded.data(), n * kBgmBytesPerMs);
  compensated_ms_ += n;
  // Ends the catch-up when less than 5 ms of lag remain or the budget is spent.
  if (std::abs(lag - n) < 5 || compensated_ms_ > kMaxCompensationMs - 1) {
    seek_time_ms_ = 0;
    compensated_ms_ = 0;
  }
}

void AudioBgmDataProviderByDecode::ReportDecodeProgress(int64_t position_ms) {
  // Path, range and position are copied when posting, so the report describes this moment even if
  // a new open follows. A listener that is gone by then is skipped.
  PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<AudioBgmDataProviderListener> weak, const std::string& path,
                        int64_t position, int64_t start, int64_t end) {
                       if (std::shared_ptr<AudioBgmDataProviderListener> listener = weak.lock())
                         listener->OnDecodeProgress(path, position, start, end);
                     },
                     listener_, path_, position_ms, start_ms_.load(), end_ms_.load()));
}

void AudioBgmDataProviderByDecode::PostListenerError(int32_t code, const std::string& message) {
  PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<AudioBgmDataProviderListener> weak, int32_t error_code,
                        const std::string& text) {
                       if (std::shared_ptr<AudioBgmDataProviderListener> listener = weak.lock())
                         listener->OnDecodeError(error_code, text);
                     },
                     listener_, code, message));
}

}  // namespace mirava
