/*
 * Stores and returns the enabled flag that derived filters test.
 */
#include "src/ains/internal/ains_filter_base.h"

void AinsFilterBase::SetEnabled(int enabled) {
  enabled_ = enabled;
}

int AinsFilterBase::IsEnabled() {
  return enabled_;
}
