/*
 * Checks what JSON may show in a log: keys stay readable while values are masked, and members that
 * match a given hidden value are masked inside a larger one. Each table row is parsed from JSON
 * text, run through the redaction call and compared with the expected text.
 */
#include "mirava_base/logger/log_redaction.h"

#include <optional>
#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

// Text that does not parse fails the test but still returns an empty value, so the caller can
// carry on with its other rows.
base::Value Json(const std::string& text) {
  std::optional<base::Value> value = base::JsonReader::Read(text.data(), text.size());
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : base::Value();
}

std::string Text(const base::Value& value) {
  std::string text;
  base::JsonWriter::Write(value, &text);
  return text;
}

TEST(LogRedactionTest, KeysShowAndValuesDoNot) {
  struct Case {
    const char* value;
    const char* keys;     // JsonKeysForLog
    // Differs from the keys form in one point: a string under the top-level "api" stays readable.
    const char* command;  // CommandForLog
  };
  // Dictionaries are descended into, while an array is masked whole, and so is a top level that is
  // no dictionary. Expected texts list keys in sorted order: "Off" comes last in the second value
  // but first in its results.
  const Case kCases[] = {
      {R"({"api":"setPrivateConfig","params":{"configs":[{"key":"k","value":"v"}]}})",
       R"({"api":"***","params":{"configs":"***"}})",
       R"({"api":"setPrivateConfig","params":{"configs":"***"}})"},
      {R"({"api":"setOnlineTTSExtraParams","params":{"Token":"t","Voice":{"Id":1,"On":true},)"
       R"("Off":null}})",
       R"({"api":"***","params":{"Off":"***","Token":"***","Voice":{"Id":"***","On":"***"}}})",
       R"({"api":"setOnlineTTSExtraParams","params":{"Off":"***","Token":"***",)"
       R"("Voice":{"Id":"***","On":"***"}}})"},
      // An api that is no string is hidden like any value.
      {R"({"api":{"name":"x"},"params":{}})", R"({"api":{"name":"***"},"params":{}})",
       R"({"api":{"name":"***"},"params":{}})"},
      {R"({})", R"({})", R"({})"},
      {R"(["secret"])", "***", "***"},
      {R"("secret")", "***", "***"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const base::Value value = Json(c.value);
    EXPECT_EQ(JsonKeysForLog(value), c.keys);
    EXPECT_EQ(CommandForLog(value), c.command);
  }
  // The call takes just a size, so none of the unreadable text can reach the log.
  EXPECT_EQ(UnreadableJsonForLog(12), "(12 bytes, not JSON)");
}

TEST(LogRedactionTest, OnlyMembersWithTheHiddenValueAreHidden) {
  struct Case {
    const char* hidden;
    const char* value;
    const char* logged;
  };
  // In the first row "a" and the array "f" equal their hidden counterparts and are masked, "b"
  // stays because 3 is not 2, and "c" is compared member by member. "g" and "h" have no
  // counterpart and stay. The last two rows show that nothing is masked unless both sides are
  // dictionaries.
  const Case kCases[] = {
      // Members the value set itself over the hidden ones (another value)
      // stay; the same value, or a dictionary's same members, go.
      {R"({"a":"s","b":2,"c":{"d":"s","e":"x"},"f":[1]})",
       R"({"a":"s","b":3,"c":{"d":"s","e":"own","g":1},"f":[1],"h":"own"})",
       R"({"a":"***","b":3,"c":{"d":"***","e":"own","g":1},"f":"***","h":"own"})"},
      // Another kind under the same key is the value's own.
      {R"({"a":{"b":"s"},"c":"s"})", R"({"a":"s","c":{"b":"s"}})", R"({"a":"s","c":{"b":"s"}})"},
      {R"({"a":1})", R"([1])", R"([1])"},
      {R"([1])", R"({"a":1})", R"({"a":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    base::Value value = Json(c.value);
    // Masks in place, so each row parses a value of its own.
    HideMembersForLog(Json(c.hidden), &value);
    EXPECT_EQ(Text(value), c.logged);
  }
}

}  // namespace
}  // namespace mirava
