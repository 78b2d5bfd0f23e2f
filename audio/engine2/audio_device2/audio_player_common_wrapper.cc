/*
 * Runs a playout device behind a state machine and stands between that device and the outer data
 * source and listener. StartPlayout, StopPlayout and EnableIdleRun record what is wanted in atomic
 * flags and post requests to the machine on the main queue. DoStart, DoStop and DoRestart carry
 * them out by posting the device work to the audio API queue, from where the completion goes back
 * to the main queue. The device gets the wrapper as its data source and listener, so render
 * callbacks and device events pass through here. lock_ guards the pointers and params that the
 * render thread copies.
 */
#include "audio/engine2/audio_device2/audio_player_common_wrapper.h"

#include <string.h>

#include <utility>

#include "audio/engine2/audio_device2/audio_dump_points.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_device2/ohos/ohaudio_player.h"
#include "audio/engine2/audio_device2/ohos/ohaudio_recorder.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/threading/thread_mark.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kInfo = 0;
// The render thread's mark.
constexpr uint16_t kRenderThreadMark = 110;

int64_t NowMs() {
  return base::MonotonicTime::NowInMilliseconds();
}

}  // namespace

// Null for a type other than the player; DoStart then skips the device calls but still answers the
// machine.
std::shared_ptr<AudioPlayoutDevice> CreateOHAudioPlayer(const AudioDeviceParams& params) {
  if (params.source_type != static_cast<int32_t>(AudioSourceType::kPlayer))
    return nullptr;
  return std::make_shared<OHAudioPlayer>();
}

// The capture counterpart; callers must expect null for a type other than the recorder.
std::shared_ptr<AudioCaptureDevice> CreateOHAudioRecorder(int32_t source_type) {
  if (source_type != static_cast<int32_t>(AudioSourceType::kRecorder))
    return nullptr;
  return std::make_shared<OHAudioRecorder>();
}

// Fills only the members left empty, so a caller can replace one and keep the system's others. The
// default current_device answers a default-constructed device description, from which DoStart then
// builds its params.
AudioCommonWrapperEnvironment WithSystemDefaults(AudioCommonWrapperEnvironment environment) {
  if (!environment.audio_api_runner)
    environment.audio_api_runner = GetDispatchQueue(kThreadBizIdAudioApi)->GetTaskRunner();
  if (!environment.main_runner)
    environment.main_runner = GetMainQueueTaskRunner();
  if (!environment.volume_type_manager)
    environment.volume_type_manager = GetAudioVolumeTypeManager();
  if (!environment.current_device)
    environment.current_device = [] { return AudioDeviceInfo(); };
  return environment;
}

// An empty factory is replaced here because DoStart calls factory_ without testing it.
AudioPlayerCommonWrapper::AudioPlayerCommonWrapper(AudioCommonWrapperEnvironment environment,
                                                   DeviceFactory factory)
    : AudioCommonWrapperBase(WithSystemDefaults(std::move(environment)), AudioSourceType::kPlayer),
      factory_(factory ? std::move(factory) : DeviceFactory(&CreateOHAudioPlayer)) {}

AudioPlayerCommonWrapper::~AudioPlayerCommonWrapper() {
  // The last reference may go on the render thread (inside the device's own
  // callback), where the device must not release its stream: that happens on
  // the audio API queue.
  std::shared_ptr<AudioPlayoutDevice> device;
  {
    base::AutoLock hold(lock_);
    device = std::move(device_);
  }
  if (device) {
    // The device travels as the task's own argument and nothing of the wrapper is captured, since
    // the wrapper may be gone when the task runs.
    audio_api_runner_->PostTask(
        FROM_HERE,
        base::BindOnce([](std::shared_ptr<AudioPlayoutDevice> device) { device->StopPlayout(); },
                       std::move(device)));
  }
  // The base hands the machine and the restart limiter to the main queue.
}

// Answers a shared copy, so the device outlives the lock for as long as the caller uses it, even
// if DoStop takes it out meanwhile.
std::shared_ptr<AudioPlayoutDevice> AudioPlayerCommonWrapper::device() {
  base::AutoLock hold(lock_);
  return device_;
}

// Holds the wrapper weakly, so a queued request does not prolong its life and is dropped once it
// is gone. The delegate is set with each request because weak_from_this() is still empty during
// construction; a wrapper not owned by a shared_ptr would have its requests dropped.
void AudioPlayerCommonWrapper::DriveMachine(std::function<void(StateMachine*)> request) {
  std::weak_ptr<AudioPlayerCommonWrapper> weak = weak_from_this();
  PostToMain([weak, request] {
    std::shared_ptr<AudioPlayerCommonWrapper> self = weak.lock();
    if (!self || !self->machine_)
      return;
    self->machine_->SetDelegate(weak);
    request(self->machine_.get());
  });
}

void AudioPlayerCommonWrapper::StartPlayout() {
  start_requested_.store(true);
  first_frame_pending_.store(true);
  start_time_ms_.store(NowMs());
  volume_type_manager_->SetPlayoutNeedStart(true);
  // In idle run the device was already requested by EnableIdleRun, so the flags are enough: the
  // next render callback finds them and announces the first frame.
  if (idle_run_.load())
    return;
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sTry to start player.", "");
  DriveMachine([](StateMachine* machine) { machine->Start(StateMachine::StartCallback()); });
}

void AudioPlayerCommonWrapper::StopPlayout() {
  start_requested_.store(false);
  volume_type_manager_->SetPlayoutNeedStart(false);
  // The device keeps running for idle run and DoStop is not reached, so the listener is told here,
  // on the caller's thread.
  if (idle_run_.load()) {
    if (auto target = listener())
      target->OnDeviceStopped();
    return;
  }
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sTry to stop player.", "");
  DriveMachine([](StateMachine* machine) { machine->Stop(StateMachine::StopCallback()); });
}

// Held weakly: once the source is gone, OnNeedPlayoutData fills the buffers with silence.
void AudioPlayerCommonWrapper::SetDataSource(std::weak_ptr<AudioPlayoutDataSource> source) {
  base::AutoLock hold(lock_);
  data_source_ = std::move(source);
}

void AudioPlayerCommonWrapper::SetListener(std::weak_ptr<AudioDeviceEventListener> listener) {
  SetListenerAndRegister(std::move(listener), weak_from_this());
}

void AudioPlayerCommonWrapper::EnableIdleRun(bool enable) {
  idle_run_.store(enable);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sEnableIdleRun: %s", "",
                  enable ? "true" : "false");
  // While a start is requested only the flag changes, and StopPlayout acts on it later. Example:
  // EnableIdleRun(true) starts the device, StartPlayout and StopPlayout then only change flags and
  // notify, and EnableIdleRun(false) stops it. Enabled during playback instead, it makes the
  // following StopPlayout leave the device running.
  if (start_requested_.load())
    return;
  if (enable)
    DriveMachine([](StateMachine* machine) { machine->Start(StateMachine::StartCallback()); });
  else
    DriveMachine([](StateMachine* machine) { machine->Stop(StateMachine::StopCallback()); });
}

void AudioPlayerCommonWrapper::DoStart() {
  const AudioDeviceParams params = BuildParams(current_device_());
  SetParams(params);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sstarting %s", "",
                  AudioDeviceParamsToString(params).c_str());
  // Taken here on the machine's side and only carried through the audio API task, which hands it
  // back to the main queue for the completion.
  base::WeakPtr<StateMachine> machine = machine_->GetWeakPtr();
  // Strong, unlike in DriveMachine: once the step has begun, the wrapper must live until the
  // device work is done.
  std::shared_ptr<AudioPlayerCommonWrapper> self = shared_from_this();
  PostToAudioApi([self, params, machine] {
    std::shared_ptr<AudioPlayoutDevice> device = self->device();
    // A device that is still there is used again; DoStop is what removes it. The factory runs
    // without lock_, which is taken only to publish the pointer, so a render callback does not
    // wait for the creation.
    if (!device) {
      device = self->factory_(params);
      base::AutoLock hold(self->lock_);
      self->device_ = device;
    }
    if (device) {
      // Params, source and listener come before StartPlayout, since the device may ask for data as
      // soon as it runs.
      device->SetDeviceParams(params);
      device->SetDataSource(self);
      device->SetListener(self);
      device->StartPlayout();
    }
    ResetAudioDumpFiles();
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sStart %send.", "",
                    AudioDeviceParamsToString(params).c_str());
    // Posted with or without a device, so that the machine gets an answer to each start.
    PostTaskToMainQueue(FROM_HERE,
                        base::BindOnce(&StateMachine::OnStartCompleted, machine, true, 0));
  });
}

void AudioPlayerCommonWrapper::DoStop() {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sStopping player", "");
  base::WeakPtr<StateMachine> machine = machine_->GetWeakPtr();
  std::shared_ptr<AudioPlayerCommonWrapper> self = shared_from_this();
  PostToAudioApi([self, machine] {
    std::shared_ptr<AudioPlayoutDevice> device;
    {
      base::AutoLock hold(self->lock_);
      // Moved out under the lock but stopped outside it: OnNeedPlayoutData takes lock_, so a stop
      // that waits for a running callback would otherwise deadlock. With device_ empty, the next
      // DoStart creates a new device.
      device = std::move(self->device_);
    }
    if (device) {
      device->StopPlayout();
      // Lets go of the device before the listener hears of the stop; a render callback still under
      // way may hold the last reference for a moment.
      device.reset();
      if (auto target = self->listener())
        target->OnDeviceStopped();
      self->buffer_length_ms_.store(0);
      ResetAudioDumpFiles();
      LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sStop player success.", "");
    }
    // Also without a device, so that the machine never waits forever.
    PostTaskToMainQueue(FROM_HERE, base::BindOnce(&StateMachine::OnStopCompleted, machine, true));
  });
}

void AudioPlayerCommonWrapper::DoRestart() {
  // Uses the params stored by OnRestartRequest instead of asking for the current device as DoStart
  // does. The explicit this is needed because the local variable hides the method of the same
  // name.
  const AudioDeviceParams params = this->params();
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sRestarting %s", "",
                  AudioDeviceParamsToString(params).c_str());
  base::WeakPtr<StateMachine> machine = machine_->GetWeakPtr();
  std::shared_ptr<AudioPlayerCommonWrapper> self = shared_from_this();
  PostToAudioApi([self, params, machine] {
    // Stops and starts the same device object, where DoStop would drop it. Without a device there
    // is nothing to restart and only the completion is posted.
    if (std::shared_ptr<AudioPlayoutDevice> device = self->device()) {
      device->StopPlayout();
      self->buffer_length_ms_.store(0);
      ResetAudioDumpFiles();
      if (auto target = self->listener())
        target->OnDeviceStopped();
      // Set between stop and start, so that the first callback of the new run announces a first
      // frame again, with its duration measured from here.
      self->first_frame_pending_.store(true);
      self->start_time_ms_.store(NowMs());
      device->SetDeviceParams(params);
      device->SetDataSource(self);
      device->SetListener(self);
      device->StartPlayout();
      LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sRestart player end.", "");
    }
    PostTaskToMainQueue(FROM_HERE, base::BindOnce(&StateMachine::OnRestartCompleted, machine));
  });
}

// Builds the params from the device passed in, not from current_device_, and leaves the restart to
// ScheduleRestart.
void AudioPlayerCommonWrapper::OnDeviceChanged(const AudioDeviceInfo& /*old_device*/,
                                               const AudioDeviceInfo& new_device) {
  ScheduleRestart(weak_from_this(), BuildParams(new_device));
}

void AudioPlayerCommonWrapper::OnRestartRequest(const AudioDeviceParams& params) {
  // Neither playback nor idle run wants the device any more, so a late request must not bring it
  // back.
  if (!start_requested_.load() && !idle_run_.load())
    return;
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sTry to restart player", "");
  // Has to come before Restart(), because DoRestart takes no argument and reads these params back.
  // The machine is used here without a post, so this belongs on the main queue, where DriveMachine
  // uses it too.
  SetParams(params);
  machine_->SetDelegate(weak_from_this());
  machine_->Restart();
}

// Runs on the device's render thread for each buffer: announces the first frame if one is due,
// then has the source fill the buffer or fills it with zeros.
void AudioPlayerCommonWrapper::OnNeedPlayoutData(int32_t sample_rate,
                                                 int32_t channels,
                                                 void* buffer,
                                                 size_t bytes,
                                                 AudioPlayoutDevice* /*player*/,
                                                 int32_t flag) {
  if (!base::IsCurrentThreadMarked())
    base::SetCurrentThreadMark(kRenderThreadMark);
  std::shared_ptr<AudioPlayoutDataSource> source;
  std::shared_ptr<AudioDeviceEventListener> target;
  std::shared_ptr<AudioPlayoutDevice> device;
  AudioDeviceParams params;
  {
    // Everything is copied under one short lock and used after it. The strong references keep the
    // objects alive for this callback, and a source or listener that calls a setter of the wrapper
    // does not meet a held lock.
    base::AutoLock hold(lock_);
    source = data_source_.lock();
    target = listener_.lock();
    device = device_;
    params = params_;
  }
  // The order of the tests matters: during idle run without a start the exchange is not reached,
  // so the pending mark is kept for the later StartPlayout. The exchange lets one callback alone
  // announce the frame.
  if (start_requested_.load() && first_frame_pending_.exchange(false)) {
    LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                         "%sPlay out first frame, duration(ms):%ld", "",
                         static_cast<long>(NowMs() - start_time_ms_.load()));
    if (target)
      target->OnFirstFrame(params);
    callback_count_.store(0);
  }
  // Passes the wrapper as the player, so the source does not see the inner device.
  if (source)
    source->OnNeedPlayoutData(sample_rate, channels, buffer, bytes, this, flag);
  else
    memset(buffer, 0, bytes);  // no one plays: silence, never stale memory
  // Null when DoStop has already taken the device out while a last callback is still running.
  if (device)
    CountDeviceCallback(device.get(), &buffer_length_ms_);
}

void AudioPlayerCommonWrapper::OnDeviceError(const AudioSystemError& error,
                                             const std::string& text,
                                             const AudioDeviceParams& params) {
  // The task captures copies, as the references may end with this call. The listener is looked up
  // when the task runs, so one set in the meantime gets the error.
  std::shared_ptr<AudioPlayerCommonWrapper> self = shared_from_this();
  PostToMain([self, error, text, params] {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sPlayer error %s ,msg: %s",
                    "", error.ToString().c_str(), text.c_str());
    if (auto target = self->listener())
      target->OnDeviceError(error, text, params);
  });
}

// Only forwards the event on the main queue; the start flags and the machine stay as they are.
void AudioPlayerCommonWrapper::OnDeviceInterrupted() {
  std::shared_ptr<AudioPlayerCommonWrapper> self = shared_from_this();
  PostToMain([self] {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sPlayer interrupted", "");
    if (auto target = self->listener())
      target->OnDeviceInterrupted();
  });
}

// Does not restart the device either: what follows a resumption is left to the listener.
void AudioPlayerCommonWrapper::OnDeviceResumed() {
  std::shared_ptr<AudioPlayerCommonWrapper> self = shared_from_this();
  PostToMain([self] {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                    "%sPlayer resumed from interruption", "");
    if (auto target = self->listener())
      target->OnDeviceResumed();
  });
}

}  // namespace mirava
