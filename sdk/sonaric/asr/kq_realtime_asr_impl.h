// KQRealtimeASRImpl: the streaming speech recognizer behind the script class
// KQRealtimeASRNapi.
//
//   auto recognizer = std::make_shared<KQRealtimeASRImpl>();
//   recognizer->SetListener(listener);          // kept weakly
//   recognizer->Start(params);                  // -> onRealtimeASRStarted
//   recognizer->FeedPcmData(samples, count, 16000, 1);   // -> onRealtimeASRVolume
//   recognizer->Stop();                         // -> onRealtimeASRStopped
//
// Ownership: made with make-shared and owned by its script object; there is
// no explicit shutdown, the recognizer winds itself down when the last
// reference goes. Work it posts holds only a weak reference to it, so events
// of a destroyed recognizer are dropped.
//
// Threads: the public operations are called on the JS thread. Start,
// FeedPcmData and Stop post their work to the main dispatch queue, which
// runs it in posting order; listener events come back to the JS thread
// through the recognizer's JS-thread task runner.
//
// Errors: nothing is returned that callers act on; failures reach the
// listener as onRealtimeASRError.
//
// This build has no recognition engine yet: a start is reported as started,
// pushed audio is metered for its volume and then dropped, and no
// recognition messages are produced.
#ifndef SDK_SONARIC_ASR_KQ_REALTIME_ASR_IMPL_H_
#define SDK_SONARIC_ASR_KQ_REALTIME_ASR_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "mirava_base/core/interval_limiter.h"
#include "sdk/sonaric/asr/realtime_asr_listener.h"

namespace sonaric {

class KQRealtimeASRImpl : public std::enable_shared_from_this<KQRealtimeASRImpl> {
 public:
  // Runs the base initialiser (once per process) and makes the JS-thread
  // task runner.
  KQRealtimeASRImpl();
  ~KQRealtimeASRImpl();

  KQRealtimeASRImpl(const KQRealtimeASRImpl&) = delete;
  KQRealtimeASRImpl& operator=(const KQRealtimeASRImpl&) = delete;

  // Keeps |listener| weakly, replacing the previous one; empty detaches.
  void SetListener(std::shared_ptr<RealtimeASRListener> listener);

  // Starts a recognition unless one is running. Always answers 0: the
  // outcome reaches the listener.
  int32_t Start(const RealtimeASRParams& params);

  // |length| counts the samples of all channels together. Ignored when
  // |data| is null or any number is 0, and while no recognition runs. The
  // samples are copied before return.
  void FeedPcmData(const int16_t* data, size_t length, uint32_t sample_rate, uint32_t channels);

  // Ends the running recognition; nothing happens when none runs.
  void Stop();

  // A JSON command {"api": name, "params": {...}}; answers "". Handled:
  // "setPrivateConfig" (the application's private configuration values).
  std::string callExperimentalAPI(const std::string& json);

 private:
  // Main dispatch queue.
  void DoStart(RealtimeASRParams params);
  void DoFeedPcm(std::vector<int16_t> samples);
  void DoStop();

  // Any thread: posts the event to the JS thread, where it reaches the
  // listener current at that time (if the recognizer still exists).
  void NotifyRealtimeASRStarted(const std::string& voice_id);
  void NotifyRealtimeASRVolume(int32_t volume);
  void NotifyStopped();

  // JS thread.
  std::shared_ptr<RealtimeASRListener> GetListener();

  const base::scoped_refptr<base::TaskRunner> js_runner_;

  base::Lock listener_lock_;
  std::weak_ptr<RealtimeASRListener> listener_;  // guarded by |listener_lock_|

  // JS thread only.
  mirava::IntervalLimiter feed_log_limiter_{4000};
  // Between Start and Stop: pushed audio is copied and posted. The queue
  // checks again, as a start may have been refused.
  bool accepting_audio_ = false;

  // Main dispatch queue only.
  bool is_running_ = false;
  std::string voice_id_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_ASR_KQ_REALTIME_ASR_IMPL_H_
