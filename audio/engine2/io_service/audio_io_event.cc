/*
 * Hands an event to its observers one after another on the calling thread, skipping those that are
 * gone.
 */
#include "audio/engine2/io_service/audio_io_event.h"

#include <memory>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "mirava_base/core/event_notifier.h"

namespace mirava {

void NotifyAudioIOEvent(const AudioIOEvent& event) {
  // Observers get the payload's address for the duration of their call.
  const std::vector<EventNotifier::Entry> observers =
      EventNotifier::Get(kAudioEngineEventFamily)->GetObservers(event.id, "");
  for (const EventNotifier::Entry& entry : observers) {
    // Held through the callback, so the observer cannot be destroyed while it reads the event.
    std::shared_ptr<void> alive = entry.observer.lock();
    if (alive && entry.callback)
      entry.callback.Run(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&event)));
  }
}

}  // namespace mirava
