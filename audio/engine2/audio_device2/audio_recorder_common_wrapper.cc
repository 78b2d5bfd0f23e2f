/*
 * Runs a capture device through an asynchronous life cycle spread over several threads. Start and
 * stop requests are posted to the main queue, where the state machine answers by calling DoStart,
 * DoStop or DoRestart; these post the device work to the audio API runner, which posts the
 * completion back to the main queue so the machine can move on. Captured data takes another path:
 * the wrapper installs itself as the device's sink and forwards buffers to |data_sink_|. |lock_|
 * guards the pointers these threads share, and atomics carry the states.
 */
#include "audio/engine2/audio_device2/audio_recorder_common_wrapper.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_dump_points.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_device2/audio_properties.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/threading/thread_mark.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kInfo = 0;
// The capture thread's mark.
constexpr uint16_t kCaptureThreadMark = 109;

int64_t NowMs() {
  return base::MonotonicTime::NowInMilliseconds();
}

}  // namespace

AudioRecorderCommonWrapper::AudioRecorderCommonWrapper(AudioCommonWrapperEnvironment environment,
                                                       DeviceFactory factory)
    : AudioCommonWrapperBase(WithSystemDefaults(std::move(environment)),
                             AudioSourceType::kRecorder),
      factory_(factory ? std::move(factory) : DeviceFactory(&CreateOHAudioRecorder)) {}

AudioRecorderCommonWrapper::~AudioRecorderCommonWrapper() {
  // As the player wrapper: the device is never released on its own thread.
  std::shared_ptr<AudioCaptureDevice> device;
  {
    base::AutoLock hold(lock_);
    device = std::move(device_);
  }
  if (device) {
    // The bound pointer keeps the device alive until the task has stopped it. The task must not
    // touch the wrapper, which may be gone by the time it runs.
    audio_api_runner_->PostTask(
        FROM_HERE,
        base::BindOnce([](std::shared_ptr<AudioCaptureDevice> device) { device->StopRecording(); },
                       std::move(device)));
  }
}

std::shared_ptr<AudioCaptureDevice> AudioRecorderCommonWrapper::device() {
  base::AutoLock hold(lock_);
  return device_;
}

// Null when no listener was set or it has since been destroyed. The result is a strong reference,
// so callers can use it after |lock_| is released.
std::shared_ptr<AudioRecorderStateListener> AudioRecorderCommonWrapper::state_listener() {
  base::AutoLock hold(lock_);
  return state_listener_.lock();
}

bool AudioRecorderCommonWrapper::IsRecording() {
  const int32_t state = machine_state_.load();
  return state == StateMachine::kStarting || state == StateMachine::kStarted ||
         state == StateMachine::kRestarting;
}

// Must follow every step that can move the machine, or IsRecording keeps answering from the
// previous state. Main queue only, because it reads the machine itself.
void AudioRecorderCommonWrapper::MirrorMachineState() {
  if (machine_)
    machine_state_.store(machine_->state());
}

// Holds the wrapper weakly, so a queued request does not prolong its life and is dropped once it
// is gone. The delegate is set before the request runs, because the machine reaches DoStart,
// DoStop and DoRestart through it.
void AudioRecorderCommonWrapper::DriveMachine(std::function<void(StateMachine*)> request) {
  std::weak_ptr<AudioRecorderCommonWrapper> weak = weak_from_this();
  PostToMain([weak, request] {
    std::shared_ptr<AudioRecorderCommonWrapper> self = weak.lock();
    if (!self || !self->machine_)
      return;
    self->machine_->SetDelegate(weak);
    request(self->machine_.get());
    self->MirrorMachineState();
  });
}

// |report| runs even if the wrapper has died, so it must not rely on it; the callers here capture
// only a weak machine pointer. The mirror comes second because the report is what changes the
// machine's state.
void AudioRecorderCommonWrapper::CompleteOnMain(std::function<void()> report) {
  std::weak_ptr<AudioRecorderCommonWrapper> weak = weak_from_this();
  PostTaskToMainQueue(FROM_HERE, base::BindOnce(
                                     [](std::weak_ptr<AudioRecorderCommonWrapper> weak,
                                        std::function<void()> report) {
                                       report();
                                       if (auto self = weak.lock())
                                         self->MirrorMachineState();
                                     },
                                     weak, std::move(report)));
}

// Returns without waiting for the device. The state listener is called on the caller's thread, not
// on the main queue.
void AudioRecorderCommonWrapper::StartRecording() {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sTry to start recorder.", "");
  volume_type_manager_->SetRecordNeedStart(true);
  DriveMachine([](StateMachine* machine) { machine->Start(StateMachine::StartCallback()); });
  if (auto target = state_listener())
    target->OnRecorderStarting();
}

// Undoes StartRecording in reverse order: state listener first, then the machine, then the volume
// type manager.
void AudioRecorderCommonWrapper::StopRecording() {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sTry to stop recorder.", "");
  if (auto target = state_listener())
    target->OnRecorderStopping();
  DriveMachine([](StateMachine* machine) { machine->Stop(StateMachine::StopCallback()); });
  volume_type_manager_->SetRecordNeedStart(false);
}

void AudioRecorderCommonWrapper::SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) {
  base::AutoLock hold(lock_);
  data_sink_ = std::move(sink);
}

void AudioRecorderCommonWrapper::SetListener(std::weak_ptr<AudioDeviceEventListener> listener) {
  SetListenerAndRegister(std::move(listener), weak_from_this());
}

void AudioRecorderCommonWrapper::SetStateListener(
    std::weak_ptr<AudioRecorderStateListener> listener) {
  base::AutoLock hold(lock_);
  state_listener_ = std::move(listener);
}

void AudioRecorderCommonWrapper::DoStart() {
  // Built from the microphone that is current now, then stored, since DoRestart and OnCapturedData
  // read the stored copy.
  const AudioDeviceParams params = BuildParams(current_device_());
  SetParams(params);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sStarting %s", "",
                  AudioDeviceParamsToString(params).c_str());
  // The audio API task only carries this weak pointer; it is used again on the main queue, in the
  // completion.
  base::WeakPtr<StateMachine> machine = machine_->GetWeakPtr();
  // A strong reference, unlike in DriveMachine: once a transition has begun, the wrapper must live
  // until the device work is done.
  std::shared_ptr<AudioRecorderCommonWrapper> self = shared_from_this();
  PostToAudioApi([self, params, machine] {
    // Both values are set before the device starts, because the first buffer may arrive on the
    // capture thread before StartRecording returns.
    self->first_frame_state_.store(kWaitingForFirstFrame);
    self->start_time_ms_.store(NowMs());
    std::shared_ptr<AudioCaptureDevice> device = self->device();
    if (!device) {
      device = self->factory_(params.source_type);
      // The factory has already run outside the lock; the lock covers only the publishing of the
      // pointer to the other threads.
      base::AutoLock hold(self->lock_);
      self->device_ = device;
    }
    if (device) {
      device->SetDeviceParams(params);
      // The wrapper stands between the device and the real sink, so it can spot the first frame
      // and count callbacks. Both hooks are in place before recording starts.
      device->SetDataSink(self);
      device->SetListener(self);
      device->StartRecording();
    }
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sStart recorder end.", "");
    self->CompleteOnMain([machine] { StateMachine::OnStartCompleted(machine, true, 0); });
  });
}

void AudioRecorderCommonWrapper::DoStop() {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sStopping recorder", "");
  base::WeakPtr<StateMachine> machine = machine_->GetWeakPtr();
  std::shared_ptr<AudioRecorderCommonWrapper> self = shared_from_this();
  PostToAudioApi([self, machine] {
    std::shared_ptr<AudioCaptureDevice> device;
    {
      base::AutoLock hold(self->lock_);
      // Taking the pointer out under the lock means later callbacks find no device to count, and
      // the next DoStart makes a new one.
      device = std::move(self->device_);
    }
    if (device) {
      device->StopRecording();
      self->first_frame_state_.store(kNoFrameExpected);
      if (auto target = self->listener())
        target->OnDeviceStopped();
      device.reset();
      self->cached_buffer_length_.store(0);
      ResetAudioDumpFiles();
      GetAudioIOProperties()->slot_23.Reset();
      LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sStop recorder end.", "");
    }
    // Reported even when there was no device to stop, so that the machine is not left waiting for
    // the end of the transition.
    self->CompleteOnMain([machine] { StateMachine::OnStopCompleted(machine, true); });
  });
}

// Works with the parameters stored by OnRestartRequest instead of building new ones, and keeps the
// same device object, which DoStop would give up.
void AudioRecorderCommonWrapper::DoRestart() {
  const AudioDeviceParams params = this->params();
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sRestarting %s", "",
                  AudioDeviceParamsToString(params).c_str());
  base::WeakPtr<StateMachine> machine = machine_->GetWeakPtr();
  std::shared_ptr<AudioRecorderCommonWrapper> self = shared_from_this();
  PostToAudioApi([self, params, machine] {
    if (std::shared_ptr<AudioCaptureDevice> device = self->device()) {
      device->StopRecording();
      self->first_frame_state_.store(kNoFrameExpected);
      if (auto target = self->listener())
        target->OnDeviceStopped();
      self->cached_buffer_length_.store(0);
      ResetAudioDumpFiles();
      // Back to waiting with a new start time, so the first frame after the restart is reported
      // and timed again.
      self->first_frame_state_.store(kWaitingForFirstFrame);
      self->start_time_ms_.store(NowMs());
      device->SetDeviceParams(params);
      device->SetDataSink(self);
      device->SetListener(self);
      device->StartRecording();
      LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sRestart recorder end.",
                      "");
    }
    self->CompleteOnMain([machine] { StateMachine::OnRestartCompleted(machine); });
  });
}

void AudioRecorderCommonWrapper::OnDeviceChanged(const AudioDeviceInfo& /*old_device*/,
                                                 const AudioDeviceInfo& new_device) {
  // The parameters are fixed here from |new_device|, not looked up again when the delayed restart
  // runs.
  ScheduleRestart(weak_from_this(), BuildParams(new_device));
}

void AudioRecorderCommonWrapper::OnRestartRequest(const AudioDeviceParams& params) {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sTry to restart recorder", "");
  // Stored before Restart, because DoRestart reads them back. The machine is driven directly,
  // without DriveMachine, as this already runs on the main queue.
  SetParams(params);
  machine_->SetDelegate(weak_from_this());
  machine_->Restart();
  MirrorMachineState();
}

void AudioRecorderCommonWrapper::OnCapturedData(int32_t sample_rate,
                                                int32_t channels,
                                                const void* buffer,
                                                size_t bytes,
                                                int64_t flag,
                                                AudioCaptureDevice* /*recorder*/) {
  if (!base::IsCurrentThreadMarked())
    base::SetCurrentThreadMark(kCaptureThreadMark);
  std::shared_ptr<AudioCaptureDataSink> sink;
  std::shared_ptr<AudioDeviceEventListener> target;
  std::shared_ptr<AudioCaptureDevice> device;
  AudioDeviceParams params;
  {
    // One hold gives a consistent set of pointers and parameters. The callbacks below run without
    // the lock, so a sink may call SetDataSink from inside its callback without deadlock, and the
    // strong references keep the targets alive meanwhile.
    base::AutoLock hold(lock_);
    sink = data_sink_.lock();
    target = listener_.lock();
    device = device_;
    params = params_;
  }
  int32_t expected = kWaitingForFirstFrame;
  // The exchange succeeds once per start or restart. With a start time of 1000 ms and a first
  // buffer at 1045 ms it logs 45; the next buffer finds kFirstFrameSeen and skips the block.
  if (first_frame_state_.compare_exchange_strong(expected, kFirstFrameSeen)) {
    LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                         "%sRecord first frame, duration(ms):%ld", "",
                         static_cast<long>(NowMs() - start_time_ms_.load()));
    if (target)
      target->OnFirstFrame(params);
    callback_count_.store(0);
  }
  // Without a sink the buffer is neither dumped nor forwarded, but the callback is still counted
  // below.
  if (sink) {
    DumpPcm(AudioDumpPoint::kRawCapture, sample_rate, channels, bytes, buffer);
    // Passes |this| and not the inner device, so the sink deals with the wrapper as its recorder.
    sink->OnCapturedData(sample_rate, channels, buffer, bytes, flag, this);
  }
  if (device)
    CountDeviceCallback(device.get(), &cached_buffer_length_);
}

void AudioRecorderCommonWrapper::OnDeviceError(const AudioSystemError& error,
                                               const std::string& text,
                                               const AudioDeviceParams& params) {
  std::shared_ptr<AudioRecorderCommonWrapper> self = shared_from_this();
  // Everything is captured by value, since the references may not outlast the device's call. The
  // listener is looked up when the task runs, so one replaced in the meantime gets no stale event.
  PostToMain([self, error, text, params] {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sRecorder error %s msg: %s",
                    "", error.ToString().c_str(), text.c_str());
    if (auto target = self->listener())
      target->OnDeviceError(error, text, params);
  });
}

void AudioRecorderCommonWrapper::OnDeviceInterrupted() {
  std::shared_ptr<AudioRecorderCommonWrapper> self = shared_from_this();
  PostToMain([self] {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sRecorder interrupted", "");
    if (auto target = self->listener())
      target->OnDeviceInterrupted();
  });
}

void AudioRecorderCommonWrapper::OnDeviceResumed() {
  std::shared_ptr<AudioRecorderCommonWrapper> self = shared_from_this();
  PostToMain([self] {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                    "%sRecorder resumed from interruption", "");
    if (auto target = self->listener())
      target->OnDeviceResumed();
  });
}

}  // namespace mirava
