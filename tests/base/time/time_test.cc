#include "base/time/time.h"

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kEpoch = 11644473600000000;

// Runs the test body under a fixed time zone and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_)
      old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

std::string FieldsText(const Time::Exploded& e) {
  std::ostringstream out;
  out << e.year << ' ' << e.month << ' ' << e.day_of_week << ' ' << e.day_of_month << ' ' << e.hour
      << ' ' << e.minute << ' ' << e.second << ' ' << e.millisecond;
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(TimeDeltaTest, ArithmeticSaturates) {
  const TimeDelta max = TimeDelta::Max();
  const TimeDelta one = TimeDelta::FromMicroseconds(1);
  const TimeDelta min = TimeDelta::FromMicroseconds(kMin);
  EXPECT_EQ(max + one, max);
  EXPECT_EQ(min - one, min);
  EXPECT_EQ(-min, max);
  EXPECT_EQ(TimeDelta::FromSeconds(kMax / 1000), max);
  EXPECT_EQ(TimeDelta::FromMilliseconds(kMin / 10), min);
  EXPECT_EQ(TimeDelta::FromSeconds(-3) * 4, TimeDelta::FromMilliseconds(-12000));
  EXPECT_EQ(max * -2, min);

  const Time late = Time::Max() - one;
  EXPECT_TRUE((late + TimeDelta::FromSeconds(5)).is_max());
  EXPECT_EQ(Time::FromInternalValue(kMin + 3) - TimeDelta::FromSeconds(1),
            Time::FromInternalValue(kMin));
  EXPECT_EQ(MonotonicTime::Max() - MonotonicTime::FromInternalValue(-5), max);
  EXPECT_EQ(MonotonicTime::FromInternalValue(-5) - MonotonicTime::Max(), min);
}

TEST(TimeDeltaTest, Conversions) {
  struct Case {
    int64_t us;
    int64_t ms;
    int64_t s;
    double ms_f;
  };
  const Case kCases[] = {
      {0, 0, 0, 0.0},
      {1999999, 1999, 1, 1999.999},
      {-1999999, -1999, -1, -1999.999},  // Truncates toward zero.
      {kMax, kMax, kMax, INFINITY},      // Infinite stays infinite.
  };
  for (const Case& c : kCases) {
    const TimeDelta d = TimeDelta::FromMicroseconds(c.us);
    EXPECT_EQ(d.InMilliseconds(), c.ms) << c.us;
    EXPECT_EQ(d.InSeconds(), c.s) << c.us;
    EXPECT_DOUBLE_EQ(d.InMillisecondsF(), c.ms_f) << c.us;
  }
}

TEST(TimeTest, FromTimeT) {
  struct Case {
    int64_t seconds;
    int64_t expected;
  };
  const Case kCases[] = {
      {0, 0},  // Null, not the epoch.
      {1, kEpoch + 1000000},
      {-1, kEpoch - 1000000},
      {kMax, kMax},
      {9223372036854, kMax},  // Would overflow after adding the epoch.
      {9223372036855, kMax},
      {-9223372036854, kEpoch - 9223372036854000000},
      // Clamped to the int64 minimum before the epoch is added.
      {-9223372036855, kMin + kEpoch},
      {kMin, kMin + kEpoch},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(Time::FromTimeT(c.seconds).ToInternalValue(), c.expected) << c.seconds;
}

TEST(TimeTest, ToTimeval) {
  struct Case {
    int64_t time;
    int64_t sec;
    int64_t usec;
  };
  const Case kCases[] = {
      {0, 0, 0},
      {kMax, kMax, 999999},
      {kEpoch, 0, 0},
      {kEpoch + 1500000, 1, 500000},
      // Before 1970 the microseconds stay in [0, 1000000): -1.5 s.
      {kEpoch - 1500000, -2, 500000},
      {kEpoch - 1000000, -1, 0},
  };
  for (const Case& c : kCases) {
    const timeval tv = Time::FromInternalValue(c.time).ToTimeval();
    EXPECT_EQ(tv.tv_sec, c.sec) << c.time;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.time;
  }
}

TEST(TimeTest, NowFollowsTheSystemClock) {
  // The system clock read as Now() reads it: time() reads a coarser copy,
  // which may still hold the last second just after Now() saw the next.
  const auto system_seconds = [] {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec);
  };
  const int64_t before = system_seconds();
  const Time now = Time::Now();
  const int64_t after = system_seconds();
  const int64_t seconds = (now - Time::UnixEpoch()).InSeconds();
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  const MonotonicTime first = MonotonicTime::Now();
  EXPECT_LE(first, MonotonicTime::Now());
  EXPECT_GT(first.ToInternalValue(), 0);
}

TEST(TimeTest, ToDateString) {
  Time t;
  ASSERT_TRUE(Time::FromUTCExploded({2024, 2, 0, 29, 7, 5, 9, 42}, &t));
  EXPECT_EQ(t.ToDateString(), "2024-02-29 07:05:09.042 UTC");
  EXPECT_EQ((Time::UnixEpoch() - TimeDelta::FromMilliseconds(1)).ToDateString(),
            "1969-12-31 23:59:59.999 UTC");
}

// The int64 extremes lie some 292000 years from 1601; splitting them must not
// overflow on the way to seconds since 1970.
TEST(TimeTest, ExplodeAtTheInt64Limits) {
  const Time::Exploded earliest = Time::FromInternalValue(kMin).UTCExplode();
  const Time::Exploded latest = Time::Max().UTCExplode();
  EXPECT_LT(earliest.year, -290000);
  EXPECT_GT(latest.year, 290000);
  EXPECT_GE(earliest.millisecond, 0);
  EXPECT_LT(earliest.millisecond, 1000);
  Time back;
  EXPECT_TRUE(Time::FromUTCExploded(latest, &back));
  EXPECT_EQ(back.ToInternalValue() / 1000, kMax / 1000);
}

TEST(TimeTest, FromUTCExplodedValidatesFields) {
  struct Case {
    Time::Exploded fields;
    bool valid;
  };
  const Case kCases[] = {
      {{2023, 2, 0, 30, 0, 0, 0, 0}, false},       // No February 30.
      {{2024, 2, 0, 29, 0, 0, 0, 0}, true},        // Leap day.
      {{1969, 12, 0, 31, 23, 59, 59, 999}, true},  // -1 ms: mktime's error value.
      {{1969, 12, 0, 31, 23, 59, 59, 0}, true},
      {{2023, 13, 0, 1, 0, 0, 0, 0}, false},
      {{2023, 1, 0, 1, 24, 0, 0, 0}, false},
      {{2023, 1, 0, 1, 0, 0, 0, 1000}, false},
      {{2023, 1, 0, 1, 0, 0, 0, -1}, false},
      {{-2147483647 - 1, 1, 0, 1, 0, 0, 0, 0}, false},  // Year - 1900 overflows.
      {{2147483647, 12, 0, 31, 0, 0, 0, 0}, false},     // Beyond the int64 range.
  };
  for (const Case& c : kCases) {
    Time t = Time::Now();
    EXPECT_EQ(Time::FromUTCExploded(c.fields, &t), c.valid) << FieldsText(c.fields);
    if (c.valid) {
      Time::Exploded back = t.UTCExplode();
      back.day_of_week = c.fields.day_of_week;
      EXPECT_EQ(FieldsText(back), FieldsText(c.fields));
    } else {
      EXPECT_TRUE(t.is_null());
    }
  }
}

// Python's datetime computes the calendar independently of the C library.
const char kPythonExplode[] = R"(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
zone = ZoneInfo(sys.argv[1]) if len(sys.argv) > 1 else None
base = datetime(1601, 1, 1, tzinfo=timezone.utc)
for line in sys.stdin:
    t = base + timedelta(microseconds=int(line))
    if zone:
        t = t.astimezone(zone)
    print(t.year, t.month, (t.weekday() + 1) % 7, t.day, t.hour, t.minute, t.second,
          t.microsecond // 1000)
)";

std::string RunPythonWithArgs(const std::string& program,
                              const std::string& args,
                              const std::string& input) {
  // RunPython has no argument list; hand the zone over in the program text.
  return test_support::RunPython("import sys\nsys.argv += " + args + "\n" + program, input);
}

void ExpectExplodeMatchesPython(bool local, int64_t lowest, int64_t highest, const char* zone) {
  std::mt19937_64 random(local ? 7 : 11);
  std::uniform_int_distribution<int64_t> pick(lowest, highest);
  std::vector<Time> times;
  std::string input;
  for (int i = 0; i < 2000; ++i) {
    // Every fourth value lands on a whole second, where rounding is delicate.
    int64_t us = pick(random);
    if (i % 4 == 0)
      us -= ((us % 1000000) + 1000000) % 1000000;
    times.push_back(Time::FromInternalValue(us));
    input += std::to_string(us) + "\n";
  }
  const std::vector<std::string> expected = Lines(
      RunPythonWithArgs(kPythonExplode, local ? std::string("['") + zone + "']" : "[]", input));
  ASSERT_EQ(expected.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    const Time::Exploded e = local ? times[i].LocalExplode() : times[i].UTCExplode();
    ASSERT_EQ(FieldsText(e), expected[i]) << "time " << times[i].ToInternalValue();
  }
}

TEST(TimeTest, UTCExplodeMatchesPython) {
  // Year 1 to year 9999: all of Python's range, mostly before 1970.
  ExpectExplodeMatchesPython(false, -50522659200000000, 265046774399999999, nullptr);
}

TEST(TimeTest, LocalExplodeMatchesPython) {
  ScopedTimeZone zone("America/New_York");
  // 1800 to 2200: local mean time, standard time and every daylight-saving era.
  ExpectExplodeMatchesPython(true, 6279897600000000, 18902995200000000, "America/New_York");
}

// For each line of fields: "-" when they name no time, else every time (in
// microseconds since 1601) that splits back into exactly those fields. An
// hour repeated by a daylight-saving change names two.
const char kPythonFromExploded[] = R"(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
zone = ZoneInfo(sys.argv[1]) if len(sys.argv) > 1 else timezone.utc
base = datetime(1601, 1, 1, tzinfo=timezone.utc)
for line in sys.stdin:
    y, mo, d, h, mi, s, ms = map(int, line.split())
    found = set()
    for fold in (0, 1):
        try:
            t = datetime(y, mo, d, h, mi, s, ms * 1000, tzinfo=zone, fold=fold)
        except ValueError:
            break
        back = t.astimezone(timezone.utc).astimezone(zone)
        if (back.year, back.month, back.day, back.hour, back.minute, back.second,
            back.microsecond) == (y, mo, d, h, mi, s, ms * 1000):
            found.add((t - base) // timedelta(microseconds=1))
    print(' '.join(map(str, sorted(found))) if found else '-')
)";

void ExpectFromExplodedMatchesPython(bool local, const char* zone) {
  std::mt19937 random(local ? 3 : 5);
  auto in = [&random](int lowest, int highest) {
    return std::uniform_int_distribution<int>(lowest, highest)(random);
  };
  std::vector<Time::Exploded> cases;
  for (int i = 0; i < 1500; ++i) {
    // Days up to 31 in every month, and now and then a field out of range.
    Time::Exploded e = {in(1800, 2200), in(1, 12), 0,         in(1, 31),
                        in(0, 23),      in(0, 59), in(0, 59), in(0, 999)};
    if (i % 50 == 0)
      e.hour = 24;
    if (i % 50 == 1)
      e.minute = 60;
    cases.push_back(e);
  }
  // The hours around daylight-saving changes in New York: 02:xx skipped in
  // spring, 01:xx repeated in autumn.
  for (int year : {1950, 1975, 2000, 2023, 2100}) {
    for (int day = 1; day <= 30; ++day) {
      cases.push_back({year, 3, 0, day, 2, 30, 0, 0});
      cases.push_back({year, 4, 0, day, 2, 0, 0, 0});
      cases.push_back({year, 10, 0, day, 1, 30, 0, 0});
      cases.push_back({year, 11, 0, day, 1, 59, 59, 999});
    }
  }
  std::string input;
  for (const Time::Exploded& e : cases) {
    input += std::to_string(e.year) + " " + std::to_string(e.month) + " " +
             std::to_string(e.day_of_month) + " " + std::to_string(e.hour) + " " +
             std::to_string(e.minute) + " " + std::to_string(e.second) + " " +
             std::to_string(e.millisecond) + "\n";
  }
  const std::vector<std::string> expected = Lines(RunPythonWithArgs(
      kPythonFromExploded, local ? std::string("['") + zone + "']" : "[]", input));
  ASSERT_EQ(expected.size(), cases.size());
  int invalid = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    Time t;
    const bool ok =
        local ? Time::FromLocalExploded(cases[i], &t) : Time::FromUTCExploded(cases[i], &t);
    if (expected[i] == "-") {
      ++invalid;
      EXPECT_FALSE(ok) << FieldsText(cases[i]) << " gave " << t.ToInternalValue();
      EXPECT_TRUE(t.is_null());
      continue;
    }
    ASSERT_TRUE(ok) << FieldsText(cases[i]) << " expected " << expected[i];
    const std::string candidates = " " + expected[i] + " ";
    EXPECT_NE(candidates.find(" " + std::to_string(t.ToInternalValue()) + " "), std::string::npos)
        << FieldsText(cases[i]) << " gave " << t.ToInternalValue() << ", expected one of "
        << expected[i];
  }
  // The generator must exercise both outcomes.
  EXPECT_GT(invalid, 50);
}

TEST(TimeTest, FromUTCExplodedMatchesPython) {
  ExpectFromExplodedMatchesPython(false, nullptr);
}

TEST(TimeTest, FromLocalExplodedMatchesPython) {
  ScopedTimeZone zone("America/New_York");
  ExpectFromExplodedMatchesPython(true, "America/New_York");
}

}  // namespace
}  // namespace base
