/*
 * Calls the listeners registered at one point for the frames passing it, either straight on the
 * frame or through a format adapter. AddInterceptor sorts listeners into units, one adapter with
 * its entries each, and ProcessFrame walks the units under lock_. For an adapted unit it first
 * fills served_, current_text_ and current_read_only_, then starts the adapter, which calls back
 * into OnAdaptedFrame; those members carry what the callback's single argument cannot. CallEntry
 * runs and times one listener and records its flag for ProcessFrame to collect.
 */
#include "audio/engine2/io_service/interceptor/audio_interceptor_filter.h"

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/time/time.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// Listener budgets: one call over 10 ms is worth a warning, five in a row
// of 6 ms or more too. A call over 500 ms is taken for a debugger pause.
constexpr int64_t kSlowCallMs = 10;
constexpr int64_t kFastCallMs = 6;
constexpr int32_t kSlowCallsInARow = 5;
constexpr int64_t kIgnoredCallMs = 500;
constexpr int kSlowWarningThrottleMs = 20000;

bool IsPerStreamPoint(InterceptorId id) {
  return id == InterceptorId::kInterceptor_RemoteSingleStreamBeforeVolumeAdjust ||
         id == InterceptorId::kInterceptor_SingleBgmPlayout;
}

// Compares the owners, not the objects: owner_before still tells two listeners apart after both
// are gone, where comparing lock() results would find null equal to null.
bool SameListener(const std::weak_ptr<AudioInterceptorListener>& a,
                  const std::weak_ptr<AudioInterceptorListener>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

AudioInterceptorFilter::AudioInterceptorFilter(InterceptorId id) : id_(id) {}

AudioInterceptorFilter::~AudioInterceptorFilter() = default;

void AudioInterceptorFilter::AddInterceptor(
    const base::Location& location,
    const InterceptorRegistration& registration,
    const std::weak_ptr<AudioInterceptorListener>& listener) {
  base::AutoLock hold(lock_);
  // The earlier registration goes before the new format is checked, so a refused format leaves the
  // listener without any registration here.
  RemoveLocked(listener);
  const std::string location_text = location.ToString();
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag,
                  "%sAdd new interceptor: %p for position: %s, location: %s, format: %s", "",
                  static_cast<void*>(listener.lock().get()),
                  InterceptorIdToString(registration.id).c_str(), location_text.c_str(),
                  registration.format.ToString().c_str());
  Entry entry{listener, registration.id, location_text};
  UnitList& units = registration.read_only ? read_only_ : in_place_;
  // A unit is shared only when all three format fields match: {16000, 1, 0} and {16000, 1, 320}
  // get separate adapters.
  for (Unit& unit : units) {
    if (unit.first->format() == registration.format &&
        unit.first->read_only() == registration.read_only) {
      unit.second.push_back(std::move(entry));
      return;
    }
  }
  auto processing = std::make_unique<AudioCallbackDataProcessing>(this, registration.read_only);
  if (!processing->SetCallbackFormat(registration.format)) {
    LogPrintfTagged(1, __FILE__, __LINE__, &kAudioIoLogTag, "%sInvalid data callback format: %s",
                    "", registration.format.ToString().c_str());
    return;
  }
  units.emplace_back(std::move(processing), std::vector<Entry>{std::move(entry)});
}

void AudioInterceptorFilter::RemoveInterceptor(
    const std::weak_ptr<AudioInterceptorListener>& listener) {
  base::AutoLock hold(lock_);
  RemoveLocked(listener);
}

// The caller holds lock_. AddInterceptor removes before it adds, so a listener has at most one
// entry in the two lists; the breaks rely on this, and are needed because erase invalidates the
// iterator in use.
void AudioInterceptorFilter::RemoveLocked(const std::weak_ptr<AudioInterceptorListener>& listener) {
  for (UnitList* units : {&in_place_, &read_only_}) {
    for (auto unit = units->begin(); unit != units->end(); ++unit) {
      std::vector<Entry>& entries = unit->second;
      for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (SameListener(entry->listener, listener)) {
          entries.erase(entry);
          LogPrintfTagged(0, __FILE__, __LINE__, &kAudioIoLogTag, "%sRemove interceptor: %p", "",
                          static_cast<void*>(listener.lock().get()));
          break;
        }
      }
      // No unit stays without entries, which lets HasRegistrationsLocked look at the two lists
      // alone.
      if (entries.empty()) {
        units->erase(unit);
        break;
      }
    }
  }
}

bool AudioInterceptorFilter::ProcessFrame(AudioFrame* frame, const std::string& text) {
  if (!frame)
    return false;
  base::AutoLock hold(lock_);
  if (!HasRegistrationsLocked())
    return false;
  current_text_ = text;
  bool handled = false;
  if (IsPerStreamPoint(id_)) {
    for (Unit& unit : in_place_) {
      for (Entry& entry : unit.second) {
        // A gone listener is not called: its last flag must not count.
        entry.handled = false;
        CallEntry(&entry, text, false, frame);
        handled = handled || entry.handled;
      }
    }
    for (Unit& unit : read_only_) {
      for (Entry& entry : unit.second)
        CallEntry(&entry, text, true, frame);
    }
    return handled;
  }
  for (UnitList* units : {&in_place_, &read_only_}) {
    for (Unit& unit : *units) {
      // served_ holds raw pointers into this unit's vector; they stay good because the vector
      // changes only under lock_, which is held here throughout.
      served_.clear();
      for (Entry& entry : unit.second) {
        entry.handled = false;
        served_.push_back(&entry);
      }
      // Set before Process, since OnAdaptedFrame reads it from within that call.
      current_read_only_ = unit.first->read_only();
      unit.first->Process(frame);
      if (!current_read_only_) {
        for (const Entry* entry : served_)
          handled = handled || entry->handled;
      }
    }
  }
  served_.clear();
  return handled;
}

// Reached from ProcessFrame with lock_ already held, so it must not take the lock itself.
void AudioInterceptorFilter::OnAdaptedFrame(AudioFrame* frame) {
  for (Entry* entry : served_)
    CallEntry(entry, current_text_, current_read_only_, frame);
}

void AudioInterceptorFilter::CallEntry(Entry* entry,
                                       const std::string& text,
                                       bool read_only,
                                       AudioFrame* frame) {
  // The strong reference keeps the listener alive until the call has returned, even if its owner
  // lets go meanwhile.
  std::shared_ptr<AudioInterceptorListener> listener = entry->listener.lock();
  if (!listener)
    return;
  bool handled = false;
  const base::MonotonicTime start = base::MonotonicTime::Now();
  listener->OnInterceptAudioFrame(id_, text, read_only, frame, &handled);
  const int64_t elapsed_ms = (base::MonotonicTime::Now() - start).InMilliseconds();
  entry->handled = handled;
  if (elapsed_ms > kIgnoredCallMs)
    return;
  if (elapsed_ms > kSlowCallMs) {
    LogPrintfPlainTaggedThrottled(
        1, __FILE__, __LINE__, &kAudioIoLogTag, kSlowWarningThrottleMs,
        "%slistener: %p process frame takes: %ldms more than 10ms, location: %s", "",
        static_cast<void*>(listener.get()), static_cast<long>(elapsed_ms), entry->location.c_str());
  }
  // Calls of 6, 7, 9, 6 and 8 ms bring the count to 5 and warn; one of 5 ms sets it back to 0.
  // Calls over 500 ms returned above and leave the count as it was.
  entry->slow_calls = elapsed_ms < kFastCallMs ? 0 : entry->slow_calls + 1;
  if (entry->slow_calls >= kSlowCallsInARow) {
    LogPrintfPlainTaggedThrottled(
        1, __FILE__, __LINE__, &kAudioIoLogTag, kSlowWarningThrottleMs,
        "%slistener: %p process frame takes more than 5ms 5 times, location: %s", "",
        static_cast<void*>(listener.get()), entry->location.c_str());
  }
}

// Reports groups, not listeners: three in-place listeners wanting the same format give one record.
std::vector<AudioInterceptorFilter::InPlaceFormat> AudioInterceptorFilter::GetInPlaceFormats() {
  base::AutoLock hold(lock_);
  std::vector<InPlaceFormat> formats;
  for (const Unit& unit : in_place_) {
    formats.push_back(InPlaceFormat{unit.first->format().sample_rate, unit.first->format().channels,
                                    unit.first->read_only()});
  }
  return formats;
}

}  // namespace mirava
