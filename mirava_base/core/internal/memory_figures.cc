/*
 * Collects the figures one after another without a common lock, so they need not describe the same
 * instant.
 */
#include "mirava_base/core/internal/memory_figures.h"

#include "mirava_base/ohos/system_info.h"

namespace mirava {
namespace core_internal {

MemoryFigures CurrentMemoryFigures() {
  SystemInfo* info = SystemInfo::GetInstance();
  MemoryFigures figures;
  figures.app_thread_count = SystemInfo::GetAppThreadCount();
  // An int32_t counts megabytes up to about two petabytes, so the narrowing loses nothing for real
  // memory sizes.
  figures.system_total_mb = static_cast<int32_t>(info->GetSystemTotalMemoryMB());
  figures.system_used_mb = static_cast<int32_t>(info->GetSystemUsedMemoryMB());
  figures.app_memory_mb = static_cast<int32_t>(info->GetAppMemoryUsageMB());
  return figures;
}

}  // namespace core_internal
}  // namespace mirava
