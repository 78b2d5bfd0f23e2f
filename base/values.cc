/*
 * Implements a tree-shaped tagged union: type_ names the live union member, and the code consults
 * it before touching a payload. Constructors and TakePayload build string, byte, dictionary and
 * list payloads in place, and DestroyPayload ends them by hand and falls back to none.
 * Dictionaries are vectors sorted by key, so lookups and inserts share one binary search,
 * LowerBound. The typed finders narrow FindKey by kind, and the path functions walk nested
 * dictionaries through FindPath.
 */
#include "base/values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "base/logging.h"

namespace base {

namespace {

// NaN and both infinities become 0; finite numbers, negative zero included, pass unchanged.
template <class T>
T FiniteOrZero(T number) {
  return std::isfinite(number) ? number : T(0);
}

// Must order keys exactly as the sort in FromUnsortedEntries does, or the binary search would miss
// entries that are present.
bool KeyLess(const ValueDict::Entry& entry, StringView key) {
  // string_view compares bytes as unsigned characters, a prefix first.
  return StringView(entry.key) < key;
}

}  // namespace

// ValueDict ------------------------------------------------------------------

ValueDict::ValueDict() = default;
// The moves and the destructor are defaulted here because Value is still incomplete where the
// header defines ValueDict, and destroying a unique_ptr to it needs the full type.
ValueDict::ValueDict(ValueDict&& other) noexcept = default;
ValueDict& ValueDict::operator=(ValueDict&& other) noexcept = default;
ValueDict::~ValueDict() = default;

// static
ValueDict ValueDict::FromUnsortedEntries(std::vector<Entry> entries) {
  // Stability matters: equal keys stay in input order, so the std::unique step below keeps the
  // earliest. Entries b=1, a=2, b=3 sort to a=2, b=1, b=3 and end as a=2, b=1.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return StringView(a.key) < StringView(b.key);
  });
  auto duplicates = std::unique(entries.begin(), entries.end(),
                                [](const Entry& a, const Entry& b) { return a.key == b.key; });
  entries.erase(duplicates, entries.end());
  ValueDict dict;
  dict.entries_ = std::move(entries);
  return dict;
}

// Gives the first entry whose key is not less than |key|, which is also where a new entry belongs.
// With keys "a" and "c", looking for "b" gives "c", and "d" gives the end.
std::vector<ValueDict::Entry>::const_iterator ValueDict::LowerBound(StringView key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess);
}

const Value* ValueDict::Find(StringView key) const {
  auto it = LowerBound(key);
  // The end test comes first because the end iterator must not be dereferenced; the key test is
  // needed because the search may land on a larger key.
  if (it == entries_.end() || it->key != key)
    return nullptr;
  return it->value.get();
}

Value* ValueDict::Find(StringView key) {
  return const_cast<Value*>(static_cast<const ValueDict*>(this)->Find(key));
}

// The lookup only views |key|; it is moved from solely when a new entry is inserted, so a
// replacement leaves an rvalue string as it was.
template <class Key>
Value* ValueDict::SetImpl(Key&& key, Value&& value) {
  // LowerBound yields a const iterator, so its offset is applied to begin() to get a mutable one.
  auto position = entries_.begin() + (LowerBound(key) - entries_.cbegin());
  if (position != entries_.end() && position->key == StringView(key)) {
    *position->value = std::move(value);
    // Replacement assigns into the existing heap Value, so pointers to that Value stay valid and
    // see the new content.
    return position->value.get();
  }
  // Inserting shifts or reallocates the entries but not the Values they point to, so pointers
  // returned by earlier calls still hold.
  position = entries_.insert(position, Entry{std::string(std::forward<Key>(key)),
                                             std::make_unique<Value>(std::move(value))});
  return position->value.get();
}

Value* ValueDict::Set(StringView key, Value&& value) {
  return SetImpl(key, std::move(value));
}

// An exact match for literals, which could otherwise convert equally well to a StringView or a
// std::string.
Value* ValueDict::Set(const char* key, Value&& value) {
  return SetImpl(StringView(key), std::move(value));
}

Value* ValueDict::Set(std::string&& key, Value&& value) {
  return SetImpl(std::move(key), std::move(value));
}

// Value: construction ----------------------------------------------------------

Value::Value() noexcept : type_(Type::kNone), int64_value_(0) {}

Value::Value(Type type) {
  InitEmpty(type);
}

// Scalars start from eight zero bytes so that the scalar payload can always
// be copied whole (see CopyScalar).
Value::Value(bool value) : type_(Type::kBoolean), uint64_value_(0) {
  bool_value_ = value;
}
Value::Value(int32_t value) : type_(Type::kInt32), uint64_value_(0) {
  int32_value_ = value;
}
Value::Value(uint32_t value) : type_(Type::kUint32), uint64_value_(0) {
  uint32_value_ = value;
}
Value::Value(int64_t value) : type_(Type::kInt64), int64_value_(value) {}
Value::Value(uint64_t value) : type_(Type::kUint64), uint64_value_(value) {}
Value::Value(float value) : type_(Type::kFloat), uint64_value_(0) {
  float_value_ = FiniteOrZero(value);
}
Value::Value(double value) : type_(Type::kDouble), double_value_(FiniteOrZero(value)) {}

Value::Value(const char* text) : type_(Type::kString), string_value_(StringView(text)) {}
Value::Value(std::string&& text) : type_(Type::kString), string_value_(std::move(text)) {}
Value::Value(const char* text, size_t length) : type_(Type::kString), string_value_(text, length) {}

Value::Value(const uint8_t* bytes, size_t length)
    : type_(Type::kBytes), bytes_value_(bytes, bytes + length) {}

Value::Value(ValueDict&& dict) : type_(Type::kDictionary), dict_value_(std::move(dict)) {}
Value::Value(ValueList&& list) : type_(Type::kList), list_value_(std::move(list)) {}

Value::Value(const Value& other) : type_(other.type_) {
  switch (type_) {
    case Type::kNone:
    case Type::kBoolean:
    case Type::kInt32:
    case Type::kUint32:
    case Type::kInt64:
    case Type::kUint64:
      CopyScalar(other);
      return;
    case Type::kFloat:
      // Clears all eight bytes first, since the float fills only four and CopyScalar later copies
      // the whole payload.
      uint64_value_ = 0;
      float_value_ = FiniteOrZero(other.float_value_);
      return;
    case Type::kDouble:
      double_value_ = FiniteOrZero(other.double_value_);
      return;
    case Type::kString:
      // No union member is alive yet, so the string is constructed in place; assigning to it would
      // use an object that does not exist.
      new (&string_value_) std::string(other.string_value_);
      return;
    case Type::kBytes:
      new (&bytes_value_) Bytes(other.bytes_value_);
      return;
    case Type::kDictionary: {
      // ValueDict cannot be copied, so its entries are cloned one by one, each value through this
      // same constructor; the recursion is as deep as the tree.
      new (&dict_value_) ValueDict();
      // The source is sorted, so appending in its order keeps the order.
      std::vector<ValueDict::Entry>& entries = dict_value_.entries_;
      entries.reserve(other.dict_value_.size());
      for (const ValueDict::Entry& entry : other.dict_value_)
        entries.push_back({entry.key, std::make_unique<Value>(*entry.value)});
      return;
    }
    case Type::kList:
      new (&list_value_) ValueList(other.list_value_);
      return;
  }
  // An unknown kind code copies as none.
  type_ = Type::kNone;
  int64_value_ = 0;
}

Value::Value(Value&& other) noexcept {
  // Nothing is destroyed first, because a Value under construction has no payload yet.
  TakePayload(other);
}

Value& Value::operator=(Value&& other) noexcept {
  // Without this test, self-assignment would destroy the payload and then try to take it from
  // itself.
  if (this != &other) {
    DestroyPayload();
    TakePayload(other);
  }
  return *this;
}

Value::~Value() {
  DestroyPayload();
}

// Requires that no payload is alive: the placement news below would overwrite one without
// destroying it.
void Value::InitEmpty(Type type) {
  type_ = type;
  switch (type) {
    case Type::kString:
      new (&string_value_) std::string();
      return;
    case Type::kBytes:
      new (&bytes_value_) Bytes();
      return;
    case Type::kDictionary:
      new (&dict_value_) ValueDict();
      return;
    case Type::kList:
      new (&list_value_) ValueList();
      return;
    default:
      uint64_value_ = 0;  // Also false, 0.0f and 0.0.
      return;
  }
}

// Leaves |other| with its kind and an empty payload.
void Value::TakePayload(Value& other) {
  // As in InitEmpty, this Value must hold no live payload here; the move assignment calls
  // DestroyPayload beforehand for that reason.
  type_ = other.type_;
  switch (type_) {
    case Type::kString:
      new (&string_value_) std::string(std::move(other.string_value_));
      // A moved-from string is valid but its content is unspecified, so it is emptied explicitly;
      // the other containers below get the same treatment.
      other.string_value_.clear();
      return;
    case Type::kBytes:
      new (&bytes_value_) Bytes(std::move(other.bytes_value_));
      other.bytes_value_.clear();
      return;
    case Type::kDictionary:
      new (&dict_value_) ValueDict(std::move(other.dict_value_));
      other.dict_value_.entries_.clear();
      return;
    case Type::kList:
      new (&list_value_) ValueList(std::move(other.list_value_));
      other.list_value_.clear();
      return;
    default:
      // Scalars are copied, not emptied: after moving from an int32 5, the source still reads 5.
      CopyScalar(other);
      return;
  }
}

// Every scalar kind lives in the first bytes of the eight-byte payload, whose
// other bytes are zero.
void Value::CopyScalar(const Value& other) {
  std::memcpy(static_cast<void*>(&uint64_value_), &other.uint64_value_, sizeof(uint64_t));
}

void Value::DestroyPayload() {
  switch (type_) {
    case Type::kString:
      string_value_.~basic_string();
      break;
    case Type::kBytes:
      bytes_value_.~Bytes();
      break;
    case Type::kDictionary:
      dict_value_.~ValueDict();
      break;
    case Type::kList:
      list_value_.~ValueList();
      break;
    default:
      break;
  }
  // Falling back to none makes a repeated call harmless, as no destructor would run twice on the
  // same payload.
  type_ = Type::kNone;
  int64_value_ = 0;
}

// Value: strict accessors -------------------------------------------------------

bool Value::GetBool() const {
  CHECK(type_ == Type::kBoolean);
  return bool_value_;
}

int32_t Value::GetInt() const {
  CHECK(type_ == Type::kInt32);
  return int32_value_;
}

uint32_t Value::GetUint() const {
  CHECK(type_ == Type::kInt32 || type_ == Type::kUint32);
  // An int32 -1 reads as 4294967295.
  return type_ == Type::kInt32 ? static_cast<uint32_t>(int32_value_) : uint32_value_;
}

// Only uint64 values above the int64 maximum change meaning: 18446744073709551615 reads as -1,
// while a uint32 4294967295 stays as it is.
int64_t Value::GetInt64() const {
  switch (type_) {
    case Type::kInt32:
      return int32_value_;
    case Type::kUint32:
      return uint32_value_;
    case Type::kInt64:
      return int64_value_;
    case Type::kUint64:
      return static_cast<int64_t>(uint64_value_);
    default:
      CHECK(false) << "not an integer: " << static_cast<int>(type_);
      return 0;
  }
}

uint64_t Value::GetUint64() const {
  // The round trip through int64 keeps the bits, so a uint64 comes back unchanged; an int32 -1
  // becomes 18446744073709551615.
  return static_cast<uint64_t>(GetInt64());
}

// Among the integers only int32 is accepted, and large ones may round: 16777217 gives 16777216.
float Value::GetFloat() const {
  switch (type_) {
    case Type::kInt32:
      return static_cast<float>(int32_value_);
    case Type::kFloat:
      return float_value_;
    case Type::kDouble:
      return static_cast<float>(double_value_);
    default:
      CHECK(false) << "not a float: " << static_cast<int>(type_);
      return 0.0f;
  }
}

// The widening is exact, as a double holds each int32 and each float without rounding.
double Value::GetDouble() const {
  switch (type_) {
    case Type::kInt32:
      return int32_value_;
    case Type::kFloat:
      return float_value_;
    case Type::kDouble:
      return double_value_;
    default:
      CHECK(false) << "not a double: " << static_cast<int>(type_);
      return 0.0;
  }
}

const std::string& Value::GetString() const {
  CHECK(type_ == Type::kString);
  return string_value_;
}

std::string& Value::GetString() {
  CHECK(type_ == Type::kString);
  return string_value_;
}

const ValueList& Value::GetList() const {
  CHECK(type_ == Type::kList);
  return list_value_;
}

ValueList& Value::GetList() {
  CHECK(type_ == Type::kList);
  return list_value_;
}

const ValueDict& Value::DictItems() const {
  CHECK(type_ == Type::kDictionary);
  return dict_value_;
}

Value& Value::Append(Value&& value) {
  CHECK(type_ == Type::kList);
  // If the vector reallocates, the noexcept move constructor lets it move the existing elements
  // rather than deep-copy their trees.
  list_value_.push_back(std::move(value));
  return list_value_.back();
}

// Value: dictionary operations --------------------------------------------------

const Value* Value::FindKey(StringView key) const {
  CHECK(type_ == Type::kDictionary);
  return dict_value_.Find(key);
}

Value* Value::FindKey(StringView key) {
  // Casting const away is valid because this overload runs on a non-const Value, which owns the
  // entry found.
  return const_cast<Value*>(static_cast<const Value*>(this)->FindKey(key));
}

const Value* Value::FindKeyOfType(StringView key, Type type) const {
  const Value* found = FindKey(key);
  // Callers read the union member directly after this test, so a matching kind is what makes that
  // read valid.
  return found && found->type_ == type ? found : nullptr;
}

Value* Value::FindKeyOfType(StringView key, Type type) {
  return const_cast<Value*>(static_cast<const Value*>(this)->FindKeyOfType(key, type));
}

std::optional<bool> Value::FindBoolKey(StringView key) const {
  const Value* found = FindKeyOfType(key, Type::kBoolean);
  return found ? std::optional<bool>(found->bool_value_) : std::nullopt;
}

std::optional<int32_t> Value::FindIntKey(StringView key) const {
  const Value* found = FindKeyOfType(key, Type::kInt32);
  return found ? std::optional<int32_t>(found->int32_value_) : std::nullopt;
}

std::optional<int64_t> Value::FindInt64Key(StringView key) const {
  const Value* found = FindKey(key);
  if (!found)
    return std::nullopt;
  // These are the kinds GetInt64 accepts, so its CHECK cannot fire from here; a float or a numeric
  // string gives an empty result.
  switch (found->type_) {
    case Type::kInt32:
    case Type::kUint32:
    case Type::kInt64:
    case Type::kUint64:
      return found->GetInt64();
    default:
      return std::nullopt;
  }
}

std::optional<double> Value::FindDoubleKey(StringView key) const {
  const Value* found = FindKey(key);
  if (!found)
    return std::nullopt;
  // Wider integers are not converted: a uint32 3000000000 under |key| gives an empty result, not
  // 3000000000.0.
  switch (found->type_) {
    case Type::kInt32:
    case Type::kFloat:
    case Type::kDouble:
      return found->GetDouble();
    default:
      return std::nullopt;
  }
}

const std::string* Value::FindStringKey(StringView key) const {
  const Value* found = FindKeyOfType(key, Type::kString);
  return found ? &found->string_value_ : nullptr;
}

std::string* Value::FindStringKey(StringView key) {
  return const_cast<std::string*>(static_cast<const Value*>(this)->FindStringKey(key));
}

const Value* Value::FindDictKey(StringView key) const {
  return FindKeyOfType(key, Type::kDictionary);
}

Value* Value::FindDictKey(StringView key) {
  return FindKeyOfType(key, Type::kDictionary);
}

const Value* Value::FindListKey(StringView key) const {
  return FindKeyOfType(key, Type::kList);
}

Value* Value::FindListKey(StringView key) {
  return FindKeyOfType(key, Type::kList);
}

Value* Value::SetKey(StringView key, Value&& value) {
  // Must precede the access below, since dict_value_ is alive only for the dictionary kind.
  CHECK(type_ == Type::kDictionary);
  return dict_value_.Set(key, std::move(value));
}

Value* Value::SetKey(const char* key, Value&& value) {
  return SetKey(StringView(key), std::move(value));
}

Value* Value::SetKey(std::string&& key, Value&& value) {
  CHECK(type_ == Type::kDictionary);
  return dict_value_.Set(std::move(key), std::move(value));
}

Value* Value::SetIntKey(StringView key, int32_t value) {
  return SetKey(key, Value(value));
}

Value* Value::SetInt64Key(StringView key, int64_t value) {
  // The kind stays int64 even for small numbers: after storing 5 this way, FindIntKey finds
  // nothing while FindInt64Key gives 5.
  return SetKey(key, Value(value));
}

Value* Value::SetDoubleKey(StringView key, double value) {
  return SetKey(key, Value(value));
}

Value* Value::SetStringKey(StringView key, std::string value) {
  return SetKey(key, Value(std::move(value)));
}

// Value: path operations ----------------------------------------------------------

const Value* Value::FindPath(StringView path) const {
  CHECK(type_ == Type::kDictionary);
  const Value* current = this;
  size_t start = 0;
  // For "a.bc", the first pass looks up "a" and sets start to 2; the second finds no dot, looks up
  // "bc" and sets start to 5, past the size of 4, ending the loop.
  while (start < path.size()) {
    size_t dot = path.find('.', start);
    if (dot == StringView::npos)
      dot = path.size();
    // Only the starting value is held to the CHECK; a non-dictionary met with components still
    // left is an ordinary miss.
    if (current->type_ != Type::kDictionary)
      return nullptr;
    current = current->dict_value_.Find(path.substr(start, dot - start));
    if (!current)
      return nullptr;
    start = dot + 1;
  }
  return current;
}

Value* Value::FindPath(StringView path) {
  return const_cast<Value*>(static_cast<const Value*>(this)->FindPath(path));
}

bool Value::GetPath(StringView path, const Value** out) const {
  const Value* found = FindPath(path);
  if (found && out)
    *out = found;
  return found != nullptr;
}

bool Value::GetPath(StringView path, Value** out) {
  Value* found = FindPath(path);
  if (found && out)
    *out = found;
  return found != nullptr;
}

bool Value::GetIntegerAtPath(StringView path, int32_t* out) const {
  const Value* found = FindPath(path);
  // An empty path reaches this dictionary itself, so it fails the kind test and gives false.
  if (!found || found->type_ != Type::kInt32)
    return false;
  if (out)
    *out = found->int32_value_;
  return true;
}

bool Value::GetStringAtPath(StringView path, std::string* out) const {
  const Value* found = FindPath(path);
  // GetAsString does the kind test and allows a null |out|.
  return found && found->GetAsString(out);
}

bool Value::GetListAtPath(StringView path, const Value** out) const {
  const Value* found = FindPath(path);
  if (!found || found->type_ != Type::kList)
    return false;
  if (out)
    *out = found;
  return true;
}

bool Value::GetAsString(std::string* out) const {
  if (type_ != Type::kString)
    return false;
  if (out)
    *out = string_value_;
  return true;
}

bool Value::GetAsDictionary(const Value** out) const {
  if (type_ != Type::kDictionary)
    return false;
  if (out)
    *out = this;
  return true;
}

bool Value::GetAsDictionary(Value** out) {
  if (type_ != Type::kDictionary)
    return false;
  if (out)
    *out = this;
  return true;
}

}  // namespace base
