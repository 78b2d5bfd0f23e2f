#include "sdk/common/model_file_manager/model_file_manager.h"

#include <atomic>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace {

constexpr int kInfo = 0;
constexpr int kWarning = 1;
const mirava::LogTag kTag = {"model-file", true};

// Until model downloads exist: every request of a known id fails, reported
// on the common queue like a finished download, so that callers keep their
// classic processing.
class UnavailableModelFileManager : public ModelFileManager {
 public:
  void RequestModelFile(int32_t id,
                        std::weak_ptr<ModelFileListener> listener,
                        int32_t /*option*/,
                        bool /*flag*/) override {
    if (!IsKnownModelFileID(id) || listener.expired())
      return;
    mirava::LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kTag, "request model file, id: %d",
                                 id);
    mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
        ->PostTaskDirect(FROM_HERE,
                         base::BindOnce(
                             [](int32_t id, std::weak_ptr<ModelFileListener> weak) {
                               mirava::LogPrintfPlainTagged(
                                   kWarning, __FILE__, __LINE__, &kTag,
                                   "model downloads are not available, id: %d", id);
                               if (std::shared_ptr<ModelFileListener> listener = weak.lock()) {
                                 listener->OnModelFileCompleted(id, false, false, base::FilePath(),
                                                                std::string());
                               }
                             },
                             id, std::move(listener)));
  }
};

std::atomic<ModelFileManager*> g_testing_manager{nullptr};

}  // namespace

ModelFileManager* GetModelFileManager() {
  if (ModelFileManager* testing = g_testing_manager.load(std::memory_order_acquire))
    return testing;
  // Lives for the process.
  static ModelFileManager* const manager = new UnavailableModelFileManager();
  return manager;
}

bool IsKnownModelFileID(int32_t id) {
  return id >= kModelAIMusicDetector && id <= kModelOfflineTtsVoiceKadmir16K &&
         id != kModelAiEchoCancellationSmallHiFi;
}

void SetModelFileManagerForTesting(ModelFileManager* manager) {
  g_testing_manager.store(manager, std::memory_order_release);
}
