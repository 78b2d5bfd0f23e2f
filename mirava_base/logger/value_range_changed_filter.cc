#include "mirava_base/logger/value_range_changed_filter.h"

#include <algorithm>
#include <cmath>

namespace mirava {

namespace {

// Floating values closer than this count as equal.
constexpr double kEpsilon = 1e-9;

// Integer limits are worked out in single precision, the boundary and the
// absolute margin added as integers first, and compared as unsigned 64-bit
// integers. A limit outside [0, 2^64) has no unsigned value; it is answered
// as its comparison with every value would be (see the header).
constexpr float kTwoTo64 = 18446744073709551616.0f;

// Whether |value| lies above bucket |boundary| widened by the margins.
bool AboveUpperLimit(uint64_t value, uint64_t boundary, int64_t absolute, float relative) {
  const float by_absolute = static_cast<float>(static_cast<__int128>(boundary) + absolute);
  const float by_relative = static_cast<float>(boundary) * (1.0f + relative);
  const float limit = std::max(by_absolute, by_relative);
  if (std::isnan(limit) || limit >= kTwoTo64)
    return false;
  if (limit < 0.0f)
    return true;
  return value > static_cast<uint64_t>(limit);
}

// Whether |value| lies at or below the previous bucket's |boundary| narrowed
// by the margins.
bool AtOrBelowLowerLimit(uint64_t value, uint64_t boundary, int64_t absolute, float relative) {
  const float by_absolute = static_cast<float>(static_cast<__int128>(boundary) - absolute);
  const float by_relative = static_cast<float>(boundary) * (1.0f - relative);
  const float limit = std::min(by_absolute, by_relative);
  if (std::isnan(limit) || limit < 0.0f)
    return false;
  if (limit >= kTwoTo64)
    return true;
  return value <= static_cast<uint64_t>(limit);
}

bool AboveUpperLimit(double value, double boundary, double absolute, float relative) {
  return value > std::max(boundary + absolute, boundary * (1.0 + static_cast<double>(relative)));
}

bool AtOrBelowLowerLimit(double value, double boundary, double absolute, float relative) {
  return value <= std::min(boundary - absolute, boundary * (1.0 - static_cast<double>(relative)));
}

}  // namespace

template <typename T>
std::shared_ptr<LogFilter> ValueRangeChangedFilterDescription<T>::CreateFilter() const {
  return std::make_shared<ValueRangeChangedFilter<T>>();
}

template <typename T>
bool ValueRangeChangedFilter<T>::ShouldLog() const {
  if (count_ == 1)
    return true;
  if (!boundaries_.empty())
    return previous_bucket_ != current_bucket_;
  if constexpr (std::is_same_v<T, double>)
    return std::fabs(current_value_ - previous_value_) > kEpsilon;
  else
    return current_value_ != previous_value_;
}

template <typename T>
void ValueRangeChangedFilter<T>::Update(const LogFilterDescription* description) {
  // Both numeric kinds share one name, so the name alone cannot tell them
  // apart; reading one as the other would misread its fields.
  const auto* own = dynamic_cast<const Description*>(description);
  if (!own)
    return;

  // Only the number of boundaries decides whether the filter starts afresh.
  if (own->boundaries().size() == boundaries_.size()) {
    ++count_;
  } else {
    boundaries_ = own->boundaries();
    previous_bucket_.reset();
    current_bucket_.reset();
    count_ = 1;
  }
  previous_value_ = current_value_;
  current_value_ = own->value();
  absolute_margin_ = own->absolute_margin();
  relative_margin_ = own->relative_margin();

  if (boundaries_.empty())
    return;
  previous_bucket_ = current_bucket_;
  if (!current_bucket_ || HasLeft(*current_bucket_, current_value_))
    current_bucket_ = BucketOf(current_value_);
}

template <typename T>
typename ValueRangeChangedFilter<T>::Bucket ValueRangeChangedFilter<T>::BucketOf(T value) const {
  if constexpr (std::is_same_v<T, double>)
    return boundaries_.lower_bound(value - kEpsilon);
  else
    return boundaries_.lower_bound(value);
}

template <typename T>
bool ValueRangeChangedFilter<T>::HasLeft(Bucket bucket, T value) const {
  if (bucket != boundaries_.end() &&
      AboveUpperLimit(value, *bucket, absolute_margin_, relative_margin_)) {
    return true;
  }
  return bucket != boundaries_.begin() &&
         AtOrBelowLowerLimit(value, *std::prev(bucket), absolute_margin_, relative_margin_);
}

template class ValueRangeChangedFilterDescription<uint64_t>;
template class ValueRangeChangedFilterDescription<double>;
template class ValueRangeChangedFilter<uint64_t>;
template class ValueRangeChangedFilter<double>;

}  // namespace mirava
