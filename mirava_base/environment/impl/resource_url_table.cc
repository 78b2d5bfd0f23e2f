/*
 * Answers each lookup with a list newly built from the built-in tables, so callers may change what
 * they get.
 */
#include "mirava_base/environment/impl/resource_url_table.h"

#include "mirava_base/environment/impl/builtin_env_tables.h"

namespace mirava {

ResourceUrlTable* ResourceUrlTable::GetInstance() {
  static ResourceUrlTable* table = new ResourceUrlTable;
  return table;
}

std::vector<std::string> ResourceUrlTable::GetResourceUrls(int32_t live_type) const {
  return BuildBuiltinResourceUrls(live_type);
}

}  // namespace mirava
