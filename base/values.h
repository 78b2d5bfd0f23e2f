// Value: the tree-shaped data value of the base runtime. It is what the JSON
// reader produces and the JSON writer consumes, and the working form of
// server messages, configuration documents and request bodies.
//
// A Value has one of twelve kinds (Value::Type). The four integer kinds and
// the two floating kinds are kept apart so that a number read from text keeps
// the narrowest integer kind that holds it and is written back in its form.
//
// Ownership: a Value owns its whole payload. Dictionaries own one heap Value
// per entry; list elements are stored inline. Copying is deep; moving takes
// the payload and leaves the source with its kind and an empty payload.
//
// Invariants: a double or float payload is always finite (a non-finite
// number is stored as 0); dictionary keys are unique and kept in ascending
// byte order (unsigned bytes, a prefix before its extensions).
//
// Threads: none of its own. One thread at a time may use a Value.
//
// Errors: the strict accessors (GetInt, GetString, ...) and the dictionary
// and path operations are defined only for the kinds they list; calling one
// on another kind is a programming error that stops the process, so callers
// test type() first. The finders report absence or a kind mismatch by null,
// an empty optional or false.
#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings/string_view.h"

namespace base {

class Value;

// The entries of a dictionary, sorted by key. Used through Value; built
// directly only where a batch of entries is assembled (the JSON reader).
class ValueDict {
 public:
  struct Entry {
    std::string key;
    std::unique_ptr<Value> value;  // Never null.
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueDict();
  ValueDict(ValueDict&& other) noexcept;
  ValueDict& operator=(ValueDict&& other) noexcept;
  ValueDict(const ValueDict&) = delete;
  ValueDict& operator=(const ValueDict&) = delete;
  ~ValueDict();

  // Builds a dictionary from entries in any order: a stable sort by key, and
  // of each run of equal keys the first entry stays.
  static ValueDict FromUnsortedEntries(std::vector<Entry> entries);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The value stored under |key|, or null.
  const Value* Find(StringView key) const;
  Value* Find(StringView key);

  // Stores |value| under |key|, replacing (and destroying) the value of an
  // existing entry. Returns the stored value, owned by the dictionary.
  Value* Set(StringView key, Value&& value);
  Value* Set(const char* key, Value&& value);
  Value* Set(std::string&& key, Value&& value);

 private:
  friend class Value;

  std::vector<Entry>::const_iterator LowerBound(StringView key) const;
  template <class Key>
  Value* SetImpl(Key&& key, Value&& value);

  std::vector<Entry> entries_;
};

using ValueList = std::vector<Value>;

class Value {
 public:
  // The kind codes are part of the data model: keep the numbers.
  enum class Type : uint8_t {
    kNone = 0,  // JSON null.
    kBoolean = 1,
    kInt32 = 2,
    kUint32 = 3,
    kInt64 = 4,
    kUint64 = 5,
    kFloat = 6,
    kDouble = 7,
    kString = 8,  // UTF-8 by convention.
    kBytes = 9,
    kDictionary = 10,
    kList = 11,
  };
  using Bytes = std::vector<uint8_t>;

  // A none value.
  Value() noexcept;
  // |type| with a zero payload: false, 0, 0.0, or an empty string, byte
  // vector, dictionary or list.
  explicit Value(Type type);
  explicit Value(bool value);
  explicit Value(int32_t value);
  explicit Value(uint32_t value);
  explicit Value(int64_t value);
  explicit Value(uint64_t value);
  // Non-finite numbers are stored as 0.
  explicit Value(float value);
  explicit Value(double value);
  // Strings.
  explicit Value(const char* text);
  explicit Value(std::string&& text);
  Value(const char* text, size_t length);
  // Bytes, copied from the range.
  Value(const uint8_t* bytes, size_t length);
  // Containers; their storage is taken over.
  explicit Value(ValueDict&& dict);
  explicit Value(ValueList&& list);

  // Deep copy.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  // Deep copies are spelled out: Value(other).
  Value& operator=(const Value&) = delete;
  ~Value();

  Type type() const { return type_; }

  // Strict accessors. The accepted kinds are listed per accessor.
  bool GetBool() const;                  // boolean
  int32_t GetInt() const;                // int32
  uint32_t GetUint() const;              // int32 (same bits), uint32
  int64_t GetInt64() const;              // int32 (sign-extended), uint32, int64, uint64 (same bits)
  uint64_t GetUint64() const;            // as GetInt64, read as unsigned
  float GetFloat() const;                // int32, float, double
  double GetDouble() const;              // int32, float, double
  const std::string& GetString() const;  // string
  std::string& GetString();
  const ValueList& GetList() const;  // list
  ValueList& GetList();
  const ValueDict& DictItems() const;  // dictionary, entries in key order
  // list: appends |value| at the end and returns the stored element (valid
  // until the list next grows).
  Value& Append(Value&& value);

  // Dictionary operations; this value must be a dictionary. A key is one
  // key, never split at dots.
  const Value* FindKey(StringView key) const;
  Value* FindKey(StringView key);
  // Null unless the value under |key| has kind |type|.
  const Value* FindKeyOfType(StringView key, Type type) const;
  Value* FindKeyOfType(StringView key, Type type);
  // Empty unless the value under |key| has exactly kind boolean / int32.
  std::optional<bool> FindBoolKey(StringView key) const;
  std::optional<int32_t> FindIntKey(StringView key) const;
  // From int64, uint64 (same bits), uint32 or int32.
  std::optional<int64_t> FindInt64Key(StringView key) const;
  // From int32, float or double.
  std::optional<double> FindDoubleKey(StringView key) const;
  // Null when absent or of another kind.
  const std::string* FindStringKey(StringView key) const;
  std::string* FindStringKey(StringView key);
  const Value* FindDictKey(StringView key) const;
  Value* FindDictKey(StringView key);
  const Value* FindListKey(StringView key) const;
  Value* FindListKey(StringView key);

  // Stores |value| under |key| (inserting, or replacing and destroying the
  // old value) and returns the stored value, owned by this dictionary.
  Value* SetKey(StringView key, Value&& value);
  Value* SetKey(const char* key, Value&& value);
  Value* SetKey(std::string&& key, Value&& value);
  Value* SetIntKey(StringView key, int32_t value);
  Value* SetInt64Key(StringView key, int64_t value);
  Value* SetDoubleKey(StringView key, double value);  // Non-finite: 0.
  Value* SetStringKey(StringView key, std::string value);

  // Path operations; this value must be a dictionary. |path| is cut at every
  // "." and each component looked up in turn through nested dictionaries:
  // "" is this dictionary itself, "a..b" looks up "a", "" and "b", and a
  // final dot adds nothing ("a." is "a").
  const Value* FindPath(StringView path) const;
  Value* FindPath(StringView path);
  // FindPath; stores the value reached in |*out| when |out| is given.
  bool GetPath(StringView path, const Value** out) const;
  bool GetPath(StringView path, Value** out);
  // True only when the path leads to a value of the named kind; the result
  // goes to |*out| when |out| is given, and |*out| is untouched otherwise.
  bool GetIntegerAtPath(StringView path, int32_t* out) const;  // int32 only
  bool GetStringAtPath(StringView path, std::string* out) const;
  bool GetListAtPath(StringView path, const Value** out) const;

  // Any kind. True when this value is a string, copied to |*out| if given.
  bool GetAsString(std::string* out) const;
  // Any kind. True when this value is a dictionary; its own address goes to
  // |*out| if given.
  bool GetAsDictionary(const Value** out) const;
  bool GetAsDictionary(Value** out);

 private:
  void InitEmpty(Type type);
  void TakePayload(Value& other);
  void CopyScalar(const Value& other);
  void DestroyPayload();

  Type type_;
  union {
    bool bool_value_;
    int32_t int32_value_;
    uint32_t uint32_value_;
    int64_t int64_value_;
    uint64_t uint64_value_;
    float float_value_;
    double double_value_;
    std::string string_value_;
    Bytes bytes_value_;
    ValueDict dict_value_;
    ValueList list_value_;
  };
};

}  // namespace base

#endif  // BASE_VALUES_H_
