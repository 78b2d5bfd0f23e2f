// ModelFileVersionMonitor: turns the eight beta-version keys of the engine
// configuration key list (entries 27 to 34) into beta versions of the model
// table (ModelFileDefines::SetBetaVersion).
//
//   auto monitor = std::make_shared<ModelFileVersionMonitor>(GetModelFileDefines());
//   monitor->Start();   // applies the current values, then follows changes
//
// Threads: Start on any thread (it applies the values there); changes are
// applied on the main dispatch queue, where the config centre reports them.
// Ownership: held by a shared pointer; the config centre keeps it weakly.
// Stop removes its observers. |defines| must outlive it.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_VERSION_MONITOR_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_VERSION_MONITOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "mirava_base/config_center/config_center.h"

class ModelFileDefines;

class ModelFileVersionMonitor : public mirava::ConfigCenter::Observer,
                                public std::enable_shared_from_this<ModelFileVersionMonitor> {
 public:
  explicit ModelFileVersionMonitor(ModelFileDefines* defines);
  ~ModelFileVersionMonitor() override;

  void Start();
  void Stop();

  // mirava::ConfigCenter::Observer: on the main queue.
  void OnConfigChanged(const std::string& key) override;

 private:
  // Sets the beta version of the id that |key| names (none for the two keys
  // that name no id).
  void ApplyKey(const std::string& key);

  ModelFileDefines* const defines_;
};

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_VERSION_MONITOR_H_
