// The config centre's "setPrivateConfig" command. Any command applies
// without harm; a key whose last element sets a JSON integer "value" (no
// "default", no reset) then answers that integer from level 2.
//
// Input: the command's JSON text, either the whole command
// ({"api": ..., "params": {...}}) or its "params" alone.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/json/json_reader.h"
#include "base/synchronization/sync_event.h"
#include "fuzz/fuzz_target.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/config_center/impl/config_center_impl.h"
#include "mirava_base/config_center/private_config_command.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_redaction.h"
#include "mirava_base/storage/persist_storage_default.h"

namespace {

constexpr int32_t kPrivateLevel = 2;

// One centre for the process (the tasks it posts refer to it), over a
// storage of its own in the scratch folder.
mirava::ConfigCenter* Center() {
  static mirava::ConfigCenter* const center = new mirava::ConfigCenterImpl(
      mirava::PersistStorageDefault::Create(base::FilePath(mirava_fuzz::ScratchFolder())
                                                .Append("config")
                                                .Append("com.mirava.config.0")));
  return center;
}

bool IsInteger(const base::Value& value) {
  switch (value.type()) {
    case base::Value::Type::kInt32:
    case base::Value::Type::kUint32:
    case base::Value::Type::kInt64:
    case base::Value::Type::kUint64:
      return true;
    default:
      return false;
  }
}

// Waits for the notifications the command posted, so they cannot pile up.
void DrainMainQueue() {
  base::SyncEvent done;
  mirava::GetMainDispatchQueue()->PostTaskDirect(FROM_HERE,
                                                 base::BindOnce(&base::SyncEvent::Signal, &done));
  done.Wait();
}

}  // namespace

MIRAVA_FUZZ_TARGET(private_config) {
  const std::optional<base::Value> root =
      base::JsonReader::Read(reinterpret_cast<const char*>(data), size);
  if (!root || root->type() != base::Value::Type::kDictionary)
    return 0;
  const base::Value* params = root->FindDictKey("params");
  if (!params)
    params = &*root;

  mirava::ConfigCenter* center = Center();
  mirava::ApplyPrivateConfigCommand(*params, center);
  // The log forms of the command walk the same outside data.
  mirava::PrivateConfigKeysForLog(*params);
  mirava::CommandForLog(*root);

  // The last element naming each key decides what the key holds.
  std::map<std::string, const base::Value*> last_element;
  if (const base::Value* configs = params->FindListKey("configs")) {
    for (const base::Value& element : configs->GetList()) {
      if (element.type() != base::Value::Type::kDictionary)
        continue;
      if (const std::string* key = element.FindStringKey("key"))
        last_element[*key] = &element;
    }
  }
  for (const auto& [key, element] : last_element) {
    const base::Value* value = element->FindKey("value");
    if (value && IsInteger(*value) && !element->FindKey("default") && !element->FindKey("action")) {
      const mirava::ConfigLookup<int64_t> lookup = center->GetValue(key, std::nullopt);
      FUZZ_CHECK(lookup.level == kPrivateLevel);
      FUZZ_CHECK(lookup.value == value->GetInt64());
    }
    // The next input starts from an empty level 2: both kinds go.
    center->Remove(key, kPrivateLevel);
    center->Remove(key, kPrivateLevel);
  }
  DrainMainQueue();
  return 0;
}
