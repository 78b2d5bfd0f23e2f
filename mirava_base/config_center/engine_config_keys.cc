/*
 * Builds, on first use, a table of setting names addressed by position and hands out a reference
 * to it.
 */
#include "mirava_base/config_center/engine_config_keys.h"

namespace mirava {

const std::array<std::string, kEngineConfigKeyCount>& GetEngineConfigKeys() {
  // The lambda runs once, under the thread-safe initialisation of a function-local static. The
  // array is never deleted, so references stay valid even while static objects are destroyed at
  // exit.
  static const std::array<std::string, kEngineConfigKeyCount>* const keys = [] {
    // Positions not assigned below, such as 0 or 53, keep the empty string they are built with.
    auto* list = new std::array<std::string, kEngineConfigKeyCount>();
    std::array<std::string, kEngineConfigKeyCount>& k = *list;
    k[kEngineKeyAiNsBetaVersion] = "Mirava.engine.model.ai.ns.beta.version";
    k[kEngineKeyAiEc60mBetaVersion] = "Mirava.engine.model.ai.ec.60m.beta.version";
    k[kEngineKeyAiEc95mBetaVersion] = "Mirava.engine.model.ai.ec.95m.beta.version";
    k[kEngineKeyAiSuperNsBetaVersion] = "Mirava.engine.model.ai.super.ns.reduction.beta.version";
    k[kEngineKeyAiVoiceProtectionBetaVersion] =
        "Mirava.engine.model.ai.voice.protection.beta.version";
    k[kEngineKeyAiEc95mMdfBetaVersion] = "Mirava.engine.model.ai.ec.95m.mdf.beta.version";
    k[kEngineKeyAiDredBetaVersion] = "Mirava.engine.model.ai.dred.beta.version";
    k[kEngineKeyAiUplinkBicubicBetaVersion] = "Mirava.engine.model.ai.uplink.bicubic.beta.version";
    k[kEngineKeyVoiceprintWindowSize] = "Mirava.SDK.common.voiceprint.denoise.infer.window.size";
    k[kEngineKeyVoiceprintTargetThreshold] =
        "Mirava.SDK.common.voiceprint.denoise.target.threshold";
    return list;
  }();
  return *keys;
}

}  // namespace mirava
