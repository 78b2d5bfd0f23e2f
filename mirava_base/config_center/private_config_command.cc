/*
 * Applies a list of setting changes to one level of a ConfigCenter. ApplyPrivateConfigCommand
 * walks the list in order and hands each element to ApplyElement, which resolves the value first,
 * then the default, and from both chooses between SetInt and Set. PrivateConfigKeysForLog walks
 * the same list separately and reads just keys and actions. No state passes from one element to
 * the next, so an unusable element does not stop those after it.
 */
#include "mirava_base/config_center/private_config_command.h"

#include <stdint.h>

#include <optional>
#include <string>

#include "base/strings/string_number_conversions.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kPrivateLevel = 2;
constexpr char kNil[] = "nil";

// Doubles and booleans do not count, so an element whose value is true ends as "Value Not Found".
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

// The decimal int64 that |text| spells, wholly.
std::optional<int64_t> ReadInt64(const std::string& text) {
  int64_t number = 0;
  // A partly numeric text such as "12ab", or a number beyond the int64 range, fails here, and
  // ApplyElement then treats the text as a string.
  if (!base::StringToInt64(text, &number))
    return std::nullopt;
  return number;
}

void ApplyElement(const base::Value& element, ConfigCenter* center) {
  if (element.type() != base::Value::Type::kDictionary)
    return;
  const std::string* key = element.FindStringKey("key");
  if (!key)
    return;
  const std::string* action = element.FindStringKey("action");
  // Tested before the value is looked up, so a reset element needs no "value" and logs no error.
  if (action && *action == "reset") {
    center->Remove(*key, kPrivateLevel);
    return;
  }

  const base::Value* value = element.FindKey("value");
  const base::Value* default_value = element.FindKey("default");
  // What "value" held: its text when it was a string, none for "nil".
  std::optional<std::string> value_text;
  std::optional<int64_t> int_value;
  // Stays true for "nil", which has no text to judge a type by, so the default decides: "nil" with
  // default "abc" becomes a string setting without a value, "nil" alone an integer one with
  // default 0.
  bool is_integer = true;
  if (value && value->type() == base::Value::Type::kString) {
    const std::string& text = value->GetString();
    if (text != kNil) {
      value_text = text;
      int_value = ReadInt64(text);
      is_integer = int_value.has_value();
    }
  } else if (value && IsInteger(*value)) {
    int_value = value->GetInt64();
    // Present but empty, so the textual-default branch passes a value rather than none: 5 with
    // default "abc" calls Set with "" and "abc".
    value_text = std::string();
  } else {
    LogPrintfPlain(2, __FILE__, __LINE__,
                   "[sonaric-asr]setPrivateConfig Value Not Found for key[%s]", key->c_str());
    return;
  }

  if (is_integer) {
    // The 0 also stands when the default has another type, such as a boolean or a list.
    std::optional<int64_t> int_default = 0;
    if (default_value && IsInteger(*default_value)) {
      int_default = default_value->GetInt64();
    } else if (default_value && default_value->type() == base::Value::Type::kString) {
      const std::string& text = default_value->GetString();
      if (text == kNil) {
        int_default = std::nullopt;
      } else if (std::optional<int64_t> number = ReadInt64(text)) {
        int_default = number;
      } else {
        // A textual default makes the setting a string one.
        center->Set(*key, value_text, kPrivateLevel, text);
        return;
      }
    }
    if (center->SetInt(*key, int_value, kPrivateLevel, int_default))
      center->PostNotify(*key);
    return;
  }

  // Only a non-numeric string value gets here, so there is always a text to fall back on:
  // "app/1.0" without a default is passed as both value and default.
  std::optional<std::string> string_default = value_text;
  if (default_value && default_value->type() == base::Value::Type::kString) {
    const std::string& text = default_value->GetString();
    string_default = text == kNil ? std::nullopt : std::optional<std::string>(text);
  } else if (default_value && IsInteger(*default_value)) {
    string_default = std::string();
  }
  center->Set(*key, value_text, kPrivateLevel, string_default);
}

// The "configs" list of |params|, or null.
const base::Value* ConfigsOf(const base::Value& params) {
  if (params.type() != base::Value::Type::kDictionary)
    return nullptr;
  return params.FindListKey("configs");
}

}  // namespace

std::string PrivateConfigKeysForLog(const base::Value& params) {
  std::string keys;
  const base::Value* configs = ConfigsOf(params);
  if (!configs)
    return keys;
  for (const base::Value& element : configs->GetList()) {
    // The filter matches ApplyElement up to the key; the value is not looked at, so a key can be
    // listed although its element is skipped for lack of a value.
    if (element.type() != base::Value::Type::kDictionary)
      continue;
    const std::string* key = element.FindStringKey("key");
    if (!key)
      continue;
    if (!keys.empty())
      keys += ", ";
    keys += *key;
    const std::string* action = element.FindStringKey("action");
    if (action && *action == "reset")
      keys += " (reset)";
  }
  return keys;
}

void ApplyPrivateConfigCommand(const base::Value& params, ConfigCenter* center) {
  const base::Value* configs = ConfigsOf(params);
  if (!configs)
    return;
  for (const base::Value& element : configs->GetList())
    ApplyElement(element, center);
}

}  // namespace mirava
