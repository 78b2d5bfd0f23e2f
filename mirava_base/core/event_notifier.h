// EventNotifier: process-wide observer registries, one per event family,
// through which components that do not know each other announce events.
//
//   auto& events = *EventNotifier::Get(0);
//   events.AddObserver(kEventAnrBegin, "", weak_from_this(),
//                      base::BindRepeating(&Player::OnAnr, weak_from_this()));
//   ...
//   NotifyEvent(0, kEventAnrBegin, reinterpret_cast<uintptr_t>(queue));
//
// Families 1, 2 and 3 have registries of their own; every other family number
// shares the default one. Within a registry, observers are kept per key
// "<event>_<name>" in registration order.
//
// An observer is named by a weak pointer to the registering object: it serves
// as its identity, and an observer that is gone is never called. While its
// callback runs, the notifier holds a strong reference to it, so it cannot be
// destroyed in the middle of the call (its last reference may therefore be
// dropped on the notifying thread).
//
// Threads: every function may be called from any thread. Callbacks run on the
// notifying thread without any lock held, so they may add and remove
// observers; a notification works on the list as it was when it started, so
// an observer removed meanwhile on another thread may still get that one
// call (but only while it is alive).
//
// Departures from the documented behaviour:
// - Observers that are gone. Described: a notification calls every entry's
//   callback whether or not its observer is still alive, and a gone
//   observer is appended unless it matches a gone entry. Here an entry whose
//   observer is gone is skipped, and a gone observer is not added. Why: the
//   observer's registration is what says its callback may run; calling it
//   for a destroyed observer runs work for an object that no longer exists,
//   and a gone observer has no identity to match.
// - Threads. Described: no lock, the users serialise their calls. Here a
//   lock guards the entries (not held while callbacks run). Why: the users
//   do not share a thread: the DSP filter registers from the recognizer's
//   thread and the denoise player on the main queue, while the
//   background-music service notifies from its own threads.
#ifndef MIRAVA_BASE_CORE_EVENT_NOTIFIER_H_
#define MIRAVA_BASE_CORE_EVENT_NOTIFIER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/synchronization/lock.h"

namespace mirava {

// Events of the platform services, all in family 0 with the empty name.
enum PlatformEvent : int32_t {
  // A worker thread's task has been running too long; the value is the
  // address of its DispatchQueue.
  kEventThreadAnrBegin = 3,
  // That condition has ended; same value.
  kEventThreadAnrEnd = 4,
  // The application's background state changed; the value is the state.
  kEventAppBackgroundState = 5,
};

using EventCallback = base::RepeatableCallback<void(uint64_t value)>;

class EventNotifier {
 public:
  struct Entry {
    std::weak_ptr<void> observer;
    EventCallback callback;  // may be empty: such an entry is never called
  };

  // The registry of |family|, created on first use and kept for the process.
  static EventNotifier* Get(int32_t family);

  EventNotifier(const EventNotifier&) = delete;
  EventNotifier& operator=(const EventNotifier&) = delete;

  // Appends {observer, callback} under (event, name) unless the same observer
  // is already there (its first callback stays). An observer that is already
  // gone is not added.
  void AddObserver(int32_t event,
                   const std::string& name,
                   const std::weak_ptr<void>& observer,
                   EventCallback callback);

  // Removes the observer's entries under (event, name), together with those
  // of observers that are gone; a key left empty is removed. Nothing happens
  // when |observer| is gone itself.
  void RemoveObserver(int32_t event, const std::string& name, const std::weak_ptr<void>& observer);
  static void RemoveObserver(int32_t family,
                             int32_t event,
                             const std::string& name,
                             const std::weak_ptr<void>& observer);

  // A copy of the entries under (event, name); empty when there are none.
  std::vector<Entry> GetObservers(int32_t event, const std::string& name) const;

  // Calls, in registration order, the callback of every entry under
  // (event, name) whose observer is alive, with |value|.
  void Notify(int32_t event, const std::string& name, uint64_t value) const;

 private:
  EventNotifier() = default;

  static std::string Key(int32_t event, const std::string& name);

  mutable base::Lock lock_;
  std::map<std::string, std::vector<Entry>> observers_;  // guarded by |lock_|
};

// Notifies the observers of |event| with the empty name in |family|'s registry.
void NotifyEvent(int32_t family, int32_t event, uint64_t value);

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_EVENT_NOTIFIER_H_
