/*
 * Tests Value, a variant that holds a scalar, string, byte block, list or dictionary, and the
 * sorted ValueDict behind its dictionaries. The tests go from construction and the strict getters,
 * which end the process on a wrong kind, to the finders, which report a wrong kind through an
 * empty result. Later ones cover dotted paths through nested dictionaries, deep copies, the state
 * left behind by a move, and building a dictionary from an unsorted batch.
 */
#include "base/values.h"

#include <stdint.h>

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

using Type = Value::Type;

// Returns the keys in stored order, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> Keys(const Value& dict) {
  std::vector<std::string> keys;
  for (const ValueDict::Entry& entry : dict.DictItems())
    keys.push_back(entry.key);
  return keys;
}

TEST(ValueTest, KindConstructorsGiveZeroPayloads) {
  EXPECT_EQ(Value().type(), Type::kNone);
  EXPECT_FALSE(Value(Type::kBoolean).GetBool());
  EXPECT_EQ(Value(Type::kInt32).GetInt(), 0);
  EXPECT_EQ(Value(Type::kUint64).GetUint64(), 0u);
  EXPECT_EQ(Value(Type::kFloat).GetFloat(), 0.0f);
  EXPECT_EQ(Value(Type::kDouble).GetDouble(), 0.0);
  EXPECT_EQ(Value(Type::kString).GetString(), "");
  EXPECT_TRUE(Value(Type::kDictionary).DictItems().empty());
  EXPECT_TRUE(Value(Type::kList).GetList().empty());
  EXPECT_EQ(Value(Type::kBytes).type(), Type::kBytes);
}

TEST(ValueTest, ScalarConstructorsPickTheKind) {
  struct Case {
    Value value;
    Type type;
  };
  const uint8_t bytes[] = {1, 2};
  // The braced types fix the overload that is meant. "text" is the delicate case: a pointer
  // converts to bool more readily than to a class such as std::string, so without a closer match
  // it would become a kBoolean.
  const Case kCases[] = {
      {Value(true), Type::kBoolean},
      {Value(int32_t{-1}), Type::kInt32},
      {Value(uint32_t{1}), Type::kUint32},
      {Value(int64_t{1}), Type::kInt64},
      {Value(uint64_t{1}), Type::kUint64},
      {Value(0.5f), Type::kFloat},
      {Value(0.5), Type::kDouble},
      {Value("text"), Type::kString},
      {Value(std::string("text")), Type::kString},
      {Value("text", 2), Type::kString},
      {Value(bytes, sizeof(bytes)), Type::kBytes},
      {Value(ValueDict()), Type::kDictionary},
      {Value(ValueList()), Type::kList},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.value.type(), c.type) << static_cast<int>(c.type);
  EXPECT_EQ(Value("text", 2).GetString(), "te");
}

TEST(ValueTest, NonFiniteNumbersAreStoredAsZero) {
  const double kInfinity = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (double number : {kInfinity, -kInfinity, kNaN}) {
    EXPECT_EQ(Value(number).GetDouble(), 0.0) << number;
    // The cast to float keeps infinity and NaN as they are, so this constructor has to do its own
    // check.
    EXPECT_EQ(Value(static_cast<float>(number)).GetFloat(), 0.0f) << number;
    Value dict(Type::kDictionary);
    // SetDoubleKey() returns the stored value, which shows that the setter applies the same rule
    // as the constructors.
    EXPECT_EQ(dict.SetDoubleKey("d", number)->GetDouble(), 0.0) << number;
  }
}

TEST(ValueTest, WideningAccessors) {
  EXPECT_EQ(Value(uint32_t{4294967295u}).GetInt64(), 4294967295);
  EXPECT_EQ(Value(int32_t{-1}).GetInt64(), -1);
  // The sign is extended to 64 bits first, which sets every bit. In the other direction,
  // UINT64_MAX reads back as -1 and INT64_MIN, whose top bit alone is set, as 2 to the power 63.
  EXPECT_EQ(Value(int32_t{-1}).GetUint64(), UINT64_MAX);
  EXPECT_EQ(Value(int32_t{-1}).GetUint(), UINT32_MAX);
  EXPECT_EQ(Value(uint64_t{UINT64_MAX}).GetInt64(), -1);
  EXPECT_EQ(Value(int64_t{INT64_MIN}).GetUint64(), uint64_t{1} << 63);
  EXPECT_EQ(Value(int32_t{3}).GetDouble(), 3.0);
  // The expected value goes through float too, because 0.1f widened to double is not equal to the
  // double 0.1.
  EXPECT_EQ(Value(0.1f).GetDouble(), static_cast<double>(0.1f));
  EXPECT_EQ(Value(0.1).GetFloat(), 0.1f);
  EXPECT_EQ(Value(int32_t{-7}).GetFloat(), -7.0f);
}

TEST(ValueDeathTest, StrictAccessorsStopOnOtherKinds) {
  // GetDouble() accepts an int32 but not an int64, whose larger values a double cannot hold
  // exactly.
  EXPECT_DEATH(Value(int64_t{1}).GetDouble(), "");
  EXPECT_DEATH(Value(uint32_t{1}).GetInt(), "");
  EXPECT_DEATH(Value(Type::kList).FindKey("a"), "");
  EXPECT_DEATH(Value("1").GetInt64(), "");
}

TEST(ValueTest, SetKeyKeepsKeysUniqueAndInByteOrder) {
  Value dict(Type::kDictionary);
  dict.SetIntKey("a", 1);
  dict.SetKey(std::string("B"), Value(true));
  dict.SetKey("ab", Value());
  dict.SetStringKey("\xC3\xA9", "accent");  // Lead byte above every ASCII byte.
  dict.SetKey(StringView("a"), Value(int32_t{2}));
  // The length is passed explicitly because a plain C string would end at the leading zero byte.
  dict.SetInt64Key(StringView("\0z", 2), 5);

  // Bytes compare as unsigned: 00, 42 ("B"), 61 ("a"), C3. Compared as signed, C3 would be
  // negative and come first. A key sorts before a longer one that it begins, so "a" precedes "ab".
  // The second "a" replaced the first value and added no entry.
  EXPECT_EQ(Keys(dict),
            (std::vector<std::string>{std::string("\0z", 2), "B", "a", "ab", "\xC3\xA9"}));
  EXPECT_EQ(dict.FindIntKey("a"), 2);
  EXPECT_EQ(*dict.FindStringKey("\xC3\xA9"), "accent");
  EXPECT_EQ(dict.FindKey("A"), nullptr);
}

TEST(ValueTest, TypedFindersAnswerOnlyForTheirKinds) {
  Value dict(Type::kDictionary);
  dict.SetKey("bool", Value(true));
  dict.SetKey("int32", Value(int32_t{3}));
  dict.SetKey("uint32", Value(uint32_t{4294967295u}));
  dict.SetKey("int64", Value(int64_t{-5}));
  dict.SetKey("uint64", Value(uint64_t{UINT64_MAX}));
  dict.SetKey("float", Value(0.5f));
  dict.SetKey("double", Value(1.5));
  dict.SetKey("string", Value("s"));
  dict.SetKey("dict", Value(Type::kDictionary));
  dict.SetKey("list", Value(Type::kList));

  EXPECT_EQ(dict.FindBoolKey("bool"), true);
  EXPECT_EQ(dict.FindBoolKey("int32"), std::nullopt);
  EXPECT_EQ(dict.FindIntKey("int32"), 3);
  EXPECT_EQ(dict.FindIntKey("uint32"), std::nullopt);
  // The kind decides, not the value: -5 would fit an int, yet an int64 entry is refused.
  EXPECT_EQ(dict.FindIntKey("int64"), std::nullopt);

  EXPECT_EQ(dict.FindInt64Key("int32"), 3);
  EXPECT_EQ(dict.FindInt64Key("uint32"), 4294967295);
  EXPECT_EQ(dict.FindInt64Key("int64"), -5);
  // The same wrap-around as in GetInt64(): a uint64 above the int64 range comes back negative,
  // without any sign of failure.
  EXPECT_EQ(dict.FindInt64Key("uint64"), -1);
  EXPECT_EQ(dict.FindInt64Key("double"), std::nullopt);

  EXPECT_EQ(dict.FindDoubleKey("int32"), 3.0);
  EXPECT_EQ(dict.FindDoubleKey("float"), 0.5);
  EXPECT_EQ(dict.FindDoubleKey("double"), 1.5);
  // Of the integer kinds tried here, int32 alone is read as a double; a uint32 is refused although
  // it would fit.
  EXPECT_EQ(dict.FindDoubleKey("int64"), std::nullopt);
  EXPECT_EQ(dict.FindDoubleKey("uint32"), std::nullopt);

  EXPECT_EQ(dict.FindStringKey("bool"), nullptr);
  // Comparing pointers shows that the finders hand out the stored value itself, not a copy.
  EXPECT_EQ(dict.FindDictKey("dict"), dict.FindKey("dict"));
  EXPECT_EQ(dict.FindDictKey("list"), nullptr);
  EXPECT_EQ(dict.FindListKey("list"), dict.FindKey("list"));
  EXPECT_EQ(dict.FindKeyOfType("string", Type::kString), dict.FindKey("string"));
  // A missing key is not taken for a stored value of kind kNone.
  EXPECT_EQ(dict.FindKeyOfType("absent", Type::kNone), nullptr);
}

TEST(ValueTest, FindPathSplitsAtDots) {
  // {"a": {"b": 2, "": {"b": 3}}, "": 4, "x": 1}
  Value root(Type::kDictionary);
  // The pointer is used again below, after root has gained a key that sorts before "a". It stays
  // good because dictionary entries hold their values through a unique_ptr, so moving an entry
  // does not move its value.
  Value* a = root.SetKey("a", Value(Type::kDictionary));
  a->SetIntKey("b", 2);
  a->SetKey("", Value(Type::kDictionary))->SetIntKey("b", 3);
  root.SetIntKey("", 4);
  root.SetIntKey("x", 1);

  struct Case {
    const char* path;
    int expected;  // -1: not found.
  };
  // Each dot ends one key, and the search stops when no text is left. "a..b" looks up "a", the
  // empty key and "b", giving 3. "x." has nothing after its dot and gives x itself, while "a.b.."
  // still has a dot left and looks for a key inside the number 2. Stepping into a value that is no
  // dictionary finds nothing and does not end the process.
  const Case kCases[] = {
      {"a.b", 2},  {"a..b", 3}, {"x", 1},      {"x.", 1},   {".", 4},      {"x.b", -1},
      {"a.c", -1}, {"b", -1},   {"a.b.c", -1}, {"a.b.", 2}, {"a.b..", -1},
  };
  for (const Case& c : kCases) {
    const Value* found = root.FindPath(c.path);
    if (c.expected < 0) {
      EXPECT_EQ(found, nullptr) << c.path;
    } else {
      ASSERT_NE(found, nullptr) << c.path;
      EXPECT_EQ(found->GetInt(), c.expected) << c.path;
    }
  }
  EXPECT_EQ(root.FindPath(""), &root);
  const Value* out = nullptr;
  EXPECT_TRUE(root.GetPath("a", &out));
  EXPECT_EQ(out, a);
  EXPECT_FALSE(root.GetPath("q", &out));
  // The failed lookup of "q" left the earlier result in place.
  EXPECT_EQ(out, a);
  // The output pointer may be null when a caller just wants to know whether the path exists.
  EXPECT_TRUE(root.GetPath("a.b", static_cast<const Value**>(nullptr)));
}

TEST(ValueTest, TypedPathGettersLeaveOutputAloneOnMismatch) {
  Value root(Type::kDictionary);
  Value* inner = root.SetKey("in", Value(Type::kDictionary));
  inner->SetKey("u", Value(uint32_t{7}));
  inner->SetIntKey("i", 8);
  inner->SetStringKey("s", "text");
  inner->SetKey("l", Value(Type::kList));

  int32_t number = 99;
  // The uint32 7 would fit, but the getter wants the exact kind; 99 shows that the output was not
  // touched.
  EXPECT_FALSE(root.GetIntegerAtPath("in.u", &number));
  EXPECT_EQ(number, 99);
  EXPECT_TRUE(root.GetIntegerAtPath("in.i", &number));
  EXPECT_EQ(number, 8);

  std::string text = "old";
  EXPECT_FALSE(root.GetStringAtPath("in.i", &text));
  EXPECT_EQ(text, "old");
  EXPECT_TRUE(root.GetStringAtPath("in.s", &text));
  EXPECT_EQ(text, "text");
  EXPECT_TRUE(root.GetStringAtPath("in.s", nullptr));

  const Value* list = nullptr;
  EXPECT_FALSE(root.GetListAtPath("in.s", &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(root.GetListAtPath("in.l", &list));
  // The result points into the tree, so it is valid only as long as the list stays in |root|.
  EXPECT_EQ(list, inner->FindKey("l"));

  const Value* self = nullptr;
  EXPECT_TRUE(root.GetAsDictionary(&self));
  EXPECT_EQ(self, &root);
  EXPECT_FALSE(Value("s").GetAsDictionary(&self));
  EXPECT_FALSE(root.GetAsString(&text));
}

TEST(ValueTest, CopiesAreDeepAndIndependent) {
  Value source(Type::kDictionary);
  Value* list = source.SetKey("list", Value(Type::kList));
  list->Append(Value(int32_t{1}));
  list->Append(Value("two"));
  list->Append(Value(Type::kDictionary)).SetIntKey("three", 3);
  source.SetKey("z", Value(Type::kDictionary))->SetStringKey("k", "v");
  source.SetDoubleKey("d", 2.5);

  Value copy(source);
  EXPECT_EQ(Keys(copy), Keys(source));
  ValueList& copied_list = copy.FindListKey("list")->GetList();
  ASSERT_EQ(copied_list.size(), 3u);
  // The edits replace an element, change a string in place and reach into nested dictionaries. If
  // the copy shared storage at one of these places, the source checks below would see the new
  // value.
  copied_list[0] = Value(int32_t{10});
  copied_list[1].GetString() = "changed";
  copied_list[2].SetIntKey("three", 30);
  copy.FindDictKey("z")->SetStringKey("k", "changed");

  const ValueList& source_list = source.FindListKey("list")->GetList();
  EXPECT_EQ(source_list[0].GetInt(), 1);
  EXPECT_EQ(source_list[1].GetString(), "two");
  EXPECT_EQ(source_list[2].FindIntKey("three"), 3);
  EXPECT_EQ(*source.FindDictKey("z")->FindStringKey("k"), "v");
  EXPECT_EQ(copy.FindDoubleKey("d"), 2.5);
}

TEST(ValueTest, MovedFromValuesKeepTheirKindWithAnEmptyPayload) {
  Value text("payload");
  Value taken(std::move(text));
  EXPECT_EQ(taken.GetString(), "payload");
  EXPECT_EQ(text.type(), Type::kString);  // NOLINT(bugprone-use-after-move)
  // The language leaves a moved-from std::string unspecified, so the empty text is a promise of
  // Value itself.
  EXPECT_EQ(text.GetString(), "");

  Value dict(Type::kDictionary);
  dict.SetIntKey("a", 1);
  // The target starts as a list with contents, so the move has to drop the old payload and change
  // the kind as well.
  Value target(Type::kList);
  target.Append(Value("old"));
  target = std::move(dict);
  EXPECT_EQ(target.FindIntKey("a"), 1);
  EXPECT_EQ(dict.type(), Type::kDictionary);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(dict.DictItems().empty());
}

TEST(ValueDictTest, BuildingFromABatchKeepsTheFirstOfEqualKeys) {
  std::vector<ValueDict::Entry> entries;
  for (const auto& [key, number] :
       std::vector<std::pair<const char*, int>>{{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"a", 5}}) {
    entries.push_back({key, std::make_unique<Value>(int32_t{number})});
  }
  // In key order the batch is a:2, a:5, b:1, b:3, c:4, and the earlier of two equal keys stays,
  // leaving 2, 1 and 4. This is the reverse of SetKey(), where the later value wins, and it
  // requires that sorting keeps equal keys in their given order.
  Value dict(ValueDict::FromUnsortedEntries(std::move(entries)));
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(dict.FindIntKey("a"), 2);
  EXPECT_EQ(dict.FindIntKey("b"), 1);
}

}  // namespace
}  // namespace base
