// The value-change kind of log filter: a call site logs when one of its
// numbers changed, or left a value range.
#ifndef MIRAVA_BASE_LOGGER_VALUE_RANGE_CHANGED_FILTER_H_
#define MIRAVA_BASE_LOGGER_VALUE_RANGE_CHANGED_FILTER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <set>
#include <type_traits>

#include "mirava_base/logger/log_filter.h"
#include "mirava_base/logger/log_filter_description.h"

namespace mirava {

// T is uint64_t (the integer kind; signed values are given sign-extended) or
// double (the floating kind). Both kinds share one name; a filter ignores
// descriptions of the other kind.
//
// Without boundaries, a message passes when the value differs from the one
// the site logged last (floating values by more than 1e-9). With boundaries,
// the values are sorted into buckets, each named by the first boundary that
// is not below the value (or the end, above all of them), and a message
// passes when its value moved to another bucket. The margins widen the
// current bucket: a value leaves bucket B only when it is above
// max(B + absolute margin, B * (1 + relative margin)), or at or below
// min(P - absolute margin, P * (1 - relative margin)) for the boundary P
// before B. Integer limits are single-precision: above 2^24 a boundary moves
// by up to 2^-24 of itself.
//
// Departures from the documented behaviour:
// - Limits outside the unsigned range. Described: the integer kind works
//   both limits out in single precision, truncates them to an unsigned
//   64-bit integer and compares unsigned. Here the same, except that a limit
//   below 0 or at or above 2^64 is not converted: no value is at or below a
//   negative lower limit (every value is above a negative upper one), and no
//   value is above an upper limit of 2^64 or more (every value is at or
//   below such a lower one). Why: such a float has no unsigned value; the
//   conversion is undefined (a relative margin above 1, an absolute margin
//   above the boundary, or a boundary near the top of the range).
// - Descriptions of the other numeric kind. Described: Update folds in any
//   description whose name is the kind's own, and both numeric kinds share the
//   name "ValueRangeChangedFilterDescription". Here a description of the other
//   numeric kind is ignored, like one of another kind. Why: the documented form
//   reads a double description as an integer one (or the reverse): the wrong
//   type.
//
// Threads: the description is immutable and may be shared; the filter is
// used under its LogFilterSet's lock.
template <typename T>
class ValueRangeChangedFilterDescription : public LogFilterDescription {
 public:
  static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, double>,
                "an integer (uint64_t) or a floating (double) value");
  using Margin = std::conditional_t<std::is_same_v<T, double>, double, int64_t>;

  static constexpr char kName[] = "ValueRangeChangedFilterDescription";

  explicit ValueRangeChangedFilterDescription(T value,
                                              std::set<T> boundaries = {},
                                              Margin absolute_margin = 0,
                                              float relative_margin = 0.0f)
      : value_(value),
        boundaries_(std::move(boundaries)),
        absolute_margin_(absolute_margin),
        relative_margin_(relative_margin) {}

  const char* GetName() const override { return kName; }
  std::shared_ptr<LogFilter> CreateFilter() const override;

  T value() const { return value_; }
  const std::set<T>& boundaries() const { return boundaries_; }
  Margin absolute_margin() const { return absolute_margin_; }
  float relative_margin() const { return relative_margin_; }

 private:
  const T value_;
  const std::set<T> boundaries_;
  const Margin absolute_margin_;
  const float relative_margin_;
};

template <typename T>
class ValueRangeChangedFilter : public LogFilter {
 public:
  using Description = ValueRangeChangedFilterDescription<T>;
  using Margin = typename Description::Margin;

  bool ShouldLog() const override;
  void Update(const LogFilterDescription* description) override;

 private:
  using Bucket = typename std::set<T>::const_iterator;

  Bucket BucketOf(T value) const;
  bool HasLeft(Bucket bucket, T value) const;

  // Updates since the filter was made or its number of boundaries changed.
  int32_t count_ = 0;
  T previous_value_{};
  T current_value_{};
  std::set<T> boundaries_;
  Margin absolute_margin_{};
  float relative_margin_ = 0.0f;
  // Point into |boundaries_|; unset until the first update with boundaries.
  std::optional<Bucket> previous_bucket_;
  std::optional<Bucket> current_bucket_;
};

extern template class ValueRangeChangedFilterDescription<uint64_t>;
extern template class ValueRangeChangedFilterDescription<double>;
extern template class ValueRangeChangedFilter<uint64_t>;
extern template class ValueRangeChangedFilter<double>;

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_VALUE_RANGE_CHANGED_FILTER_H_
