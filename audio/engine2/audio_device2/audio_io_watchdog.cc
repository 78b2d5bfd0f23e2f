/*
 * Measures how much audio a running stream delivers against the clock and turns lasting
 * differences into reports for the observer. OnAudioData adds up bytes on the callback thread;
 * OnTimerTick converts them to a verdict for each window, keeps the latest eight and adds up what
 * Evaluate makes of them. The two sides meet in the atomics of the window, which ResetWindow
 * restarts from either thread. A second path stays on the callback thread and counts equal capture
 * peaks. Both paths end in static functions posted with a weak observer and copied params, so a
 * report does not need the watchdog itself.
 */
#include "audio/engine2/audio_device2/audio_io_watchdog.h"

#include <sstream>
#include <string>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_device2/audio_properties.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner_handle.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/repeating_timer.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/ohos/system_info.h"

namespace mirava {

namespace {

// Verdict tolerances: off by more than 20 % is a failed window (2), by more
// than 8 % a slow or fast one (1).
constexpr double kFailTolerance = 0.2;
constexpr double kWarnTolerance = 0.08;
// Five of the eight verdicts (70 %, truncated).
constexpr double kAbnormalShare = 0.7;
constexpr int64_t kRestartSpacingMs = 5000;

// Constant capture energy: peaks up to 20 count as silence.
constexpr int16_t kSilentPeak = 20;
constexpr int32_t kEqualPeaksToReport = 500;
constexpr int64_t kEnergyReportSpacingMs = 120000;

std::string SourceTypeName(int32_t source_type) {
  return AudioSourceTypeToString(source_type);
}

}  // namespace

// static
AudioIOWatchdog::Environment AudioIOWatchdog::DefaultEnvironment() {
  Environment environment;
  environment.now_ms = [] { return base::MonotonicTime::NowInMilliseconds(); };
  environment.is_app_background = [] {
    return SystemInfo::GetInstance()->GetAppBackgroundState() == 1;
  };
  // Read anew at each decision, so a changed configuration counts from the next abnormal finding
  // on.
  environment.restart_switch = [] {
    return GetConfigInt(GetAudioCommonConfigKeys()[kRestartUnhealthyDeviceKey], 1);
  };
  environment.report_runner = GetMainQueueTaskRunner();
  // Without a current sequence timer_runner stays null: Start then starts no timer, and no
  // verdicts are formed unless someone calls OnTimerTick.
  if (base::SequencedTaskRunnerHandle::IsSet())
    environment.timer_runner = base::SequencedTaskRunnerHandle::Get();
  return environment;
}

AudioIOWatchdog::AudioIOWatchdog(std::weak_ptr<AudioIOWatchdogObserver> observer)
    : AudioIOWatchdog(std::move(observer), DefaultEnvironment()) {}

AudioIOWatchdog::AudioIOWatchdog(std::weak_ptr<AudioIOWatchdogObserver> observer,
                                 Environment environment)
    : observer_(std::move(observer)), environment_(std::move(environment)) {
  if (environment_.timer_runner)
    timer_.SetTaskRunner(environment_.timer_runner);
}

AudioIOWatchdog::~AudioIOWatchdog() = default;

void AudioIOWatchdog::Start(const AudioDeviceParams& params) {
  if (running_.load() ||
      params.source_type == static_cast<int32_t>(AudioSourceType::kAppRecorder) ||
      params.device.device_type == static_cast<int32_t>(AudioDeviceType::kCustomIo)) {
    return;
  }
  {
    base::AutoLock hold(params_lock_);
    params_ = params;
  }
  // Kept apart from params_ so that OnAudioData can test the type for each buffer without taking
  // params_lock_.
  source_type_.store(params.source_type);
  last_restart_request_ms_ = environment_.now_ms();
  // Sampled here so that the first tick does not mistake a start in the background for a switch.
  background_ = environment_.is_app_background();
  ResetWindow();
  // Set last: until then OnAudioData returns at once, so no buffer is counted into a window that
  // is still being set up.
  running_.store(true);
  if (environment_.timer_runner && !timer_.IsRunning())
    StartBaseTimer(&timer_, FROM_HERE, kTickIntervalUs, this, &AudioIOWatchdog::OnTimerTick);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sStart watchdog for type %s", "",
                  SourceTypeName(params.source_type).c_str());
}

void AudioIOWatchdog::Stop() {
  if (!running_.load())
    return;
  // Cleared before the rest so that new buffers and ticks are turned away while the verdict state
  // is reset.
  running_.store(false);
  timer_.Stop();
  abnormal_total_ = 0;
  // Armed for the next Start, whose first window may hold the device's start-up time.
  skip_next_check_ = true;
  verdicts_.clear();
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sStop watchdog for type %s", "",
                  SourceTypeName(source_type_.load()).c_str());
}

void AudioIOWatchdog::OnAudioData(const void* buffer,
                                  int32_t byte_length,
                                  int32_t sample_rate,
                                  int32_t channels) {
  if (!running_.load())
    return;
  // Bytes of two formats cannot be converted with one rate, so a change drops what was counted.
  // Both fields begin at 0, so the first buffer after construction also restarts the window, which
  // then begins with the audio instead of with Start.
  if (sample_rate != sample_rate_.load() || channels != channels_.load()) {
    ResetWindow();
    sample_rate_.store(sample_rate);
    channels_.store(channels);
  }
  received_bytes_.fetch_add(byte_length);
  if (source_type_.load() == static_cast<int32_t>(AudioSourceType::kRecorder) && buffer &&
      byte_length > 0) {
    peak_meter_.Update(static_cast<const int16_t*>(buffer), static_cast<size_t>(byte_length));
    // Taking the peak straight after the update leaves 0 behind, so the value is that of this
    // buffer alone.
    DetectConstantEnergy(peak_meter_.TakePeak());
  }
}

// Counts repeats of one exact peak. The first buffer of a run only sets last_peak_, so 500 is
// reached with the 501st equal buffer; a quiet or different peak starts over.
void AudioIOWatchdog::DetectConstantEnergy(int16_t peak) {
  if (peak <= kSilentPeak || peak != last_peak_) {
    equal_peak_count_ = 0;
    last_peak_ = peak;
    return;
  }
  if (++equal_peak_count_ < kEqualPeaksToReport)
    return;
  // Cleared before the spacing test, so a finding held back by it needs another 500 equal buffers
  // before the next try.
  equal_peak_count_ = 0;
  const int64_t now_ms = environment_.now_ms();
  // The optional is empty until the first report, which is therefore not held back.
  if (last_energy_report_ms_ && now_ms - *last_energy_report_ms_ < kEnergyReportSpacingMs)
    return;
  LogPrintf(1, __FILE__, __LINE__, "audio io energy constant, energy: %d", peak);
  last_energy_report_ms_ = now_ms;
  if (environment_.report_runner) {
    environment_.report_runner->PostTask(
        FROM_HERE, base::BindOnce(&AudioIOWatchdog::ReportEnergyConstant, observer_, params()));
  }
}

void AudioIOWatchdog::OnTimerTick() {
  if (!running_.load())
    return;

  const bool background = environment_.is_app_background();
  if (background != background_) {
    const std::string type = SourceTypeName(source_type_.load());
    if (background) {
      LogPrintfTagged(1, __FILE__, __LINE__, &kAudioIoLogTag,
                      "%sApp switch to background, reset check tick for %s", "", type.c_str());
    } else {
      LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                      "%sApp switch to foreground from background, reset check tick for %s", "",
                      type.c_str());
    }
    background_ = background;
    verdicts_.clear();
    // This sets tick_count_ to 0 and the increment below makes it 1, so the tick that sees the
    // switch leaves without a verdict.
    ResetWindow();
  }

  // One check every second tick.
  if (++tick_count_ % 2 != 0)
    return;
  tick_count_.store(0);

  if (skip_next_check_) {
    skip_next_check_ = false;
  } else {
    verdicts_.push_back(ComputeVerdict());
    while (verdicts_.size() > kWindowSize)
      verdicts_.pop_front();
  }
  // Also after a skipped check, so that the next verdict covers only audio that arrived from here
  // on.
  ResetWindow();

  const int32_t result = Evaluate();
  // Dropping the verdicts keeps one bad stretch from being counted again at the next check; with a
  // result of 0 they stay, and the eight slide on by one.
  if (result != 0)
    verdicts_.clear();
  // With no audio from Start on, tick 2 is skipped, ticks 4 to 18 give eight verdicts of 2, and
  // the result 2 reports at tick 18. A result of 1 only brings the total to 1, so eight new
  // verdicts and a second non-zero result are needed. Results of 0 leave the total as it is.
  abnormal_total_ += result;
  if (abnormal_total_ < 2)
    return;
  abnormal_total_ = 0;
  // A refused restart does not hold back the report; the observer just receives need_restart as
  // false.
  const bool need_restart = DecideRestart();
  if (environment_.report_runner) {
    environment_.report_runner->PostTask(
        FROM_HERE,
        base::BindOnce(&AudioIOWatchdog::ReportAbnormal, observer_, params(), need_restart));
  }
}

void AudioIOWatchdog::ResetWindow() {
  window_start_ms_.store(environment_.now_ms());
  received_bytes_.store(0);
  // The window's first check comes two ticks after its start: a reset on a
  // checking tick (a background switch) must not check an empty window.
  tick_count_.store(0);
}

// The wide tolerance has to be tried first: a window off by more than 20 % also fails the 8 % test
// and would otherwise be graded 1.
int32_t AudioIOWatchdog::ComputeVerdict() {
  if (RateCheckFails(kFailTolerance))
    return 2;
  if (RateCheckFails(kWarnTolerance))
    return 1;
  return 0;
}

bool AudioIOWatchdog::RateCheckFails(double tolerance) {
  const int64_t received_bytes = received_bytes_.load();
  if (received_bytes == 0) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioIoLogTag, "%sno audio data, type is %s", "",
                    SourceTypeName(source_type_.load()).c_str());
    // Fails at either tolerance, so a window without audio is graded 2.
    return true;
  }
  const int64_t sample_rate = sample_rate_.load();
  const int64_t channels = channels_.load();
  // Guards the two divisions below.
  if (sample_rate == 0 || channels == 0)
    return true;
  const int64_t elapsed_ms = environment_.now_ms() - window_start_ms_.load();
  // 16-bit samples: bytes per channel halved.
  const int64_t received_ms = ((received_bytes / channels) >> 1) * 1000 / sample_rate;
  const int64_t low = static_cast<int64_t>((1 - tolerance) * static_cast<double>(elapsed_ms));
  const int64_t high = static_cast<int64_t>((1 + tolerance) * static_cast<double>(elapsed_ms));
  if (low <= received_ms && received_ms <= high)
    return false;
  std::ostringstream text;
  text.precision(3);
  text << "Audio total data size is under threshold: " << tolerance << " expect is " << elapsed_ms
       << ", real is " << received_ms << ", type is " << SourceTypeName(source_type_.load())
       << ", sample rate: " << sample_rate << ", channels: " << channels;
  LogPrintfTagged(1, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.str().c_str());
  return true;
}

int32_t AudioIOWatchdog::Evaluate() const {
  // Verdicts are still collected in the background but lead to no result there; the switch back to
  // the foreground drops them.
  if (background_ || verdicts_.size() < kWindowSize)
    return 0;
  size_t failed = 0;
  size_t slow = 0;
  for (int32_t verdict : verdicts_) {
    if (verdict == 2)
      ++failed;
    else if (verdict == 1)
      ++slow;
  }
  if (failed == verdicts_.size())
    return 2;
  // 8 * 0.7 is 5.6, cut to 5.
  const size_t needed = static_cast<size_t>(static_cast<double>(kWindowSize) * kAbnormalShare);
  return failed + slow >= needed ? 1 : 0;
}

bool AudioIOWatchdog::DecideRestart() {
  if ((environment_.restart_switch() & 1) == 0)
    return false;
  const int64_t now_ms = environment_.now_ms();
  if (now_ms - last_restart_request_ms_ < kRestartSpacingMs)
    return false;
  // Moved only when a restart is granted, so refused requests do not lengthen the wait.
  last_restart_request_ms_ = now_ms;
  return true;
}

// Answers a copy, so that the lock is not held while a report is posted or run.
AudioDeviceParams AudioIOWatchdog::params() {
  base::AutoLock hold(params_lock_);
  return params_;
}

// static
void AudioIOWatchdog::ReportAbnormal(const std::weak_ptr<AudioIOWatchdogObserver>& weak_observer,
                                     const AudioDeviceParams& params,
                                     bool need_restart) {
  // The strong reference keeps the observer alive until its call returns.
  const std::shared_ptr<AudioIOWatchdogObserver> observer = weak_observer.lock();
  if (!observer)
    return;
  LogPrintf(1, __FILE__, __LINE__,
            "audio io abnormal, source type: %sdevice name: %s device id: %s",
            SourceTypeName(params.source_type).c_str(), params.device.name.c_str(),
            params.device.id.c_str());
  observer->OnAudioIOAbnormal(params, need_restart);
}

// static
void AudioIOWatchdog::ReportEnergyConstant(
    const std::weak_ptr<AudioIOWatchdogObserver>& weak_observer,
    const AudioDeviceParams& params) {
  const std::shared_ptr<AudioIOWatchdogObserver> observer = weak_observer.lock();
  if (!observer || params.source_type != static_cast<int32_t>(AudioSourceType::kRecorder))
    return;
  const std::shared_ptr<AudioIOProperties> properties = GetAudioIOProperties();
  // Unset slots count as false and 100, which lets the report through. The cast makes a negative
  // slot 5 a large number, so only 0 to 10 hold the report back.
  if (properties->slot_21.GetOr(false) ||
      static_cast<uint32_t>(properties->slot_5.GetOr(100)) <= 10u)
    return;
  LogPrintf(1, __FILE__, __LINE__,
            "audio io energy constant, source type: %sdevice name: %s device id: %s",
            SourceTypeName(params.source_type).c_str(), params.device.name.c_str(),
            params.device.id.c_str());
  observer->OnAudioIOEnergyConstant(params, false);
}

}  // namespace mirava
