#include "mirava_base/core/base_initializer.h"

#include "base/command_line.h"
#include "base/synchronization/lock.h"
#include "mirava_base/logger/log_setting.h"
#include "mirava_base/ohos/system_info.h"
#include "mirava_base/presentation_timestamp.h"
#include "mirava_base/storage/persist_storage_registry.h"

namespace mirava {

// static
void BaseInitializer::Initialize(const BaseInitializer& settings) {
  // Both live for the process: SDK objects may be created during exit.
  static base::Lock* const lock = new base::Lock();
  static bool initialised = false;  // guarded by |lock|

  // Held for the whole start-up, so that later callers find every service up.
  base::AutoLock hold(*lock);
  if (initialised)
    return;
  initialised = true;

  base::CommandLine::Init(settings.argc, settings.argv);
  PersistStorageRegistry::Initialize();
  if (!settings.log_path.empty())
    SetLogPath(settings.log_path);
  InitializeLogging();
  PresentationTimestampGenerator::Initialize();
  // No crypto-library step: the library keeps its per-thread state in its
  // own thread-local key and has no hooks to move it into ours.
  SystemInfo::GetInstance()->ListenAppBackgroundState();
}

}  // namespace mirava
