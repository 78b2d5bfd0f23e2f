// The platform's audio workgroup for the offline synthesis thread: the
// thread joins a named workgroup and announces each slice's deadline, so
// that the scheduler gives it enough processor time. The interface exists
// from OpenHarmony API 20 on and is looked up at run time in
// "libohaudio.so"; without it Create returns none and the caller works on
// without periods.
//
//   std::unique_ptr<AudioWorkgroup> group = AudioWorkgroup::Create("mirava_offline_tts");
//   if (group) group->AddCurrentThread();
//   if (group) group->Start(50);  ... synthesize ...  if (group) group->Stop();
//
// Threads: one thread creates, uses and destroys a workgroup (the thread it
// added); the library lookup is process-wide and happens once.
// Ownership: the object owns the platform workgroup and releases it (and
// removes its thread) when destroyed. The library stays loaded.
// Errors: none is fatal; each is logged once as a warning ("[audio-workgroup]
// ...") through OfflineTTSLog.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_OHOS_AUDIO_WORKGROUP_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_OHOS_AUDIO_WORKGROUP_H_

#include <stdint.h>

#include <memory>

struct OH_AudioResourceManager;
struct OH_AudioWorkgroup;

namespace sonaric {

class AudioWorkgroup {
 public:
  // Empty when the platform lacks the interface or creation fails.
  static std::unique_ptr<AudioWorkgroup> Create(const char* name);

  virtual ~AudioWorkgroup();
  AudioWorkgroup(const AudioWorkgroup&) = delete;
  AudioWorkgroup& operator=(const AudioWorkgroup&) = delete;

  // Adds the calling thread once; true when it is (already) in the group.
  virtual bool AddCurrentThread();
  // Announces a work period from now to now + |deadline_ms| (monotonic
  // clock); nothing without an added thread or while a period runs.
  virtual void Start(uint64_t deadline_ms);
  // Ends the current period, if any.
  virtual void Stop();

 private:
  AudioWorkgroup(OH_AudioResourceManager* manager, OH_AudioWorkgroup* group);

  OH_AudioResourceManager* manager_;
  OH_AudioWorkgroup* group_;
  int32_t token_ = -1;  // the thread's token, -1 while no thread is added
  bool started_ = false;
  bool start_logged_ = false;
  bool start_failure_logged_ = false;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_OHOS_AUDIO_WORKGROUP_H_
