// DumpConfigParser: turns the decrypted text of the DEBUG file (a JSON
// object) into a DumpConfig.
//
//   DumpConfig config;
//   DumpConfigParser().Parse(text, &config);
//   if (config.enabled_points.empty()) { /* no dumping */ }
//
// Stateless; any thread. Errors are logged and leave |config| untouched:
// empty text, text that is not a JSON object, a missing "timestamp" (or one
// that is not a 32-bit integer) or one more than a day away from the clock.
#ifndef MIRAVA_BASE_DUMP_DUMP_CONFIG_PARSER_H_
#define MIRAVA_BASE_DUMP_DUMP_CONFIG_PARSER_H_

#include <string>

#include "mirava_base/dump/dump_config.h"

namespace base {
class Value;
}

namespace mirava {

class DumpConfigParser {
 public:
  void Parse(const std::string& text, DumpConfig* config) const;

 private:
  // The time check and the limits; false (config untouched) when the file
  // is undated or stale.
  bool ReadLimits(const base::Value& root, DumpConfig* config) const;
  void ReadPoints(const base::Value& root, DumpConfig* config) const;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DUMP_DUMP_CONFIG_PARSER_H_
