/*
 * Builds the process-wide centre over the persist domain of one application. The application id
 * comes from the global storage, or is 0 when none is there, and becomes the suffix of the
 * domain's name.
 */
#include "mirava_base/config_center/config_center.h"

#include <optional>

#include "mirava_base/config_center/impl/config_center_impl.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/storage/persist_storage.h"

namespace mirava {

namespace {

constexpr char kAppIdKey[] = "mirava.config.center.appid";
constexpr char kPersistDomainPrefix[] = "com.mirava.config.";

RefPtr<PersistStorage> GetPersistDomain() {
  RefPtr<PersistStorage> global = PersistStorage::Get(kGlobalPersistDomain);
  uint32_t app_id = 0;
  if (std::optional<int32_t> persisted = global->GetInt(kAppIdKey)) {
    // Stored signed but used unsigned: a persisted -1 gives the suffix 4294967295.
    app_id = static_cast<uint32_t>(*persisted);
    LogPrintf(0, __FILE__, __LINE__, " GetPersistDomain with persist_appid: %u", app_id);
  }
  return PersistStorage::Get(ConfigCenter::PersistDomainName(app_id));
}

}  // namespace

// static
ConfigCenter* ConfigCenter::GetInstance() {
  // The id is read only at this first call; a later change leaves the centre on its domain.
  static ConfigCenter* const instance = new ConfigCenterImpl(GetPersistDomain());
  return instance;
}

// static
std::string ConfigCenter::PersistDomainName(uint32_t app_id) {
  return kPersistDomainPrefix + std::to_string(app_id);
}

}  // namespace mirava
