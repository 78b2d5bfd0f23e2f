/*
 * Keeps the values of a message in a map from field number to an entry with separate lists for
 * scalars, strings and nested messages. Readers look an entry up without creating it and answer an
 * empty value when the entry or the index is missing. Writers all pass through one step that
 * checks the number, creates the entry, and records its type and presence before the value is
 * appended. Parsing, sizing and serialising are only refusals here, for the derived kinds to
 * override.
 */
#include "mirava_base/storage/proto_wire_message.h"

#include <utility>

#include "base/logging.h"

namespace mirava {

namespace {

// The largest field number the wire format can carry.
constexpr int32_t kMaxFieldNumber = (1 << 29) - 1;

}  // namespace

ProtoWireMessage::ProtoWireMessage() = default;
ProtoWireMessage::~ProtoWireMessage() = default;

RefPtr<ProtoWireMessage> ProtoWireMessage::GetMessage(int32_t field) {
  const FieldEntry* entry = FindEntry(field);
  if (!entry || entry->messages.empty())
    return nullptr;
  return entry->messages.front();
}

std::string ProtoWireMessage::GetString(int32_t field) const {
  const FieldEntry* entry = FindEntry(field);
  if (!entry || entry->strings.empty())
    return std::string();
  return entry->strings.front();
}

size_t ProtoWireMessage::GetMessageCount(int32_t field) {
  const FieldEntry* entry = FindEntry(field);
  return entry ? entry->messages.size() : 0;
}

// Below 64 the bit decides, so an entry made by EntryFor alone does not count until MarkPresent
// runs. Other numbers, negative ones included, are looked up in the map, which also keeps the
// shift within the 64-bit word.
bool ProtoWireMessage::Has(int32_t field) const {
  if (field >= 0 && field < 64)
    return (has_bits_ >> field) & 1;
  return fields_.count(field) != 0;
}

std::string ProtoWireMessage::GetStringAt(int32_t field, size_t index) const {
  const FieldEntry* entry = FindEntry(field);
  if (!entry || index >= entry->strings.size())
    return std::string();
  return entry->strings[index];
}

size_t ProtoWireMessage::GetStringCount(int32_t field) const {
  const FieldEntry* entry = FindEntry(field);
  return entry ? entry->strings.size() : 0;
}

size_t ProtoWireMessage::GetScalarCount(int32_t field) const {
  const FieldEntry* entry = FindEntry(field);
  return entry ? entry->scalars.size() : 0;
}

// Cutting to 32 bits undoes both ways of storing a negative number: 4294967295 and the
// sign-extended 64-bit form of -1 both read back as -1.
int32_t ProtoWireMessage::GetInt32At(int32_t field, size_t index) const {
  return static_cast<int32_t>(static_cast<uint32_t>(GetUint64At(field, index)));
}

uint64_t ProtoWireMessage::GetUint64At(int32_t field, size_t index) const {
  const FieldEntry* entry = FindEntry(field);
  if (!entry || index >= entry->scalars.size())
    return 0;
  return entry->scalars[index];
}

RefPtr<ProtoWireMessage> ProtoWireMessage::GetMessageAt(int32_t field, size_t index) const {
  const FieldEntry* entry = FindEntry(field);
  if (!entry || index >= entry->messages.size())
    return nullptr;
  return entry->messages[index];
}

RefPtr<ProtoWireMessage> ProtoWireMessage::AddMessage(int32_t /*field*/) {
  return nullptr;
}

void ProtoWireMessage::AddScalar(int32_t field, uint64_t value, int32_t type) {
  EntryForWrite(field, type).scalars.push_back(value);
}

// The value is widened with zeros, so -1 passed as an unsigned 32-bit value is stored as
// 4294967295, not as 64 set bits.
void ProtoWireMessage::AddUint32(int32_t field, uint32_t value) {
  AddScalar(field, value, kTypeUint32);
}

void ProtoWireMessage::AddUint64(int32_t field, uint64_t value) {
  AddScalar(field, value, kTypeUint64);
}

void ProtoWireMessage::AddString(int32_t field, base::StringView text) {
  EntryForWrite(field, kTypeString).strings.emplace_back(text);
}

// The range is copied into a new string, so zero bytes inside it are kept and |length| alone sets
// its end.
void ProtoWireMessage::AddBytes(int32_t field, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  EntryForWrite(field, kTypeBytes).strings.emplace_back(bytes, bytes + length);
}

bool ProtoWireMessage::Parse(const void* /*data*/, size_t /*length*/) {
  return false;
}

size_t ProtoWireMessage::ByteSize() const {
  return 0;
}

bool ProtoWireMessage::Serialize(void* /*buffer*/, size_t /*size*/) const {
  return false;
}

const ProtoWireMessage::FieldEntry* ProtoWireMessage::FindEntry(int32_t field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

ProtoWireMessage::FieldEntry* ProtoWireMessage::FindEntry(int32_t field) {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

// References into a std::map stay valid when other fields are inserted, so the result may be held
// while more entries are made.
ProtoWireMessage::FieldEntry& ProtoWireMessage::EntryFor(int32_t field) {
  FieldEntry& entry = fields_[field];
  entry.field_number = field;
  return entry;
}

void ProtoWireMessage::MarkPresent(int32_t field) {
  if (field >= 0 && field < 64)
    has_bits_ |= uint64_t{1} << field;
}

// The check comes first, so a bad number never leaves an entry behind. The type belongs to the
// field, not to the value: AddUint32 and then AddString on field 1 leaves kTypeString as its only
// type.
ProtoWireMessage::FieldEntry& ProtoWireMessage::EntryForWrite(int32_t field, int32_t type) {
  CHECK(field >= 1 && field <= kMaxFieldNumber) << "field number " << field;
  FieldEntry& entry = EntryFor(field);
  entry.type = type;
  MarkPresent(field);
  return entry;
}

}  // namespace mirava
