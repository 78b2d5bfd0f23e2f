/*
 * Folds incoming samples into one processor per key, kept in a global table and in a table per id,
 * and hands the results over when a report collects them. Set and SetForId take their table's lock
 * and go through Feed, which creates the processor on a key's first sample. CollectAndClear
 * detaches the tables under the locks and reads them afterwards, so feeding threads wait only for
 * a swap or a move.
 */
#include "mirava_base/statistics/status_center.h"

#include <algorithm>
#include <utility>

#include "mirava_base/core/sdk_version.h"

namespace mirava {
namespace {

constexpr size_t kMaxBucketPairs = 20;

// Folds |table| into |result|. Values overwrite (a later table wins);
// buckets already present stay.
void CollectTable(const std::map<StatusKey, std::unique_ptr<StatusProcessor>>& table,
                  StatusResult* result) {
  for (const auto& [key, processor] : table) {
    StatusCollectResult collected = processor->Collect();
    // An empty list marks a value result; a distribution has at least one bucket here, because
    // Feed adds a sample right after creating a processor.
    if (collected.buckets.empty())
      result->values[key] = collected.value;
    else
      result->buckets.emplace(key, std::move(collected.buckets));
  }
}

// Keeps the most frequent pairs; the stable sort keeps equal counts in
// ascending order of their first member, as the processors produce them.
void TrimBuckets(StatusBuckets* buckets) {
  if (buckets->size() <= kMaxBucketPairs)
    return;
  std::stable_sort(buckets->begin(), buckets->end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  buckets->resize(kMaxBucketPairs);
}

}  // namespace

// static
StatusCenter* StatusCenter::GetInstance() {
  static StatusCenter* const instance = new StatusCenter();
  return instance;
}

// static
void StatusCenter::AddToSum(StatusKey key, int32_t sample) {
  GetInstance()->Set(key, {kSum, 0, sample, 0});
}

// static
void StatusCenter::SetFlag(StatusKey key) {
  GetInstance()->Set(key, {kCount, 1, 0, 0});
}

StatusCenter::StatusCenter() = default;
StatusCenter::~StatusCenter() = default;

// static
void StatusCenter::Feed(Table* table, StatusKey key, const StatusValue& value) {
  // The caller holds the lock that guards |table|.
  auto it = table->find(key);
  if (it == table->end()) {
    std::unique_ptr<StatusProcessor> processor = StatusProcessor::Create(value.kind);
    if (!processor)
      return;
    // The param must precede the first Add: it selects the flag or presence mode in which that
    // sample is counted.
    processor->SetParam(value.param);
    it = table->emplace(key, std::move(processor)).first;
  }
  it->second->Add(value.sample, value.sample_param);
}

void StatusCenter::Set(StatusKey key, const StatusValue& value) {
  base::AutoLock hold(global_lock_);
  Feed(&global_table_, key, value);
}

void StatusCenter::SetForId(int32_t id, StatusKey key, const StatusValue& value) {
  base::AutoLock hold(id_lock_);
  Feed(&id_tables_[id], key, value);
}

StatusResult StatusCenter::CollectAndClear(int32_t id) {
  StatusResult result;
  // Processors are destroyed outside the locks.
  Table global;
  {
    // The global table goes to whichever id collects first; a later call for another id sees only
    // the global samples fed since.
    base::AutoLock hold(global_lock_);
    global.swap(global_table_);
  }
  CollectTable(global, &result);

  Table of_id;
  {
    base::AutoLock hold(id_lock_);
    auto it = id_tables_.find(id);
    if (it != id_tables_.end()) {
      of_id = std::move(it->second);
      id_tables_.erase(it);
    }
  }
  CollectTable(of_id, &result);

  for (auto& [key, buckets] : result.buckets)
    TrimBuckets(&buckets);
  return result;
}

void StatusCenter::RemoveId(int32_t id) {
  // Declared before the lock, so the processors are destroyed after it is released.
  Table dropped;
  base::AutoLock hold(id_lock_);
  auto it = id_tables_.find(id);
  if (it != id_tables_.end()) {
    dropped = std::move(it->second);
    id_tables_.erase(it);
  }
}

std::map<int32_t, StatusReportGroup> CollectStatusForReport(int32_t id) {
  const StatusResult collected = StatusCenter::GetInstance()->CollectAndClear(id);
  std::map<int32_t, StatusReportGroup> groups;
  if (collected.values.empty() && collected.buckets.empty())
    return groups;
  StatusReportGroup& group = groups[GetSdkVersionCode()];
  // Keys are visited in ascending order, so of two with the same low 32 bits, such as 5 and
  // 0x100000005, the larger one's value stays.
  for (const auto& [key, value] : collected.values)
    group.values[static_cast<uint32_t>(key)] = value;
  for (const auto& [key, buckets] : collected.buckets)
    group.buckets[static_cast<uint32_t>(key)] = buckets;
  return groups;
}

}  // namespace mirava
