/*
 * Takes captured and playout audio from two tracks and runs each through its filters; processed
 * capture then goes to the observer and the output tracks. A write to a track comes back as
 * OnCaptureData, which posts ProcessCapture or ProcessPlayout to queue_, so the filters run there
 * and not on the writing thread. Filter, device and mode changes are posted too, which is why the
 * filter maps, status_ and power save state have no lock. Output tracks, reference track, sampling
 * settings and process time are also used from outside the queue and have a lock each.
 */
#include "audio/engine2/io_service/preprocessor/audio_preprocessor2.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_dump_points.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_format_converter.h"
#include "audio/engine2/io_service/audio_io_event.h"
#include "audio/engine2/statistics/audio_io_statistics.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/statistics/status_center.h"

namespace mirava {

namespace {

constexpr int kLogInfo = 0;
// Record-filter positions of the effects, run after the DSP loop in this
// order.
constexpr int32_t kEffectOrder[] = {5, 8, 6, 7};
constexpr int32_t kProcessTimeFrames = 100;
constexpr int32_t kOverflowBacklogMs = 1800;
constexpr int32_t kOverflowReportMs = 5000;
constexpr int32_t kDspVersion2 = 2;
constexpr int32_t kChorusIoDurationMs = 10;
constexpr int32_t kVoipVolumeType = static_cast<int32_t>(SystemVolumeType::kVoip);
constexpr StatusKey kCustom3aFlag = 11918;
constexpr StatusKey kDsp1Flag = 11919;
constexpr StatusKey kDsp2Flag = 11920;

// Has to name the same positions as kEffectOrder: RunDspChain skips these in its DSP loop and runs
// them from that array, so a position in only one of the two would run twice or not at all.
bool IsEffectPosition(int32_t position) {
  return position >= 5 && position <= 8;
}

bool Listed(const std::vector<int32_t>& features, PowerSaveFeature feature) {
  return std::find(features.begin(), features.end(), static_cast<int32_t>(feature)) !=
         features.end();
}

const std::string& DspVersionKey() {
  return GetAudioCommonConfigKeys()[kDspVersionKey];
}

// The inspector closes its file when it goes: its last reference is handed
// to the queue of its file work, behind the writes still pending there.
void ReleaseOnFileQueue(std::shared_ptr<Audio3ASamplingInspector> inspector,
                        const Audio3ASamplingInspector::Environment& environment) {
  // The empty closure exists for its bound argument: the reference is released on the queue that
  // runs or drops the closure. It must be moved in, since a copy left here could become the last
  // one.
  base::OneShotClosure release =
      base::BindOnce([](std::shared_ptr<Audio3ASamplingInspector>) {}, std::move(inspector));
  if (environment.post)
    environment.post(std::move(release));
  else
    GetLowPriorityDispatchQueue()->PostTask(FROM_HERE, std::move(release));
}

}  // namespace

// A null queue selects the shared preprocessing queue. The track observers are not set here,
// because weak_from_this gives an empty pointer until a shared_ptr owns the object; Initialize
// does it.
AudioPreprocessor2::AudioPreprocessor2(std::weak_ptr<PreprocessorObserver> observer,
                                       std::shared_ptr<AudioIOStatistics> statistics,
                                       std::shared_ptr<DispatchQueue> queue)
    : queue_(queue ? std::move(queue) : GetDispatchQueue(kThreadBizIdAudioPreprocess)),
      observer_(std::move(observer)),
      statistics_(std::move(statistics)),
      capture_track_(CreateAudioTrack(AudioTrackType::kVoicePublish, kCaptureTrackId)),
      reference_track_(CreateAudioTrack(AudioTrackType::kAecReference, kPlayoutTrackId)) {}

AudioPreprocessor2::~AudioPreprocessor2() {
  if (!sampling_inspector_)
    return;
  // No task of this preprocessor runs now (each holds it); the filters are
  // detached on their own thread.
  std::vector<std::shared_ptr<AudioRecordFilter>> filters;
  // The task gets its own references to the filters, as the members are gone by the time it runs.
  for (const auto& entry : record_filters_)
    filters.push_back(entry.second);
  // Posted directly to queue_: the PostTask helper locks a weak pointer to this object, which
  // fails once destruction has begun, so its task would be dropped.
  queue_->PostTask(FROM_HERE,
                   base::BindOnce(
                       [](std::vector<std::shared_ptr<AudioRecordFilter>> attached,
                          std::shared_ptr<Audio3ASamplingInspector> inspector,
                          Audio3ASamplingInspector::Environment environment) {
                         // The filters let go first, so that the reference handed to the file
                         // queue can be the last.
                         for (const auto& filter : attached)
                           filter->SetSamplingInspector(nullptr);
                         ReleaseOnFileQueue(std::move(inspector), environment);
                       },
                       std::move(filters), std::move(sampling_inspector_), sampling_environment_));
}

// To be called once, after a shared_ptr owns the object; before that weak_from_this is empty, the
// tracks would have no observer and posted tasks would not run.
void AudioPreprocessor2::Initialize() {
  capture_track_->SetWriteObserver(weak_from_this());
  reference_track()->SetWriteObserver(weak_from_this());
  ConfigCenter::GetInstance()->AddObserver(DspVersionKey(), weak_from_this());
  PostTask([](AudioPreprocessor2* self) { self->UpdateDspMode(); });
}

// The queue holds a weak pointer, so pending tasks do not keep the object alive and do nothing
// once it is gone. A running task holds a strong one to its end, which may be the last, so the
// destructor can run on the queue.
void AudioPreprocessor2::PostTask(std::function<void(AudioPreprocessor2*)> task) {
  std::weak_ptr<AudioPreprocessor2> weak_self = weak_from_this();
  queue_->PostTask(FROM_HERE, base::BindOnce(
                                  [](std::weak_ptr<AudioPreprocessor2> weak,
                                     std::function<void(AudioPreprocessor2*)> run) {
                                    if (std::shared_ptr<AudioPreprocessor2> self = weak.lock())
                                      run(self.get());
                                  },
                                  std::move(weak_self), std::move(task)));
}

void AudioPreprocessor2::OnConfigChanged(const std::string& /*key*/) {
  PostTask([](AudioPreprocessor2* self) { self->UpdateDspMode(); });
}

// Writes three_a_mode: 0 with a custom 3A, otherwise 2 when the configured DSP version is 2 or
// absent, and 1 for any other value, so a configured 3 also gives 1.
void AudioPreprocessor2::UpdateDspMode() {
  if (custom_3a_) {
    StatusCenter::SetFlag(kCustom3aFlag);
    GetIOProperties()->three_a_mode.Set(0);
    return;
  }
  const bool version2 = GetConfigInt(DspVersionKey(), kDspVersion2) == kDspVersion2;
  GetIOProperties()->three_a_mode.Set(version2 ? 2 : 1);
  StatusCenter::SetFlag(version2 ? kDsp2Flag : kDsp1Flag);
}

// Reports what the ending session downgraded and how long it overflowed, then clears that state.
// Being posted, it runs behind the capture tasks already queued and includes them.
void AudioPreprocessor2::Reset() {
  PostTask([](AudioPreprocessor2* self) {
    self->GetIOProperties()->capture_level.Reset();
    self->GetIOProperties()->processed_capture_level.Reset();
    std::string text;
    if (!self->power_save_features_.empty()) {
      // With kDspAiec listed and 5000 ms of overflow the text is "All power save
      // features:kDspAiec|TotalOverflowDuration:5000"; below 5000 ms the second part is left out,
      // and with neither part no event is sent.
      text = "All power save features:";
      for (int32_t feature : self->power_save_features_)
        text += PowerSaveFeatureToString(feature) + "|";
    }
    if (self->total_overflow_ms_ >= kOverflowReportMs)
      text += "TotalOverflowDuration:" + std::to_string(self->total_overflow_ms_);
    if (!text.empty()) {
      PostTaskToMainQueue(FROM_HERE, base::BindOnce(
                                         [](const std::string& summary) {
                                           AudioIOEvent event;
                                           event.id = kAudioEventPowerSaveSummary;
                                           event.text = summary;
                                           NotifyAudioIOEvent(event);
                                         },
                                         text));
      LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.c_str());
    }
    // The next capture pass makes a new controller, whose warm-up and recovery count start afresh.
    self->power_save_.reset();
    self->power_save_features_.clear();
    self->total_overflow_ms_ = 0;
  });
}

// Puts |filter| at |position|, replacing the one there. It must not be null: the processing loops
// call each entry without a test.
void AudioPreprocessor2::AddRecordFilter(int32_t position,
                                         std::shared_ptr<AudioRecordFilter> filter) {
  PostTask([position, filter](AudioPreprocessor2* self) {
    std::shared_ptr<AudioRecordFilter>& slot = self->record_filters_[position];
    if (self->sampling_inspector_) {
      // A replaced filter loses the inspector, but adding the same filter again must not take it
      // away, hence the comparison.
      if (slot && slot != filter)
        slot->SetSamplingInspector(nullptr);
      filter->SetSamplingInspector(self->sampling_inspector_);
    }
    slot = filter;
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sAdd record filter position: %d, filter: %p", "", position,
                         static_cast<void*>(filter.get()));
  });
}

void AudioPreprocessor2::RemoveRecordFilter(int32_t position,
                                            std::shared_ptr<AudioRecordFilter> filter) {
  PostTask([position, filter](AudioPreprocessor2* self) {
    auto it = self->record_filters_.find(position);
    // Removal needs the same filter, not just the position: if B has replaced A at position 1, a
    // late removal of A leaves B in place.
    if (it == self->record_filters_.end() || it->second != filter)
      return;
    self->record_filters_.erase(it);
    if (self->sampling_inspector_)
      filter->SetSamplingInspector(nullptr);
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sRemove record filter position: %d, filter: %p", "", position,
                         static_cast<void*>(filter.get()));
  });
}

// Works like AddRecordFilter on the playout side, where filters get no sampling inspector.
void AudioPreprocessor2::AddPlayoutFilter(int32_t position,
                                          std::shared_ptr<AudioPlayoutFilter> filter) {
  PostTask([position, filter](AudioPreprocessor2* self) {
    self->playout_filters_[position] = filter;
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sAdd playout filter position: %d, filter: %p", "", position,
                         static_cast<void*>(filter.get()));
  });
}

// Ignores a filter that has been replaced at its position meanwhile, as RemoveRecordFilter does.
void AudioPreprocessor2::RemovePlayoutFilter(int32_t position,
                                             std::shared_ptr<AudioPlayoutFilter> filter) {
  PostTask([position, filter](AudioPreprocessor2* self) {
    auto it = self->playout_filters_.find(position);
    if (it == self->playout_filters_.end() || it->second != filter)
      return;
    self->playout_filters_.erase(it);
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sRemove playout filter position: %d, filter: %p", "", position,
                         static_cast<void*>(filter.get()));
  });
}

void AudioPreprocessor2::SetAudioQuality(int32_t /*quality*/) {
  PostTask([](AudioPreprocessor2*) {});
}

// Any creator other than 0 selects the custom 3A. three_a_mode is not written here; it follows at
// the next UpdateDspMode, on a capture start or a config change.
void AudioPreprocessor2::SetCustom3AImplement(int64_t processor_creator,
                                              int64_t /*processor_destroyer*/,
                                              int64_t /*strategy_creator*/,
                                              int64_t /*strategy_destroyer*/) {
  PostTask(
      [processor_creator](AudioPreprocessor2* self) { self->custom_3a_ = processor_creator != 0; });
}

// A duration of 10 ms turns chorus mode on and any other turns it off. Filters are not told at
// once: RunDspChain hands them status_ with the next capture frame.
void AudioPreprocessor2::SetIoDuration(int32_t ms) {
  PostTask([ms](AudioPreprocessor2* self) {
    self->status_.is_chorus_mode_enabled = ms == kChorusIoDurationMs;
  });
}

void AudioPreprocessor2::OnDeviceStarted(const AudioDeviceParams& params) {
  PostTask([params](AudioPreprocessor2* self) {
    AudioDeviceStatus& status = self->status_;
    // Every source type other than the recorder counts as playout.
    if (params.source_type != static_cast<int32_t>(AudioSourceType::kRecorder)) {
      status.is_playing = true;
      status.playout_device_type = params.device.device_type;
      status.playout_api_type = params.api_type;
    } else {
      ResetAudioDumpFiles();
      // snprintf cuts a longer id to the size of the array and still terminates it.
      snprintf(status.capture_device_id, sizeof(status.capture_device_id), "%s",
               params.device.id.c_str());
      status.is_capturing = true;
      status.capture_device_type = params.device.device_type;
      status.capture_api_type = params.api_type;
      // The mode is written before NotifyStatus, so filters that read it when told of the new
      // status find the current value.
      self->UpdateDspMode();
    }
    self->NotifyStatus();
  });
}

// Kind 0 is capture, any other value playout. Device and API types keep their last values; the two
// flags alone tell whether a device runs.
void AudioPreprocessor2::OnDeviceStopped(int32_t kind) {
  PostTask([kind](AudioPreprocessor2* self) {
    if (kind == 0)
      self->status_.is_capturing = false;
    else
      self->status_.is_playing = false;
    self->NotifyStatus();
  });
}

// A route change reaches the record filters at once, without waiting for the next capture frame.
void AudioPreprocessor2::SetRoute(int32_t route) {
  PostTask([route](AudioPreprocessor2* self) {
    self->status_.play_route = route;
    self->NotifyStatus();
  });
}

// Filters see the new value with the next capture frame, as after SetBgmPlaying.
void AudioPreprocessor2::SetVoipMode(int32_t volume_type) {
  PostTask([volume_type](AudioPreprocessor2* self) {
    self->status_.is_VOIP_mode = volume_type == kVoipVolumeType;
  });
}

void AudioPreprocessor2::SetBgmPlaying(bool playing) {
  PostTask([playing](AudioPreprocessor2* self) { self->status_.is_bgm_playing = playing; });
}

void AudioPreprocessor2::Enable3ASampling(bool enable, const std::string& path) {
  PostTask([enable, path](AudioPreprocessor2* self) {
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sEnable: %s 3A sampling with path: %s", "", enable ? "true" : "false",
                         path.c_str());
    {
      // The lock covers the two values the getters read from other threads. The inspector belongs
      // to the queue, so it is updated outside the lock.
      base::AutoLock hold(self->sampling_lock_);
      self->sampling_enabled_ = enable;
      self->sampling_path_ = path;
    }
    self->UpdateSamplingInspector(enable, path);
  });
}

void AudioPreprocessor2::SetSamplingEnvironmentForTesting(
    Audio3ASamplingInspector::Environment environment) {
  PostTask([environment](AudioPreprocessor2* self) { self->sampling_environment_ = environment; });
}

// Used when the next controller is made; an existing one keeps its environment until Reset drops
// it.
void AudioPreprocessor2::SetPowerSaveEnvironmentForTesting(
    AudioPowerSaveController::Environment environment) {
  PostTask(
      [environment](AudioPreprocessor2* self) { self->power_save_environment_ = environment; });
}

// Brings the inspector in line with the settings. An empty path counts as disabled here, whatever
// |enable| says.
void AudioPreprocessor2::UpdateSamplingInspector(bool enable, const std::string& path) {
  if (!enable || path.empty()) {
    DropSamplingInspector();
    return;
  }
  if (sampling_inspector_ && sampling_inspector_->folder() == path)
    return;  // the same folder goes on with its current file
  // The old inspector leaves all filters before the new one is made, so no two filters write
  // through different inspectors.
  DropSamplingInspector();
  sampling_inspector_ = std::make_shared<Audio3ASamplingInspector>(path, sampling_environment_);
  for (const auto& entry : record_filters_)
    entry.second->SetSamplingInspector(sampling_inspector_);
}

void AudioPreprocessor2::DropSamplingInspector() {
  if (!sampling_inspector_)
    return;
  for (const auto& entry : record_filters_)
    entry.second->SetSamplingInspector(nullptr);
  // The move leaves sampling_inspector_ null, which is how the other methods know that sampling is
  // off.
  ReleaseOnFileQueue(std::move(sampling_inspector_), sampling_environment_);
}

bool AudioPreprocessor2::Is3ASamplingEnabled() {
  base::AutoLock hold(sampling_lock_);
  return sampling_enabled_;
}

std::string AudioPreprocessor2::Get3ASamplingPath() {
  base::AutoLock hold(sampling_lock_);
  return sampling_path_;
}

// Switches the playout reference to |track|, or with null to a newly made track of its own. While
// an external track is set, PushPlayoutFrame drops its frames.
void AudioPreprocessor2::ReplaceAecReferenceTrack(std::shared_ptr<AudioTrack> track) {
  PostTask([track](AudioPreprocessor2* self) {
    base::AutoLock hold(self->reference_lock_);
    if (track == self->reference_track_)
      return;
    // The old track is detached and emptied, so its later writes post no work here.
    self->reference_track_->SetWriteObserver(std::weak_ptr<AudioTrackWriteObserver>());
    self->reference_track_->Clear();
    if (track) {
      self->external_reference_ = true;
      self->reference_track_ = track;
    } else {
      self->external_reference_ = false;
      self->reference_track_ = CreateAudioTrack(AudioTrackType::kAecReference, kPlayoutTrackId);
    }
    // Without this the new track would fill without ever starting ProcessPlayout.
    self->reference_track_->SetWriteObserver(self->weak_from_this());
  });
}

// Audio already queued is dropped first, so the cache fills from empty under the new minimum.
void AudioPreprocessor2::SetMicToDspDelay(int32_t ms) {
  PostTask([ms](AudioPreprocessor2* self) {
    self->capture_track_->Clear();
    self->capture_track_->SetMinCacheMs(ms);
  });
}

// Takes effect at once under output_lock_, not through the queue. Null is ignored, and so is a
// track already listed, which would otherwise get each frame twice.
void AudioPreprocessor2::AddOutputTrack(std::shared_ptr<AudioTrackHandle> track) {
  if (!track)
    return;
  base::AutoLock hold(output_lock_);
  if (std::find(output_tracks_.begin(), output_tracks_.end(), track) == output_tracks_.end())
    output_tracks_.push_back(std::move(track));
}

void AudioPreprocessor2::RemoveOutputTrack(const std::shared_ptr<AudioTrackHandle>& track) {
  base::AutoLock hold(output_lock_);
  output_tracks_.erase(std::remove(output_tracks_.begin(), output_tracks_.end(), track),
                       output_tracks_.end());
}

int32_t AudioPreprocessor2::GetOutputTrackCount() {
  base::AutoLock hold(output_lock_);
  return static_cast<int32_t>(output_tracks_.size());
}

// The write does no processing itself; the track's write observer posts it.
void AudioPreprocessor2::PushCaptureFrame(const std::shared_ptr<AudioFrame>& frame) {
  capture_track_->GetSharedHandle()->WriteFrame(frame);
}

// Returns a counted reference, so the caller can go on using the track after
// ReplaceAecReferenceTrack has swapped it.
std::shared_ptr<AudioTrack> AudioPreprocessor2::reference_track() {
  base::AutoLock hold(reference_lock_);
  return reference_track_;
}

void AudioPreprocessor2::PushPlayoutFrame(const std::shared_ptr<AudioFrame>& frame) {
  std::shared_ptr<AudioTrack> track;
  {
    base::AutoLock hold(reference_lock_);
    if (external_reference_)
      return;
    track = reference_track_;
  }
  // Written outside the lock: the track's write observer posts work.
  track->GetSharedHandle()->WriteFrame(frame);
}

// Answers the average of the last complete block of 100 frames, so a new load shows only when the
// current block ends.
int32_t AudioPreprocessor2::GetAverageProcessTimeMs() {
  base::AutoLock hold(process_time_lock_);
  return static_cast<int32_t>(average_process_time_.InMilliseconds());
}

// Any id other than that of the capture track is taken for the reference, so an external reference
// track may carry an id of its own.
void AudioPreprocessor2::OnCaptureData(const std::string& track_id,
                                       int32_t /*cached_ms*/,
                                       bool /*first_data*/) {
  if (track_id == kCaptureTrackId)
    PostTask([](AudioPreprocessor2* self) { self->ProcessCapture(); });
  else
    PostTask([](AudioPreprocessor2* self) { self->ProcessPlayout(); });
}

// Handles at most one frame of kFrameMs per posted task; what is left waits for the tasks of later
// writes.
void AudioPreprocessor2::ProcessCapture() {
  const base::MonotonicTime start = base::MonotonicTime::Now();
  const int32_t backlog_ms = capture_track_->GetCachedMs();
  // Runs before the backlog test, so that a nearly empty track, the very case for recovery, is
  // seen as well.
  PowerSaveStep(backlog_ms);
  if (backlog_ms < kFrameMs)
    return;
  // The frame is read before the output tracks are counted: with no output it is thrown away, and
  // the capture track drains instead of building up a backlog.
  std::shared_ptr<AudioFrame> frame = capture_track_->ReadFrame(kFrameMs);
  if (!frame || GetOutputTrackCount() == 0)
    return;
  NormaliseFormat(frame.get());
  // Stored before RunDspChain, which passes status_ to the filters, so they see the result
  // belonging to this frame.
  status_.music_detect_result = frame->music_detect_result();
  RunDspChain(frame);
  Deliver(frame);
  AccountProcessTime(start);
}

// Brings a frame to 16000 or 48000 Hz and at most two channels: 8000 Hz becomes 16000, 24000 and
// 44100 become 48000, and four channels become two. A frame already in such a format is left
// alone.
void AudioPreprocessor2::NormaliseFormat(AudioFrame* frame) {
  const int32_t rate = frame->sample_rate() <= 16000 ? 16000 : 48000;
  const int32_t channels = std::min(frame->channels(), 2);
  if (rate == frame->sample_rate() && channels == frame->channels())
    return;
  // Made on the first frame that needs conversion and kept, along with its output frame, for the
  // later ones.
  if (!converter_) {
    converter_ = CreateAudioFormatConverter();
    converted_frame_ = std::make_shared<AudioFrame>();
  }
  converter_->Configure(frame->sample_rate(), frame->channels(), rate, channels);
  converter_->Convert(*frame, converted_frame_.get());
  // The result goes back into the caller's frame, since the rest of the chain works on that
  // object.
  frame->SetData(converted_frame_->data(), converted_frame_->size());
  frame->set_sample_rate(rate);
  frame->set_channels(channels);
}

// Measures the level, runs the DSP filters, measures again, then runs the effects. The frame is
// changed in place throughout, so the order of these steps decides what each one hears.
void AudioPreprocessor2::RunDspChain(const std::shared_ptr<AudioFrame>& frame) {
  DumpAudioFrame(AudioDumpPoint::kBeforeDspProcessed, *frame);
  const auto* samples = reinterpret_cast<const int16_t*>(frame->data());
  const int16_t peak = capture_peak_meter_.Update(samples, frame->size());
  frame->set_volume(peak);
  int32_t level = peak;
  // For stereo the published capture_level is the peak of the mono downmix, while the frame's
  // volume keeps the value measured over both channels.
  if (frame->channels() == 2) {
    AudioFrame mono;
    DownmixStereoToMono(*frame, &mono, nullptr);
    level = PeakOfSamples(reinterpret_cast<const int16_t*>(mono.data()), mono.size());
  }
  GetIOProperties()->capture_level.Set(level);

  // A full round of its own: every filter, effects included, has prepared and knows the current
  // status before the first Process changes the samples.
  for (const auto& [position, filter] : record_filters_) {
    filter->PreProcess(frame.get());
    filter->OnDeviceStatusChanged(status_);
  }
  for (const auto& [position, filter] : record_filters_) {
    if (!IsEffectPosition(position))
      filter->Process(frame.get());
  }
  // Measured again because the filters may have changed the samples. The effects below do not
  // update it, so volume() stays the level before them.
  frame->set_volume(PeakOfSamples(reinterpret_cast<const int16_t*>(frame->data()), frame->size()));
  GetIOProperties()->processed_capture_level.Set(frame->volume());
  DumpAudioFrame(AudioDumpPoint::kDspProcessed, *frame);
  // The observer gets the frame between DSP and effects; OnCaptureProcessed in Deliver gets it
  // after both.
  if (std::shared_ptr<PreprocessorObserver> observer = observer_.lock())
    observer->OnCaptureAfter3A(frame);

  bool effect_ran = false;
  for (int32_t position : kEffectOrder) {
    auto it = record_filters_.find(position);
    if (it == record_filters_.end())
      continue;
    it->second->Process(frame.get());
    effect_ran = true;
  }
  // Without an effect the samples would equal those of the previous dump point, so none is
  // written.
  if (effect_ran)
    DumpAudioFrame(AudioDumpPoint::kEffectsProcessed, *frame);
}

void AudioPreprocessor2::Deliver(const std::shared_ptr<AudioFrame>& frame) {
  if (std::shared_ptr<PreprocessorObserver> observer = observer_.lock())
    observer->OnCaptureProcessed(frame);
  // The list is copied under the lock and written outside it, so a slow track does not block
  // adding or removing others. A track removed meanwhile may still get this frame.
  std::vector<std::shared_ptr<AudioTrackHandle>> tracks;
  {
    base::AutoLock hold(output_lock_);
    tracks = output_tracks_;
  }
  // ProcessCapture found a track, but another thread may have removed it since; tracks[0] below
  // needs at least one.
  if (tracks.empty())
    return;
  // The first track takes the frame itself, the others copies.
  for (size_t i = 1; i < tracks.size(); ++i)
    tracks[i]->WriteFrame(std::make_shared<AudioFrame>(*frame));
  // Last on purpose: the copies must be taken before this track receives the frame and may use it
  // up.
  tracks[0]->WriteFrame(frame);
}

// Counts delivered frames only, as ProcessCapture returns early otherwise. The time runs from
// before the power save step to the end of delivery.
void AudioPreprocessor2::AccountProcessTime(base::MonotonicTime start) {
  base::AutoLock hold(process_time_lock_);
  process_time_sum_ += base::MonotonicTime::Now() - start;
  if (++process_frames_ >= kProcessTimeFrames) {
    // Divided in microseconds to keep fractions of a millisecond: 250000 us over 100 frames give
    // 2500 us. The sum then starts again, so blocks do not overlap.
    average_process_time_ =
        base::TimeDelta::FromMicroseconds(process_time_sum_.InMicroseconds() / kProcessTimeFrames);
    process_time_sum_ = base::TimeDelta();
    process_frames_ = 0;
  }
}

// Asks the controller for the downgraded features and passes a changed list on to the filters
// concerned.
void AudioPreprocessor2::PowerSaveStep(int32_t backlog_ms) {
  std::vector<int32_t> positions;
  for (const auto& entry : record_filters_)
    positions.push_back(entry.first);
  // Made on first use, so its warm-up counts from the first capture pass after a start or Reset.
  if (!power_save_) {
    power_save_ = power_save_environment_
                      ? std::make_unique<AudioPowerSaveController>(*power_save_environment_)
                      : std::make_unique<AudioPowerSaveController>();
  }
  std::vector<int32_t> features = power_save_->Check(backlog_ms, positions);
  // Each pass over 1800 ms of backlog adds one frame's length, as a pass reads at most one frame;
  // exactly 1800 does not count.
  if (backlog_ms > kOverflowBacklogMs)
    total_overflow_ms_ += kFrameMs;
  // Filters hear of changes only, not of every pass.
  if (features == power_save_features_)
    return;
  // After any change a filter is told the state of all its features handled here, so it must
  // accept a value it already has.
  for (const auto& [position, filter] : record_filters_) {
    switch (position) {
      case AudioPowerSaveController::kDspFilterPosition:
        for (PowerSaveFeature feature :
             {PowerSaveFeature::kDspAiec, PowerSaveFeature::kDspAins,
              PowerSaveFeature::kMusicDetect, PowerSaveFeature::kSceneDetect}) {
          filter->OnPowerSaveFeature(feature, Listed(features, feature));
        }
        break;
      case AudioPowerSaveController::kHowlingFilterPosition:
        filter->OnPowerSaveFeature(PowerSaveFeature::kHowlingProcess,
                                   Listed(features, PowerSaveFeature::kHowlingProcess));
        break;
      case AudioPowerSaveController::kVoiceBeautyPosition:
        filter->OnPowerSaveFeature(PowerSaveFeature::kVoiceBeauty,
                                   Listed(features, PowerSaveFeature::kVoiceBeauty));
        break;
      default:
        break;
    }
  }
  // Moved last, since the loop above still reads |features|.
  power_save_features_ = std::move(features);
}

void AudioPreprocessor2::NotifyStatus() {
  for (const auto& entry : record_filters_)
    entry.second->OnDeviceStatusChanged(status_);
}

// Feeds one frame of the reference to the playout filters. It goes no further: what is of use in
// it has to be taken by the filters during Process.
void AudioPreprocessor2::ProcessPlayout() {
  // The local reference keeps one track for both the test and the read.
  std::shared_ptr<AudioTrack> track = reference_track();
  if (track->GetCachedMs() < kFrameMs)
    return;
  std::shared_ptr<AudioFrame> frame = track->ReadFrame(kFrameMs);
  if (!frame)
    return;
  DumpAudioFrame(AudioDumpPoint::kUserPlayoutProcessed, *frame);
  for (const auto& entry : playout_filters_)
    entry.second->Process(frame.get());
}

}  // namespace mirava
