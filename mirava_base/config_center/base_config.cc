/*
 * Reads a fixed set of named settings through a ConfigCenter, adding each one's built-in default.
 * A key indexes a constant table whose row gives the name, the kind of value and the default. The
 * getters check the kind before they ask the centre, so a mismatched read never reaches it.
 */
#include "mirava_base/config_center/base_config.h"

#include "mirava_base/config_center/config_center.h"

namespace mirava {

namespace {

enum class ReadAs { kNone, kInt, kString };

struct KeyEntry {
  const char* name;
  ReadAs read_as;
  int32_t int_default;
  const char* string_default;
};

// Rows are matched to BaseConfig::Key by position alone, so a new key needs its row at the same
// index. A row left out at the end would be zero-filled, with a null name.
constexpr KeyEntry kKeys[BaseConfig::kKeyCount] = {
    {"com.mirava.base.crash.report.enabled", ReadAs::kNone, 0, ""},
    {"com.mirava.base.thread.video.decoder.begin.reuse.threshold", ReadAs::kInt, 8, ""},
    {"com.mirava.base.thread.video.render.begin.reuse.threshold", ReadAs::kInt, -1, ""},
    {"com.mirava.base.thread.plix.network.remote.begin.reuse.threshold", ReadAs::kInt, 8, ""},
    {"com.mirava.base.quality.sampling.inspect.extension.enabled", ReadAs::kNone, 0, ""},
    {"com.mirava.base.http.client.global.user.agent", ReadAs::kString, 0, ""},
    {"com.mirava.base.reliable.report.cache.option", ReadAs::kInt, 2, ""},
    {"Mirava.Network.ntp.sync.interval.seconds", ReadAs::kInt, 3600, ""},
    {"Mirava.engine.enable.online.log.report", ReadAs::kInt, 0, ""},
    {"com.mirava.base.device.cpu.score", ReadAs::kNone, 0, ""},
    {"Mirava.engine.disable.monitor.report", ReadAs::kNone, 0, ""},
};

const KeyEntry* Find(BaseConfig::Key key) {
  // The enum's int32_t base lets a cast produce values outside the table; kKeyCount, 11, is itself
  // refused since the last row is 10.
  if (key < 0 || key >= BaseConfig::kKeyCount)
    return nullptr;
  return &kKeys[key];
}

}  // namespace

// static
BaseConfig* BaseConfig::GetInstance() {
  static BaseConfig* const instance = new BaseConfig(ConfigCenter::GetInstance());
  return instance;
}

BaseConfig::BaseConfig(ConfigCenter* center) : center_(center) {}

const char* BaseConfig::KeyName(Key key) const {
  const KeyEntry* entry = Find(key);
  return entry ? entry->name : "";
}

int32_t BaseConfig::GetInt(Key key) const {
  const KeyEntry* entry = Find(key);
  if (!entry || entry->read_as != ReadAs::kInt)
    return 0;
  return center_->GetInt(entry->name, entry->int_default);
}

std::string BaseConfig::GetString(Key key) const {
  const KeyEntry* entry = Find(key);
  if (!entry || entry->read_as != ReadAs::kString)
    return std::string();
  return center_->GetString(entry->name, entry->string_default);
}

}  // namespace mirava
