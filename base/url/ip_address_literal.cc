#include "base/url/ip_address_literal.h"

#include <stdio.h>
#include <string.h>

namespace base {

namespace {

UrlComponent MakeRange(int32_t begin, int32_t end) {
  return UrlComponent(begin, end - begin);
}

// The characters an IPv4 literal may contain, over all the bases.
bool IsIPv4Char(char c) {
  return c == '.' || c == 'x' || c == 'X' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The value of |c| as a digit of |base| (8, 10 or 16), or -1.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  return value < base ? value : -1;
}

void AppendText(const char* text, CanonOutput* output) {
  for (; *text; ++text)
    output->Append(*text);
}

// Splits |host| at "." into at most four non-empty components; those not
// found are left absent. A single "." at the very end is ignored.
bool FindIPv4Components(const char* text, const UrlComponent& host, UrlComponent components[4]) {
  if (!host.is_nonempty())
    return false;
  int count = 0;
  int32_t component_begin = host.begin;
  const int32_t end = host.end();
  for (int32_t i = host.begin;; ++i) {
    if (i >= end || text[i] == '.') {
      if (i == component_begin) {
        // Empty: only the one after a final "." of a non-empty host is fine.
        if (i < end || count == 0)
          return false;
        break;
      }
      components[count++] = MakeRange(component_begin, i);
      component_begin = i + 1;
      if (i >= end)
        break;
      if (count == 4) {
        // Only that final "." may follow the fourth component.
        if (i + 1 < end)
          return false;
        break;
      }
    } else if (!IsIPv4Char(text[i])) {
      return false;
    }
  }
  for (int i = count; i < 4; ++i)
    components[i].reset();
  return true;
}

// Converts one component. Beyond the first 16 significant digits the value
// is certainly out of range, so they are only checked, not converted.
HostKind ComponentToNumber(const char* text, const UrlComponent& component, uint64_t* number) {
  int base = 10;
  int32_t i = component.begin;
  const int32_t end = component.end();
  if (component.len >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (component.len > 1 && text[i] == '0') {
    base = 8;
    i += 1;
  }
  while (i < end && text[i] == '0')
    ++i;

  constexpr int kMaxSignificantDigits = 16;
  uint64_t value = 0;
  int digits = 0;
  for (; i < end; ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0)
      return HostKind::kNotAnAddress;
    if (digits < kMaxSignificantDigits) {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      ++digits;
    }
  }
  *number = value;
  return value > 0xFFFFFFFFu ? HostKind::kBroken : HostKind::kIPv4;
}

// Hexadecimal value of a component of at most four digits.
uint16_t HexComponentValue(const char* text, const UrlComponent& component) {
  uint16_t value = 0;
  for (int32_t i = component.begin; i < component.end(); ++i)
    value = static_cast<uint16_t>((value << 4) | DigitValue(text[i], 16));
  return value;
}

struct IPv6Components {
  UrlComponent hex[8];
  int hex_count = 0;
  // Number of hex components before the "::", or -1 without one.
  int contraction_index = -1;
  UrlComponent ipv4;
};

// Splits the inside of the brackets into hexadecimal components, the "::"
// position and a trailing IPv4 part.
bool FindIPv6Components(const char* text, const UrlComponent& inside, IPv6Components* parsed) {
  const int32_t begin = inside.begin;
  const int32_t end = inside.end();
  int32_t component_begin = begin;
  for (int32_t i = begin;; ++i) {
    const bool at_end = i == end;
    const bool is_colon = !at_end && text[i] == ':';
    if (at_end || is_colon) {
      const bool is_contraction = is_colon && i + 1 < end && text[i + 1] == ':';
      const int32_t length = i - component_begin;
      if (length > 4)
        return false;
      if (length == 0) {
        // Empty only as the start of a leading "::" or right after a final
        // "::"; anywhere else a ":" is stray.
        const bool leading_contraction = i == begin && is_contraction;
        const bool after_final_contraction =
            at_end && parsed->contraction_index == parsed->hex_count && i > begin;
        if (!leading_contraction && !after_final_contraction)
          return false;
      } else {
        if (parsed->hex_count == 8)
          return false;
        parsed->hex[parsed->hex_count++] = MakeRange(component_begin, i);
      }
      if (at_end)
        return true;
      if (is_contraction) {
        if (parsed->contraction_index != -1)
          return false;
        parsed->contraction_index = parsed->hex_count;
        ++i;  // The second ":".
      }
      component_begin = i + 1;
      continue;
    }
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
    if (DigitValue(c, 16) >= 0)
      continue;
    if (IsIPv4Char(c)) {
      parsed->ipv4 = MakeRange(component_begin, end);
      return true;
    }
    return false;
  }
}

}  // namespace

HostKind ParseIPv4Address(const char* text,
                          const UrlComponent& host,
                          uint8_t address[4],
                          int* component_count) {
  UrlComponent components[4];
  if (!FindIPv4Components(text, host, components))
    return HostKind::kNotAnAddress;

  // A component that is not a number at all outranks one out of range.
  uint64_t values[4];
  int count = 0;
  bool broken = false;
  for (const UrlComponent& component : components) {
    if (!component.is_present())
      continue;
    const HostKind kind = ComponentToNumber(text, component, &values[count++]);
    if (kind == HostKind::kNotAnAddress)
      return kind;
    if (kind == HostKind::kBroken)
      broken = true;
  }
  if (broken)
    return HostKind::kBroken;

  uint8_t bytes[4];
  for (int i = 0; i < count - 1; ++i) {
    if (values[i] > 255)
      return HostKind::kBroken;
    bytes[i] = static_cast<uint8_t>(values[i]);
  }
  // The last number fills the remaining bytes, big-endian.
  const int remaining_bytes = 4 - (count - 1);
  uint64_t last = values[count - 1];
  if (last >> (8 * remaining_bytes) != 0)
    return HostKind::kBroken;
  for (int i = 3; i >= count - 1; --i) {
    bytes[i] = static_cast<uint8_t>(last);
    last >>= 8;
  }
  memcpy(address, bytes, sizeof(bytes));
  if (component_count)
    *component_count = count;
  return HostKind::kIPv4;
}

bool ParseIPv6Address(const char* text, const UrlComponent& host, uint8_t address[16]) {
  if (host.len < 3 || text[host.begin] != '[' || text[host.end() - 1] != ']')
    return false;
  IPv6Components parsed;
  if (!FindIPv6Components(text, UrlComponent(host.begin + 1, host.len - 2), &parsed))
    return false;

  const int explicit_bytes = 2 * parsed.hex_count + (parsed.ipv4.is_present() ? 4 : 0);
  int contraction_bytes = 0;
  if (parsed.contraction_index != -1)
    contraction_bytes = explicit_bytes < 14 ? 16 - explicit_bytes : 2;
  if (explicit_bytes + contraction_bytes != 16)
    return false;

  int next = 0;
  for (int i = 0; i <= parsed.hex_count; ++i) {
    if (i == parsed.contraction_index) {
      memset(address + next, 0, static_cast<size_t>(contraction_bytes));
      next += contraction_bytes;
    }
    if (i == parsed.hex_count)
      break;
    const uint16_t value = HexComponentValue(text, parsed.hex[i]);
    address[next++] = static_cast<uint8_t>(value >> 8);
    address[next++] = static_cast<uint8_t>(value);
  }
  if (parsed.ipv4.is_present()) {
    int ipv4_components;
    if (ParseIPv4Address(text, parsed.ipv4, address + next, &ipv4_components) != HostKind::kIPv4)
      return false;
  }
  return true;
}

void FormatIPv4Address(const uint8_t address[4], CanonOutput* output) {
  for (int i = 0; i < 4; ++i) {
    char number[16];
    snprintf(number, sizeof(number), "%d", address[i]);
    AppendText(number, output);
    if (i != 3)
      output->Append('.');
  }
}

void FormatIPv6Address(const uint8_t address[16], CanonOutput* output) {
  // The first longest run of at least two zero groups, in groups.
  int contraction_begin = -1;
  int contraction_length = 1;
  for (int run_begin = 0; run_begin < 8;) {
    int run_end = run_begin;
    while (run_end < 8 && address[2 * run_end] == 0 && address[2 * run_end + 1] == 0)
      ++run_end;
    if (run_end - run_begin > contraction_length) {
      contraction_begin = run_begin;
      contraction_length = run_end - run_begin;
    }
    run_begin = run_end + 1;
  }

  for (int group = 0; group < 8;) {
    if (group == contraction_begin) {
      if (group == 0)
        output->Append(':');
      output->Append(':');
      group += contraction_length;
      continue;
    }
    char number[5];
    snprintf(number, sizeof(number), "%x", (address[2 * group] << 8) | address[2 * group + 1]);
    AppendText(number, output);
    if (++group < 8)
      output->Append(':');
  }
}

}  // namespace base
