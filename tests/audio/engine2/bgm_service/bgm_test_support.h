// What the background-music tests share: running on the main queue, an
// observer of a playback's events, and a reader that drives a playout track
// as the denoise player's denoiser does. Test-only.
#ifndef TESTS_AUDIO_ENGINE2_BGM_SERVICE_BGM_TEST_SUPPORT_H_
#define TESTS_AUDIO_ENGINE2_BGM_SERVICE_BGM_TEST_SUPPORT_H_

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/bgm_service/audio_bgm_types.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"

namespace mirava {
namespace bgm_test {

using Clock = std::chrono::steady_clock;

// Runs |function| on the main dispatch queue and waits for it.
inline void RunOnMain(std::function<void()> function) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  GetMainDispatchQueue()->PostTaskDirect(FROM_HERE, base::BindOnce([&] {
                                           function();
                                           std::lock_guard<std::mutex> hold(mutex);
                                           done = true;
                                           done_cv.notify_all();
                                         }));
  std::unique_lock<std::mutex> hold(mutex);
  done_cv.wait(hold, [&] { return done; });
}

// Records the events of one playback id (play start to preload result),
// and the seek and stop events of every id, each with its arrival time.
class EventRecorder {
 public:
  explicit EventRecorder(int64_t id) : anchor_(std::make_shared<int>(0)) {
    for (int32_t event = kBgmEventPlayStart; event <= kBgmEventPreloadResult; ++event)
      Observe(event, std::to_string(id));
    Observe(kBgmEventSeek, "");
    Observe(kBgmEventStop, "");
  }
  ~EventRecorder() {
    // Observers are held weakly: dropping the anchor silences them, and a
    // call already running finishes before the main queue's next task.
    anchor_.reset();
    RunOnMain([] {});
  }

  std::vector<BgmEvent> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  // Waits for the first event |id| that satisfies |match| (any, when
  // null); answers it and its arrival time.
  bool WaitFor(int32_t id,
               BgmEvent* out = nullptr,
               std::function<bool(const BgmEvent&)> match = nullptr,
               Clock::time_point* when = nullptr,
               int timeout_ms = 60000) {
    std::unique_lock<std::mutex> hold(mutex_);
    auto find = [&] {
      for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].id == id && (!match || match(events_[i])))
          return static_cast<int>(i);
      }
      return -1;
    };
    if (!cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return find() >= 0; }))
      return false;
    const int index = find();
    if (out)
      *out = events_[index];
    if (when)
      *when = times_[index];
    return true;
  }

 private:
  void Observe(int32_t event, const std::string& name) {
    EventNotifier::Get(1)->AddObserver(
        event, name, anchor_, base::BindRepeating([this](uint64_t value) { OnEvent(value); }));
  }
  void OnEvent(uint64_t value) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(*reinterpret_cast<const BgmEvent*>(value));
    times_.push_back(Clock::now());
    cv_.notify_all();
  }

  std::shared_ptr<int> anchor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<BgmEvent> events_;
  std::vector<Clock::time_point> times_;
};

// Reads a playout track on its own thread, as the denoise player's denoiser
// does, and keeps what the source wrote, up to what the track holds at Join.
class TrackReader {
 public:
  explicit TrackReader(std::shared_ptr<AudioTrack> track)
      : track_(std::move(track)), thread_([this] { Run(); }) {}
  ~TrackReader() { Join(); }
  void Join() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  std::vector<int16_t> samples() {
    std::lock_guard<std::mutex> hold(mutex_);
    return samples_;
  }
  std::vector<uint8_t> bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<uint8_t> bytes(samples_.size() * sizeof(int16_t));
    if (!bytes.empty())
      memcpy(bytes.data(), samples_.data(), bytes.size());
    return bytes;
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(mutex_);
    return samples_.size();
  }

 private:
  void Run() {
    while (!stop_.load()) {
      std::shared_ptr<AudioFrame> frame = track_->ReadFrame(20);
      if (!frame) {
        // Nothing decoded yet: the source's provider runs on its own queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      Keep(*frame);
    }
    // What the track held at the stop is kept too (a read may make the
    // source write more: that is left).
    for (int32_t left = (track_->GetCachedMs() + 19) / 20; left > 0; --left) {
      std::shared_ptr<AudioFrame> frame = track_->ReadFrame(20);
      if (!frame)
        return;
      Keep(*frame);
    }
  }
  void Keep(const AudioFrame& frame) {
    const int16_t* data = reinterpret_cast<const int16_t*>(frame.data());
    std::lock_guard<std::mutex> hold(mutex_);
    samples_.insert(samples_.end(), data, data + frame.size() / sizeof(int16_t));
  }

  std::shared_ptr<AudioTrack> track_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::thread thread_;
};

}  // namespace bgm_test
}  // namespace mirava

#endif  // TESTS_AUDIO_ENGINE2_BGM_SERVICE_BGM_TEST_SUPPORT_H_
