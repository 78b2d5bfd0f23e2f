#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_ffmpeg.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/base_paths.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/http/http_client.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

const char kBgmCaBundleConfigKey[] = "com.mirava.audio.bgm.ca.bundle";
const char kBgmMaxDownloadBytesConfigKey[] = "com.mirava.audio.bgm.download.max.bytes";

namespace {

using Clock = std::chrono::steady_clock;

// Size of the I/O context's read buffer.
constexpr int kIoBufferBytes = 32 * 1024;
// Bytes and time the demuxer may look at to find the streams: enough for
// every audio container, small enough that hostile input cannot stall Open.
constexpr int64_t kProbeBytes = 4 * 1024 * 1024;
constexpr int64_t kAnalyzeDurationUs = 5 * 1000 * 1000;
// One DecodeNext reads at most this many packets that give no audio (other
// streams, a codec's start-up, the part before a seek target); the next call
// goes on, so a file of other streams still reaches its end.
constexpr int kMaxIdlePacketsPerStep = 64;
// Wall-clock bound of one DecodeNext, Seek or SetTrackIndex: a demuxer that
// stops making progress is interrupted.
constexpr auto kStepTimeout = std::chrono::seconds(5);
// Consecutive packets the decoder rejects before the stream counts as
// undecodable.
constexpr int kMaxConsecutiveDecodeErrors = 32;
// A decoded frame above this many samples per channel is refused (no codec
// produces it; it would only be a way to make us allocate).
constexpr int kMaxFrameSamples = 1 << 20;

// FFmpeg's own diagnostics (damaged input is normal for it to remark on) go
// to our log at verbose level instead of standard error.
void ForwardFfmpegLog(void* context, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING)
    return;
  static int print_prefix = 1;
  char line[512];
  av_log_format_line2(context, level, format, args, line, sizeof(line), &print_prefix);
  LogPrintfPlainTagged(-1, __FILE__, __LINE__, &kAudioBgmLogTag, "%sffmpeg: %s", "", line);
}

void InstallFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&ForwardFfmpegLog); });
}

// Samples at |rate| from |start_ms| to |target_ms|, 0 when the target is
// not later. Both times come from the file (a frame's timestamp, a seek
// target taken from the file's own duration), so the count saturates at the
// int64 maximum instead of overflowing: a gap longer than any stream drops
// the rest of it, as a seek past the end would.
int64_t SamplesBetween(int64_t start_ms, int64_t target_ms, int32_t rate) {
  if (target_ms <= start_ms)
    return 0;
  int64_t gap_ms = 0;
  int64_t scaled = 0;
  if (__builtin_sub_overflow(target_ms, start_ms, &gap_ms) ||
      __builtin_mul_overflow(gap_ms, static_cast<int64_t>(rate), &scaled)) {
    return std::numeric_limits<int64_t>::max();
  }
  return scaled / 1000;
}

int32_t PositiveError(int error) {
  return error < 0 ? -error : error;
}

std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof(text));
  return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// An anonymous file in the application's temporary folder (or $TMPDIR,
// /tmp): it has no name, so it disappears with its descriptor whatever
// happens. -1 on failure.
int OpenAnonymousTempFile() {
  std::vector<std::string> dirs;
  base::FilePath temp;
  if (base::PathService::Get(base::DIR_TEMP_FILES, &temp) && !temp.value().empty())
    dirs.push_back(temp.value());
  const char* env = getenv("TMPDIR");
  if (env && *env)
    dirs.push_back(env);
  dirs.push_back("/tmp");
  for (const std::string& dir : dirs) {
#ifdef O_TMPFILE
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
      return fd;
#endif
    std::string name = dir + "/bgm_download_XXXXXX";
    const int named = mkostemp(&name[0], O_CLOEXEC);
    if (named >= 0) {
      unlink(name.c_str());
      return named;
    }
  }
  return -1;
}

// Downloads |url| into |fd| with the SDK's HTTP client within |timeout| and
// at most |max_bytes| bytes. Answers 0 or an open code.
int32_t DownloadUrl(const std::string& url, int fd, Clock::duration timeout, int64_t max_bytes) {
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool too_large = false;
    bool write_failed = false;
    int64_t bytes = 0;
    HttpRequestResult result = kHttpRequestPending;
    int32_t code = 0;
  };
  auto state = std::make_shared<State>();

  ConfigCenter* center = ConfigCenter::GetInstance();
  HttpClientConfig config;
  config.ca_bundle_path = center->GetString(kBgmCaBundleConfigKey, "");
  const int64_t timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  config.connect_timeout_ms = static_cast<int32_t>(std::clamp<int64_t>(timeout_ms, 1, 10000));
  config.stall_timeout_ms = config.connect_timeout_ms;
  std::unique_ptr<HttpClient> client = CreateHttpClient(config);

  HttpRequest request;
  request.url = url;
  request.method = "GET";
  // Runs on the client's callback thread; writes the body straight to the
  // file. Too much data pauses the transfer, which the waiter then cancels.
  auto on_event = [state, fd, max_bytes](HttpRequestResult result, const HttpRequest&,
                                         std::unique_ptr<HttpResponse> response, bool* pause) {
    std::lock_guard<std::mutex> hold(state->lock);
    if (state->done)
      return;
    if (result != kHttpRequestPending) {
      state->result = result;
      state->code = response ? response->code : 0;
      state->done = true;
      state->changed.notify_all();
      return;
    }
    if (!pause || !response)
      return;  // the headers event
    const size_t n = response->body.size();
    if (state->bytes + static_cast<int64_t>(n) > max_bytes) {
      state->too_large = true;
    } else {
      const uint8_t* p = response->body.data();
      size_t left = n;
      while (left > 0) {
        const ssize_t written = write(fd, p, left);
        if (written < 0 && errno == EINTR)
          continue;
        if (written <= 0) {
          state->write_failed = true;
          break;
        }
        p += written;
        left -= static_cast<size_t>(written);
      }
      state->bytes += static_cast<int64_t>(n);
    }
    if (state->too_large || state->write_failed) {
      *pause = true;
      state->done = true;
      state->changed.notify_all();
    }
  };
  const int64_t id = client->SendStreaming(request, base::BindRepeating(on_event));
  if (id < 0)
    return kMusicDecoderErrorOpenFailed;

  bool in_time = false;
  {
    std::unique_lock<std::mutex> hold(state->lock);
    in_time = state->changed.wait_until(hold, Clock::now() + timeout, [&] { return state->done; });
    state->done = true;  // late events do nothing
  }
  client->Cancel(id);
  client.reset();

  std::lock_guard<std::mutex> hold(state->lock);
  if (!in_time) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag, "%sDownload timed out after %lld ms",
                    "", static_cast<long long>(timeout_ms));
    return kMusicDecoderErrorTimeout;
  }
  if (state->too_large) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag,
                    "%sDownload refused: more than %lld bytes", "",
                    static_cast<long long>(max_bytes));
    return kMusicDecoderErrorOpenFailed;
  }
  if (state->write_failed)
    return kMusicDecoderErrorOpenFailed;
  if (state->result != kHttpRequestSucceeded) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag, "%sDownload failed, code %d", "",
                    state->code);
    return state->code == 404 ? kMusicDecoderErrorFileNotFound : kMusicDecoderErrorIo;
  }
  return 0;
}

}  // namespace

class MusicResourceDecoderFfmpeg::Impl {
 public:
  Impl() { InstallFfmpegLog(); }
  ~Impl() { Close(); }

  int32_t OpenFile(const std::string& path) {
    Close();
    statistics_ = MusicResourceDecoderStatistics();  // kept across Close
    if (path.empty())
      return kMusicDecoderErrorOpenFailed;
    if (StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://"))
      return OpenUrl(path);
    if (path.find("://") != std::string::npos) {
      LogPrintfTagged(2, __FILE__, __LINE__, &kAudioBgmLogTag, "%sUnsupported url scheme", "");
      return kMusicDecoderErrorOpenFailed;
    }
    // Non-blocking: opening a FIFO or a device must not wait; only regular
    // files are accepted below.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
      return errno == ENOENT ? kMusicDecoderErrorFileNotFound : kMusicDecoderErrorOpenFailed;
    struct stat info;
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      Close();
      return kMusicDecoderErrorOpenFailed;
    }
    file_size_ = info.st_size;
    return OpenDemuxer();
  }

  int32_t OpenMemory(const uint8_t* data, size_t size) {
    Close();
    statistics_ = MusicResourceDecoderStatistics();
    if (!data && size > 0)
      return kMusicDecoderErrorOpenFailed;
    memory_ = data;
    file_size_ = static_cast<int64_t>(size);
    return OpenDemuxer();
  }

  void Close() {
    avcodec_free_context(&codec_);
    swr_free(&swr_);
    av_channel_layout_uninit(&swr_in_layout_);
    if (format_) {
      avformat_close_input(&format_);
    }
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
    memory_ = nullptr;
    file_size_ = 0;
    read_offset_ = 0;
    stream_index_ = -1;
    end_reported_ = false;
    draining_ = false;
    decode_errors_ = 0;
    skip_to_ms_ = -1;
    skip_samples_ = 0;
    duration_ms_ = 0;
    chunk_.clear();
    std::lock_guard<std::mutex> hold(tracks_lock_);
    tracks_.clear();
  }

  void SetOutputFormat(int32_t rate, int32_t channels) {
    if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8)
      return;
    if (rate == out_rate_ && channels == out_channels_)
      return;
    out_rate_ = rate;
    out_channels_ = channels;
    swr_free(&swr_);  // rebuilt for the next frame
  }

  void SetOpenTimeout(int32_t timeout_us) {
    open_timeout_ = std::chrono::microseconds(std::max<int32_t>(timeout_us, 1000));
  }

  void SetCallback(MusicResourceDecoderCallback* callback) { callback_ = callback; }

  bool Seek(int64_t position_ms) {
    if (!format_ || !codec_ || position_ms < 0)
      return false;
    if (duration_ms_ > 0 && position_ms > duration_ms_)
      position_ms = duration_ms_;
    deadline_ = Clock::now() + kStepTimeout;
    const int64_t target = av_rescale(position_ms, AV_TIME_BASE, 1000);
    int ret =
        avformat_seek_file(format_, -1, std::numeric_limits<int64_t>::min(), target, target, 0);
    if (ret < 0)
      ret = avformat_seek_file(format_, -1, std::numeric_limits<int64_t>::min(), target, target,
                               AVSEEK_FLAG_ANY);
    if (ret < 0) {
      LogPrintfTagged(1, __FILE__, __LINE__, &kAudioBgmLogTag, "%sSeek to %lld ms failed: %s", "",
                      static_cast<long long>(position_ms), AvErrorText(ret).c_str());
      return false;
    }
    avcodec_flush_buffers(codec_);
    swr_free(&swr_);
    end_reported_ = false;
    draining_ = false;
    decode_errors_ = 0;
    skip_to_ms_ = position_ms;
    skip_samples_ = 0;
    return true;
  }

  bool SetTrackIndex(int32_t index) {
    std::vector<int> streams;
    {
      std::lock_guard<std::mutex> hold(tracks_lock_);
      for (const Track& track : tracks_)
        streams.push_back(track.stream_index);
    }
    if (!format_ || index < 0 || index >= static_cast<int32_t>(streams.size()))
      return false;
    if (streams[index] == stream_index_)
      return true;
    const int previous = stream_index_;
    if (OpenCodec(streams[index]) != 0) {
      OpenCodec(previous);
      return false;
    }
    return true;
  }

  void DecodeNext() {
    if (!format_ || !codec_ || end_reported_)
      return;
    deadline_ = Clock::now() + kStepTimeout;
    const size_t chunk_bytes = static_cast<size_t>(out_rate_) *
                               MusicResourceDecoderFfmpeg::kMinChunkMs / 1000 * out_channels_ * 2;
    int idle_packets = 0;
    while (chunk_.size() < chunk_bytes && idle_packets < kMaxIdlePacketsPerStep) {
      const size_t chunk_before = chunk_.size();
      if (!draining_) {
        const int read = av_read_frame(format_, packet_);
        if (read == AVERROR_EOF || (read < 0 && avio_feof(format_->pb))) {
          draining_ = true;
          avcodec_send_packet(codec_, nullptr);
        } else if (read < 0) {
          ReportError("read failed: " + AvErrorText(read));
          return;
        } else {
          const bool ours = packet_->stream_index == stream_index_;
          int sent = 0;
          if (ours)
            sent = avcodec_send_packet(codec_, packet_);
          av_packet_unref(packet_);
          if (!ours) {
            ++idle_packets;
            continue;
          }
          if (sent < 0 && sent != AVERROR(EAGAIN)) {
            // A damaged packet: skip it, as players do, unless the stream is
            // damaged throughout.
            if (++decode_errors_ > kMaxConsecutiveDecodeErrors) {
              ReportError("decode failed: " + AvErrorText(sent));
              return;
            }
            ++idle_packets;
            continue;
          }
        }
      }
      int received = 0;
      while ((received = avcodec_receive_frame(codec_, frame_)) >= 0) {
        decode_errors_ = 0;
        const bool ok = Convert(frame_);
        av_frame_unref(frame_);
        if (!ok)
          return;
      }
      if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
        if (++decode_errors_ > kMaxConsecutiveDecodeErrors) {
          ReportError("decode failed: " + AvErrorText(received));
          return;
        }
      }
      if (draining_ && received == AVERROR_EOF) {
        FlushResampler();
        DeliverChunk();
        end_reported_ = true;
        if (callback_)
          callback_->OnDecodeComplete();
        return;
      }
      if (IsPastDeadline()) {
        ReportError("decode step timed out");
        return;
      }
      if (chunk_.size() == chunk_before)
        ++idle_packets;
    }
    DeliverChunk();
  }

  int64_t duration_ms() const { return duration_ms_; }

  int32_t GetTrackCount() {
    std::lock_guard<std::mutex> hold(tracks_lock_);
    return static_cast<int32_t>(tracks_.size());
  }

  std::string GetTrackInfo(int32_t index) {
    std::lock_guard<std::mutex> hold(tracks_lock_);
    if (index < 0 || index >= static_cast<int32_t>(tracks_.size()))
      return std::string();
    return tracks_[index].info;
  }

  MusicResourceDecoderStatistics statistics() const { return statistics_; }

 private:
  struct Track {
    int stream_index = -1;
    std::string info;
  };

  int32_t OpenUrl(const std::string& url) {
    fd_ = OpenAnonymousTempFile();
    if (fd_ < 0) {
      LogPrintfTagged(2, __FILE__, __LINE__, &kAudioBgmLogTag, "%sNo temporary file for download",
                      "");
      return kMusicDecoderErrorOpenFailed;
    }
    const int64_t configured = ConfigCenter::GetInstance()
                                   ->GetValue(kBgmMaxDownloadBytesConfigKey, std::nullopt)
                                   .value.value_or(kBgmDefaultMaxDownloadBytes);
    const int64_t max_bytes = configured > 0 ? configured : kBgmDefaultMaxDownloadBytes;
    const Clock::time_point start = Clock::now();
    const int32_t downloaded = DownloadUrl(url, fd_, open_timeout_, max_bytes);
    if (downloaded != 0) {
      Close();
      return downloaded;
    }
    struct stat info;
    if (fstat(fd_, &info) != 0) {
      Close();
      return kMusicDecoderErrorIo;
    }
    file_size_ = info.st_size;
    // The rest of the open timeout is left for the demuxer.
    const Clock::duration used = Clock::now() - start;
    return OpenDemuxer(used < open_timeout_ ? open_timeout_ - used : Clock::duration::zero());
  }

  int32_t OpenDemuxer() { return OpenDemuxer(open_timeout_); }

  int32_t OpenDemuxer(Clock::duration timeout) {
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    format_ = avformat_alloc_context();
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer)
      io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &Impl::ReadPacket, nullptr,
                               &Impl::SeekInput);
    if (!io_ && buffer)
      av_free(buffer);
    if (!packet_ || !frame_ || !format_ || !io_) {
      avformat_free_context(format_);
      format_ = nullptr;
      Close();
      return kMusicDecoderErrorOpenFailed;
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->probesize = kProbeBytes;
    format_->format_probesize = static_cast<int>(std::min<int64_t>(kProbeBytes, INT32_MAX));
    format_->max_analyze_duration = kAnalyzeDurationUs;
    // Nothing the file names is ever opened: playlists, references and
    // nested resources are refused.
    format_->io_open = &Impl::RefuseNestedOpen;
    format_->interrupt_callback.callback = &Impl::Interrupt;
    format_->interrupt_callback.opaque = this;
    deadline_ = Clock::now() + timeout;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    int ret = avformat_open_input(&format_, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (ret < 0) {
      // avformat_open_input frees the context on failure.
      format_ = nullptr;
      const bool timed_out = IsPastDeadline();
      Close();
      return timed_out ? kMusicDecoderErrorTimeout : MapOpenError(ret);
    }
    ret = avformat_find_stream_info(format_, nullptr);
    if (ret < 0) {
      const bool timed_out = IsPastDeadline();
      Close();
      return timed_out ? kMusicDecoderErrorTimeout : MapOpenError(ret);
    }
    std::vector<Track> tracks;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVCodecParameters* parameters = format_->streams[i]->codecpar;
      if (parameters->codec_type != AVMEDIA_TYPE_AUDIO)
        continue;
      Track track;
      track.stream_index = static_cast<int>(i);
      const AVDictionaryEntry* language =
          av_dict_get(format_->streams[i]->metadata, "language", nullptr, 0);
      char text[256];
      snprintf(text, sizeof(text), "index:%zu,codec:%s,sample_rate:%d,channels:%d,language:%s",
               tracks.size(), avcodec_get_name(parameters->codec_id), parameters->sample_rate,
               parameters->ch_layout.nb_channels, language ? language->value : "");
      track.info = text;
      tracks.push_back(track);
    }
    const int best = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (tracks.empty() || best < 0) {
      Close();
      return kMusicDecoderErrorNoAudioStream;
    }
    {
      std::lock_guard<std::mutex> hold(tracks_lock_);
      tracks_ = tracks;
    }
    if (OpenCodec(best) != 0) {
      Close();
      return kMusicDecoderErrorOpenFailed;
    }
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
      duration_ms_ = av_rescale(format_->duration, 1000, AV_TIME_BASE);
    } else {
      const AVStream* stream = format_->streams[best];
      if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        duration_ms_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    }
    return 0;
  }

  int32_t OpenCodec(int stream_index) {
    if (stream_index < 0 || stream_index >= static_cast<int>(format_->nb_streams))
      return kMusicDecoderErrorOpenFailed;
    avcodec_free_context(&codec_);
    swr_free(&swr_);
    stream_index_ = -1;
    const AVCodecParameters* parameters = format_->streams[stream_index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder) {
      LogPrintfTagged(2, __FILE__, __LINE__, &kAudioBgmLogTag, "%sNo decoder for codec %s", "",
                      avcodec_get_name(parameters->codec_id));
      return kMusicDecoderErrorOpenFailed;
    }
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, parameters) < 0) {
      avcodec_free_context(&codec_);
      return kMusicDecoderErrorOpenFailed;
    }
    codec_->thread_count = 1;
    codec_->pkt_timebase = format_->streams[stream_index]->time_base;
    const int ret = avcodec_open2(codec_, decoder, nullptr);
    if (ret < 0) {
      LogPrintfTagged(2, __FILE__, __LINE__, &kAudioBgmLogTag, "%sOpen decoder failed: %s", "",
                      AvErrorText(ret).c_str());
      avcodec_free_context(&codec_);
      return kMusicDecoderErrorOpenFailed;
    }
    stream_index_ = stream_index;
    decode_errors_ = 0;
    return 0;
  }

  static int32_t MapOpenError(int error) {
    if (error == AVERROR(ENOENT) || error == AVERROR(EIO) || error == AVERROR(ETIMEDOUT) ||
        error == AVERROR_STREAM_NOT_FOUND)
      return PositiveError(error);
    return kMusicDecoderErrorOpenFailed;
  }

  // (Re)builds the resampler for |frame|'s format. False when impossible.
  bool EnsureResampler(const AVFrame* frame) {
    const bool same = swr_ && frame->format == swr_in_format_ &&
                      frame->sample_rate == swr_in_rate_ &&
                      av_channel_layout_compare(&frame->ch_layout, &swr_in_layout_) == 0;
    if (same)
      return true;
    FlushResampler();  // a format change mid-stream keeps the old tail
    swr_free(&swr_);
    av_channel_layout_uninit(&swr_in_layout_);
    AVChannelLayout in_layout = {};  // zeroed: copy and uninit read it
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0) {
      if (frame->ch_layout.nb_channels <= 0)
        return false;
      av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0) {
      return false;
    }
    AVChannelLayout out_layout = {};
    av_channel_layout_default(&out_layout, out_channels_);
    int ret = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, out_rate_, &in_layout,
                                  static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                  nullptr);
    av_channel_layout_uninit(&out_layout);
    if (ret >= 0 && in_layout.nb_channels == 1 && out_channels_ == 2) {
      // A mono file plays at its own level on both channels: each sample
      // twice. The resampler's own mix would spread the centre channel over
      // left and right at -3 dB each.
      static const double kMonoToStereo[2] = {1.0, 1.0};
      ret = swr_set_matrix(swr_, kMonoToStereo, 1);
    }
    if (ret >= 0)
      ret = swr_init(swr_);
    if (ret < 0) {
      av_channel_layout_uninit(&in_layout);
      swr_free(&swr_);
      return false;
    }
    av_channel_layout_uninit(&in_layout);
    // The frame's own layout is the key, as frames carry it (an unspecified
    // layout stays unspecified), so an unchanged format keeps the resampler
    // and its buffered samples.
    if (av_channel_layout_copy(&swr_in_layout_, &frame->ch_layout) < 0) {
      swr_free(&swr_);
      return false;
    }
    swr_in_format_ = frame->format;
    swr_in_rate_ = frame->sample_rate;
    return true;
  }

  // Converts |frame| onto the end of the chunk. False after a reported error.
  bool Convert(const AVFrame* frame) {
    if (frame->nb_samples <= 0)
      return true;
    if (frame->nb_samples > kMaxFrameSamples || frame->sample_rate <= 0 ||
        frame->sample_rate > 768000 || !EnsureResampler(frame)) {
      ReportError("unsupported decoded audio format");
      return false;
    }
    if (skip_to_ms_ >= 0) {
      // The first frame after a seek: drop what lies before the target.
      const int64_t pts = frame->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE) {
        const AVRational base = format_->streams[stream_index_]->time_base;
        const int64_t start_ms = av_rescale_q(pts, base, AVRational{1, 1000});
        skip_samples_ = SamplesBetween(start_ms, skip_to_ms_, out_rate_);
      }
      skip_to_ms_ = -1;
    }
    return Resample(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  }

  // Drains what the resampler still holds (its filter delay) at the end.
  void FlushResampler() {
    if (swr_)
      Resample(nullptr, 0);
  }

  // Converts |input_samples| (none: flush) onto the end of the chunk. The
  // room covers the resampler's delay plus the new input, so nothing stays
  // behind.
  bool Resample(const uint8_t** input, int input_samples) {
    const size_t frame_bytes = static_cast<size_t>(out_channels_) * 2;
    const int64_t room = av_rescale_rnd(swr_get_delay(swr_, swr_in_rate_) + input_samples,
                                        out_rate_, swr_in_rate_, AV_ROUND_UP) +
                         32;
    if (room <= 0 || room > kMaxFrameSamples * 8LL) {
      ReportError("resampler failed");
      return false;
    }
    // The resampler writes straight into the chunk.
    const size_t start = chunk_.size();
    chunk_.resize(start + static_cast<size_t>(room) * frame_bytes);
    uint8_t* out = chunk_.data() + start;
    const int produced = swr_convert(swr_, &out, static_cast<int>(room), input, input_samples);
    if (produced < 0) {
      chunk_.resize(start);
      ReportError("resampler failed");
      return false;
    }
    int64_t first = 0;
    if (skip_samples_ > 0) {
      first = std::min<int64_t>(skip_samples_, produced);
      skip_samples_ -= first;
    }
    const size_t bytes = static_cast<size_t>(produced - first) * frame_bytes;
    if (first > 0 && bytes > 0)
      memmove(out, out + first * frame_bytes, bytes);
    chunk_.resize(start + bytes);
    return true;
  }

  // Hands the chunk, when it holds anything, to OnDecodedData.
  void DeliverChunk() {
    if (chunk_.empty())
      return;
    std::shared_ptr<AudioFrame> frame =
        AudioFrame::AudioFramePcm(chunk_.size(), out_rate_, out_channels_);
    frame->SetSize(chunk_.size());
    memcpy(frame->MutableData(), chunk_.data(), chunk_.size());
    statistics_.output_bytes += static_cast<int64_t>(chunk_.size());
    chunk_.clear();  // keeps its capacity for the next call
    if (callback_)
      callback_->OnDecodedData(std::move(frame));
  }

  void ReportError(const std::string& message) {
    DeliverChunk();        // what decoded before the failure still plays
    end_reported_ = true;  // nothing more comes out of this stream
    LogPrintfTagged(2, __FILE__, __LINE__, &kAudioBgmLogTag, "%sMusic %s", "", message.c_str());
    if (callback_)
      callback_->OnDecodeError(static_cast<int32_t>(BgmErrorCode::kDecodeFailed), message);
  }

  bool IsPastDeadline() const { return Clock::now() > deadline_; }

  static int Interrupt(void* opaque) { return static_cast<Impl*>(opaque)->IsPastDeadline(); }

  static int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
  }

  static int ReadPacket(void* opaque, uint8_t* buffer, int size) {
    Impl* self = static_cast<Impl*>(opaque);
    if (size <= 0)
      return 0;
    if (self->read_offset_ >= self->file_size_)
      return AVERROR_EOF;
    const int64_t left = self->file_size_ - self->read_offset_;
    const int wanted = static_cast<int>(std::min<int64_t>(size, left));
    int got = 0;
    if (self->memory_) {
      memcpy(buffer, self->memory_ + self->read_offset_, static_cast<size_t>(wanted));
      got = wanted;
    } else {
      ssize_t n;
      do {
        n = pread(self->fd_, buffer, static_cast<size_t>(wanted), self->read_offset_);
      } while (n < 0 && errno == EINTR);
      if (n < 0)
        return AVERROR(EIO);
      if (n == 0)
        return AVERROR_EOF;
      got = static_cast<int>(n);
    }
    self->read_offset_ += got;
    self->statistics_.input_bytes += got;
    return got;
  }

  static int64_t SeekInput(void* opaque, int64_t offset, int whence) {
    Impl* self = static_cast<Impl*>(opaque);
    if (whence & AVSEEK_SIZE)
      return self->file_size_;
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        base = 0;
        break;
      case SEEK_CUR:
        base = self->read_offset_;
        break;
      case SEEK_END:
        base = self->file_size_;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset))
      return AVERROR(EINVAL);
    const int64_t position = base + offset;
    if (position < 0)
      return AVERROR(EINVAL);
    self->read_offset_ = position;
    return position;
  }

  MusicResourceDecoderCallback* callback_ = nullptr;
  Clock::duration open_timeout_ = std::chrono::seconds(10);
  Clock::time_point deadline_;
  int32_t out_rate_ = 48000;
  int32_t out_channels_ = 2;

  // The input: a file descriptor (local file or downloaded copy) or memory.
  int fd_ = -1;
  const uint8_t* memory_ = nullptr;
  int64_t file_size_ = 0;
  int64_t read_offset_ = 0;

  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* swr_ = nullptr;
  int swr_in_format_ = -1;
  int swr_in_rate_ = 0;
  AVChannelLayout swr_in_layout_{};

  int stream_index_ = -1;
  int64_t duration_ms_ = 0;
  bool draining_ = false;
  bool end_reported_ = false;
  int decode_errors_ = 0;
  // After a seek: the target (ms) until the first frame is seen, then the
  // output samples still to drop.
  int64_t skip_to_ms_ = -1;
  int64_t skip_samples_ = 0;
  // PCM of the running DecodeNext, delivered as one chunk when it returns;
  // empty between calls.
  std::vector<uint8_t> chunk_;
  MusicResourceDecoderStatistics statistics_;

  // GetTrackInfo and GetTrackCount may come from another thread.
  std::mutex tracks_lock_;
  std::vector<Track> tracks_;
};

MusicResourceDecoderFfmpeg::MusicResourceDecoderFfmpeg() : impl_(std::make_unique<Impl>()) {}
MusicResourceDecoderFfmpeg::~MusicResourceDecoderFfmpeg() = default;

int32_t MusicResourceDecoderFfmpeg::OpenMemory(const uint8_t* data, size_t size) {
  return impl_->OpenMemory(data, size);
}
int32_t MusicResourceDecoderFfmpeg::Open(const std::string& path) {
  return impl_->OpenFile(path);
}
void MusicResourceDecoderFfmpeg::Close() {
  impl_->Close();
}
bool MusicResourceDecoderFfmpeg::Seek(int64_t position_ms) {
  return impl_->Seek(position_ms);
}
void MusicResourceDecoderFfmpeg::SetOutputFormat(int32_t sample_rate, int32_t channels) {
  impl_->SetOutputFormat(sample_rate, channels);
}
void MusicResourceDecoderFfmpeg::SetOpenTimeout(int32_t timeout_us) {
  impl_->SetOpenTimeout(timeout_us);
}
void MusicResourceDecoderFfmpeg::SetCallback(MusicResourceDecoderCallback* callback) {
  impl_->SetCallback(callback);
}
bool MusicResourceDecoderFfmpeg::SetTrackIndex(int32_t index) {
  return impl_->SetTrackIndex(index);
}
void MusicResourceDecoderFfmpeg::DecodeNext() {
  impl_->DecodeNext();
}
int64_t MusicResourceDecoderFfmpeg::GetDuration() {
  return impl_->duration_ms();
}
int32_t MusicResourceDecoderFfmpeg::GetTrackCount() {
  return impl_->GetTrackCount();
}
std::string MusicResourceDecoderFfmpeg::GetTrackInfo(int32_t index) {
  return impl_->GetTrackInfo(index);
}
MusicResourceDecoderStatistics MusicResourceDecoderFfmpeg::GetStatistics() {
  return impl_->statistics();
}

}  // namespace mirava
