#include "base/time/time.h"

#include <time.h>

#include <cerrno>
#include <cstdio>

#include "base/logging.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

using time_internal::kInt64Max;
using time_internal::kInt64Min;

constexpr int64_t kUnixEpochMilliseconds = Time::UnixEpoch().ToInternalValue() / 1000;

// Serialises the C library's calendar conversions (they read the process's
// time-zone state, which tzset may change underneath).
Lock& CalendarLock() {
  static Lock* const lock = new Lock();
  return *lock;
}

int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

int64_t ReadClockMicroseconds(clockid_t clock, const char* what) {
  struct timespec ts;
  // A clock that fails or overflows leaves every timing decision meaningless.
  const int result = clock_gettime(clock, &ts);
  CHECK(result == 0) << what << " failed, errno " << errno;
  int64_t us;
  const bool overflow =
      __builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1000000}, &us) ||
      __builtin_add_overflow(us, static_cast<int64_t>(ts.tv_nsec / 1000), &us);
  CHECK(!overflow) << what << " overflows int64 microseconds";
  return us;
}

}  // namespace

double TimeDelta::InMillisecondsF() const {
  if (is_max())
    return std::numeric_limits<double>::infinity();
  return static_cast<double>(delta_) / 1000.0;
}

// static
Time Time::Now() {
  struct timeval tv;
  const int result = gettimeofday(&tv, nullptr);
  CHECK(result == 0) << "gettimeofday failed, errno " << errno;
  const int64_t us = time_internal::SaturatedAdd(time_internal::SaturatedMul(tv.tv_sec, 1000000),
                                                 static_cast<int64_t>(tv.tv_usec));
  return Time(time_internal::SaturatedAdd(us, kUnixEpochMicroseconds));
}

// static
Time Time::FromTimeT(int64_t seconds) {
  if (seconds == 0)
    return Time();
  if (seconds == kInt64Max)
    return Max();
  int64_t us;
  if (seconds >= 9223372036855)
    us = kInt64Max;
  else if (seconds < -9223372036854)
    us = kInt64Min;
  else
    us = seconds * 1000000;
  return Time(time_internal::SaturatedAdd(kUnixEpochMicroseconds, us));
}

struct timeval Time::ToTimeval() const {
  struct timeval tv;
  if (is_null()) {
    tv.tv_sec = 0;
    tv.tv_usec = 0;
  } else if (is_max()) {
    tv.tv_sec = kInt64Max;
    tv.tv_usec = 999999;
  } else {
    // A negative tv_usec is not a valid timeval (futimes rejects it), so
    // times before 1970 round the seconds toward the past.
    const int64_t since_epoch =
        time_internal::SaturatedSub(ToInternalValue(), kUnixEpochMicroseconds);
    tv.tv_sec = FloorDiv(since_epoch, 1000000);
    tv.tv_usec = since_epoch - FloorDiv(since_epoch, 1000000) * 1000000;
  }
  return tv;
}

Time::Exploded Time::UTCExplode() const {
  return Explode(/*local=*/false);
}

Time::Exploded Time::LocalExplode() const {
  return Explode(/*local=*/true);
}

Time::Exploded Time::Explode(bool local) const {
  // Milliseconds since 1970, rounded toward the past. The epoch is a whole
  // number of milliseconds, so flooring first cannot overflow.
  const int64_t ms = FloorDiv(ToInternalValue(), 1000) - kUnixEpochMilliseconds;
  const time_t seconds = static_cast<time_t>(FloorDiv(ms, 1000));
  const int millisecond = static_cast<int>(ms - FloorDiv(ms, 1000) * 1000);

  struct tm split;
  bool ok;
  {
    AutoLock hold(CalendarLock());
    ok = (local ? localtime_r(&seconds, &split) : gmtime_r(&seconds, &split)) != nullptr;
  }

  Exploded exploded = {};
  if (!ok)
    return exploded;  // Beyond the C library's calendar: all fields zero.
  exploded.year = split.tm_year + 1900;
  exploded.month = split.tm_mon + 1;
  exploded.day_of_week = split.tm_wday;
  exploded.day_of_month = split.tm_mday;
  exploded.hour = split.tm_hour;
  exploded.minute = split.tm_min;
  exploded.second = split.tm_sec;
  exploded.millisecond = millisecond;
  return exploded;
}

// static
bool Time::FromUTCExploded(const Exploded& exploded, Time* time) {
  return FromExploded(/*local=*/false, exploded, time);
}

// static
bool Time::FromLocalExploded(const Exploded& exploded, Time* time) {
  return FromExploded(/*local=*/true, exploded, time);
}

// static
bool Time::FromExploded(bool local, const Exploded& exploded, Time* time) {
  *time = Time();

  struct tm fields = {};
  if (__builtin_sub_overflow(exploded.month, 1, &fields.tm_mon) ||
      __builtin_sub_overflow(exploded.year, 1900, &fields.tm_year)) {
    return false;
  }
  fields.tm_sec = exploded.second;
  fields.tm_min = exploded.minute;
  fields.tm_hour = exploded.hour;
  fields.tm_mday = exploded.day_of_month;
  fields.tm_wday = exploded.day_of_week;
  fields.tm_yday = 0;
  fields.tm_isdst = -1;

  // mktime normalises its argument, so every attempt starts from a copy.
  auto convert = [local, &fields](int isdst) {
    struct tm attempt = fields;
    attempt.tm_isdst = isdst;
    return static_cast<int64_t>(local ? mktime(&attempt) : timegm(&attempt));
  };

  int64_t ms = 0;
  {
    AutoLock hold(CalendarLock());
    int64_t seconds = convert(-1);
    bool clamped = false;
    if (seconds == -1) {
      // -1 is both the error value and 1969-12-31 23:59:59; retry with an
      // explicit daylight-saving flag to tell them apart.
      const int64_t standard = convert(0);
      const int64_t daylight = convert(1);
      if (standard >= 0) {
        seconds = (daylight >= 0 && daylight < standard) ? daylight : standard;
      } else if (daylight >= 0) {
        seconds = daylight;
      } else if (exploded.year < 1969) {
        ms = -2147483648000;
        clamped = true;
      } else if (exploded.year > 1970) {
        ms = 2147483647999;
        clamped = true;
      }
      // In 1969 and 1970, -1 stands: 1969-12-31 23:59:59 is a valid time.
    }
    if (!clamped && (__builtin_mul_overflow(seconds, int64_t{1000}, &ms) ||
                     __builtin_add_overflow(ms, static_cast<int64_t>(exploded.millisecond), &ms))) {
      return false;
    }
  }

  int64_t us;
  if (__builtin_mul_overflow(ms, int64_t{1000}, &us) ||
      __builtin_add_overflow(us, kUnixEpochMicroseconds, &us)) {
    return false;
  }

  // The C library normalises out-of-range fields (February 30 becomes March 2,
  // a skipped local hour moves by the daylight-saving offset); only a time
  // that splits back into the same fields is the one the caller named.
  const Time candidate(us);
  const Exploded check = candidate.Explode(local);
  if (check.year != exploded.year || check.month != exploded.month ||
      check.day_of_month != exploded.day_of_month || check.hour != exploded.hour ||
      check.minute != exploded.minute || check.second != exploded.second ||
      check.millisecond != exploded.millisecond) {
    return false;
  }
  *time = candidate;
  return true;
}

std::string Time::ToDateString() const {
  const Exploded e = UTCExplode();
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", e.year, e.month,
                e.day_of_month, e.hour, e.minute, e.second, e.millisecond);
  return text;
}

// static
MonotonicTime MonotonicTime::Now() {
  return MonotonicTime(ReadClockMicroseconds(CLOCK_MONOTONIC, "clock_gettime(CLOCK_MONOTONIC)"));
}

// static
ThreadCpuTime ThreadCpuTime::Now() {
  return ThreadCpuTime(
      ReadClockMicroseconds(CLOCK_THREAD_CPUTIME_ID, "clock_gettime(CLOCK_THREAD_CPUTIME_ID)"));
}

}  // namespace base
