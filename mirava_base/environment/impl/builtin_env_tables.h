// The built-in host sets of every environment, decoded into tables.
//
// Pure functions; any thread.
#ifndef MIRAVA_BASE_ENVIRONMENT_IMPL_BUILTIN_ENV_TABLES_H_
#define MIRAVA_BASE_ENVIRONMENT_IMPL_BUILTIN_ENV_TABLES_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "mirava_base/environment/env_tables.h"
#include "mirava_base/environment/env_type.h"
#include "mirava_base/environment/impl/resource_url_table.h"

namespace mirava {

// The tables of |type|: Development takes the test set, Experience, PSTN and
// IoT their own access sets (and Experience the test end-report URL), GDPR
// and NewGDPR the international sets, every other type the domestic ones.
// The IoT domain is always empty.
PlixEnvTables BuildBuiltinPlixTables(PlixEnvType type);

// Every table empty, the access port lists included; the config ports keep
// their defaults (9000, 37528).
PlixEnvTables EmptyPlixTables();

// The live tables of |live_type|: test, international or domestic; empty for
// kLiveEnvCustom.
LiveEnvTables BuildBuiltinLiveTables(int32_t live_type);

// kResourceUrlCount base URLs: international for kLiveEnvInternational,
// empty strings for kLiveEnvCustom, domestic otherwise.
std::vector<std::string> BuildBuiltinResourceUrls(int32_t live_type);

// True when |url| may name a real report service: it is not empty, is none
// of the built-in end-report URLs (the built-in sets name no report service
// this build can reach) and its host is not in the placeholder domain
// "mirava.example". Reports go out only to such a URL.
bool IsConfiguredReportUrl(const std::string& url);

}  // namespace mirava

#endif  // MIRAVA_BASE_ENVIRONMENT_IMPL_BUILTIN_ENV_TABLES_H_
