/*
 * Ties audio tracks to the devices. The first output track starts the recorder and the first input
 * track the player; removing the last stops it again. Captured buffers are cut into frames and go
 * to the preprocessor; playout requests are filled step by step from the mixer, and each step is
 * also handed to the preprocessor. |control_lock_| orders track and device changes, while the
 * recorder and player locks guard what the data callbacks use. Initialize must run first, on a
 * service owned by a shared_ptr, since most methods use the parts it creates.
 */
#include "audio/engine2/io_service/audio_io_service_impl.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_dump_points.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_format_converter.h"
#include "audio/engine2/io_service/audio_io_event.h"
#include "audio/engine2/io_service/frame_slicer.h"
#include "audio/engine2/statistics/audio_io_statistics.h"
#include "audio/engine2/volume_adjuster.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/logger/log_stream.h"
#include "mirava_base/logger/value_range_changed_filter.h"
#include "mirava_base/presentation_timestamp.h"

namespace mirava {

namespace {

constexpr int kLogInfo = 0;
constexpr int kLogWarning = 1;
// 20 ms of 48 kHz stereo.
constexpr size_t kFrameCapacity = 3840;
constexpr int32_t kRecorderKind = 0;
constexpr int32_t kPlayerKind = 2;
// Reported as status value 6 while capture is interrupted; the same value is 0 otherwise.
constexpr int32_t kInterruptedStatus = 2000;
constexpr int32_t kCustomIoDeviceType = 11;
constexpr int32_t kDspVersion2 = 2;
// The first report waits 5 s after a side starts, and each later one follows 10 s after the one
// before.
constexpr int64_t kFirstDelayReportMs = 5000;
constexpr int64_t kDelayReportPeriodMs = 10000;

// The bounds of the delay report's value ranges.
const std::set<uint64_t> kProcessTimeBounds = {5, 15, 30};
const std::set<uint64_t> kDeviceDelayBounds = {40, 80, 120};
const std::set<uint64_t> kMixTimeBounds = {40, 80};

// Gives each service its own number, so that the delay lines of two services count as different
// call sites and do not share their filter history.
std::atomic<uintptr_t> g_next_report_site{1};

// A negative value is widened with its sign before it becomes unsigned, so -1 turns into the
// largest uint64 and falls in the range above the last bound.
std::shared_ptr<LogFilterDescription> RangeFilter(int32_t value, const std::set<uint64_t>& bounds) {
  return std::make_shared<ValueRangeChangedFilterDescription<uint64_t>>(
      static_cast<uint64_t>(static_cast<int64_t>(value)), bounds);
}

// One value of a delay report line: the text before it and its bounds.
struct DelayValue {
  const char* text;
  int32_t ms;
  const std::set<uint64_t>* bounds;
};

// A report line (its call site is |line| and |site|) is written when one of
// its values moved to another range since that line was last written.
void LogDelayLine(int line, uintptr_t site, const DelayValue& first, const DelayValue& second) {
  LogStream(__FILE__, line, "DoPrintProcessTimeTask", kLogInfo, site)
          .SetTag(kAudioIoLogTag)
          .SetChangeFilterEnabled(false)
          .AddFilter(RangeFilter(first.ms, *first.bounds))
          .AddFilter(RangeFilter(second.ms, *second.bounds))
      << first.text << first.ms << second.text << second.ms << " ms.";
}

// The routes on which ear monitoring may run. On any other route UpdateEarMonitoring keeps it off,
// even when the application has enabled it.
bool IsMonitoringRoute(int32_t route) {
  return route == static_cast<int32_t>(PlayRoute::kWiredHeadset) ||
         route == static_cast<int32_t>(PlayRoute::kBluetoothHeadset) ||
         route == static_cast<int32_t>(PlayRoute::kSoundCard);
}

// Compares only id, name and type, so a change in another field of the device info does not make
// OnDeviceParamsChanged treat it as a new device.
bool SameDevice(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
  return a.id == b.id && a.name == b.name && a.device_type == b.device_type;
}

// The event moves into the task, so the address that observers receive stays valid while they run.
// Posting also means that callers may hold |control_lock_|: no observer runs inside this call.
void PostEvent(AudioIOEvent event) {
  PostTaskToMainQueue(
      FROM_HERE,
      base::BindOnce([](const AudioIOEvent& e) { NotifyAudioIOEvent(e); }, std::move(event)));
}

// Fills |id| and |error| only; an empty |detail| selects the error constructor without a detail
// text.
AudioIOEvent ErrorEvent(int32_t id, const std::string& text, const std::string& detail = "") {
  AudioIOEvent event;
  event.id = id;
  event.error = detail.empty() ? AudioDeviceError(text) : AudioDeviceError(text, detail);
  return event;
}

// The counterpart of ErrorEvent for errors 31 and 32, which carry the device's own |system_error|
// and leave |error| at its default.
AudioIOEvent DeviceErrorEvent(int32_t id, const AudioSystemError& error, const std::string& text) {
  AudioIOEvent event;
  event.id = id;
  event.system_error = error;
  event.text = text;
  return event;
}

// Both directions share one shape: |interrupted| picks the event id and the text, and |kind| tells
// observers which side it concerns.
AudioIOEvent InterruptionEvent(bool interrupted,
                               int32_t kind,
                               const char* interrupted_text,
                               const char* resumed_text) {
  AudioIOEvent event = ErrorEvent(interrupted ? kAudioEventInterrupted : kAudioEventResumed,
                                  interrupted ? interrupted_text : resumed_text);
  event.kind = kind;
  return event;
}

// The recorder and the player each keep their device and its start time
// under their side's lock; these helpers serve both sides alike. Each caller
// keeps its own log lines.

// The device to start, stamping the start time when there is one.
template <typename Device>
std::shared_ptr<Device> DeviceToStart(base::Lock& lock,
                                      const std::shared_ptr<Device>& slot,
                                      base::MonotonicTime* start_time) {
  base::AutoLock hold(lock);
  if (slot)
    *start_time = base::MonotonicTime::Now();
  // Returned as a copy so that the caller can start the device with |lock| released; the data
  // callbacks take the same lock.
  return slot;
}

// The device to stop, with the time it was started.
template <typename Device>
std::shared_ptr<Device> DeviceToStop(base::Lock& lock,
                                     const std::shared_ptr<Device>& slot,
                                     const base::MonotonicTime& start_time,
                                     base::MonotonicTime* started) {
  // Device and start time are read under one hold, so the logged duration belongs to the device
  // being stopped.
  base::AutoLock hold(lock);
  *started = start_time;
  return slot;
}

long MillisecondsSince(base::MonotonicTime since) {
  return static_cast<long>((base::MonotonicTime::Now() - since).InMilliseconds());
}

// Makes |device| the one whose callbacks count and hands back the device it
// replaces; false when |device| is already in place.
template <typename Device>
bool MakeCurrentDevice(base::Lock& lock,
                       const std::shared_ptr<Device>& slot,
                       Device** current,
                       const std::shared_ptr<Device>& device,
                       std::shared_ptr<Device>* old) {
  // Only |current| changes here. The slot keeps the old device, so that StopRecorder or StopPlayer
  // can still find and stop it, while the old device's data callbacks already fail the comparison
  // with the current pointer.
  base::AutoLock hold(lock);
  if (slot == device)
    return false;
  *current = device.get();
  *old = slot;
  return true;
}

template <typename Device>
void StoreDevice(base::Lock& lock, std::shared_ptr<Device>* slot, std::shared_ptr<Device> device) {
  // The caller still holds the replaced device through MakeCurrentDevice's |old|, so this
  // assignment does not destroy it under the lock.
  base::AutoLock hold(lock);
  *slot = std::move(device);
}

}  // namespace

// The recorder's and the player's reports take different paths, so each
// side gets a listener of its own: AudioRecorderListener and
// AudioPlayerListener, both over this one.
class AudioIOService::DeviceListener : public AudioDeviceEventListener {
 protected:
  DeviceListener(std::weak_ptr<AudioIOService> service, bool recorder)
      : service_(std::move(service)), recorder_(recorder) {}

 public:
  void OnDeviceError(const AudioSystemError& error,
                     const std::string& text,
                     const AudioDeviceParams& /*params*/) override {
    if (std::shared_ptr<AudioIOService> service = service_.lock())
      recorder_ ? service->OnRecorderError(error, text) : service->OnPlayerError(error, text);
  }
  void OnDeviceInterrupted() override { Interrupted(true); }
  void OnDeviceResumed() override { Interrupted(false); }
  void OnFirstFrame(const AudioDeviceParams& params) override {
    if (std::shared_ptr<AudioIOService> service = service_.lock())
      recorder_ ? service->OnRecorderFirstFrame(params) : service->OnPlayerFirstFrame(params);
  }
  void OnDeviceStopped() override {
    if (std::shared_ptr<AudioIOService> service = service_.lock())
      recorder_ ? service->OnRecorderStopped() : service->OnPlayerStopped();
  }

 private:
  void Interrupted(bool interrupted) {
    if (std::shared_ptr<AudioIOService> service = service_.lock()) {
      recorder_ ? service->OnRecorderInterrupted(interrupted)
                : service->OnPlayerInterrupted(interrupted);
    }
  }

  // Weak because the service owns its listeners: a strong pointer would form a cycle. Each
  // callback locks it for the length of the call and does nothing once the service is gone.
  const std::weak_ptr<AudioIOService> service_;
  // Chooses the recorder's or the player's handler in every callback, as a device's report does
  // not say which side it came from.
  const bool recorder_;
};

class AudioIOService::AudioRecorderListener final : public DeviceListener {
 public:
  explicit AudioRecorderListener(std::weak_ptr<AudioIOService> service)
      : DeviceListener(std::move(service), true) {}
};

class AudioIOService::AudioPlayerListener final : public DeviceListener {
 public:
  explicit AudioPlayerListener(std::weak_ptr<AudioIOService> service)
      : DeviceListener(std::move(service), false) {}
};

// A null |device_service| falls back to the shared device service, and the getter is asked again
// at each use. A null |report_runner| sends the delay reports to the main queue. Setup that needs
// shared_from_this waits for Initialize, since it cannot work inside a constructor.
AudioIOService::AudioIOService(DeviceServiceGetter device_service,
                               std::shared_ptr<DispatchQueue> preprocess_queue,
                               base::scoped_refptr<base::TaskRunner> report_runner)
    : device_service_(device_service ? std::move(device_service)
                                     : DeviceServiceGetter([] { return GetAudioDeviceService(); })),
      preprocess_queue_(std::move(preprocess_queue)),
      report_runner_(std::move(report_runner)),
      report_site_(g_next_report_site.fetch_add(1)) {}

// The mixer exists only after Initialize, so a service that was never initialized has nothing to
// stop.
AudioIOService::~AudioIOService() {
  if (mixer_)
    mixer_->StopCacheTask();
}

// A second call returns at once, so the parts are created a single time. The check takes no lock:
// the first call must finish before other threads use the service, as CreateAudioIOService
// arranges.
void AudioIOService::Initialize() {
  if (initialized_)
    return;
  volume_adjuster_ = CreateVolumeAdjuster();
  capture_slicer_ = std::make_shared<FrameSlicer>(kCaptureFrameMs);
  statistics_ = std::make_shared<AudioIOStatistics>();
  std::shared_ptr<AudioIOService> self = shared_from_this();
  // The statistics are created first because the preprocessor receives them here. It gets the
  // service as a weak observer, like the ear monitoring and the mixer below, since the service
  // owns all three.
  preprocessor_ = std::make_shared<AudioPreprocessor2>(
      std::weak_ptr<PreprocessorObserver>(std::static_pointer_cast<PreprocessorObserver>(self)),
      statistics_, preprocess_queue_);
  preprocessor_->Initialize();
  ear_monitoring_ = std::make_shared<EarMonitoring>(
      std::weak_ptr<EarMonitoringObserver>(std::static_pointer_cast<EarMonitoringObserver>(self)));
  mixer_ = std::make_shared<RemoteAudioMixer>(
      std::weak_ptr<PlayoutMixerObserver>(std::static_pointer_cast<PlayoutMixerObserver>(self)));
  // The data callbacks use several of these filters without a null check, so an id must not be
  // dropped from this list. The filter after volume adjustment is absent on purpose: each remote
  // stream gets its own in UpdateRemoteStreams.
  for (InterceptorId id :
       {InterceptorId::kInterceptor_RawCapture, InterceptorId::kInterceptor_After3A,
        InterceptorId::kInterceptor_AfterEffect, InterceptorId::kInterceptor_PlayoutMixAll,
        InterceptorId::kInterceptor_RemoteSingleStreamBeforeVolumeAdjust,
        InterceptorId::kInterceptor_EarMonitoring, InterceptorId::kInterceptor_SingleBgmPlayout}) {
    interceptors_[static_cast<int32_t>(id)] = std::make_unique<AudioInterceptorFilter>(id);
  }
  recorder_listener_ = std::make_shared<AudioRecorderListener>(self);
  player_listener_ = std::make_shared<AudioPlayerListener>(self);

  // Device events 25 and 11, bound weakly to this service.
  std::weak_ptr<AudioIOService> weak_self = self;
  EventNotifier* notifier = EventNotifier::Get(kAudioEngineEventFamily);
  notifier->AddObserver(
      kAudioEventDeviceParamsChanged, "", std::weak_ptr<void>(self),
      base::BindRepeating(
          [](std::weak_ptr<AudioIOService> weak, uint64_t value) {
            std::shared_ptr<AudioIOService> service = weak.lock();
            // The value is the event's address and is read only during this call; nothing keeps
            // the pointer.
            const auto* event =
                reinterpret_cast<const AudioDeviceEvent*>(static_cast<uintptr_t>(value));
            if (service && event)
              service->OnDeviceParamsChanged(event->old_params, event->new_params);
          },
          weak_self));
  notifier->AddObserver(kAudioEventRouteChanged, "", std::weak_ptr<void>(self),
                        base::BindRepeating(
                            [](std::weak_ptr<AudioIOService> weak, uint64_t value) {
                              std::shared_ptr<AudioIOService> service = weak.lock();
                              const auto* event = reinterpret_cast<const AudioDeviceEvent*>(
                                  static_cast<uintptr_t>(value));
                              if (service && event)
                                service->OnRouteChanged(event->old_route, event->new_route);
                            },
                            weak_self));
  initialized_ = true;
}

// Tracks --------------------------------------------------------------------

void AudioIOService::AddOutputTrack(const std::shared_ptr<AudioTrackHandle>& track) {
  if (!track)
    return;
  // Held from the first count to the device start, so two threads adding tracks cannot both see
  // the step from zero and start the recorder twice.
  base::AutoLock hold(control_lock_);
  const int32_t before = preprocessor_->GetOutputTrackCount();
  preprocessor_->AddOutputTrack(track);
  // Comparing the counts around the call, and not assuming that the track was taken, starts the
  // recorder only when the preprocessor really went from none to some.
  if (before == 0 && preprocessor_->GetOutputTrackCount() > 0) {
    // Must come before StartRecorder, which does nothing while |recorder_| is empty.
    EnsureDevices();
    statistics_->Start(AudioIOStatistics::kCaptureSide);
    StartRecorder();
    // Done once to give the preprocessor a starting value; later changes of the volume type arrive
    // through OnDeviceParamsChanged. If no device service is available, the flag stays false and
    // the next start from zero tries again.
    if (!voip_mode_seeded_) {
      if (std::shared_ptr<AudioDeviceService> devices = device_service_()) {
        preprocessor_->SetVoipMode(
            devices->GetDeviceParams(static_cast<int32_t>(AudioSourceType::kRecorder)).volume_type);
        voip_mode_seeded_ = true;
      }
    }
    StartDelayReport();
  }
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sadd output track [%s], instance: %p", "", track->GetId().c_str(),
                       static_cast<void*>(track.get()));
}

void AudioIOService::RemoveOutputTrack(const std::shared_ptr<AudioTrackHandle>& track) {
  base::AutoLock hold(control_lock_);
  const int32_t before = preprocessor_->GetOutputTrackCount();
  preprocessor_->RemoveOutputTrack(track);
  const int32_t after = preprocessor_->GetOutputTrackCount();
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sremove output track [%s], instance: %p", "",
                       track ? track->GetId().c_str() : "", static_cast<void*>(track.get()));
  // Both counts matter: removing an unknown track while none is registered gives 0 and 0, and must
  // not stop a recorder that no track started.
  if (before >= 1 && after == 0) {
    statistics_->Stop(AudioIOStatistics::kCaptureSide);
    GetIOProperties()->ResetCaptureSide();
    StopRecorder();
    CancelDelayReportWhenIdle();
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sstop microphone.", "");
  }
}

int32_t AudioIOService::GetOutputTrackCount() {
  return preprocessor_->GetOutputTrackCount();
}

void AudioIOService::AddInputTrack(const std::shared_ptr<AudioTrackHandle>& track) {
  if (!track)
    return;
  base::AutoLock hold(control_lock_);
  const int32_t before = mixer_->GetTrackCount();
  const int32_t remote_before =
      mixer_->GetTrackCountOfType(AudioTrackType::kRemoteAudioJitterBuffer);
  // The stream's filter is in place before the mixer knows the track, because
  // OnRemoteStreamAfterVolumeAdjust drops frames whose id has no filter. RemoveInputTrack works in
  // the opposite order for the same reason.
  UpdateRemoteStreams(track, true);
  mixer_->AddTrack(track);
  const int32_t after = mixer_->GetTrackCount();
  const int32_t remote_after =
      mixer_->GetTrackCountOfType(AudioTrackType::kRemoteAudioJitterBuffer);
  // Posted only when the number of remote tracks changed: the first one gives old_count 0 and
  // new_count 1, while a background-music track alone sends nothing.
  if (remote_before != remote_after) {
    AudioIOEvent event;
    event.id = kAudioEventRemoteTrackCountChanged;
    event.old_count = remote_before;
    event.new_count = remote_after;
    PostEvent(event);
  }
  const int32_t bgm = mixer_->GetTrackCountOfType(AudioTrackType::kBgmSourcePlayout);
  GetDeviceProperties()->input_track_count.Set(after);
  GetDeviceProperties()->bgm_playout_track_count.Set(bgm);
  // Adding can only switch this on; RemoveInputTrack switches it off when the last such track
  // leaves.
  if (bgm > 0)
    preprocessor_->SetBgmPlaying(true);
  // Further tracks join the running player, so only the step from zero starts it. EnsureDevices
  // comes first because StartPlayer does nothing without a player.
  if (before == 0 && after > 0) {
    EnsureDevices();
    statistics_->Start(AudioIOStatistics::kPlayoutSide);
    StartPlayer();
    StartDelayReport();
  }
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sadd input track, id is [%s], instance: %p", "", track->GetId().c_str(),
                       static_cast<void*>(track.get()));
}

void AudioIOService::RemoveInputTrack(const std::shared_ptr<AudioTrackHandle>& track) {
  base::AutoLock hold(control_lock_);
  const int32_t before = mixer_->GetTrackCount();
  const int32_t remote_before =
      mixer_->GetTrackCountOfType(AudioTrackType::kRemoteAudioJitterBuffer);
  // The mixer lets go of the track first, and only then is the stream's filter erased.
  mixer_->RemoveTrack(track);
  UpdateRemoteStreams(track, false);
  const int32_t after = mixer_->GetTrackCount();
  const int32_t remote_after =
      mixer_->GetTrackCountOfType(AudioTrackType::kRemoteAudioJitterBuffer);
  if (remote_before != remote_after) {
    AudioIOEvent event;
    event.id = kAudioEventRemoteTrackCountChanged;
    event.old_count = remote_before;
    event.new_count = remote_after;
    PostEvent(event);
  }
  GetDeviceProperties()->input_track_count.Set(after);
  // As on the capture side, both counts are checked, so removing from an empty mixer does not stop
  // the player.
  if (before > 0 && after == 0) {
    statistics_->Stop(AudioIOStatistics::kPlayoutSide);
    GetDeviceProperties()->ResetPlayoutSide();
    StopPlayer();
  }
  CancelDelayReportWhenIdle();
  const int32_t bgm = mixer_->GetTrackCountOfType(AudioTrackType::kBgmSourcePlayout);
  if (bgm == 0)
    preprocessor_->SetBgmPlaying(false);
  GetDeviceProperties()->bgm_playout_track_count.Set(bgm);
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sremove input track, id is [%s], instance: %p", "",
                       track ? track->GetId().c_str() : "", static_cast<void*>(track.get()));
}

// Without a |type| the tracks of all types are counted.
int32_t AudioIOService::GetInputTrackCount(std::optional<AudioTrackType> type) {
  return type ? mixer_->GetTrackCountOfType(*type) : mixer_->GetTrackCount();
}

void AudioIOService::NotifyWhenPlayedOut(base::OneShotClosure done) {
  mixer_->NotifyWhenRendered(std::move(done));
}

// Interceptors ------------------------------------------------------------------

AudioInterceptorFilter* AudioIOService::interceptor(InterceptorId id) {
  const auto index = static_cast<int32_t>(id);
  if (index < 0 || index >= static_cast<int32_t>(std::size(interceptors_)))
    return nullptr;
  return interceptors_[index].get();
}

void AudioIOService::UpdateRemoteStreams(const std::shared_ptr<AudioTrackHandle>& track,
                                         bool added) {
  base::AutoLock hold(per_stream_lock_);
  const std::string id = track ? track->GetId() : std::string();
  if (!added) {
    // Erasing works by id without looking at the track's type; for a track that has no filter it
    // changes nothing.
    per_stream_filters_.erase(id);
    return;
  }
  // Only remote jitter-buffer tracks get a filter. An id already present keeps the one it has,
  // together with its listeners.
  if (!track || track->GetType() != AudioTrackType::kRemoteAudioJitterBuffer ||
      per_stream_filters_.count(id)) {
    return;
  }
  auto filter = std::make_shared<AudioInterceptorFilter>(
      InterceptorId::kInterceptor_RemoteSingleStreamAfterVolumeAdjust);
  // Replays the registrations made so far, so a listener that registered before this stream joined
  // hears it too.
  for (const PerStreamRegistration& entry : per_stream_registrations_)
    filter->AddInterceptor(entry.location, entry.registration, entry.listener);
  per_stream_filters_[id] = std::move(filter);
}

void AudioIOService::AddInterceptor(const base::Location& location,
                                    const InterceptorRegistration& registration,
                                    std::weak_ptr<AudioInterceptorListener> listener) {
  // There is no single filter for this id. The registration is remembered for streams that join
  // later and applied to each stream already present, both under one lock, so no stream is missed
  // in between.
  if (registration.id == InterceptorId::kInterceptor_RemoteSingleStreamAfterVolumeAdjust) {
    if (!listener.lock())
      return;
    base::AutoLock hold(per_stream_lock_);
    // Two weak pointers where neither orders before the other share one owner, hence the same
    // listener. This works without locking the stored entries, some of which may have expired.
    auto same = std::find_if(per_stream_registrations_.begin(), per_stream_registrations_.end(),
                             [&](const PerStreamRegistration& entry) {
                               return !entry.listener.owner_before(listener) &&
                                      !listener.owner_before(entry.listener);
                             });
    // Registering a known listener again replaces its settings and location instead of adding an
    // entry, so a later stream gets it once, with the newest settings.
    if (same == per_stream_registrations_.end()) {
      per_stream_registrations_.push_back({listener, registration, location});
    } else {
      same->registration = registration;
      same->location = location;
    }
    for (auto& entry : per_stream_filters_)
      entry.second->AddInterceptor(location, registration, listener);
    return;
  }
  // An id without a filter is ignored without a report to the caller.
  if (AudioInterceptorFilter* filter = interceptor(registration.id))
    filter->AddInterceptor(location, registration, listener);
}

void AudioIOService::RemoveInterceptor(InterceptorId id,
                                       std::weak_ptr<AudioInterceptorListener> listener) {
  if (id == InterceptorId::kInterceptor_RemoteSingleStreamAfterVolumeAdjust) {
    if (!listener.lock())
      return;
    base::AutoLock hold(per_stream_lock_);
    // Removes the listener from the remembered registrations as well as from the current filters
    // below; otherwise the next stream to join would bring it back.
    per_stream_registrations_.erase(
        std::remove_if(per_stream_registrations_.begin(), per_stream_registrations_.end(),
                       [&](const PerStreamRegistration& entry) {
                         return !entry.listener.owner_before(listener) &&
                                !listener.owner_before(entry.listener);
                       }),
        per_stream_registrations_.end());
    for (auto& entry : per_stream_filters_)
      entry.second->RemoveInterceptor(listener);
    return;
  }
  if (AudioInterceptorFilter* filter = interceptor(id))
    filter->RemoveInterceptor(listener);
}

// Filters and settings --------------------------------------------------------

void AudioIOService::AddRecordFilter(int32_t position, std::shared_ptr<AudioRecordFilter> filter) {
  preprocessor_->AddRecordFilter(position, std::move(filter));
}

void AudioIOService::RemoveRecordFilter(int32_t position,
                                        std::shared_ptr<AudioRecordFilter> filter) {
  preprocessor_->RemoveRecordFilter(position, std::move(filter));
}

// Two positions are served: one belongs to the preprocessor and the other is the single effect
// slot here, where a new filter replaces the previous one. Any other position is only logged.
void AudioIOService::AddPlayoutEffectFilter(int32_t position,
                                            std::shared_ptr<AudioPlayoutFilter> filter) {
  if (position == kPreprocessorPlayoutPosition) {
    preprocessor_->AddPlayoutFilter(position, std::move(filter));
  } else if (position == kPlayoutEffectPosition) {
    // Logged before the move below, which would leave |filter| empty.
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sAdd playout effect filter position: %d, filter: %p", "", position,
                         static_cast<void*>(filter.get()));
    // MixStep reads the slot with this lock held by OnNeedPlayoutData, so the filter changes
    // between two playout requests and not in the middle of one.
    base::AutoLock hold(player_lock_);
    playout_effect_filter_ = std::move(filter);
  } else {
    LogPrintfPlainTagged(kLogWarning, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sNo matching filter position, position: %d, filter: %p", "", position,
                         static_cast<void*>(filter.get()));
  }
}

void AudioIOService::RemovePlayoutEffectFilter(int32_t position,
                                               std::shared_ptr<AudioPlayoutFilter> filter) {
  if (position == kPreprocessorPlayoutPosition) {
    preprocessor_->RemovePlayoutFilter(position, std::move(filter));
  } else if (position == kPlayoutEffectPosition) {
    base::AutoLock hold(player_lock_);
    // Cleared only for the filter now in the slot: a late removal by an earlier registrar must not
    // take away its successor.
    if (playout_effect_filter_ == filter) {
      playout_effect_filter_.reset();
      LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                           "%sRemove playout effect filter position: %d, filter: %p", "", position,
                           static_cast<void*>(filter.get()));
    }
  } else {
    LogPrintfPlainTagged(kLogWarning, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sNo matching filter position, position: %d, filter: %p", "", position,
                         static_cast<void*>(filter.get()));
  }
}

AudioIOStatus AudioIOService::GetIOStatus() {
  std::shared_ptr<AudioIOProperties> io = GetIOProperties();
  std::shared_ptr<AudioDeviceProperties> device = GetDeviceProperties();
  auto value_of = [](const AudioProperty<int32_t>& property) {
    // Stands for a property that was not set; a property that really held INT32_MIN would be
    // reported as absent too.
    constexpr int32_t kAbsent = INT32_MIN;
    const int32_t value = property.GetOr(kAbsent);
    return value == kAbsent ? AudioIOStatusValue() : AudioIOStatusValue{true, value};
  };
  AudioIOStatus status;
  status.values[1] = value_of(io->capture_level);
  status.values[2] = value_of(io->processed_capture_level);
  status.values[3] = value_of(io->capture_health);
  // Unlike the others this value is always marked present, because an unset property simply means
  // that capture is not interrupted.
  status.values[6] = {true, io->capture_interrupted.GetOr(false) ? kInterruptedStatus : 0};
  status.values[7] = value_of(device->playout_health);
  status.values[8] = value_of(device->render_callback_time);
  status.values[12] = value_of(device->playout_level);
  return status;
}

void AudioIOService::SetAudioQuality(int32_t quality) {
  preprocessor_->SetAudioQuality(quality);
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sset audio quality to: %s",
                       "", AudioQualityToString(quality).c_str());
}

void AudioIOService::SetCustom3AImplement(int64_t processor_creator,
                                          int64_t processor_destroyer,
                                          int64_t strategy_creator,
                                          int64_t strategy_destroyer) {
  preprocessor_->SetCustom3AImplement(processor_creator, processor_destroyer, strategy_creator,
                                      strategy_destroyer);
  // Counts as custom only when both the processor's creator and destroyer are given; the strategy
  // pair has no influence. FoldToMono reads this and leaves the channels alone while it is true.
  custom_3a_ = processor_creator != 0 && processor_destroyer != 0;
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sset custom 3a implement, processor creator: %ld, processor destroyer: "
                       "%ld, strategy creator: %ld, strategy destroyer: %ld",
                       "", static_cast<long>(processor_creator),
                       static_cast<long>(processor_destroyer), static_cast<long>(strategy_creator),
                       static_cast<long>(strategy_destroyer));
}

void AudioIOService::SetAudioPlayoutVolume(int32_t volume) {
  {
    // A lock of its own, which MixStep holds only while scaling one step, so a volume change does
    // not wait for a whole playout request to be mixed.
    base::AutoLock hold(volume_lock_);
    volume_adjuster_->SetVolume(volume);
  }
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sset audio playout volume to: %d", "", volume);
}

int32_t AudioIOService::GetAudioPlayoutVolume() {
  base::AutoLock hold(volume_lock_);
  return volume_adjuster_->GetVolume();
}

// Stores what the application wants; whether monitoring really runs also depends on the route.
// Enabled on the speakerphone it stays off, and it starts when OnRouteChanged reports, say, a
// wired headset.
void AudioIOService::EnableMonitoring(bool enable) {
  monitoring_enabled_ = enable;
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%senable monitoring: %d", "",
                       enable ? 1 : 0);
  UpdateEarMonitoring();
}

// Recomputes the state from both inputs, so it has to be called after either of them has changed.
void AudioIOService::UpdateEarMonitoring() {
  ear_monitoring_->Enable(monitoring_enabled_.load() && IsMonitoringRoute(route_.load()));
}

void AudioIOService::SetEarMonitoringVolume(int32_t volume) {
  ear_monitoring_->SetVolume(volume);
}

void AudioIOService::AddEarMonitoringFilter(int32_t position,
                                            std::shared_ptr<AudioFrameFilter> filter) {
  ear_monitoring_->AddFilter(position, filter);
}

void AudioIOService::RemoveEarMonitoringFilter(int32_t position,
                                               std::shared_ptr<AudioFrameFilter> filter) {
  ear_monitoring_->RemoveFilter(position, filter);
}

void AudioIOService::OnEarMonitoringData(AudioFrame* frame) {
  interceptor(InterceptorId::kInterceptor_EarMonitoring)->ProcessFrame(frame, "");
}

// The audio left over from the latest playout request, in whole milliseconds. It is read without
// |player_lock_|, so a caller does not wait for mixing.
int32_t AudioIOService::GetPlayoutCacheDuration() {
  return playout_cache_ms_.load();
}

void AudioIOService::SetIoDuration(int32_t ms) {
  // OnNeedPlayoutData reads this at its next request and mixes in steps of that length; audio
  // already in the cache stays as it is.
  io_duration_ms_ = ms;
  preprocessor_->SetIoDuration(ms);
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sset io duration: %d ms.",
                       "", ms);
}

void AudioIOService::Enable3ASampling(bool enable, const std::string& path) {
  preprocessor_->Enable3ASampling(enable, path);
}

void AudioIOService::ReplaceAecReferenceTrack(std::shared_ptr<AudioTrack> track) {
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sreplace aec reference track to: %lx", "",
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(track.get())));
  preprocessor_->ReplaceAecReferenceTrack(std::move(track));
}

void AudioIOService::SetMicToDspDelay(int32_t ms) {
  preprocessor_->SetMicToDspDelay(ms);
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sset mic to dsp delay: %d",
                       "", ms);
}

// Puts the volumes, monitoring and io duration back to their defaults and clears the published
// properties. The calls on this class's own state leave the interceptors and the playout effect
// filter in place.
void AudioIOService::Reset() {
  SetAudioPlayoutVolume(kDefaultVolume);
  EnableMonitoring(false);
  ear_monitoring_->ClearBuffer();
  SetEarMonitoringVolume(kDefaultVolume);
  SetIoDuration(kDefaultIoDurationMs);
  RemoveAudioIOProperties();
  GetDeviceProperties()->ResetPlayoutSide();
  preprocessor_->Reset();
  GetIOProperties()->three_a_mode.Reset();
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sreset audio io service",
                       "");
}

// Devices ---------------------------------------------------------------------

void AudioIOService::EnsureDevices() {
  // Callers hold |control_lock_|, which keeps SetRecorder and SetPlayer from filling a slot
  // between the check and the store below. Both sides are fetched even when one is about to start,
  // and a device already in place is kept.
  std::shared_ptr<AudioDeviceService> devices = device_service_();
  if (!devices)
    return;
  bool need_recorder, need_player;
  {
    base::AutoLock hold(recorder_lock_);
    need_recorder = !recorder_;
  }
  {
    base::AutoLock hold(player_lock_);
    need_player = !player_;
  }
  if (need_recorder) {
    std::shared_ptr<AudioCaptureDevice> recorder = devices->GetRecorderWrapper();
    // Without a device the slot stays empty, starting does nothing, and the next start from zero
    // asks again.
    if (recorder) {
      // Sink and listener are set before the recorder is stored, and so before StartRecorder can
      // reach it: its first data and reports already have a receiver.
      recorder->SetDataSink(std::static_pointer_cast<AudioCaptureDataSink>(shared_from_this()));
      recorder->SetListener(recorder_listener_);
      base::AutoLock hold(recorder_lock_);
      recorder_ = recorder;
      // A plain pointer used only for comparison, kept in step with |recorder_| under the same
      // lock so that OnCapturedData can recognise its device.
      current_recorder_ = recorder.get();
    }
  }
  if (need_player) {
    std::shared_ptr<AudioPlayoutDevice> player = devices->GetPlayerWrapper();
    if (player) {
      // As for the recorder, the source and listener must be in place before the player can be
      // started.
      player->SetDataSource(std::static_pointer_cast<AudioPlayoutDataSource>(shared_from_this()));
      player->SetListener(player_listener_);
      base::AutoLock hold(player_lock_);
      player_ = player;
      current_player_ = player.get();
    }
  }
}

void AudioIOService::StartRecorder() {
  if (std::shared_ptr<AudioCaptureDevice> recorder =
          DeviceToStart(recorder_lock_, recorder_, &recorder_start_time_))
    recorder->StartRecording();
}

void AudioIOService::StopRecorder() {
  base::MonotonicTime started;
  std::shared_ptr<AudioCaptureDevice> recorder =
      DeviceToStop(recorder_lock_, recorder_, recorder_start_time_, &started);
  if (!recorder)
    return;
  // Called with |recorder_lock_| released. OnCapturedData takes that lock, so a device that waits
  // for its capture thread while stopping could otherwise block for good.
  recorder->StopRecording();
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                       "%sstop recorder, duration time: %ld", "", MillisecondsSince(started));
}

void AudioIOService::StartPlayer() {
  if (std::shared_ptr<AudioPlayoutDevice> player =
          DeviceToStart(player_lock_, player_, &player_start_time_))
    player->StartPlayout();
}

void AudioIOService::StopPlayer() {
  base::MonotonicTime started;
  std::shared_ptr<AudioPlayoutDevice> player =
      DeviceToStop(player_lock_, player_, player_start_time_, &started);
  if (!player)
    return;
  // Here too the side's lock is free: OnNeedPlayoutData needs it to finish a request that is still
  // running.
  player->StopPlayout();
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                       "%sstop player, duration time: %ld", "", MillisecondsSince(started));
}

// Swaps the recorder while keeping its state: one that was recording is stopped and the new one
// started, while an idle one is just replaced. A null recorder is refused and the present one
// stays.
void AudioIOService::SetRecorder(std::shared_ptr<AudioCaptureDevice> recorder) {
  if (!recorder) {
    LogPrintfPlainTagged(kLogWarning, __FILE__, __LINE__, &kAudioIoLogTag, "%sset empty recorder!",
                         "");
    return;
  }
  base::AutoLock control(control_lock_);
  std::shared_ptr<AudioCaptureDevice> old;
  // From here on OnCapturedData drops what the old recorder still delivers. Setting the recorder
  // already in use ends here, without a restart.
  if (!MakeCurrentDevice(recorder_lock_, recorder_, &current_recorder_, recorder, &old))
    return;
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sset new recorder: %lx", "",
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(recorder.get())));
  const bool restart = old && old->IsRecording();
  // The order matters: StopRecorder acts on the device in the slot, so it must run before
  // StoreDevice, and StartRecorder after it, once the new device has its sink and listener.
  if (restart)
    StopRecorder();
  StoreDevice(recorder_lock_, &recorder_, recorder);
  recorder->SetDataSink(std::static_pointer_cast<AudioCaptureDataSink>(shared_from_this()));
  recorder->SetListener(recorder_listener_);
  if (restart)
    StartRecorder();
}

// Works like SetRecorder, for the playout side: a null player is refused, and the new one starts
// only if the old one was playing.
void AudioIOService::SetPlayer(std::shared_ptr<AudioPlayoutDevice> player) {
  if (!player) {
    LogPrintfPlainTagged(kLogWarning, __FILE__, __LINE__, &kAudioIoLogTag, "%sset empty player!",
                         "");
    return;
  }
  base::AutoLock control(control_lock_);
  std::shared_ptr<AudioPlayoutDevice> old;
  // From now on requests by the old player are answered with silence, so it takes no more audio
  // out of the cache.
  if (!MakeCurrentDevice(player_lock_, player_, &current_player_, player, &old))
    return;
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sset new player: %lx", "",
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(player.get())));
  const bool restart = old && old->IsPlaying();
  if (restart)
    StopPlayer();
  // Stored between stop and start, because both of them act on whatever |player_| holds.
  StoreDevice(player_lock_, &player_, player);
  player->SetDataSource(std::static_pointer_cast<AudioPlayoutDataSource>(shared_from_this()));
  player->SetListener(player_listener_);
  if (restart)
    StartPlayer();
}

// Device reports --------------------------------------------------------------

void AudioIOService::OnRecorderError(const AudioSystemError& error, const std::string& text) {
  PostEvent(DeviceErrorEvent(kAudioEventRecorderError, error, text));
}

// ObservePlayoutFailures listens for this event to learn that playout could not start.
void AudioIOService::OnPlayerError(const AudioSystemError& error, const std::string& text) {
  PostEvent(DeviceErrorEvent(kAudioEventPlayerError, error, text));
}

// Resuming clears the property instead of storing false; GetIOStatus reads an unset property as
// not interrupted, so both give 0 there.
void AudioIOService::OnRecorderInterrupted(bool interrupted) {
  if (interrupted)
    GetIOProperties()->capture_interrupted.Set(true);
  else
    GetIOProperties()->capture_interrupted.Reset();
  PostEvent(InterruptionEvent(interrupted, kRecorderKind, "recorder interrupted",
                              "recorder resumed from interruption"));
}

void AudioIOService::OnPlayerInterrupted(bool interrupted) {
  if (interrupted)
    GetDeviceProperties()->playout_interrupted.Set(true);
  else
    GetDeviceProperties()->playout_interrupted.Reset();
  PostEvent(InterruptionEvent(interrupted, kPlayerKind, "player interrupted",
                              "player resumed from interruption"));
}

void AudioIOService::OnRecorderFirstFrame(const AudioDeviceParams& params) {
  // Tells FoldToMono that capture is running; OnRecorderStopped takes it back.
  capture_started_ = true;
  {
    // OnCapturedData reads and clears this flag under the same lock. Setting it again makes every
    // start log its first frame.
    base::AutoLock hold(recorder_lock_);
    first_capture_frame_ = true;
  }
  preprocessor_->OnDeviceStarted(params);
  // Drops audio buffered during an earlier run, so that it is not heard at the start of this one.
  ear_monitoring_->ClearBuffer();
  capture_device_type_ = params.device.device_type;
  // For this device type the start statistics, the running flag and the started event are all left
  // out.
  if (params.device.device_type == kCustomIoDeviceType)
    return;
  std::weak_ptr<AudioIOService> weak_self = weak_from_this();
  // Observers and statistics are served on the main queue, away from the device's callback. The
  // task holds the service weakly and sends nothing if it has gone by then.
  PostTaskToMainQueue(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<AudioIOService> weak, const AudioDeviceParams& started) {
            std::shared_ptr<AudioIOService> service = weak.lock();
            if (!service)
              return;
            service->statistics_->OnDeviceStarted(started);
            service->GetIOProperties()->capture_device_running.Set(1);
            NotifyAudioIOEvent(ErrorEvent(kAudioEventCaptureStarted, "start capture device success",
                                          AudioDeviceParamsToString(started)));
          },
          std::move(weak_self), params));
}

void AudioIOService::OnRecorderStopped() {
  capture_started_ = false;
  preprocessor_->OnDeviceStopped(kRecorderKind);
  {
    // Throws away a partly filled frame under the lock OnCapturedData uses, so samples of this run
    // are not joined to those of the next.
    base::AutoLock hold(recorder_lock_);
    capture_slicer_->Clear();
  }
  GetIOProperties()->ResetCaptureSide();
  std::weak_ptr<AudioIOService> weak_self = weak_from_this();
  PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<AudioIOService> weak) {
                       if (std::shared_ptr<AudioIOService> service = weak.lock())
                         service->GetIOProperties()->capture_device_running.Set(0);
                       // Sent even when the service is already gone, unlike the started event.
                       NotifyAudioIOEvent(
                           ErrorEvent(kAudioEventCaptureStopped, "stop capture device success"));
                     },
                     std::move(weak_self)));
}

void AudioIOService::OnPlayerFirstFrame(const AudioDeviceParams& params) {
  playout_device_type_ = params.device.device_type;
  // The preprocessor hears of the player only while there are tracks to play; OnPlayerStopped
  // applies the opposite test.
  if (mixer_->GetTrackCount() > 0)
    preprocessor_->OnDeviceStarted(params);
  ear_monitoring_->ClearBuffer();
  std::weak_ptr<AudioIOService> weak_self = weak_from_this();
  PostTaskToMainQueue(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<AudioIOService> weak, const AudioDeviceParams& started) {
            if (std::shared_ptr<AudioIOService> service = weak.lock())
              service->statistics_->OnDeviceStarted(started);
            NotifyAudioIOEvent(ErrorEvent(kAudioEventPlayoutStarted, "start play device success",
                                          started.device.name));
          },
          std::move(weak_self), params));
}

void AudioIOService::OnPlayerStopped() {
  // With tracks still present the stop may be part of a swap in SetPlayer, so the preprocessor is
  // told only when none are left.
  if (mixer_->GetTrackCount() == 0)
    preprocessor_->OnDeviceStopped(kPlayerKind);
  {
    // The unplayed remainder is discarded, so that the next start does not begin with old audio;
    // OnNeedPlayoutData creates a new cache when it needs one.
    base::AutoLock hold(player_lock_);
    playout_cache_.reset();
  }
  GetDeviceProperties()->ResetPlayoutSide();
  PostEvent(ErrorEvent(kAudioEventPlayoutStopped, "stop play device success"));
}

void AudioIOService::OnDeviceParamsChanged(const AudioDeviceParams& old_params,
                                           const AudioDeviceParams& new_params) {
  // Passed on only when it differs, since a change of parameters may concern the device alone.
  if (old_params.volume_type != new_params.volume_type)
    preprocessor_->SetVoipMode(new_params.volume_type);
  if (!SameDevice(old_params.device, new_params.device)) {
    UpdateEarMonitoring();
    // The source type says which side the new device belongs to; a change for any other source
    // leaves both stored types as they are.
    if (new_params.source_type == static_cast<int32_t>(AudioSourceType::kRecorder))
      capture_device_type_ = new_params.device.device_type;
    else if (new_params.source_type == static_cast<int32_t>(AudioSourceType::kPlayer))
      playout_device_type_ = new_params.device.device_type;
  }
}

void AudioIOService::OnRouteChanged(int32_t old_route, int32_t new_route) {
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sAudio route change from %s to %s", "",
                       PlayRouteToString(old_route).c_str(), PlayRouteToString(new_route).c_str());
  // Stored before UpdateEarMonitoring runs, which reads it to decide whether monitoring is allowed
  // on the new route.
  route_ = new_route;
  preprocessor_->SetRoute(new_route);
  UpdateEarMonitoring();
}

// Capture path ------------------------------------------------------------------

void AudioIOService::OnCapturedData(int32_t sample_rate,
                                    int32_t channels,
                                    const void* buffer,
                                    size_t bytes,
                                    int64_t flag,
                                    AudioCaptureDevice* recorder) {
  // Held for the whole buffer, so the slicer, the first-frame flag and the current recorder cannot
  // change while its frames are processed.
  base::AutoLock hold(recorder_lock_);
  // Late data from a replaced recorder is dropped, so two devices do not mix in one slicer.
  if (recorder != current_recorder_ || !capture_slicer_)
    return;
  // Ear monitoring gets the device's buffer directly, before slicing, and so need not wait until a
  // frame is full.
  ear_monitoring_->PushCapture(sample_rate, channels, bytes, buffer);
  capture_slicer_->PushPcm(static_cast<const uint8_t*>(buffer), bytes, sample_rate, channels,
                           static_cast<uint32_t>(flag));
  // One device buffer may complete no frame or several; what is left over waits in the slicer for
  // the next buffer.
  while (std::shared_ptr<AudioFrame> frame = capture_slicer_->Pop()) {
    if (first_capture_frame_) {
      LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                           "%scapture first frame from recorder: %ld, timestamp: %u", "",
                           static_cast<long>(reinterpret_cast<uintptr_t>(recorder)),
                           static_cast<unsigned>(frame->timestamp_ms()));
      first_capture_frame_ = false;
    }
    frame->set_pts_ms(static_cast<int32_t>(GetPresentationTimestamp()));
    statistics_->OnData(AudioIOStatistics::kRawCapture, static_cast<int32_t>(frame->duration_ms()));
    const auto* samples = reinterpret_cast<const int16_t*>(frame->data());
    if (frame->channels() == 2) {
      // Half a stereo frame fits easily: 20 ms at 48 kHz are 960 samples per channel, or 1920
      // bytes of the 3840 reserved.
      AudioFrame left(kFrameCapacity), right(kFrameCapacity);
      ExtractStereoChannel(*frame, &left, true);
      ExtractStereoChannel(*frame, &right, false);
      GetIOProperties()->left_capture_peak.Set(
          capture_peak_meter_.Update(reinterpret_cast<const int16_t*>(left.data()), left.size()));
      GetIOProperties()->right_capture_peak.Set(
          capture_peak_meter_.Update(reinterpret_cast<const int16_t*>(right.data()), right.size()));
    } else {
      // Without two channels only the left peak is written; the right one is not touched here.
      GetIOProperties()->left_capture_peak.Set(capture_peak_meter_.Update(samples, frame->size()));
    }
    // Runs before the preprocessor gets the frame, so a change that a listener makes in place is
    // part of what is processed.
    interceptors_[static_cast<int32_t>(InterceptorId::kInterceptor_RawCapture)]->ProcessFrame(
        frame.get(), "");
    preprocessor_->PushCaptureFrame(frame);
  }
}

void AudioIOService::OnCaptureAfter3A(const std::shared_ptr<AudioFrame>& frame) {
  AudioInterceptorFilter* filter = interceptor(InterceptorId::kInterceptor_After3A);
  if (frame->channels() == 1) {
    // An in-place listener that wants stereo turns the frame itself into
    // stereo, so that it can write both channels back.
    for (const AudioInterceptorFilter::InPlaceFormat& format : filter->GetInPlaceFormats()) {
      // A listener that only reads does not cause this. One stereo writer is enough, as the frame
      // is then stereo for all, so the search stops.
      if (format.channels == 2 && !format.read_only) {
        UpmixMonoToStereo(*frame, frame.get());
        break;
      }
    }
  }
  filter->ProcessFrame(frame.get(), "");
}

void AudioIOService::OnCaptureProcessed(const std::shared_ptr<AudioFrame>& frame) {
  // Comes before the interceptor, so ear monitoring is handed the frame ahead of any change the
  // listeners make; the dump at the end sees the frame as they left it.
  ear_monitoring_->PushProcessedCapture(*frame);
  interceptor(InterceptorId::kInterceptor_AfterEffect)->ProcessFrame(frame.get(), "");
  statistics_->OnData(AudioIOStatistics::kPreprocessedCapture,
                      static_cast<int32_t>(frame->duration_ms()));
  DumpAudioFrame(AudioDumpPoint::kUserCaptureProcessed, *frame);
}

// Playout path ------------------------------------------------------------------

void AudioIOService::OnNeedPlayoutData(int32_t sample_rate,
                                       int32_t channels,
                                       void* buffer,
                                       size_t bytes,
                                       AudioPlayoutDevice* player,
                                       int32_t flag) {
  // Held for the whole request. It guards the cache, the mixed frame and the effect filter, and
  // makes SetPlayer wait until a request in progress has been answered.
  base::AutoLock hold(player_lock_);
  // A step under one sample (an io duration of 0 or less, or a rate times
  // the io duration below 1000) would never fill the cache.
  const int64_t step_samples = static_cast<int64_t>(sample_rate) * io_duration_ms_.load() / 1000;
  // The device gets silence, not an untouched buffer, when the player is not the current one or
  // the format gives no usable step.
  if (player != current_player_ || sample_rate <= 0 || channels <= 0 || step_samples <= 0) {
    memset(buffer, 0, bytes);
    return;
  }
  const base::MonotonicTime start = base::MonotonicTime::Now();
  if (!playout_cache_)
    playout_cache_ = std::make_unique<AudioFrame>();
  // Bytes of one step, with two per sample: 48000 Hz and 10 ms give 480 samples per channel, so
  // 1920 bytes in stereo.
  const size_t step = static_cast<size_t>(step_samples) * static_cast<size_t>(channels) * 2;
  // What is left in the cache has the old format and cannot be joined to new samples, so it is
  // dropped.
  if (playout_cache_->sample_rate() != sample_rate || playout_cache_->channels() != channels) {
    playout_cache_->SetSize(0);
    playout_cache_->set_sample_rate(sample_rate);
    playout_cache_->set_channels(channels);
  }
  // Requests need not match the step, so whole steps are mixed until there is enough. With steps
  // of 1920 bytes a request for 4096 takes three, 5760 in all, and leaves 1664; the next one needs
  // only two and leaves 1408.
  while (playout_cache_->size() < bytes && step > 0) {
    const size_t filled = playout_cache_->size();
    // Growing may move the data, which is why the write position is taken from MutableData again
    // for each step.
    playout_cache_->EnsureCapacity(filled + step);
    playout_cache_->SetSize(filled + step);
    MixStep(sample_rate, channels, playout_cache_->MutableData() + filled, step, flag);
  }
  const size_t left = playout_cache_->size() - bytes;
  memcpy(buffer, playout_cache_->data(), bytes);
  uint8_t* cache = playout_cache_->MutableData();
  // Source and target can overlap when more is left than was handed out, so memcpy would not do.
  memmove(cache, cache + bytes, left);
  playout_cache_->SetSize(left);
  // Whole milliseconds, rounded down: 1664 bytes of stereo at 48000 Hz are 416 samples per
  // channel, which gives 8.
  playout_cache_ms_ =
      static_cast<int32_t>(left / static_cast<size_t>(channels) / 2 * 1000 / sample_rate);
  // Added to the device's buffer after the cache was read, so the monitored voice skips the
  // playout volume, the effect filter and the frames pushed to the preprocessor.
  ear_monitoring_->MixIntoPlayout(sample_rate, channels, bytes, buffer);
  // Reports the time spent here against the length of audio requested: 4096 bytes of stereo at
  // 48000 Hz are 1024 samples per channel, about 21.3 ms.
  statistics_->OnRenderCallback(
      static_cast<int32_t>((base::MonotonicTime::Now() - start).InMilliseconds()),
      static_cast<float>(bytes / static_cast<size_t>(channels) / 2) * 1000.0f / sample_rate);
}

// Produces one step of |length| bytes in |buffer|. The caller holds |player_lock_|, which protects
// the mixed frame, the effect filter and the downmix objects used here.
void AudioIOService::MixStep(int32_t sample_rate,
                             int32_t channels,
                             uint8_t* buffer,
                             size_t length,
                             int32_t flag) {
  statistics_->OnData(AudioIOStatistics::kPlayout, io_duration_ms_.load());
  const int32_t tracks = mixer_->GetTrackCount();
  // With no tracks, or when the mixer reports failure, the step becomes silence, so nothing stale
  // from the cache's memory is played.
  if (tracks == 0 || !mixer_->MixPlayout(sample_rate, channels, buffer, length, flag != 0))
    memset(buffer, 0, length);
  DumpPcm(AudioDumpPoint::kRemoteTracks, sample_rate, channels, length, buffer);
  {
    // Scaled before the copy into the mixed frame, so interceptors, the effect filter and the
    // preprocessor work on the level that will be played.
    base::AutoLock hold(volume_lock_);
    volume_adjuster_->ProcessSamples(length, reinterpret_cast<int16_t*>(buffer),
                                     AudioFormat{sample_rate, channels});
  }
  if (!mixed_frame_)
    mixed_frame_ = std::make_shared<AudioFrame>(kFrameCapacity);
  mixed_frame_->set_sample_rate(sample_rate);
  mixed_frame_->set_channels(channels);
  mixed_frame_->SetData(buffer, length);
  mixed_frame_->set_timestamp_ms(static_cast<int32_t>(GetPresentationTimestamp()));
  // Without tracks the step is silence, so listeners, effect and level are skipped; the silent
  // frame still goes to the preprocessor below.
  if (tracks > 0) {
    interceptor(InterceptorId::kInterceptor_PlayoutMixAll)->ProcessFrame(mixed_frame_.get(), "");
    if (playout_effect_filter_)
      playout_effect_filter_->Process(mixed_frame_.get());
    // Follows the listeners and the effect, which may make the channels differ, and precedes the
    // copy back, so the device and the preprocessor get the same folded samples.
    FoldToMono(mixed_frame_.get());
    // Bounded by both sizes, because a listener or filter may have resized the frame.
    memcpy(buffer, mixed_frame_->data(), std::min(length, mixed_frame_->size()));
    GetDeviceProperties()->playout_level.Set(playout_peak_meter_.Update(
        reinterpret_cast<const int16_t*>(mixed_frame_->data()), mixed_frame_->size()));
  }
  preprocessor_->PushPlayoutFrame(mixed_frame_);
}

// On the speakerphone the speaker and the echo reference carry identical
// channels while capture runs with the version-2 DSP.
void AudioIOService::FoldToMono(AudioFrame* frame) {
  // Every condition must hold: several channels, no custom 3A, capture running, the speakerphone
  // route and DSP version 2. Otherwise the frame keeps its channels as they are.
  if (frame->channels() <= 1 || custom_3a_.load() || !capture_started_.load() ||
      route_.load() != static_cast<int32_t>(PlayRoute::kSpeakerPhone) ||
      GetDspVersion() != kDspVersion2) {
    return;
  }
  // Created at the first fold and then reused, so later steps need no new converter.
  if (!downmix_converter_) {
    downmix_converter_ = CreateAudioFormatConverter();
    mono_frame_ = std::make_unique<AudioFrame>(kFrameCapacity);
  }
  const int32_t channels = frame->channels();
  // The sample rate is the same on both sides; only the number of channels changes.
  downmix_converter_->Configure(frame->sample_rate(), channels, frame->sample_rate(), 1);
  downmix_converter_->Convert(*frame, mono_frame_.get());
  const auto* mono = reinterpret_cast<const int16_t*>(mono_frame_->data());
  auto* out = reinterpret_cast<int16_t*>(frame->MutableData());
  // Takes the smaller count per channel, so neither buffer is overrun: 1920 bytes of stereo are
  // 960 samples, or 480 per channel, and 960 bytes of mono are 480 as well.
  const size_t samples =
      std::min(mono_frame_->size() / 2, frame->size() / 2 / static_cast<size_t>(channels));
  for (size_t i = 0; i < samples; ++i) {
    // Writes the mono sample to each channel: in stereo, sample 3 lands at positions 6 and 7. Size
    // and channel count stay the same, so MixStep can copy the frame straight back.
    for (int32_t c = 0; c < channels; ++c)
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = mono[i];
  }
}

void AudioIOService::OnRemoteStreamBeforeVolumeAdjust(const std::shared_ptr<AudioFrame>& frame,
                                                      const std::string& track_id) {
  // Frames without an id are skipped, as a listener could not tell which stream they belong to.
  if (!track_id.empty()) {
    interceptor(InterceptorId::kInterceptor_RemoteSingleStreamBeforeVolumeAdjust)
        ->ProcessFrame(frame.get(), track_id);
  }
}

void AudioIOService::OnRemoteStreamAfterVolumeAdjust(const std::shared_ptr<AudioFrame>& frame,
                                                     const std::string& track_id) {
  if (track_id.empty())
    return;
  std::shared_ptr<AudioInterceptorFilter> filter;
  {
    // Only the lookup is locked. The shared pointer keeps the filter alive if RemoveInputTrack
    // erases it meanwhile, and listeners run without the lock, so they may add or remove
    // interceptors themselves.
    base::AutoLock hold(per_stream_lock_);
    auto it = per_stream_filters_.find(track_id);
    if (it == per_stream_filters_.end())
      return;
    filter = it->second;
  }
  filter->ProcessFrame(frame.get(), track_id);
}

void AudioIOService::OnSingleBgmPlayout(const std::shared_ptr<AudioFrame>& frame,
                                        const std::string& track_id) {
  if (!track_id.empty())
    interceptor(InterceptorId::kInterceptor_SingleBgmPlayout)->ProcessFrame(frame.get(), track_id);
}

// Delay report ------------------------------------------------------------------

void AudioIOService::StartDelayReport() {
  base::AutoLock hold(report_lock_);
  // One chain of reports serves both sides, so starting the second side while a report is pending
  // adds no other task.
  if (report_pending_)
    return;
  if (preprocessor_->GetOutputTrackCount() == 0 && mixer_->GetTrackCount() == 0)
    return;
  report_pending_ = true;
  // A new number makes any task left from an earlier chain do nothing when it fires.
  ++report_generation_;
  ScheduleDelayReportLocked(kFirstDelayReportMs);
}

// Under |report_lock_|. The task runs on the main queue; a cancelled or
// superseded one (older generation) does nothing.
void AudioIOService::ScheduleDelayReportLocked(int64_t delay_ms) {
  std::weak_ptr<AudioIOService> weak_self = weak_from_this();
  base::OneShotClosure task = base::BindOnce(
      [](std::weak_ptr<AudioIOService> weak, uint64_t generation) {
        if (std::shared_ptr<AudioIOService> service = weak.lock())
          service->DoPrintProcessTimeTask(generation);
      },
      std::move(weak_self), report_generation_);
  // The two targets take different units: the runner gets milliseconds, the main queue
  // microseconds, so 5000 ms becomes 5000000.
  if (report_runner_)
    report_runner_->PostDelayedTask(FROM_HERE, std::move(task),
                                    base::TimeDelta::FromMilliseconds(delay_ms));
  else
    PostDelayedTaskToMainQueue(FROM_HERE, std::move(task), delay_ms * 1000);
}

void AudioIOService::CancelDelayReportWhenIdle() {
  base::AutoLock hold(report_lock_);
  if (preprocessor_->GetOutputTrackCount() == 0 || mixer_->GetTrackCount() == 0) {
    report_pending_ = false;
    ++report_generation_;
  }
}

bool AudioIOService::delay_report_pending() {
  base::AutoLock hold(report_lock_);
  return report_pending_;
}

void AudioIOService::DoPrintProcessTimeTask(uint64_t generation) {
  const int32_t outputs = preprocessor_->GetOutputTrackCount();
  const int32_t inputs = mixer_->GetTrackCount();
  base::AutoLock hold(report_lock_);
  // A posted task is not withdrawn; it finds out here that its chain was cancelled or replaced and
  // ends without scheduling another.
  if (!report_pending_ || generation != report_generation_)
    return;
  // Ends the chain when no tracks are left; the next StartDelayReport begins a new one.
  if (outputs == 0 && inputs == 0) {
    report_pending_ = false;
    ++report_generation_;
    return;
  }
  if (outputs > 0) {
    const int32_t process_ms = preprocessor_->GetAverageProcessTimeMs();
    int32_t record_delay_ms = 0;
    {
      // Taken while |report_lock_| is held, as the player's lock is below, so code holding either
      // of those must not ask for |report_lock_|.
      base::AutoLock recorder_hold(recorder_lock_);
      if (recorder_)
        record_delay_ms = recorder_->GetBufferLengthMs();
    }
    // Each of the two calls passes its own line number, so the up-link and down-link lines keep
    // separate histories. A process time going from 12 to 14 stays between the bounds 5 and 15 and
    // writes nothing by itself; a move to 20 writes the line.
    LogDelayLine(
        __LINE__, report_site_,
        {"up-link preprocess time plus algorithm buffer is: ", process_ms, &kProcessTimeBounds},
        {" ms, microphone record delay is: ", record_delay_ms, &kDeviceDelayBounds});
  }
  if (inputs > 0) {
    const int32_t mix_ms = static_cast<int32_t>(mixer_->GetAverageLatencyMs());
    int32_t playout_delay_ms = 0;
    {
      base::AutoLock player_hold(player_lock_);
      if (player_)
        playout_delay_ms = player_->GetBufferLengthMs();
    }
    LogDelayLine(
        __LINE__, report_site_,
        {"down-link mix and decode time plus max sync-buffer cache is: ", mix_ms, &kMixTimeBounds},
        {" ms, speaker playout delay is: ", playout_delay_ms, &kDeviceDelayBounds});
  }
  // Scheduled only after this report is finished, so a chain has one task waiting at a time.
  ScheduleDelayReportLocked(kDelayReportPeriodMs);
}

// Input-track writers ---------------------------------------------------------

void NotifyWhenPlayedOut(const std::weak_ptr<AudioIOService>& service, base::OneShotClosure done) {
  if (std::shared_ptr<AudioIOService> io = service.lock())
    io->NotifyWhenPlayedOut(std::move(done));
  else
    std::move(done).Run();
}

// Calls |on_failure| with the error text when the player could not start. Player errors are sent
// from the main queue, so the callback runs there. |owner| is held weakly and identifies the
// registration for StopObservingPlayoutFailures.
void ObservePlayoutFailures(const std::weak_ptr<void>& owner,
                            base::RepeatableCallback<void(const std::string& message)> on_failure) {
  EventNotifier::Get(kAudioEngineEventFamily)
      ->AddObserver(kAudioEventPlayerError, "", owner,
                    base::BindRepeating(
                        [](const base::RepeatableCallback<void(const std::string&)>& on_failure,
                           uint64_t value) {
                          // Valid only during this call (audio_io_event.h).
                          const auto* event = reinterpret_cast<const AudioIOEvent*>(value);
                          // A platform error callback (-4) leaves the stream
                          // running; only a stream that did not start stops
                          // the pulls.
                          if (event->system_error.code ==
                              static_cast<int64_t>(AudioDeviceErrorCode::kStartPlayoutFailed))
                            on_failure.Run(event->system_error.text);
                        },
                        std::move(on_failure)));
}

// Must get the same |owner| that was passed to ObservePlayoutFailures, since it selects which
// registration is removed.
void StopObservingPlayoutFailures(const std::weak_ptr<void>& owner) {
  EventNotifier::RemoveObserver(kAudioEngineEventFamily, kAudioEventPlayerError, "", owner);
}

// Registry ----------------------------------------------------------------------

std::shared_ptr<AudioIOService> CreateAudioIOService() {
  auto service = std::make_shared<AudioIOService>();
  // Run only after make_shared has returned, because Initialize calls shared_from_this, which
  // needs an existing owner.
  service->Initialize();
  return service;
}

std::shared_ptr<AudioIOService> GetAudioIOService() {
  // The creator runs only when the map has no entry for this id yet, so callers share one service.
  std::shared_ptr<RegistryService> service = GetSharedServiceMap().GetOrCreate(
      kAudioIOServiceId,
      base::BindOnce([]() -> std::shared_ptr<RegistryService> { return CreateAudioIOService(); }));
  // The cast is unchecked and relies on this id being used for nothing but an AudioIOService.
  return std::static_pointer_cast<AudioIOService>(service);
}

}  // namespace mirava
