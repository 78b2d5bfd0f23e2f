// AudioCallbackDataProcessing: adapts the frames passing an interceptor
// point to the format one group of listeners wants, and, for in-place
// listeners, brings their result back into the passing frame.
//
// Re-chunking and rate conversion go through two format adapters: forward
// (point format to wanted) and back (wanted to point format). Until the back
// adapter holds a whole frame, an in-place unit zeroes the passing frame.
//
// Threads: none inside; the owning filter calls it under its lock.
// Ownership: frames handed to the owner belong to the unit and are valid
// during the call only.
// Errors: SetCallbackFormat refuses a format outside the supported rates
// (8000 ... 192000), channels (1, 2) or sizes (256 to 8192 samples).
#ifndef AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_CALLBACK_DATA_PROCESSING_H_
#define AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_CALLBACK_DATA_PROCESSING_H_

#include <stdint.h>

#include <memory>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_device2/audio_frame_queue.h"
#include "audio/engine2/audio_format_converter.h"
#include "audio/engine2/io_service/interceptor/audio_interceptor.h"

namespace mirava {

// Cuts pushed PCM into chunks whose rate conversion gives whole samples,
// converts them to a target format and hands out frames of the target size.
class InterceptorFormatAdapter {
 public:
  explicit InterceptorFormatAdapter(const InterceptorFormat& target);
  void Push(const AudioFrame& frame);
  // Complete target frames queued.
  int32_t ReadyCount() const;
  // The next target frame into |frame|; false when none is ready.
  bool Pop(AudioFrame* frame);

 private:
  void AddChunk(const AudioFrame& chunk);
  // Bytes of one target frame.
  int32_t FrameBytes() const;

  AudioFrame scratch_;
  std::unique_ptr<AudioFormatConverter> converter_;
  AudioFrameQueue output_;
  const InterceptorFormat target_;
  AudioFrameQueue input_;
  InterceptorFormat last_input_;
  int32_t chunk_samples_ = 0;
};

class AudioCallbackDataProcessing {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void OnAdaptedFrame(AudioFrame* frame) = 0;
  };

  AudioCallbackDataProcessing(Owner* owner, bool read_only);
  AudioCallbackDataProcessing(const AudioCallbackDataProcessing&) = delete;
  AudioCallbackDataProcessing& operator=(const AudioCallbackDataProcessing&) = delete;
  ~AudioCallbackDataProcessing();

  bool SetCallbackFormat(const InterceptorFormat& format);
  const InterceptorFormat& format() const { return wanted_; }
  bool read_only() const { return read_only_; }

  // Hands |frame|, adapted, to the owner; an in-place unit writes the
  // owner's result back into |frame|.
  void Process(AudioFrame* frame);

 private:
  Owner* const owner_;
  InterceptorFormat wanted_;
  const bool read_only_;
  AudioFrame copy_;
  AudioFrame adapted_;
  InterceptorFormat last_wanted_;
  std::unique_ptr<InterceptorFormatAdapter> forward_;
  InterceptorFormat last_input_;
  std::unique_ptr<InterceptorFormatAdapter> back_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_CALLBACK_DATA_PROCESSING_H_
