#include "base/process/process_wind_down.h"

#include <openssl/crypto.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"

namespace base {

namespace {

struct Step {
  ProcessWindDown::Stage stage;
  base::OneShotClosure wind_down;
};

struct Registry {
  base::Lock lock;
  // Guarded by |lock|.
  bool exit_handler_installed = false;
  bool started = false;
  int64_t next_id = 1;
  // By id, which is the order of registration.
  std::map<int64_t, Step> wind_downs;
  // Read without the lock by IsWindingDown.
  std::atomic<bool> winding_down{false};
  // Signalled once every wind-down has run.
  base::SyncEvent finished;
};

// Never destroyed: the exit handler uses it after the static destructors of
// libraries loaded later have run.
Registry& GetRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

void RunAtExit() {
  ProcessWindDown::Run();
}

}  // namespace

// static
int64_t ProcessWindDown::Add(Stage stage, base::OneShotClosure wind_down) {
  Registry& registry = GetRegistry();
  base::AutoLock hold(registry.lock);
  if (registry.started)
    return 0;  // |wind_down| is destroyed unrun on return
  if (!registry.exit_handler_installed) {
    registry.exit_handler_installed = true;
    // The TLS library installs its clean-up as an exit handler the first
    // time it is set up. Setting it up here, when it already was, changes
    // nothing; when it was not, its handler comes before this one and so
    // runs after it. The set-up must ask for something: with no option the
    // library answers at once that all was done, sets nothing up, and the
    // user that sets it up later (libcurl's global set-up) installs that
    // handler after this one: the clean-up then ran first, and the threads
    // wound down here went on with TLS torn down. The configuration is what
    // libcurl and the library's own first use load anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    atexit(&RunAtExit);
  }
  const int64_t id = registry.next_id++;
  registry.wind_downs.emplace(id, Step{stage, std::move(wind_down)});
  return id;
}

// static
void ProcessWindDown::Remove(int64_t id) {
  if (id == 0)
    return;
  base::OneShotClosure removed;
  Registry& registry = GetRegistry();
  {
    base::AutoLock hold(registry.lock);
    auto it = registry.wind_downs.find(id);
    if (it == registry.wind_downs.end())
      return;
    removed = std::move(it->second.wind_down);
    registry.wind_downs.erase(it);
  }
  // |removed| is destroyed here, outside the lock: it may hold the last
  // reference to what it would have stopped.
}

// static
void ProcessWindDown::Run() {
  Registry& registry = GetRegistry();
  std::map<int64_t, Step> registered;
  bool first;
  {
    base::AutoLock hold(registry.lock);
    first = !registry.started;
    registry.started = true;
    registry.winding_down.store(true);
    registered.swap(registry.wind_downs);
  }
  if (!first) {
    registry.finished.Wait();
    return;
  }
  // By stage; the map's order, that of registration, within one.
  std::vector<Step> steps;
  steps.reserve(registered.size());
  for (auto& entry : registered)
    steps.push_back(std::move(entry.second));
  registered.clear();
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.stage < b.stage; });
  for (Step& step : steps)
    std::move(step.wind_down).Run();
  steps.clear();
  registry.finished.Signal();
}

// static
bool ProcessWindDown::IsWindingDown() {
  return GetRegistry().winding_down.load();
}

}  // namespace base
