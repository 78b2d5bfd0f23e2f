/*
 * Checks which printf arguments become change-filter descriptions and with what values. Scan
 * passes its variadic arguments to ScanFormatForChangeFilters and flattens the resulting list to
 * text, so one string comparison covers count, order, type and value. Where one conversion follows
 * another, an argument skipped or read at the wrong size shows up in the later value.
 */
#include "mirava_base/logger/internal/change_filter_scanner.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <climits>
#include <string>

#include "gtest/gtest.h"
#include "mirava_base/logger/value_range_changed_filter.h"

namespace mirava {
namespace logger_internal {
namespace {

// The descriptions as text: "i<value>" for integers, "f<value>" for floating
// values, comma-separated in order.
std::string Scan(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogFilterDescriptions descriptions;
  ScanFormatForChangeFilters(format, args, &descriptions);
  va_end(args);
  std::string text;
  for (const auto& description : descriptions) {
    if (!text.empty())
      text += ",";
    // The dynamic type tells integers from floating values; anything else becomes "?", which no
    // expectation contains, so the comparison fails.
    if (auto* integer =
            dynamic_cast<const ValueRangeChangedFilterDescription<uint64_t>*>(description.get())) {
      EXPECT_TRUE(integer->boundaries().empty());
      text += "i" + std::to_string(integer->value());
    } else if (auto* floating = dynamic_cast<const ValueRangeChangedFilterDescription<double>*>(
                   description.get())) {
      text += "f" + std::to_string(floating->value());
    } else {
      text += "?";
    }
  }
  return text;
}

TEST(ChangeFilterScannerTest, ArgumentsAreTakenInStepWithTheFormat) {
  static int sink = 0;
  EXPECT_EQ(Scan("%d%% of %s", 5, "text"), "i5");
  EXPECT_EQ(Scan("%*d", 4, 7), "i7");
  // Each star takes an int of its own: 4 is the width and 2 the precision, leaving 7 and 8 as
  // values.
  EXPECT_EQ(Scan("%-+ #0*.*d|%d", 4, 2, 7, 8), "i7,i8");
  EXPECT_EQ(Scan("%.*f %.3f", 3, 1.25, 2.5), "f1.250000,f2.500000");
  EXPECT_EQ(Scan("%c %p %s %n %d", 'a', &sink, "s", &sink, 9), "i9");
  // Signed values are sign-extended to 64 bits, so -2 becomes 2^64 - 2; 300 under %hhd is not
  // narrowed to 44.
  EXPECT_EQ(Scan("%lld %hd %hhd", -2LL, -3, 300),
            "i18446744073709551614,i18446744073709551613,i300");
  EXPECT_EQ(Scan("%ld %jd %zd %td", -1L, intmax_t{-1}, ssize_t{-1}, ptrdiff_t{-1}),
            "i18446744073709551615,i18446744073709551615,i18446744073709551615,"
            "i18446744073709551615");
  // Unsigned conversions widen with zeros: -1 under %x gives 4294967295, not 2^64 - 1.
  EXPECT_EQ(Scan("%u %x %X %o", UINT_MAX, -1, 255u, 8u), "i4294967295,i4294967295,i255,i8");
  EXPECT_EQ(Scan("%lu %llx %zu", ULONG_MAX, 1ULL << 40, size_t{3}),
            "i18446744073709551615,i1099511627776,i3");
  EXPECT_EQ(Scan("%f %Lg %e %a", 1.5, 2.5L, 0.25, 0.5), "f1.500000,f2.500000,f0.250000,f0.500000");
  // Not a conversion: no argument is taken for it.
  EXPECT_EQ(Scan("%y%d", 4), "i4");
  EXPECT_EQ(Scan("no conversions"), "");
  EXPECT_EQ(Scan("%d trailing %", 1), "i1");
  EXPECT_EQ(Scan("%", 1), "");
  EXPECT_EQ(Scan(nullptr), "");
}

}  // namespace
}  // namespace logger_internal
}  // namespace mirava
