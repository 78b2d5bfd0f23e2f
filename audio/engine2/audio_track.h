// AudioTrack: the queue through which PCM passes between a pipeline and the
// audio I/O service.
//
//   std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kExternalPlayout, "tts");
//   std::shared_ptr<AudioTrackHandle> writer = track->GetSharedHandle();
//   writer->WriteFrame(frame);                             // producer thread
//   std::shared_ptr<AudioFrame> out = track->ReadFrame(10);  // consumer thread
//
// A capture track is written by the I/O service and read by a consumer (the
// recognizer); a playout track is written by a producer and read by the
// playout mixer. Audio is kept as a list of 20 ms frames; reads take up to
// 20 ms, optionally converted to a wanted format, with the track's volume
// applied and the peak measured.
//
// Two views of one object: AudioTrack (every operation) and AudioTrackHandle
// (the writer's view: WriteFrame, Clear, SetDataRequestObserver,
// ReservedQuery). GetSharedTrack and GetSharedHandle share ownership with
// the track itself.
//
// Threads: every operation may be called on any thread; one lock per track
// serialises them. Observers are called on the writing or reading thread,
// after that lock is released; they may call back into the track.
// Ownership: shared; a track lives as long as its last owner (the creating
// pipeline, the I/O service's registration, the mixer's input list).
// Observers are held weakly; a call to a gone observer is dropped.
// Errors: a null frame writes nothing (0); reads return null when nothing
// can be delivered (loading, empty, at or below the minimum cache);
// CreateAudioTrack returns null for a type it does not make.
#ifndef AUDIO_ENGINE2_AUDIO_TRACK_H_
#define AUDIO_ENGINE2_AUDIO_TRACK_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/audio_format.h"

namespace mirava {

class AudioFrame;

enum class AudioTrackType : int32_t {
  kVoicePublish = 0,
  kSystemLoopbackPublish = 1,
  kSystemLoopbackPlayout = 2,
  kBgmSourcePublish = 3,
  kBgmSourcePlayout = 4,
  kExternalPublish = 5,
  kExternalPlayout = 6,
  kRemoteAudioJitterBuffer = 7,  // not made by CreateAudioTrack
  kCustomVirtualMicrophoneIO = 8,
  kCustomVirtualSpeakerIO = 9,
  kEncodedFramePublish = 10,  // not made by CreateAudioTrack
  kAecReference = 11,
};

// The name logs print ("VoicePublish", ...); "Unspecified" for any other
// value.
const char* AudioTrackTypeToString(AudioTrackType type);

// Told when a write appended at least one 20 ms frame.
class AudioTrackWriteObserver {
 public:
  virtual ~AudioTrackWriteObserver() = default;
  // |cached_ms| counts the whole frames queued; |first_data| is true for the
  // first such write since creation or the last Clear.
  virtual void OnCaptureData(const std::string& track_id, int32_t cached_ms, bool first_data) = 0;
};

// Told on a read while the track has room for |requested_ms| more.
class AudioTrackDataRequestObserver {
 public:
  virtual ~AudioTrackDataRequestObserver() = default;
  virtual void OnTrackDataRequested(const std::string& track_id, int32_t requested_ms) = 0;
};

class AudioTrackHandle;

class AudioTrack {
 public:
  virtual ~AudioTrack() = default;

  virtual AudioTrackType GetType() const = 0;
  virtual std::string GetId() const = 0;
  // Milliseconds held: the frame list, the slicing buffer and the partial
  // frame of the write-side slicer.
  virtual int32_t GetCachedMs() = 0;
  virtual std::shared_ptr<AudioTrack> GetSharedTrack() = 0;
  virtual std::shared_ptr<AudioTrackHandle> GetSharedHandle() = 0;
  virtual void SetWriteObserver(std::weak_ptr<AudioTrackWriteObserver> observer) = 0;
  // Volume 0..150, 100 unchanged; applied to every frame read.
  virtual void SetVolume(int32_t volume) = 0;
  virtual int32_t GetVolume() = 0;
  // Clamped to 20..2000; the oldest frames are dropped beyond it. Lowers
  // the force-loading threshold to at most max - 20.
  virtual void SetMaxCacheMs(int32_t max_cache_ms) = 0;
  // Clamped to 0..2000; reads deliver nothing while the list holds no more.
  virtual void SetMinCacheMs(int32_t min_cache_ms) = 0;
  // After running dry, reads deliver nothing until this much is queued
  // again; 0 turns it off.
  virtual void SetForceLoadingMs(int32_t force_loading_ms) = 0;
  virtual bool HasReceivedData() = 0;
  // The highest peak of the frames read since the last call; resets it.
  virtual int16_t TakePeakLevel() = 0;
  // Up to 20 ms in the track's own format; null when nothing is delivered.
  virtual std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) = 0;
  // The same, converted to |wanted| when it differs.
  virtual std::shared_ptr<AudioFrame> ReadFrameInFormat(const AudioFormat& wanted,
                                                        int32_t duration_ms) = 0;
  virtual void SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver> observer) = 0;
  // Drops everything queued; the next write reports first data again.
  virtual void Clear() = 0;
  // Answers the written frame's size in bytes (0 for null). A change of
  // rate or channels drops what was queued.
  virtual int64_t WriteFrame(const std::shared_ptr<AudioFrame>& frame) = 0;
  virtual bool ReservedQuery() = 0;
};

// The writer's view of a track.
class AudioTrackHandle : public virtual AudioTrack {
 public:
  ~AudioTrackHandle() override = default;

  void SetDataRequestObserver(std::weak_ptr<AudioTrackDataRequestObserver> observer) override = 0;
  void Clear() override = 0;
  int64_t WriteFrame(const std::shared_ptr<AudioFrame>& frame) override = 0;
  bool ReservedQuery() override = 0;
};

// A new frame-list track, or null for types 7, 10 and above 11.
std::shared_ptr<AudioTrack> CreateAudioTrack(AudioTrackType type, const std::string& id);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_TRACK_H_
