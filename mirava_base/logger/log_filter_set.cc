/*
 * The public methods take |lock_| once and leave the work to the two Locked helpers, which touch
 * |filters_| and take no lock themselves. An update feeds a message's descriptions to the filters;
 * the answer then asks the filters in order until one accepts.
 */
#include "mirava_base/logger/log_filter_set.h"

namespace mirava {

void LogFilterSet::Update(const LogFilterDescriptions& descriptions) {
  base::AutoLock hold(lock_);
  UpdateLocked(descriptions);
}

bool LogFilterSet::ShouldEmit() const {
  base::AutoLock hold(lock_);
  return ShouldEmitLocked();
}

bool LogFilterSet::UpdateAndShouldEmit(const LogFilterDescriptions& descriptions) {
  base::AutoLock hold(lock_);
  UpdateLocked(descriptions);
  return ShouldEmitLocked();
}

size_t LogFilterSet::size() const {
  base::AutoLock hold(lock_);
  return filters_.size();
}

void LogFilterSet::UpdateLocked(const LogFilterDescriptions& descriptions) {
  // Only the counts are compared: two descriptions after two others keep the filter objects and
  // their state, while three after two discard them all.
  if (filters_.size() == descriptions.size()) {
    for (size_t i = 0; i < descriptions.size(); ++i) {
      if (filters_[i])
        filters_[i]->Update(descriptions[i].get());
    }
    return;
  }
  filters_.clear();
  for (const std::shared_ptr<LogFilterDescription>& description : descriptions) {
    // A null description (the front end never adds one) holds its position
    // with no filter, which never lets a line through.
    std::shared_ptr<LogFilter> filter = description ? description->CreateFilter() : nullptr;
    if (filter)
      filter->Update(description.get());
    filters_.push_back(std::move(filter));
  }
}

bool LogFilterSet::ShouldEmitLocked() const {
  if (filters_.empty())
    return true;
  // A set holding one null entry ends in false here, whereas an empty set has already returned
  // true.
  for (const std::shared_ptr<LogFilter>& filter : filters_) {
    if (filter && filter->ShouldLog())
      return true;
  }
  return false;
}

}  // namespace mirava
