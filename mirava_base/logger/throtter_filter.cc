#include "mirava_base/logger/throtter_filter.h"

#include <string.h>

namespace mirava {

std::shared_ptr<LogFilter> ThrotterFilterDescription::CreateFilter() const {
  return std::make_shared<ThrotterFilter>();
}

void ThrotterFilter::Update(const LogFilterDescription* description) {
  if (!description || strcmp(description->GetName(), ThrotterFilterDescription::kName) != 0)
    return;
  if (!limiter_) {
    limiter_.emplace(static_cast<const ThrotterFilterDescription*>(description)->interval_ms());
  }
  pass_ = limiter_->Check();
}

}  // namespace mirava
