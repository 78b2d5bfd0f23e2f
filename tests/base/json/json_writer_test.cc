/*
 * Compares the writer's text with exact expected strings for scalars, containers, byte values and
 * deep nesting, and takes Python as a second opinion on number formatting and on a whole document.
 * The Write helper serves the cases that must succeed; tests of a refusal call JsonWriter
 * directly, because they check both the false result and the partial text. SampleDocument supplies
 * the tree for the layout test and for the round trip, which goes through JsonWriter, JsonReader
 * and JsonWriter again.
 */
#include "base/json/json_writer.h"

#include <stdint.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/json/json_reader.h"
#include "base/strings/string_split.h"
#include "base/strings/stringprintf.h"
#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

using Type = Value::Type;

std::string Write(const Value& value, int options = 0) {
  std::string json;
  EXPECT_TRUE(JsonWriter::WriteWithOptions(value, options, &json));
  return json;
}

TEST(JsonWriterTest, Scalars) {
  struct Case {
    Value value;
    int options;
    const char* expected;
  };
  // The integer option is tested at both ends of int64_t: -2^63 is its smallest value and prints
  // as an integer, while 2^63 is one past its largest and stays in fixed notation.
  const Case kCases[] = {
      {Value(), 0, "null"},
      {Value(true), 0, "true"},
      {Value(false), 0, "false"},
      {Value(int32_t{-5}), 0, "-5"},
      {Value(uint32_t{4294967295u}), 0, "4294967295"},
      {Value(int64_t{INT64_MIN}), 0, "-9223372036854775808"},
      {Value(uint64_t{UINT64_MAX}), 0, "18446744073709551615"},
      // Fixed notation, two decimals, correctly rounded, never an exponent.
      {Value(0.5), 0, "0.50"},
      {Value(0.1f), 0, "0.10"},
      {Value(3.14159), 0, "3.14"},
      {Value(2.0), 0, "2.00"},
      {Value(1e20), 0, "100000000000000000000.00"},
      {Value(-0.0), 0, "-0.00"},
      {Value(0.001), 0, "0.00"},
      {Value(0.125), 0, "0.12"},  // Ties go to even, as printf does.
      {Value(2.675), 0, "2.67"},  // 2.67499999... in binary.
      {Value(0.1), kJsonSixDecimals, "0.100000"},
      {Value(1e-7), kJsonSixDecimals, "0.000000"},
      // Whole numbers as integers, inside the int64 range only.
      {Value(2.0), kJsonIntegralDoublesAsIntegers, "2"},
      {Value(-0.0), kJsonIntegralDoublesAsIntegers, "0"},
      {Value(3.0f), kJsonIntegralDoublesAsIntegers, "3"},
      {Value(0.5), kJsonIntegralDoublesAsIntegers, "0.50"},
      {Value(-9223372036854775808.0), kJsonIntegralDoublesAsIntegers, "-9223372036854775808"},
      {Value(9223372036854775808.0), kJsonIntegralDoublesAsIntegers, "9223372036854775808.00"},
      {Value("<a>\"/\\"), 0, R"("\u003Ca>\"/\\")"},
      {Value("\xFF"), 0, "\"\xEF\xBF\xBD\""},  // Escaping answers false; writing succeeds.
  };
  for (const Case& c : kCases)
    EXPECT_EQ(Write(c.value, c.options), c.expected) << c.expected;
}

// Doubles are printed as printf's fixed conversion would; Python's "%.*f"
// is the independent reference.
TEST(JsonWriterTest, DoublesMatchPrintfFixedNotation) {
  // A fixed seed gives the same numbers on each run with the same library, so a failure can be
  // repeated.
  std::mt19937_64 random(20240611);
  std::string numbers;
  // Near-ties, one exact tie and the extremes. 1e15 + 0.125 is exact in a double, so two decimals
  // must round it to even, ending in .12; max() needs 309 digits before the point.
  std::vector<double> values = {0.005,
                                0.015,
                                0.025,
                                1.005,
                                1e15 + 0.125,
                                123456.785,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min()};
  for (int i = 0; i < 300; ++i) {
    const double mantissa = std::uniform_real_distribution<double>(-10.0, 10.0)(random);
    values.push_back(std::ldexp(mantissa, std::uniform_int_distribution<int>(-30, 80)(random)));
  }
  // "%a" writes the exact binary value in hexadecimal, so Python formats the very same double and
  // no rounding on the way can hide or cause a difference.
  for (double number : values)
    StringAppendF(&numbers, "%a\n", number);
  const std::string expected = test_support::RunPython(R"(
import sys
for line in sys.stdin.read().split():
    x = float.fromhex(line)
    print('%.2f %.6f' % (x, x))
)",
                                                       numbers);
  std::string actual;
  for (double number : values)
    actual += Write(Value(number)) + " " + Write(Value(number), kJsonSixDecimals) + "\n";
  EXPECT_EQ(actual, expected);
}

Value SampleDocument() {
  Value root(Type::kDictionary);
  // SetKey points to the stored value and Append refers to the stored element, so these chained
  // calls build the tree in place. The keys go in as b, a, B and come out in byte order as B, a,
  // b.
  root.SetKey("b", Value(Type::kList))->Append(Value(int32_t{1}));
  root.FindListKey("b")->Append(Value(Type::kDictionary)).SetKey("x", Value());
  root.FindListKey("b")->Append(Value(Type::kList));
  root.SetKey("a", Value(Type::kDictionary));
  root.SetKey("B", Value("text"));
  return root;
}

TEST(JsonWriterTest, ContainersCompactAndPretty) {
  EXPECT_EQ(Write(SampleDocument()), R"({"B":"text","a":{},"b":[1,{"x":null},[]]})");
  // Lists stay on one line and add no indentation: "x" sits in a dictionary inside a list, yet is
  // only two steps of three spaces deep.
  EXPECT_EQ(Write(SampleDocument(), kJsonPrettyPrint),
            "{\n"
            "   \"B\": \"text\",\n"
            "   \"a\": {\n"
            "\n"
            "   },\n"
            "   \"b\": [ 1, {\n"
            "      \"x\": null\n"
            "   }, [  ] ]\n"
            "}\n");
  EXPECT_EQ(Write(Value(Type::kDictionary), kJsonPrettyPrint), "{\n\n}\n");
  EXPECT_EQ(Write(Value(Type::kList), kJsonPrettyPrint), "[  ]\n");
  EXPECT_EQ(Write(Value(int32_t{7}), kJsonPrettyPrint), "7\n");
}

TEST(JsonWriterTest, BytesFailUnlessOmitted) {
  const uint8_t bytes[] = {1};
  Value root(Type::kDictionary);
  root.SetKey("a", Value(bytes, 1));
  root.SetIntKey("b", 2);
  Value* list = root.SetKey("c", Value(Type::kList));
  list->Append(Value(bytes, 1));
  list->Append(Value(int32_t{3}));
  list->Append(Value(bytes, 1));

  // Old text shows that the writer replaces the string instead of appending to it.
  std::string json = "previous";
  EXPECT_FALSE(JsonWriter::Write(root, &json));
  EXPECT_EQ(json, R"({"a":,"b":2,"c":[,3,]})");  // What was written, for diagnosis.
  // Omitting drops the key or element together with its comma, so the result is valid JSON again.
  // A root of bytes leaves nothing to write, which still counts as success.
  EXPECT_EQ(Write(root, kJsonOmitBytes), R"({"b":2,"c":[3]})");
  EXPECT_EQ(Write(Value(bytes, 1), kJsonOmitBytes), "");
  EXPECT_FALSE(JsonWriter::WriteWithOptions(Value(bytes, 1), kJsonPrettyPrint, &json));
  EXPECT_EQ(json, "\n");
}

TEST(JsonWriterTest, NestingStopsAtTheLimit) {
  // Counting starts at 1 because the first list already exists: depth 3 gives [[[]]].
  auto nested_lists = [](int depth) {
    Value value(Type::kList);
    for (int i = 1; i < depth; ++i) {
      Value outer(Type::kList);
      outer.Append(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  std::string json;
  // 198 lists and the scalar inside them make 199 levels.
  Value deepest = nested_lists(198);
  Value* innermost = &deepest;
  // Each list but the innermost holds one element, so the walk ends at the empty one.
  while (!innermost->GetList().empty())
    innermost = &innermost->GetList()[0];
  innermost->Append(Value(int32_t{1}));
  EXPECT_TRUE(JsonWriter::Write(deepest, &json));
  EXPECT_EQ(json, std::string(198, '[') + "1" + std::string(198, ']'));

  // One level more: the scalar at level 200 is left out.
  innermost->GetList()[0] = Value(Type::kList);
  innermost->GetList()[0].Append(Value(int32_t{1}));
  // The call answers false, yet the text keeps all 199 lists and closes them, with just the scalar
  // missing.
  EXPECT_FALSE(JsonWriter::Write(deepest, &json));
  EXPECT_EQ(json, std::string(199, '[') + std::string(199, ']'));

  // The limit itself is out of reach: with 4, three nested lists pass and a fourth fails, just as
  // 199 levels pass above and 200 do not.
  EXPECT_TRUE(JsonWriter::Write(nested_lists(3), &json, 4));
  EXPECT_FALSE(JsonWriter::Write(nested_lists(4), &json, 4));
}

TEST(JsonWriterDeathTest, NestingLimitAbove200StopsTheProcess) {
  std::string json;
  // A lone null has no nesting, so only the limit of 201 can be what stops the process.
  EXPECT_DEATH(JsonWriter::Write(Value(), &json, 201), "");
}

TEST(JsonWriterTest, WrittenTextReadsBackTheSame) {
  Value root = SampleDocument();
  root.SetKey("numbers", Value(Type::kList));
  // The loop takes each Value by copy because elements of an initializer list are const; the copy
  // can then be moved into the tree.
  for (Value number : {Value(int32_t{-1}), Value(uint32_t{4294967295u}),
                       Value(int64_t{-4294967296}), Value(uint64_t{UINT64_MAX}), Value(0.25)}) {
    root.FindListKey("numbers")->Append(std::move(number));
  }
  std::string all_characters;
  // Starts at 1, leaving out NUL, to match range(1, 128) in the Python check below; the two must
  // change together.
  for (int c = 1; c < 0x80; ++c)
    all_characters.push_back(static_cast<char>(c));
  root.SetStringKey("text", all_characters + "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80");

  const std::string json = Write(root);
  std::optional<Value> back = JsonReader::Read(json.data(), json.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(Write(*back), json);
  // Equal text does not prove equal types, so the largest uint64_t, at index 3, is also checked
  // for its kind.
  EXPECT_EQ(back->FindListKey("numbers")->GetList()[3].type(), Type::kUint64);

  // An independent reader sees the same text.
  EXPECT_EQ(
      test_support::RunPython(R"(
import json, sys
doc = json.loads(sys.stdin.read())
expected = ''.join(chr(c) for c in range(1, 128)) + '\u00e9\u2028\u2029\U0001F600'
print(doc['text'] == expected, doc['numbers'], doc['b'])
)",
                              json),
      "True [-1, 4294967295, -4294967296, 18446744073709551615, 0.25] [1, {'x': None}, []]\n");
}

}  // namespace
}  // namespace base
