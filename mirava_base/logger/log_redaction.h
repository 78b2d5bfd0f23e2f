// Log forms of outside values that may hold secrets (credentials, tokens, an
// application's private settings): the keys show, the values become "***".
//
//   ASR_LOG(kInfo, "callExperimentalAPI json: %s", mirava::CommandForLog(command).c_str());
//   // callExperimentalAPI json: {"api":"setOnlineTTSExtraParams","params":{"Token":"***"}}
//
// Threads: any thread; nothing is shared.
#ifndef MIRAVA_BASE_LOGGER_LOG_REDACTION_H_
#define MIRAVA_BASE_LOGGER_LOG_REDACTION_H_

#include <stddef.h>

#include <string>

#include "base/values.h"

namespace mirava {

// What the log shows in place of a hidden value.
extern const char kHiddenLogValue[];  // "***"

// Replaces every member of the dictionary |*value| that |hidden| (a
// dictionary) holds, with the same value, under the same key by "***";
// where both hold a dictionary, member by member inside it. Members whose
// value differs (|*value| has its own there) and anything else are left
// alone.
void HideMembersForLog(const base::Value& hidden, base::Value* value);

// JSON text of |value| with every member's value hidden: the keys of it and
// of its nested dictionaries show. Anything but a dictionary is "***".
std::string JsonKeysForLog(const base::Value& value);

// A command {"api": name, "params": {...}, ...}: its api name as it is, the
// keys of everything else (JsonKeysForLog).
std::string CommandForLog(const base::Value& command);

// Text that did not read as JSON, which may hold anything: its length.
std::string UnreadableJsonForLog(size_t length);

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_REDACTION_H_
