#include "sdk/common/model_file_manager/model_file_manager.h"

#include <atomic>

#include "sdk/common/model_file_manager/model_file_manager_impl.h"

namespace {

std::atomic<ModelFileManager*> g_testing_manager{nullptr};

}  // namespace

ModelFileManager* GetModelFileManager() {
  if (ModelFileManager* testing = g_testing_manager.load(std::memory_order_acquire))
    return testing;
  // Lives for the process; its version monitor starts on this first call's
  // thread.
  static ModelFileManager* const manager = new ModelFileManagerImpl(&CreateModelHttpClient);
  return manager;
}

bool IsKnownModelFileID(int32_t id) {
  return IsModelFileIDInTable(id);
}

void SetModelFileManagerForTesting(ModelFileManager* manager) {
  g_testing_manager.store(manager, std::memory_order_release);
}
