/*
 * Keeps lists of weakly held observers in four fixed registries and calls them on the notifying
 * thread. AddObserver and RemoveObserver edit a list under the lock; Notify takes a copy through
 * GetObservers and runs the callbacks with the lock free, so a callback can change the registry
 * without deadlock. Entries of gone observers stay until a RemoveObserver with a live observer on
 * the same key sweeps them out.
 */
#include "mirava_base/core/event_notifier.h"

#include <algorithm>
#include <utility>

namespace mirava {

namespace {

constexpr int32_t kFamiliesWithOwnRegistry = 3;

}  // namespace

// static
EventNotifier* EventNotifier::Get(int32_t family) {
  // Index 0 is the shared default registry; 1..3 the families of their own.
  // Never destroyed: observers may notify from threads that outlive statics.
  static EventNotifier* const registries[kFamiliesWithOwnRegistry + 1] = {
      new EventNotifier(), new EventNotifier(), new EventNotifier(), new EventNotifier()};
  // Family 2 gets index 2, while 0, -1 and 7 all share index 0.
  const bool own = family >= 1 && family <= kFamiliesWithOwnRegistry;
  return registries[own ? family : 0];
}

// static
std::string EventNotifier::Key(int32_t event, const std::string& name) {
  // Event 3 with an empty name gives "3_". The number holds no underscore, so the first one ends
  // it and different pairs cannot collide.
  return std::to_string(event) + "_" + name;
}

void EventNotifier::AddObserver(int32_t event,
                                const std::string& name,
                                const std::weak_ptr<void>& observer,
                                EventCallback callback) {
  // Declared before |hold| and so released after the lock: if this becomes the last reference, the
  // observer's destructor runs unlocked and may itself call RemoveObserver.
  const std::shared_ptr<void> added = observer.lock();
  if (!added)
    return;
  base::AutoLock hold(lock_);
  std::vector<Entry>& entries = observers_[Key(event, name)];
  for (const Entry& entry : entries) {
    // A gone entry locks to null and does not match, even if a new object now has the old one's
    // address.
    if (entry.observer.lock() == added)
      return;
  }
  entries.push_back({observer, std::move(callback)});
}

void EventNotifier::RemoveObserver(int32_t event,
                                   const std::string& name,
                                   const std::weak_ptr<void>& observer) {
  const std::shared_ptr<void> removed = observer.lock();
  if (!removed)
    return;
  // Entries are destroyed after the lock is released: a callback's bound
  // state may run arbitrary destructors.
  std::vector<Entry> dropped;
  {
    base::AutoLock hold(lock_);
    const auto found = observers_.find(Key(event, name));
    if (found == observers_.end())
      return;
    std::vector<Entry>& entries = found->second;
    // Stable, to keep the notification order: removing B from A, gone, B, C keeps A, C and moves
    // the other two to |dropped|.
    const auto kept = std::stable_partition(entries.begin(), entries.end(), [&](const Entry& e) {
      const std::shared_ptr<void> current = e.observer.lock();
      return current && current != removed;
    });
    std::move(kept, entries.end(), std::back_inserter(dropped));
    entries.erase(kept, entries.end());
    // |entries| refers into the map element, so it must not be used after this erase.
    if (entries.empty())
      observers_.erase(found);
  }
}

// static
void EventNotifier::RemoveObserver(int32_t family,
                                   int32_t event,
                                   const std::string& name,
                                   const std::weak_ptr<void>& observer) {
  Get(family)->RemoveObserver(event, name, observer);
}

std::vector<EventNotifier::Entry> EventNotifier::GetObservers(int32_t event,
                                                              const std::string& name) const {
  base::AutoLock hold(lock_);
  const auto found = observers_.find(Key(event, name));
  return found == observers_.end() ? std::vector<Entry>() : found->second;
}

void EventNotifier::Notify(int32_t event, const std::string& name, uint64_t value) const {
  for (const Entry& entry : GetObservers(event, name)) {
    if (!entry.callback)
      continue;
    // Held for the call, so the observer cannot go away while it runs.
    const std::shared_ptr<void> alive = entry.observer.lock();
    // Checked just before each call, so an observer destroyed by an earlier callback of the same
    // round is skipped.
    if (alive)
      entry.callback.Run(value);
  }
}

void NotifyEvent(int32_t family, int32_t event, uint64_t value) {
  // Reaches only observers added with an empty name; one registered for the same event under a
  // name has another key.
  EventNotifier::Get(family)->Notify(event, std::string(), value);
}

}  // namespace mirava
