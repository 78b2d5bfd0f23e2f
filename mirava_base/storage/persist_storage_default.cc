/*
 * Keeps a domain's settings in three maps guarded by one lock and moves them to and from a single
 * file. Create loads the file once; after that setters and getters work on memory alone until
 * Store writes everything out. The file is one wire message with a shared list of keys and three
 * lists of values, matched by position alone: int keys come first, then int64 keys, then string
 * keys. Load and Store have to keep that same order. With an empty path both do nothing, and the
 * storage lives in memory.
 */
#include "mirava_base/storage/persist_storage_default.h"

#include <errno.h>
#include <stddef.h>

#include <utility>

#include "base/containers/string_key_map_util.h"
#include "base/files/file_util.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/storage/input_proto_wire_message.h"
#include "mirava_base/storage/internal/replace_file.h"
#include "mirava_base/storage/output_proto_wire_message.h"

namespace mirava {

namespace {

// Field numbers of the file's one message.
constexpr int32_t kKeysField = 1;
// Each value list belongs to its own run of the key list. Changing a number or the order of the
// runs would make existing files load wrongly.
constexpr int32_t kIntValuesField = 2;
constexpr int32_t kInt64ValuesField = 3;
constexpr int32_t kStringValuesField = 4;

// Copies the value out of the map. The getters call this with the lock held, since the pointer may
// not outlive a later change to the map.
template <typename T>
std::optional<T> OptionalValue(const T* value) {
  return value ? std::optional<T>(*value) : std::nullopt;
}

}  // namespace

// static
RefPtr<PersistStorageDefault> PersistStorageDefault::Create(const base::FilePath& path) {
  // Loading happens before the storage is handed out, so no caller sees it without the file's
  // values.
  RefPtr<PersistStorageDefault> storage(new PersistStorageDefault(path));
  storage->Load();
  return storage;
}

PersistStorageDefault::PersistStorageDefault(const base::FilePath& path) : path_(path) {}

PersistStorageDefault::~PersistStorageDefault() = default;

// Answers the file's bytes, or an empty string when there is nothing to load for whatever reason.
// It also creates a missing folder, which a later Store needs because ReplaceFile creates only the
// file.
std::string PersistStorageDefault::ReadFileBytes() {
  const char* path = path_.value().c_str();
  const base::FilePath folder = path_.DirName();
  if (!base::DirectoryExists(folder)) {
    // A new folder holds no file: nothing to read either way.
    if (!base::CreateDirectory(folder))
      LogPrintfPlain(2, __FILE__, __LINE__, "Create Directory failed with code %d path:%s", errno,
                     path);
    return std::string();
  }
  int64_t size = 0;
  if (!base::GetFileSize(path_, &size)) {
    // A domain that was never stored has no file: information (see the
    // header), every other failure an error.
    const int severity = errno == ENOENT ? 0 : 2;
    LogPrintfPlain(severity, __FILE__, __LINE__, "GetFileSize failed. path:%s", path);
    return std::string();
  }
  std::string bytes;
  if (!base::ReadFileToString(path_, &bytes)) {
    LogPrintfPlain(2, __FILE__, __LINE__, "ReadFile failed. path:%s", path);
    return std::string();
  }
  return bytes;
}

void PersistStorageDefault::Load() {
  if (path_.empty())
    return;
  const std::string bytes = ReadFileBytes();
  if (bytes.empty())
    return;
  RefPtr<ProtoWireMessage> message = MakeInputProtoWireMessage();
  // A corrupt file is ignored silently; the next Store replaces it with the
  // memory contents.
  if (!message->Parse(bytes.data(), bytes.size()))
    return;

  // A key index past the keys gives the empty key (GetStringAt answers "").
  const size_t int_count = message->GetScalarCount(kIntValuesField);
  const size_t int64_count = message->GetScalarCount(kInt64ValuesField);
  const size_t string_count = message->GetStringCount(kStringValuesField);
  // Reading and parsing are done by now, so the lock covers only the filling of the maps, and a
  // file that failed to parse has put nothing into them.
  base::AutoLock hold(lock_);
  // Runs on across all three loops. With 2 ints, 1 int64 and 1 string, keys 0 and 1 name the ints,
  // key 2 the int64 and key 3 the string.
  size_t key_index = 0;
  for (size_t i = 0; i < int_count; ++i, ++key_index) {
    int_values_.emplace(message->GetStringAt(kKeysField, key_index),
                        message->GetInt32At(kIntValuesField, i));
  }
  for (size_t i = 0; i < int64_count; ++i, ++key_index) {
    // Undoes the cast in Store: -1 was written as the largest uint64 and turns back into -1 here.
    int64_values_.emplace(message->GetStringAt(kKeysField, key_index),
                          static_cast<int64_t>(message->GetUint64At(kInt64ValuesField, i)));
  }
  for (size_t i = 0; i < string_count; ++i, ++key_index) {
    string_values_.emplace(message->GetStringAt(kKeysField, key_index),
                           message->GetStringAt(kStringValuesField, i));
  }
}

void PersistStorageDefault::SetInt(base::StringView key, int32_t value) {
  base::AutoLock hold(lock_);
  base::SetByKey(int_values_, key, value);
}

void PersistStorageDefault::SetInt64(base::StringView key, int64_t value) {
  base::AutoLock hold(lock_);
  base::SetByKey(int64_values_, key, value);
}

void PersistStorageDefault::SetString(base::StringView key, base::StringView value) {
  base::AutoLock hold(lock_);
  base::SetByKey(string_values_, key, std::string(value));
}

void PersistStorageDefault::SetBytes(base::StringView key, const base::PooledByteBlock& value) {
  // Copied before the lock is taken, so other threads do not wait for a large block.
  std::string bytes(reinterpret_cast<const char*>(value.data()), value.size());
  base::AutoLock hold(lock_);
  base::SetByKey(string_values_, key, std::move(bytes));
}

void PersistStorageDefault::Remove(base::StringView key) {
  // One lock over the three erasures, so no reader finds the key gone from one map and still
  // present in another.
  base::AutoLock hold(lock_);
  base::EraseByKey(int_values_, key);
  base::EraseByKey(int64_values_, key);
  base::EraseByKey(string_values_, key);
}

void PersistStorageDefault::Store() {
  if (path_.empty())
    return;
  // Held until the file is replaced: the maps cannot change between the loops below, and two Store
  // calls on this storage cannot write the same companion file at once.
  base::AutoLock hold(lock_);
  const char* path = path_.value().c_str();
  if (int_values_.empty() && int64_values_.empty() && string_values_.empty()) {
    if (!base::DeleteFile(path_, false))
      LogPrintfPlain(2, __FILE__, __LINE__, "Delete failed with code %d path:%s", errno, path);
    return;
  }

  RefPtr<ProtoWireMessage> message = MakeOutputProtoWireMessage();
  // Fields are written in ascending number, so every key precedes every
  // value whatever the order of the calls.
  for (const auto& [key, value] : int_values_) {
    message->AddString(kKeysField, key);
    // Going through uint32 keeps negative numbers short: -1 becomes 4294967295, a varint of five
    // bytes, where an int32 field would take ten.
    message->AddUint32(kIntValuesField, static_cast<uint32_t>(value));
  }
  for (const auto& [key, value] : int64_values_) {
    message->AddString(kKeysField, key);
    message->AddUint64(kInt64ValuesField, static_cast<uint64_t>(value));
  }
  // Has to stay the last loop, as in Load: a key added out of turn would shift the pairing of the
  // keys after it.
  for (const auto& [key, value] : string_values_) {
    message->AddString(kKeysField, key);
    message->AddString(kStringValuesField, value);
  }
  // Sized exactly, since Serialize refuses a smaller buffer and any extra zero bytes would end up
  // in the file.
  std::string bytes(message->ByteSize(), '\0');
  if (!message->Serialize(bytes.data(), bytes.size())) {
    LogPrintfPlain(2, __FILE__, __LINE__, "Store failed. path:%s", path);
    return;
  }
  std::string failed_step;
  // A failure is only logged. The maps keep their values, so a later Store can try again.
  if (!internal::ReplaceFile(path_, bytes, &failed_step)) {
    LogPrintfPlain(2, __FILE__, __LINE__, "Store failed at %s with code %d. path:%s",
                   failed_step.c_str(), errno, path);
  }
}

std::optional<int32_t> PersistStorageDefault::GetInt(base::StringView key) {
  base::AutoLock hold(lock_);
  return OptionalValue(base::FindByKey(int_values_, key));
}

std::optional<int64_t> PersistStorageDefault::GetInt64(base::StringView key) {
  base::AutoLock hold(lock_);
  return OptionalValue(base::FindByKey(int64_values_, key));
}

std::optional<std::string> PersistStorageDefault::GetString(base::StringView key) {
  base::AutoLock hold(lock_);
  return OptionalValue(base::FindByKey(string_values_, key));
}

// Null means the key has no string value; a value of zero bytes still gives a block.
std::unique_ptr<base::PooledByteBlock> PersistStorageDefault::GetBytes(base::StringView key) {
  base::AutoLock hold(lock_);
  const auto found = string_values_.find(key);
  if (found == string_values_.end())
    return nullptr;
  auto block = std::make_unique<base::PooledByteBlock>();
  block->SetData(found->second.data(), found->second.size());
  return block;
}

std::vector<std::string> PersistStorageDefault::GetAllKeys() {
  base::AutoLock hold(lock_);
  std::vector<std::string> keys;
  // Room for all three groups at once, since a key present in several maps is added once for each.
  keys.reserve(int_values_.size() + int64_values_.size() + string_values_.size());
  for (const auto& entry : int_values_)
    keys.push_back(entry.first);
  for (const auto& entry : int64_values_)
    keys.push_back(entry.first);
  for (const auto& entry : string_values_)
    keys.push_back(entry.first);
  return keys;
}

}  // namespace mirava
