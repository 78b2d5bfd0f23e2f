/*
 * Feeds the integer values of eight configuration keys into the model table as beta versions. One
 * fixed table pairs each key's index with a model id; Start walks it to subscribe, apply and log,
 * Stop walks it to unsubscribe, and a reported change takes the same ApplyKey path as the initial
 * values. The object registers itself through weak_from_this, so a shared_ptr must already own it
 * when Start runs.
 */
#include "sdk/common/model_file_manager/model_file_version_monitor.h"

#include "mirava_base/config_center/engine_config_keys.h"
#include "sdk/common/model_file_manager/internal/model_log.h"
#include "sdk/common/model_file_manager/model_file_defines.h"

namespace {

struct MonitoredKey {
  mirava::EngineConfigKeyIndex index;
  // kModelUnknown: read and logged, sets nothing.
  ModelFileID id;
};

// In the order of the start line's labels.
constexpr MonitoredKey kMonitoredKeys[] = {
    {mirava::kEngineKeyAiNsBetaVersion, kModelAiNsPercepnet},
    {mirava::kEngineKeyAiEc60mBetaVersion, kModelUnknown},
    {mirava::kEngineKeyAiEc95mBetaVersion, kModelAiEchoCancellationLargeHiFi},
    {mirava::kEngineKeyAiSuperNsBetaVersion, kModelAiSuperNoiseReduction},
    {mirava::kEngineKeyAiVoiceProtectionBetaVersion, kModelAiVoiceProtection},
    {mirava::kEngineKeyAiEc95mMdfBetaVersion, kModelAiEchoCancellationLargeKTV},
    {mirava::kEngineKeyAiDredBetaVersion, kModelAiAudioDred},
    {mirava::kEngineKeyAiUplinkBicubicBetaVersion, kModelUnknown},
};

const std::string& KeyText(const MonitoredKey& key) {
  return mirava::GetEngineConfigKeys()[key.index];
}

int32_t ReadValue(const MonitoredKey& key) {
  return mirava::ConfigCenter::GetInstance()->GetInt(KeyText(key), 0);
}

}  // namespace

ModelFileVersionMonitor::ModelFileVersionMonitor(ModelFileDefines* defines) : defines_(defines) {}

ModelFileVersionMonitor::~ModelFileVersionMonitor() = default;

void ModelFileVersionMonitor::Start() {
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  int32_t values[sizeof(kMonitoredKeys) / sizeof(kMonitoredKeys[0])] = {};
  size_t i = 0;
  for (const MonitoredKey& key : kMonitoredKeys) {
    // Subscribing comes before the first read, so no change can slip in between the read and the
    // subscription.
    center->AddObserver(KeyText(key), weak_from_this());
    ApplyKey(KeyText(key));
    // ApplyKey skips the kModelUnknown keys, so this second read is what brings their values into
    // the start line.
    values[i++] = ReadValue(key);
  }
  MODEL_LOG(kModelLogInfo,
            "load model file version, ai-ns:%d ai-ec-60m:%d ai-ec-95m:%d ai-super-ns:%d "
            "ai-voice-protection:%d ai-ec-95m-mdf:%d ai-dred:%d ai-uplink-bicubic:%d",
            values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]);
}

void ModelFileVersionMonitor::Stop() {
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  // The owner calls this while it still holds the shared pointer; in the destructor weak_from_this
  // has already expired and would name no observer.
  for (const MonitoredKey& key : kMonitoredKeys)
    center->RemoveObserver(KeyText(key), weak_from_this());
}

void ModelFileVersionMonitor::OnConfigChanged(const std::string& key) {
  ApplyKey(key);
}

void ModelFileVersionMonitor::ApplyKey(const std::string& key) {
  for (const MonitoredKey& monitored : kMonitoredKeys) {
    if (KeyText(monitored) != key || monitored.id == kModelUnknown)
      continue;
    // A change report carries just the key, so the value is fetched here. A key without a value
    // reads as 0, and that 0 is passed on as well.
    const int32_t value = ReadValue(monitored);
    MODEL_LOG(kModelLogInfo, "update model file version, model_id:%d version:%d", monitored.id,
              value);
    defines_->SetBetaVersion(monitored.id, value);
  }
}
