#include "nn_runtime/param_dict.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

enum EntryKind : int {
  kUnset = 0,
  kInt = 2,
  kFloat = 3,
  kArraySet = 4,
  kArrayLastInt = 5,
  kArrayLastFloat = 6,
};

struct Entry {
  int kind = kUnset;
  union {
    int i;
    float f;
  } value = {0};
  Mat array;
};

bool is_float_token(const char* token) {
  // Tokens are at most 15 characters plus the terminator.
  for (int i = 0; i < 16 && token[i]; i++) {
    if (token[i] == '.' || token[i] == 'e' || token[i] == 'E')
      return true;
  }
  return false;
}

bool valid_id(int id) {
  return id >= 0 && id < VEXA_MAX_PARAM_COUNT;
}

int fail_id(int id) {
  vexa_log(kLogError, "id < VEXA_MAX_PARAM_COUNT failed (id=%d, VEXA_MAX_PARAM_COUNT=%d)", id,
           VEXA_MAX_PARAM_COUNT);
  return -1;
}

}  // namespace

float parse_param_float(const char* token) {
  const char* p = token;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    p++;

  // 64-bit accumulators: a 15-character token holds at most 15 digits, so
  // neither part can wrap.
  uint64_t integer = 0;
  while (*p >= '0' && *p <= '9')
    integer = integer * 10 + static_cast<uint64_t>(*p++ - '0');
  double value = static_cast<double>(integer);

  if (*p == '.') {
    p++;
    uint64_t fraction = 0;
    uint64_t power = 1;
    while (*p >= '0' && *p <= '9') {
      fraction = fraction * 10 + static_cast<uint64_t>(*p++ - '0');
      power *= 10;
    }
    value += static_cast<double>(fraction) / static_cast<double>(power);
  }

  if (*p == 'e' || *p == 'E') {
    p++;
    bool negative_exponent = false;
    if (*p == '+' || *p == '-') {
      negative_exponent = *p == '-';
      p++;
    }
    // Saturates rather than wraps: past a few hundred the scale is infinite
    // anyway, and the scaling loop below stays short.
    uint32_t exponent = 0;
    while (*p >= '0' && *p <= '9') {
      if (exponent < 100000)
        exponent = exponent * 10 + static_cast<uint32_t>(*p - '0');
      p++;
    }
    double scale = 1.0;
    while (exponent >= 8) {
      scale *= 1e8;
      exponent -= 8;
    }
    while (exponent > 0) {
      scale *= 10.0;
      exponent--;
    }
    value = negative_exponent ? value / scale : value * scale;
  }

  const float result = static_cast<float>(value);
  return negative ? -result : result;
}

class ParamDictPrivate {
 public:
  Entry entries[VEXA_MAX_PARAM_COUNT];
};

namespace {

// The table comes from the runtime's allocation hook like all its memory.
ParamDictPrivate* new_table() {
  void* table = hooked_malloc(sizeof(ParamDictPrivate));
  if (!table)
    throw std::bad_alloc();
  return new (table) ParamDictPrivate;
}

}  // namespace

ParamDict::ParamDict() : d(new_table()) {}

ParamDict::~ParamDict() {
  d->~ParamDictPrivate();
  hooked_free(d);
}

int ParamDict::get_int(int id, int def) const {
  return valid_id(id) && d->entries[id].kind != kUnset ? d->entries[id].value.i : def;
}

float ParamDict::get_float(int id, float def) const {
  return valid_id(id) && d->entries[id].kind != kUnset ? d->entries[id].value.f : def;
}

Mat ParamDict::get_array(int id, const Mat& def) const {
  return valid_id(id) && d->entries[id].kind != kUnset ? d->entries[id].array : def;
}

void ParamDict::set_int(int id, int value) {
  if (!valid_id(id))
    return;
  d->entries[id].kind = kInt;
  d->entries[id].value.i = value;
}

void ParamDict::set_float(int id, float value) {
  if (!valid_id(id))
    return;
  d->entries[id].kind = kFloat;
  d->entries[id].value.f = value;
}

void ParamDict::set_array(int id, const Mat& value) {
  if (!valid_id(id))
    return;
  d->entries[id].kind = kArraySet;
  d->entries[id].array = value;
}

void ParamDict::clear() {
  for (Entry& entry : d->entries) {
    entry.kind = kUnset;
    entry.array.release();
  }
}

int ParamDict::load_param(ByteReader& reader) {
  clear();
  int id = 0;
  while (reader.scan_value("%d=", &id) == 1) {
    if (id <= kParamArrayIdBase) {
      // In 64 bits: the negation of the lowest int does not fit an int.
      const int64_t index = -static_cast<int64_t>(id) + kParamArrayIdBase;
      if (index >= VEXA_MAX_PARAM_COUNT)
        return fail_id(static_cast<int>(index));

      int count = 0;
      if (reader.scan_value("%d", &count) != 1) {
        vexa_log(kLogError, "ParamDict read array length failed");
        return -1;
      }
      if (count < 0 || count > kMaxParamArrayCount) {
        vexa_log(kLogError, "ParamDict array length %d out of range", count);
        return -1;
      }

      // Elements are gathered first, so a damaged count costs no more memory
      // than the text actually holds.
      std::vector<uint32_t> cells;
      int kind = kUnset;  // the kind of the last element
      for (int j = 0; j < count; j++) {
        char token[16] = {0};
        if (reader.scan_value(",%15[^,\n ]", token) != 1) {
          vexa_log(kLogError, "ParamDict read array element failed");
          return -1;
        }
        uint32_t cell;
        if (is_float_token(token)) {
          const float value = parse_param_float(token);
          std::memcpy(&cell, &value, sizeof(cell));
          kind = kArrayLastFloat;
        } else {
          int value = 0;
          if (std::sscanf(token, "%d", &value) != 1) {
            vexa_log(kLogError, "ParamDict parse array element failed");
            return -1;
          }
          std::memcpy(&cell, &value, sizeof(cell));
          kind = kArrayLastInt;
        }
        cells.push_back(cell);
      }

      // A count of 0 leaves the entry as it was.
      if (count > 0) {
        Entry& entry = d->entries[index];
        entry.array.create(count, 4u);
        if (entry.array.empty()) {
          vexa_log(kLogError, "ParamDict allocate array failed");
          return -1;
        }
        std::memcpy(entry.array.data, cells.data(), cells.size() * sizeof(uint32_t));
        entry.kind = kind;
      }
    } else {
      // Plain ids between the array range and 0 have no meaning: refused
      // like any other id outside the table.
      if (!valid_id(id))
        return fail_id(id);
      char token[16] = {0};
      if (reader.scan_value("%15s", token) != 1) {
        vexa_log(kLogError, "ParamDict read value failed");
        return -1;
      }
      Entry& entry = d->entries[id];
      if (is_float_token(token)) {
        entry.value.f = parse_param_float(token);
        entry.kind = kFloat;
      } else {
        int value = 0;
        if (std::sscanf(token, "%d", &value) != 1) {
          vexa_log(kLogError, "ParamDict parse value failed");
          return -1;
        }
        entry.value.i = value;
        entry.kind = kInt;
      }
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
