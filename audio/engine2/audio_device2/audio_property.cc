/*
 * Feeds integer samples into aggregators and publishes one result per window. Update adds to the
 * aggregator and, for a periodic property, registers it with the timer on the first sample; the
 * timer's OnDataProcessing then calls Flush, which moves the aggregate to where Current reads it.
 * One lock covers the aggregator, the flushed value and the registration flag.
 */
#include "audio/engine2/audio_device2/audio_property.h"

#include "mirava_base/statistics/status_center_data_processing_timer.h"

namespace mirava {

void MeanAggregator::Add(int32_t sample) {
  sum_ += static_cast<uint32_t>(sample);
  ++count_;
}

std::optional<int32_t> MeanAggregator::Value() const {
  if (count_ == 0)
    return std::nullopt;
  // Negative samples count as large unsigned ones: -1 and 1 add up to 4294967296, whose half,
  // 2147483648, comes back as the lowest int32_t, while -1 twice still gives -1.
  return static_cast<int32_t>(static_cast<uint32_t>(sum_ / count_));
}

void MeanAggregator::Restart() {
  sum_ = 0;
  count_ = 0;
}

void MaxAggregator::Add(int32_t sample) {
  if (!max_ || static_cast<uint32_t>(sample) > static_cast<uint32_t>(*max_))
    max_ = sample;
}

void SignedMeanAggregator::Add(int32_t sample) {
  sum_ += sample;
  ++count_;
}

std::optional<int32_t> SignedMeanAggregator::Value() const {
  if (count_ == 0)
    return std::nullopt;
  return static_cast<int32_t>(sum_ / count_);
}

void SignedMeanAggregator::Restart() {
  sum_ = 0;
  count_ = 0;
}

AudioPropertyImpl::AudioPropertyImpl(std::unique_ptr<AudioAggregator> aggregator,
                                     bool periodic,
                                     StatusCenterDataProcessingTimer* timer)
    : timer_(timer), aggregator_(std::move(aggregator)), periodic_(periodic) {}

AudioPropertyImpl::~AudioPropertyImpl() {
  bool registered;
  {
    base::AutoLock hold(lock_);
    registered = registered_;
  }
  if (registered && timer_)
    timer_->RemoveSource(this);
}

void AudioPropertyImpl::Update(int32_t value) {
  bool register_now = false;
  {
    base::AutoLock hold(lock_);
    if (aggregator_)
      aggregator_->Add(value);
    if (periodic_ && !registered_ && timer_) {
      // Claimed under the lock, so two threads racing on the first update add the source once.
      registered_ = true;
      register_now = true;
    }
  }
  // Outside the lock: the timer calls Flush under its own scheduling, and
  // its lock must never nest inside ours.
  if (register_now)
    timer_->AddSource(weak_from_this(), kFlushIntervalMs);
}

std::optional<int32_t> AudioPropertyImpl::Current() const {
  base::AutoLock hold(lock_);
  if (periodic_)
    return flushed_;
  return aggregator_ ? aggregator_->Value() : std::nullopt;
}

// Leaves |registered_| as it is, so the next update does not add the source a second time.
void AudioPropertyImpl::Reset() {
  base::AutoLock hold(lock_);
  flushed_.reset();
  if (aggregator_)
    aggregator_->Restart();
}

// Reading and restarting under one hold keeps a sample from falling between two windows.
void AudioPropertyImpl::Flush() {
  base::AutoLock hold(lock_);
  flushed_ = aggregator_ ? aggregator_->Value() : std::nullopt;
  if (aggregator_)
    aggregator_->Restart();
}

void AudioPropertyImpl::OnDataProcessing(int32_t /*interval_ms*/) {
  Flush();
}

}  // namespace mirava
