// The application's private configuration: the parameters of the
// "setPrivateConfig" command, applied to level 2 of a ConfigCenter.
//
//   {"configs": [
//     {"key": "Mirava.engine.enable.online.log.report", "value": 1},
//     {"key": "com.mirava.base.http.client.global.user.agent", "value": "app/1.0"},
//     {"key": "Mirava.engine.some.key", "action": "reset"}
//   ]}
//
// Per element (a dictionary with a string "key"; other elements are skipped):
// - "action" "reset" removes the key's level-2 entry.
// - "value": the string "nil" means no value, a string that reads as a
//   decimal int64 is an integer, any other string a string, a JSON integer an
//   integer. Anything else (or none) skips the element with the error
//   "[sonaric-asr]setPrivateConfig Value Not Found for key[%s]".
// - "default" of an integer setting: a JSON integer or a decimal string is
//   the number, "nil" none, a missing one 0; any other string turns the
//   element into a string setting whose default is that string (its value
//   the "value" text; empty for a JSON integer, none for "nil"). "default" of
//   a string setting: the string ("nil": none), "" for a JSON integer, the
//   value's own text when missing.
// Integer settings go through ConfigCenter::SetInt (with PostNotify when it
// answers true), string settings through ConfigCenter::Set.
//
// Threads: any thread, as ConfigCenter.
#ifndef MIRAVA_BASE_CONFIG_CENTER_PRIVATE_CONFIG_COMMAND_H_
#define MIRAVA_BASE_CONFIG_CENTER_PRIVATE_CONFIG_COMMAND_H_

#include <string>

#include "base/values.h"
#include "mirava_base/config_center/config_center.h"

namespace mirava {

// |params| is the command's "params" dictionary; without a "configs" list
// nothing happens.
void ApplyPrivateConfigCommand(const base::Value& params,
                               ConfigCenter* center = ConfigCenter::GetInstance());

// The keys that |params| sets or resets, for the log ("a, b (reset)"):
// private values (tokens, keys) never go there.
std::string PrivateConfigKeysForLog(const base::Value& params);

}  // namespace mirava

#endif  // MIRAVA_BASE_CONFIG_CENTER_PRIVATE_CONFIG_COMMAND_H_
