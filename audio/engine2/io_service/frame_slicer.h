// FrameSlicer: cuts a stream of int16 PCM buffers of any size into
// AudioFrames of one fixed duration, in order, each stamped with a timestamp
// and carrying the analysis properties of the input it was cut from.
//
//   std::shared_ptr<FrameSlicer> slicer = CreateFrameSlicer(20);
//   slicer->PushPcm(samples, bytes, 48000, 2, 0);
//   while (std::shared_ptr<AudioFrame> frame = slicer->Pop()) ...
//
// Frames are whole sample frames at every rate and channel count: a frame
// holds (rate * duration / 1000) samples per channel. Input given without a
// timestamp (0) is stamped by the amount of audio since the stream began,
// kept near the presentation clock (AudioTimestampCorrectionTool). A frame
// completed from several inputs gets duration-weighted volume and voice
// probability, and is muted when any of them was.
//
// Threads: no lock; the owner serialises every call. Ownership: the slicer
// keeps its frames until they are popped; popped frames are shared with the
// caller only. Errors: a push whose format gives no whole sample frame per
// chunk (a rate or channel count of 0) is dropped.
//
// Departures from the documented behaviour:
// - After Clear. Described: a new partial frame only for a missing one or
//   another format; Clear empties the kept frame. Here an empty partial is
//   replaced too. Why: the kept frame keeps its muted flag, and the merge
//   then marked the first frame of the next stream muted.
// - A muted partial. Described: muted by AudioFrame::Mute, which does
//   nothing on a frame already muted. Here the whole payload is zeroed
//   again. Why: bytes appended to a muted partial stayed audible in a frame
//   marked muted.
#ifndef AUDIO_ENGINE2_IO_SERVICE_FRAME_SLICER_H_
#define AUDIO_ENGINE2_IO_SERVICE_FRAME_SLICER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/io_service/audio_timestamp_correction_tool.h"
#include "base/memory/byte_buffer.h"

namespace mirava {

// The analysis properties that travel from input to output frames.
struct FrameProps {
  float voice_probability = kVoiceProbabilityUnmeasured;
  int16_t volume = 0;  // peak
  bool muted = false;
  int32_t pts_ms = 0;
  int32_t music_detect_result = 0;
  base::ByteBuffer custom_data;
};

class FrameSlicer {
 public:
  // |clock| replaces the presentation clock of the timestamp tool (tests).
  explicit FrameSlicer(
      int32_t chunk_ms,
      AudioTimestampCorrectionTool::Clock clock = AudioTimestampCorrectionTool::Clock());
  FrameSlicer(const FrameSlicer&) = delete;
  FrameSlicer& operator=(const FrameSlicer&) = delete;
  ~FrameSlicer();

  // |length| bytes of interleaved int16 at |sample_rate| and |channels|;
  // |timestamp_ms| 0 lets the slicer stamp the frames. Default properties.
  void PushPcm(const uint8_t* data,
               size_t length,
               int32_t sample_rate,
               int32_t channels,
               uint32_t timestamp_ms);
  // The frame's samples, format and timestamp, with its properties.
  void PushFrame(const AudioFrame& frame);
  // The oldest complete frame, or null.
  std::shared_ptr<AudioFrame> Pop();
  // Complete frames times the duration plus the partial frame's duration.
  int32_t GetBufferedMs() const;
  // Drops the queued frames and the partial frame's bytes and restarts the
  // data-length timestamps.
  void Clear();

  int32_t chunk_ms() const { return chunk_ms_; }

 private:
  void Push(const uint8_t* data,
            size_t length,
            int32_t sample_rate,
            int32_t channels,
            uint32_t timestamp_ms,
            const FrameProps& props);
  // Cuts |count| whole chunks of |chunk_bytes| from |data| into |frames_|.
  void CutChunks(const uint8_t* data,
                 size_t count,
                 size_t chunk_bytes,
                 int32_t sample_rate,
                 int32_t channels,
                 uint32_t timestamp_ms,
                 const FrameProps& props);
  uint32_t StampFor(uint32_t timestamp_ms, size_t chunk_bytes);

  const int32_t chunk_ms_;
  std::deque<std::shared_ptr<AudioFrame>> frames_;
  std::shared_ptr<AudioFrame> partial_;
  AudioTimestampCorrectionTool timestamp_tool_;
};

std::shared_ptr<FrameSlicer> CreateFrameSlicer(int32_t chunk_ms);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_FRAME_SLICER_H_
