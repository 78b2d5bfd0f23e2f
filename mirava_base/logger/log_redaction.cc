/*
 * Masks values in JSON before they are logged. JsonKeysForLog and CommandForLog copy their input
 * and pass the original to HideMembersForLog as the pattern, so the copy is compared with itself
 * and the caller's value stays unchanged.
 */
#include "mirava_base/logger/log_redaction.h"

#include "base/json/json_writer.h"

namespace mirava {

const char kHiddenLogValue[] = "***";

namespace {

bool SameValue(const base::Value& a, const base::Value& b) {
  if (a.type() != b.type())
    return false;
  std::string a_text;
  std::string b_text;
  return base::JsonWriter::Write(a, &a_text) && base::JsonWriter::Write(b, &b_text) &&
         a_text == b_text;
}

}  // namespace

void HideMembersForLog(const base::Value& hidden, base::Value* value) {
  if (hidden.type() != base::Value::Type::kDictionary ||
      value->type() != base::Value::Type::kDictionary) {
    return;
  }
  for (const base::ValueDict::Entry& entry : hidden.DictItems()) {
    base::Value* member = value->FindKey(entry.key);
    if (member == nullptr)
      continue;
    // Only a pair of dictionaries is descended into; a list is compared and replaced whole. Hidden
    // by itself, {"a":{"b":1},"c":[1,2]} becomes {"a":{"b":"***"},"c":"***"}.
    if (member->type() == base::Value::Type::kDictionary &&
        entry.value->type() == base::Value::Type::kDictionary) {
      HideMembersForLog(*entry.value, member);
    } else if (SameValue(*member, *entry.value)) {
      *member = base::Value(kHiddenLogValue);
    }
  }
}

std::string JsonKeysForLog(const base::Value& value) {
  if (value.type() != base::Value::Type::kDictionary)
    return kHiddenLogValue;
  base::Value shown(value);
  HideMembersForLog(value, &shown);
  std::string text;
  base::JsonWriter::Write(shown, &text);
  return text;
}

std::string CommandForLog(const base::Value& command) {
  if (command.type() != base::Value::Type::kDictionary)
    return JsonKeysForLog(command);
  base::Value shown(command);
  HideMembersForLog(command, &shown);
  // The masking has just replaced the name too, so it is copied back from the untouched |command|;
  // an api that is not a string stays masked.
  if (const std::string* api = command.FindStringKey("api"))
    shown.SetStringKey("api", *api);
  std::string text;
  base::JsonWriter::Write(shown, &text);
  return text;
}

// A length of 12 gives "(12 bytes, not JSON)".
std::string UnreadableJsonForLog(size_t length) {
  return "(" + std::to_string(length) + " bytes, not JSON)";
}

}  // namespace mirava
