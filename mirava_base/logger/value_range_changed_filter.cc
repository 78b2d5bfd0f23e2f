#include "mirava_base/logger/value_range_changed_filter.h"

#include <algorithm>
#include <cmath>

namespace mirava {

namespace {

// Floating values closer than this count as equal.
constexpr double kEpsilon = 1e-9;

// Integer limits are worked out in 128 bits, exactly. Anything at least this
// far from zero lies beyond every 64-bit value and every sum of two of them,
// so it may stand for larger magnitudes.
using Wide = __int128;
constexpr Wide kFar = Wide(1) << 66;

Wide Clamp(Wide value) {
  return std::min(std::max(value, -kFar), kFar);
}

// floor(base * factor), exact for any float factor.
Wide FloorOfProduct(uint64_t base, float factor) {
  if (base == 0 || factor == 0.0f || std::isnan(factor))
    return 0;
  if (std::isinf(factor))
    return factor > 0 ? kFar : -kFar;
  int exponent;
  const float fraction = std::frexp(factor, &exponent);  // 0.5 <= |fraction| < 1
  // A float has a 24-bit significand, so this integer is exact.
  const int64_t significand = static_cast<int64_t>(std::ldexp(fraction, 24));
  const int shift = exponent - 24;
  const Wide product = Wide(base) * significand;  // |product| < 2^88
  const Wide magnitude = product < 0 ? -product : product;
  if (shift >= 0) {
    if (shift >= 66 || magnitude >= (Wide(1) << (66 - shift)))
      return product < 0 ? -kFar : kFar;
    return product * (Wide(1) << shift);
  }
  const int divisor_bits = -shift;
  if (divisor_bits >= 100)
    return product < 0 ? -1 : 0;
  const Wide divisor = Wide(1) << divisor_bits;
  Wide quotient = product / divisor;  // rounds toward zero
  if (product < 0 && quotient * divisor != product)
    --quotient;
  return quotient;
}

// Whether |value| lies above bucket |boundary| widened by the margins.
bool AboveUpperLimit(uint64_t value, uint64_t boundary, int64_t absolute, float relative) {
  const Wide by_absolute = Wide(boundary) + absolute;
  const Wide by_relative = Wide(boundary) + FloorOfProduct(boundary, relative);
  return Wide(value) > Clamp(std::max(by_absolute, by_relative));
}

// Whether |value| lies at or below the previous bucket's |boundary| narrowed
// by the margins.
bool AtOrBelowLowerLimit(uint64_t value, uint64_t boundary, int64_t absolute, float relative) {
  const Wide by_absolute = Wide(boundary) - absolute;
  const Wide by_relative = Wide(boundary) + FloorOfProduct(boundary, -relative);
  return Wide(value) <= Clamp(std::min(by_absolute, by_relative));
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
