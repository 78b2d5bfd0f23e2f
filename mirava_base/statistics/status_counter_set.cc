/*
 * Hands each constructed set a fresh id and passes its samples to the process's StatusCenter under
 * that id, so the set itself holds no statistics.
 */
#include "mirava_base/statistics/status_counter_set.h"

#include <atomic>

#include "base/strings/stringprintf.h"

namespace mirava {
namespace {

std::atomic<int32_t> g_next_counter_set_id{1};

}  // namespace

// id_ is declared before tag_ and so is initialized first; the tag's format reads it.
StatusCounterSet::StatusCounterSet(uintptr_t owner)
    : id_(g_next_counter_set_id.fetch_add(1, std::memory_order_relaxed)),
      tag_(base::StringFormat("[%d:%x]", id_, static_cast<unsigned>(owner & 0xFFFF))) {}

StatusCounterSet::~StatusCounterSet() = default;

void StatusCounterSet::AddToSum(StatusKey key, int32_t sample) {
  StatusCenter::GetInstance()->SetForId(id_, key, {kSum, 0, sample, 0});
}

void StatusCounterSet::SetFlag(StatusKey key) {
  StatusCenter::GetInstance()->SetForId(id_, key, {kCount, 1, 0, 0});
}

}  // namespace mirava
