// Times and durations as signed 64-bit microsecond counts.
//
// `Time` is wall-clock time since 1601-01-01 00:00 UTC, `MonotonicTime` reads
// CLOCK_MONOTONIC, `ThreadCpuTime` reads the calling thread's CPU clock and
// `TimeDelta` is a duration. For all of them the int64 maximum means
// "infinitely late" / "infinite", and adding or subtracting a `TimeDelta`
// saturates at the int64 minimum and maximum instead of overflowing.
//
// All types are plain values: copy them freely and use them on any thread.
//
// Departures from the documented behaviour:
// - ToTimeval before 1970. Described: the time minus the epoch is split into
//   seconds and microseconds by truncating division, so -1.5 s gives {-1,
//   -500000}. Here the seconds are floored and the microseconds are never
//   negative: {-2, 500000}. Why: a negative tv_usec is not a timeval;
//   File::SetTimes hands it to futimes, which refuses it (EINVAL).
// - Explode and FromExploded completions. Described: nothing is said for a
//   failing localtime_r/gmtime_r, nor for a second retry that alone is not
//   negative. Here Explode answers every field 0 when the conversion fails, and
//   FromExploded takes the second retry when only it is not negative. Why: the
//   fields would otherwise be read from an unset tm, and the first retry's
//   negative answer is no time.
#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <sys/time.h>

#include <cstdint>
#include <limits>
#include <string>

namespace base {

namespace time_internal {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

constexpr int64_t SaturatedAdd(int64_t a, int64_t b) {
  if (b > 0 && a > kInt64Max - b)
    return kInt64Max;
  if (b < 0 && a < kInt64Min - b)
    return kInt64Min;
  return a + b;
}

constexpr int64_t SaturatedSub(int64_t a, int64_t b) {
  if (b < 0 && a > kInt64Max + b)
    return kInt64Max;
  if (b > 0 && a < kInt64Min + b)
    return kInt64Min;
  return a - b;
}

constexpr int64_t SaturatedMul(int64_t a, int64_t b) {
  if (a == 0 || b == 0)
    return 0;
  const bool negative = (a < 0) != (b < 0);
  // Compare magnitudes in the negative domain, which holds every int64.
  const int64_t neg_a = a < 0 ? a : -a;
  const int64_t neg_b = b < 0 ? b : -b;
  if (neg_a < kInt64Min / -neg_b)
    return negative ? kInt64Min : kInt64Max;
  return a * b;
}

}  // namespace time_internal

// A duration in microseconds. TimeDelta::Max() is "infinite".
class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) {
    return TimeDelta(time_internal::SaturatedMul(ms, 1000));
  }
  static constexpr TimeDelta FromSeconds(int64_t s) {
    return TimeDelta(time_internal::SaturatedMul(s, 1000000));
  }
  static constexpr TimeDelta Max() { return TimeDelta(time_internal::kInt64Max); }

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_max() const { return delta_ == time_internal::kInt64Max; }

  constexpr int64_t InMicroseconds() const { return delta_; }
  // Truncating; the maximum stays the maximum.
  constexpr int64_t InMilliseconds() const { return is_max() ? delta_ : delta_ / 1000; }
  constexpr int64_t InSeconds() const { return is_max() ? delta_ : delta_ / 1000000; }
  // The maximum gives +infinity.
  double InMillisecondsF() const;

  constexpr TimeDelta operator+(TimeDelta other) const {
    return TimeDelta(time_internal::SaturatedAdd(delta_, other.delta_));
  }
  constexpr TimeDelta operator-(TimeDelta other) const {
    return TimeDelta(time_internal::SaturatedSub(delta_, other.delta_));
  }
  constexpr TimeDelta operator-() const {
    return TimeDelta(time_internal::SaturatedSub(0, delta_));
  }
  constexpr TimeDelta operator*(int64_t factor) const {
    return TimeDelta(time_internal::SaturatedMul(delta_, factor));
  }
  TimeDelta& operator+=(TimeDelta other) { return *this = *this + other; }
  TimeDelta& operator-=(TimeDelta other) { return *this = *this - other; }

  constexpr bool operator==(TimeDelta other) const { return delta_ == other.delta_; }
  constexpr bool operator!=(TimeDelta other) const { return delta_ != other.delta_; }
  constexpr bool operator<(TimeDelta other) const { return delta_ < other.delta_; }
  constexpr bool operator<=(TimeDelta other) const { return delta_ <= other.delta_; }
  constexpr bool operator>(TimeDelta other) const { return delta_ > other.delta_; }
  constexpr bool operator>=(TimeDelta other) const { return delta_ >= other.delta_; }

 private:
  explicit constexpr TimeDelta(int64_t us) : delta_(us) {}

  int64_t delta_ = 0;
};

namespace time_internal {

// Shared arithmetic of the point-in-time types. 0 is "null", the int64
// maximum is "infinitely late".
template <class TimeClass>
class TimePoint {
 public:
  static constexpr TimeClass FromInternalValue(int64_t us) { return TimeClass(us); }
  static constexpr TimeClass Max() { return TimeClass(kInt64Max); }

  constexpr int64_t ToInternalValue() const { return us_; }
  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == kInt64Max; }

  constexpr TimeClass operator+(TimeDelta delta) const {
    return TimeClass(SaturatedAdd(us_, delta.InMicroseconds()));
  }
  constexpr TimeClass operator-(TimeDelta delta) const {
    return TimeClass(SaturatedSub(us_, delta.InMicroseconds()));
  }
  constexpr TimeDelta operator-(TimeClass other) const {
    return TimeDelta::FromMicroseconds(SaturatedSub(us_, other.us_));
  }
  TimeClass& operator+=(TimeDelta delta) { return Self() = Self() + delta; }
  TimeClass& operator-=(TimeDelta delta) { return Self() = Self() - delta; }

  constexpr bool operator==(TimeClass other) const { return us_ == other.us_; }
  constexpr bool operator!=(TimeClass other) const { return us_ != other.us_; }
  constexpr bool operator<(TimeClass other) const { return us_ < other.us_; }
  constexpr bool operator<=(TimeClass other) const { return us_ <= other.us_; }
  constexpr bool operator>(TimeClass other) const { return us_ > other.us_; }
  constexpr bool operator>=(TimeClass other) const { return us_ >= other.us_; }

 protected:
  constexpr TimePoint() = default;
  explicit constexpr TimePoint(int64_t us) : us_(us) {}

 private:
  TimeClass& Self() { return static_cast<TimeClass&>(*this); }

  int64_t us_ = 0;
};

}  // namespace time_internal

// Wall-clock time: microseconds since 1601-01-01 00:00 UTC. The wall clock
// may jump; measure intervals with MonotonicTime.
class Time : public time_internal::TimePoint<Time> {
 public:
  // Calendar fields of a time, in local time or UTC.
  struct Exploded {
    int year;          // Four digits, e.g. 2024.
    int month;         // 1-12.
    int day_of_week;   // 0 = Sunday; ignored by the From*Exploded conversions.
    int day_of_month;  // 1-31.
    int hour;          // 0-23.
    int minute;        // 0-59.
    int second;        // 0-59 (60 only when the C library reports a leap second).
    int millisecond;   // 0-999.
  };

  constexpr Time() = default;

  // 11644473600000000: 1970-01-01 00:00 UTC.
  static constexpr Time UnixEpoch() { return Time(kUnixEpochMicroseconds); }

  // The system time of day. A failing clock stops the process.
  static Time Now();

  // |seconds| since 1970. 0 gives the null Time and the int64 maximum gives
  // Time::Max(); other values saturate.
  static Time FromTimeT(int64_t seconds);

  // Seconds and microseconds since 1970 with 0 <= tv_usec < 1000000 (times
  // before 1970 round toward the past). The null Time gives {0, 0} and
  // Time::Max() gives {int64 max, 999999}.
  struct timeval ToTimeval() const;

  // Calendar fields. The millisecond rounds toward the past, also before 1970.
  // Safe on any thread; conversions are serialised by a process-wide lock.
  Exploded UTCExplode() const;
  Exploded LocalExplode() const;

  // The time that |exploded| names (day_of_week ignored). Returns false and
  // sets |time| to the null Time when the fields are out of range or name no
  // time (such as a local time skipped by a daylight-saving change).
  static bool FromUTCExploded(const Exploded& exploded, Time* time);
  static bool FromLocalExploded(const Exploded& exploded, Time* time);

  // "YYYY-MM-DD hh:mm:ss.mmm UTC".
  std::string ToDateString() const;

 private:
  friend class time_internal::TimePoint<Time>;
  static constexpr int64_t kUnixEpochMicroseconds = 11644473600000000;

  explicit constexpr Time(int64_t us) : TimePoint(us) {}

  Exploded Explode(bool local) const;
  static bool FromExploded(bool local, const Exploded& exploded, Time* time);
};

// CLOCK_MONOTONIC in microseconds: never jumps, does not count suspend.
class MonotonicTime : public time_internal::TimePoint<MonotonicTime> {
 public:
  constexpr MonotonicTime() = default;

  // A failing or overflowing clock stops the process.
  static MonotonicTime Now();
  static int64_t NowInMilliseconds() { return Now().ToInternalValue() / 1000; }

 private:
  friend class time_internal::TimePoint<MonotonicTime>;
  explicit constexpr MonotonicTime(int64_t us) : TimePoint(us) {}
};

// CPU time consumed by the calling thread (CLOCK_THREAD_CPUTIME_ID), in
// microseconds. Only differences taken on one thread are meaningful.
class ThreadCpuTime : public time_internal::TimePoint<ThreadCpuTime> {
 public:
  constexpr ThreadCpuTime() = default;

  // A failing or overflowing clock stops the process.
  static ThreadCpuTime Now();

 private:
  friend class time_internal::TimePoint<ThreadCpuTime>;
  explicit constexpr ThreadCpuTime(int64_t us) : TimePoint(us) {}
};

}  // namespace base

#endif  // BASE_TIME_TIME_H_
