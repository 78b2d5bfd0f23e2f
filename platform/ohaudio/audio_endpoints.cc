// Playout sinks, capture sources and the choice among them.

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "common_audio/wav_file.h"
#include "common_audio/wav_header.h"
#include "internal/audio_stream.h"
#include "internal/endpoints.h"

namespace ohaudio {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Writes played audio to a WAV file. The first block sets the file's channel count, and later
// blocks are mapped to it. Each flush rewrites the header at the front with the samples counted so
// far. MakeWavFilePlayoutSink flushes before the first block, which reserves the header's place;
// without that the samples would start at offset 0 and be overwritten.
class WavFilePlayoutSink : public PlayoutSink {
 public:
  explicit WavFilePlayoutSink(FILE* file) : file_(file) {}
  ~WavFilePlayoutSink() override {
    Flush();
    fclose(file_);
  }

  void Write(int32_t rate, int32_t channels, const int16_t* samples, size_t frames) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (channels_ == 0) {
      channels_ = channels;
      sample_rate_ = rate;
    }
    mapped_.resize(frames * channels_);
    internal::MapChannels(samples, channels, mapped_.data(), channels_, frames);
    // Counts what fwrite accepted, over all channels: 480 stereo frames add 960.
    num_samples_ += fwrite(mapped_.data(), sizeof(int16_t), mapped_.size(), file_);
  }

  void Flush() override {
    std::lock_guard<std::mutex> guard(lock_);
    uint8_t header[mirava::kWavMaxHeaderSize];
    size_t header_size = 0;
    // Before the first block one channel and 48000 Hz stand in, since a header needs some format.
    // Rewriting in place relies on the header keeping its length.
    mirava::WriteWavHeader(channels_ > 0 ? channels_ : 1, sample_rate_ > 0 ? sample_rate_ : 48000,
                           mirava::kWavFormatPcm, num_samples_, header, &header_size);
    if (header_size == 0 || fseek(file_, 0, SEEK_SET) != 0)
      return;
    fwrite(header, 1, header_size, file_);
    // Back to the end, so that the next block is appended rather than written over the first
    // samples.
    fseek(file_, 0, SEEK_END);
    fflush(file_);
  }

 private:
  std::mutex lock_;
  FILE* const file_;
  int32_t channels_ = 0;
  int32_t sample_rate_ = 0;
  size_t num_samples_ = 0;  // all channels
  std::vector<int16_t> mapped_;
};

// Plays |samples| once, then silence.
class MemoryCaptureSource : public CaptureSource {
 public:
  MemoryCaptureSource(std::vector<int16_t> samples, int32_t channels)
      : samples_(std::move(samples)), channels_(std::max(channels, 1)) {}

  void Read(int32_t, int32_t channels, int16_t* samples, size_t frames) override {
    std::lock_guard<std::mutex> guard(lock_);
    // position_ counts single samples, not frames. An incomplete last frame is never played: 7
    // stereo samples give 3 frames.
    const size_t available = (samples_.size() - position_) / channels_;
    const size_t taken = std::min(frames, available);
    internal::MapChannels(samples_.data() + position_, channels_, samples, channels, taken);
    std::fill(samples + taken * channels, samples + frames * channels, 0);
    position_ += taken * channels_;
  }

 private:
  std::mutex lock_;
  const std::vector<int16_t> samples_;
  const int32_t channels_;
  size_t position_ = 0;
};

// Plays a WAV file once, then silence. It reports the file's own rate, and SelectCaptureSource
// refuses a stream with another.
class WavFileCaptureSource : public CaptureSource {
 public:
  explicit WavFileCaptureSource(std::unique_ptr<mirava::WavReader> reader)
      : reader_(std::move(reader)) {}

  int32_t sample_rate() const override { return reader_->sample_rate(); }

  void Read(int32_t, int32_t channels, int16_t* samples, size_t frames) override {
    std::lock_guard<std::mutex> guard(lock_);
    const int32_t file_channels = static_cast<int32_t>(reader_->num_channels());
    buffer_.resize(frames * file_channels);
    // ReadSamples counts over all channels, so its result is divided down to frames.
    // MakeWavFileCaptureSource turns away files with no channels, which keeps the divisor above
    // zero.
    const size_t taken = reader_->ReadSamples(buffer_.size(), buffer_.data()) / file_channels;
    internal::MapChannels(buffer_.data(), file_channels, samples, channels, taken);
    std::fill(samples + taken * channels, samples + frames * channels, 0);
  }

 private:
  std::mutex lock_;
  const std::unique_ptr<mirava::WavReader> reader_;
  std::vector<int16_t> buffer_;
};

class ToneCaptureSource : public CaptureSource {
 public:
  ToneCaptureSource(double frequency_hz, double amplitude)
      : frequency_hz_(frequency_hz), amplitude_(std::clamp(amplitude, 0.0, 1.0) * 32767) {}

  void Read(int32_t rate, int32_t channels, int16_t* samples, size_t frames) override {
    std::lock_guard<std::mutex> guard(lock_);
    // frame_index_ runs on from one read to the next, so the wave has no jump between blocks. At
    // 1000 Hz and a rate of 48000 a cycle takes 48 frames, with its crest at frame 12.
    for (size_t frame = 0; frame < frames; ++frame, ++frame_index_) {
      const double phase = 2 * kPi * frequency_hz_ * static_cast<double>(frame_index_) / rate;
      const int16_t value = static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase)));
      std::fill(samples + frame * channels, samples + (frame + 1) * channels, value);
    }
  }

 private:
  std::mutex lock_;
  const double frequency_hz_;
  const double amplitude_;
  uint64_t frame_index_ = 0;
};

// Renderers' audio into capturers; see SetEchoPath. Played audio is kept as
// echo samples at the renderers' rate in |echo_|; |position_| is the next
// capture sample's place in it. A position beyond the end is audio the
// capture has already taken as silence (a late renderer, whose callbacks
// catch up): the samples that arrive for it are dropped, so that the echo
// stays |delay_ms| behind. More than kMaxLateMs of it counts as a renderer
// that lost time.
class EchoPath : public PlayoutSink, public CaptureSource {
 public:
  // An empty response becomes the single tap 1.0, an echo equal to the mono mix. There is thus at
  // least one tap, which the ring arithmetic on history_ needs.
  EchoPath(std::vector<float> room_response,
           int32_t delay_ms,
           std::shared_ptr<CaptureSource> near_end)
      : taps_(room_response.empty() ? std::vector<float>{1.0f} : std::move(room_response)),
        delay_ms_(std::max(delay_ms, 0)),
        near_end_(std::move(near_end)) {}

  void Write(int32_t rate, int32_t channels, const int16_t* samples, size_t frames) override {
    std::lock_guard<std::mutex> guard(lock_);
    const internal::Nanos now = internal::ClockNow();
    // Samples in echo_ are at the old rate and cannot be joined with new ones, so a change of rate
    // starts over, delay included.
    if (rate != played_rate_) {
      played_rate_ = rate;
      StopPlayingLocked();
    }
    if (!playing_) {
      // A new stream of played audio: the microphone hears it after the delay.
      playing_ = true;
      // The delay is made of zeros put ahead of the audio: 50 ms at 48000 Hz are 2400 samples.
      echo_.insert(echo_.end(), static_cast<size_t>(delay_ms_) * rate / 1000, 0.0f);
    }
    last_write_ = now;
    for (size_t frame = 0; frame < frames; ++frame) {
      float mono = 0.0f;
      for (int32_t channel = 0; channel < channels; ++channel)
        mono += samples[frame * channels + channel];
      history_[history_next_] = mono / static_cast<float>(std::max(channels, 1));
      float echo = 0.0f;
      size_t index = history_next_;
      // Convolves the mono signal with the taps, walking the ring backwards from the newest
      // sample. With taps 0.5 and 0.25 the echo is half the newest sample plus a quarter of the
      // one before.
      for (float tap : taps_) {
        echo += tap * history_[index];
        index = index == 0 ? history_.size() - 1 : index - 1;
      }
      history_next_ = (history_next_ + 1) % history_.size();
      echo_.push_back(echo);
    }
    DropTakenLocked();
    if (!capture_seen_ || now - last_read_ > kIdle) {
      // Nothing captures: a capture that starts now hears what was played
      // the delay before (renderers write a period ahead).
      const size_t keep = static_cast<size_t>(delay_ms_) * rate / 1000 + frames;
      // With a 50 ms delay, 48000 Hz and blocks of 480 frames the newest 2880 samples stay. This
      // also bounds echo_ while nothing reads it.
      if (echo_.size() > keep)
        echo_.erase(echo_.begin(), echo_.end() - keep);
      position_ = 0.0;
    }
  }

  // Ends the played stream: echo not yet captured is discarded, and the next block gets the delay
  // anew.
  void Flush() override {
    std::lock_guard<std::mutex> guard(lock_);
    StopPlayingLocked();
  }

  // Fills the block with the near end, or silence, and then adds the echo on top. The near end is
  // read before lock_ is taken, so a slow one does not hold up the renderers.
  void Read(int32_t rate, int32_t channels, int16_t* samples, size_t frames) override {
    if (near_end_)
      near_end_->Read(rate, channels, samples, frames);
    else
      std::fill(samples, samples + frames * channels, 0);
    std::lock_guard<std::mutex> guard(lock_);
    const internal::Nanos now = internal::ClockNow();
    capture_seen_ = true;
    last_read_ = now;
    if (playing_ && now - last_write_ > kIdle)
      StopPlayingLocked();
    if (!playing_ || played_rate_ <= 0)
      return;
    // position_ moves in played samples per captured frame. Audio played at 24000 Hz and captured
    // at 48000 has step 0.5, so every second value lies midway between two samples.
    const double step = static_cast<double>(played_rate_) / rate;
    for (size_t frame = 0; frame < frames; ++frame, position_ += step) {
      const size_t index = static_cast<size_t>(position_);
      if (index >= echo_.size())
        continue;  // not played yet: taken as silence
      const double fraction = position_ - static_cast<double>(index);
      const float next = index + 1 < echo_.size() ? echo_[index + 1] : echo_[index];
      const double echo = echo_[index] * (1.0 - fraction) + next * fraction;
      for (int32_t channel = 0; channel < channels; ++channel) {
        int16_t& sample = samples[frame * channels + channel];
        // Sums beyond 16 bits are clamped instead of wrapping: 30000 plus 5000 gives 32767.
        sample = static_cast<int16_t>(std::clamp(std::lround(sample + echo), -32768L, 32767L));
      }
    }
    DropTakenLocked();
    // After the drop, a position of 1 or more means that echo_ is empty and tells how far the
    // capture is ahead. At 48000 Hz the limit is 4800 samples.
    if (position_ > static_cast<double>(played_rate_) * kMaxLateMs / 1000) {
      // The renderer lost time rather than being late (it restarted, or was
      // stalled): its next audio is heard after the delay again.
      StopPlayingLocked();
    }
  }

 private:
  static constexpr internal::Nanos kIdle = std::chrono::milliseconds(200);
  // Captured audio beyond the played audio that a late renderer may still
  // make up.
  static constexpr int64_t kMaxLateMs = 100;

  // Caller holds lock_. Forgets the samples the capture has passed.
  void DropTakenLocked() {
    // At position 480.5 with 1000 samples held, 480 go and 0.5 remains, so interpolation carries
    // on in place. With 300 held, all go and 180.5 remains, the lead of a capture over a late
    // renderer.
    const size_t taken = std::min(static_cast<size_t>(position_), echo_.size());
    echo_.erase(echo_.begin(), echo_.begin() + static_cast<std::ptrdiff_t>(taken));
    position_ -= static_cast<double>(taken);
  }

  // Caller holds lock_.
  void StopPlayingLocked() {
    // Clears the ring as well, so that no tail of the old stream sounds in the next one.
    // played_rate_ stays.
    playing_ = false;
    echo_.clear();
    position_ = 0.0;
    history_.assign(taps_.size(), 0.0f);
    history_next_ = 0;
  }

  std::mutex lock_;
  // Must stay declared before history_, whose initial size is taken from it: members are
  // initialized in order of declaration.
  const std::vector<float> taps_;
  const int32_t delay_ms_;
  const std::shared_ptr<CaptureSource> near_end_;
  int32_t played_rate_ = 0;
  bool playing_ = false;
  std::deque<float> echo_;
  double position_ = 0.0;
  // The last played mono samples, newest at history_next_ - 1.
  std::vector<float> history_ = std::vector<float>(taps_.size(), 0.0f);
  size_t history_next_ = 0;
  bool capture_seen_ = false;
  internal::Nanos last_read_{0};
  internal::Nanos last_write_{0};
};

// The choice of endpoints for the process, guarded by lock. What the test control sets goes before
// what the environment names.
struct Selection {
  std::mutex lock;
  std::shared_ptr<PlayoutSink> sink;      // set by the test control
  std::shared_ptr<CaptureSource> source;  // set by the test control
  // Set before the sink is made, so a path that fails is tried and reported once;
  // environment_source is tried again on each call that needs it until one is made.
  bool environment_sink_made = false;
  std::shared_ptr<PlayoutSink> environment_sink;
  std::shared_ptr<CaptureSource> environment_source;
};

Selection& Selected() {
  static Selection* selection = new Selection();  // lives for the process
  return *selection;
}

std::string Environment(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// "tone:<Hz>[:<amplitude>]"; null when the text does not read so.
std::shared_ptr<CaptureSource> ParseTone(const std::string& text) {
  char* end = nullptr;
  // The 5 skips "tone:", which the caller has matched. "tone:440" plays at amplitude 0.5,
  // "tone:440:0.25" at 0.25.
  const double frequency = strtod(text.c_str() + 5, &end);
  double amplitude = 0.5;
  if (end == text.c_str() + 5 || !(frequency > 0))
    return nullptr;
  if (*end == ':') {
    const char* start = end + 1;
    amplitude = strtod(start, &end);
    if (end == start || amplitude < 0 || amplitude > 1)
      return nullptr;
  }
  // Leftover text refuses the whole: in "tone:440Hz" parsing stops at the H.
  return *end == '\0' ? MakeToneCaptureSource(frequency, amplitude) : nullptr;
}

}  // namespace

namespace internal {

// Copies channels by index and mixes nothing. Targets beyond the last source channel repeat it, so
// mono fills both sides of stereo; stereo to mono keeps only the first channel. Needs
// from_channels of at least 1.
void MapChannels(const int16_t* from,
                 int32_t from_channels,
                 int16_t* to,
                 int32_t to_channels,
                 size_t frames) {
  for (size_t frame = 0; frame < frames; ++frame) {
    for (int32_t channel = 0; channel < to_channels; ++channel)
      to[frame * to_channels + channel] =
          from[frame * from_channels + std::min(channel, from_channels - 1)];
  }
}

std::shared_ptr<PlayoutSink> SelectPlayoutSink() {
  Selection& selection = Selected();
  std::lock_guard<std::mutex> guard(selection.lock);
  if (selection.sink)
    return selection.sink;
  if (!selection.environment_sink_made) {
    selection.environment_sink_made = true;
    const std::string path = Environment("MIRAVA_AUDIO_PLAYOUT");
    if (!path.empty()) {
      selection.environment_sink = MakeWavFilePlayoutSink(path);
      if (!selection.environment_sink)
        fprintf(stderr, "ohaudio: cannot create the playout file %s; playout is dropped\n",
                path.c_str());
    }
  }
  return selection.environment_sink;
}

// Hands out a source that fits the rate; *source is written only on success. A source from the
// test control keeps the environment variable from being read at all.
OH_AudioStream_Result SelectCaptureSource(int32_t rate, std::shared_ptr<CaptureSource>* source) {
  Selection& selection = Selected();
  std::lock_guard<std::mutex> guard(selection.lock);
  const bool from_environment = !selection.source;
  std::string text;
  if (from_environment && !selection.environment_source) {
    text = Environment("MIRAVA_AUDIO_CAPTURE");
    if (text.empty() || text == "silence")
      selection.environment_source = MakeToneCaptureSource(0, 0);
    else if (text.rfind("tone:", 0) == 0)
      selection.environment_source = ParseTone(text);
    else
      selection.environment_source = MakeWavFileCaptureSource(text);
    if (!selection.environment_source) {
      fprintf(stderr, "ohaudio: MIRAVA_AUDIO_CAPTURE=%s is no tone and no readable WAV file\n",
              text.c_str());
      return AUDIOSTREAM_ERROR_INVALID_PARAM;
    }
  }
  const std::shared_ptr<CaptureSource>& chosen =
      from_environment ? selection.environment_source : selection.source;
  // A rate of 0 means that the source goes with any stream. Otherwise the two must be equal, since
  // Read in the file source ignores the rate it is asked for.
  if (chosen->sample_rate() != 0 && chosen->sample_rate() != rate) {
    if (from_environment)
      fprintf(stderr, "ohaudio: the capture file has %d Hz, the stream %d Hz\n",
              chosen->sample_rate(), rate);
    return AUDIOSTREAM_ERROR_UNSUPPORTED_FORMAT;
  }
  *source = chosen;
  return AUDIOSTREAM_SUCCESS;
}

}  // namespace internal

void MemoryPlayoutSink::Write(int32_t rate,
                              int32_t channels,
                              const int16_t* samples,
                              size_t frames) {
  std::lock_guard<std::mutex> guard(lock_);
  samples_.insert(samples_.end(), samples, samples + frames * channels);
  channels_ = channels;
  sample_rate_ = rate;
}

std::vector<int16_t> MemoryPlayoutSink::Samples() const {
  std::lock_guard<std::mutex> guard(lock_);
  return samples_;
}

int32_t MemoryPlayoutSink::channels() const {
  std::lock_guard<std::mutex> guard(lock_);
  return channels_;
}

int32_t MemoryPlayoutSink::sample_rate() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sample_rate_;
}

std::shared_ptr<PlayoutSink> MakeWavFilePlayoutSink(const std::string& path) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    return nullptr;
  auto sink = std::make_shared<WavFilePlayoutSink>(file);
  sink->Flush();  // an empty file is a valid WAV file at once
  return sink;
}

std::shared_ptr<CaptureSource> MakeWavFileCaptureSource(const std::string& path) {
  std::unique_ptr<mirava::WavReader> reader = mirava::WavReaderFromPath(path);
  if (reader->num_channels() == 0 || reader->sample_rate() <= 0)
    return nullptr;
  return std::make_shared<WavFileCaptureSource>(std::move(reader));
}

std::shared_ptr<CaptureSource> MakeMemoryCaptureSource(std::vector<int16_t> samples,
                                                       int32_t channels) {
  return std::make_shared<MemoryCaptureSource>(std::move(samples), channels);
}

std::shared_ptr<CaptureSource> MakeToneCaptureSource(double frequency_hz, double amplitude) {
  return std::make_shared<ToneCaptureSource>(frequency_hz, amplitude);
}

// Null gives the choice back to the environment.
void SetPlayoutSink(std::shared_ptr<PlayoutSink> sink) {
  Selection& selection = Selected();
  std::lock_guard<std::mutex> guard(selection.lock);
  selection.sink = std::move(sink);
}

void SetCaptureSource(std::shared_ptr<CaptureSource> source) {
  Selection& selection = Selected();
  std::lock_guard<std::mutex> guard(selection.lock);
  selection.source = std::move(source);
}

// One object becomes both sink and source, so that captures hear what renderers write. A null
// near_end stands for silence.
void SetEchoPath(std::vector<float> room_response,
                 int32_t delay_ms,
                 std::shared_ptr<CaptureSource> near_end) {
  auto path = std::make_shared<EchoPath>(std::move(room_response), delay_ms, std::move(near_end));
  SetPlayoutSink(path);
  SetCaptureSource(path);
}

// Undoes the test control's choices. The sink and source made from the environment are kept, and
// later streams get the same ones.
void ResetForTesting() {
  SetPlayoutSink(nullptr);
  SetCaptureSource(nullptr);
  internal::ResetPace();
  SetRendererBufferFill(0);
  FailNextStart(StreamKind::kRenderer, AUDIOSTREAM_SUCCESS);
  FailNextStart(StreamKind::kCapturer, AUDIOSTREAM_SUCCESS);
}

}  // namespace ohaudio
