// AudioProperty: one observable value of the engine's running state, with an
// optional aggregating implementation that reports per 2000 ms window.
//
// A slot without an implementation holds the last value set. A slot with one
// (integer slots that aggregate: mean, max, signed mean) feeds every value to
// its aggregator; every 2000 ms the status centre's data-processing timer
// flushes the aggregate of the window, and readers see that flushed value,
// or nothing when the window had no sample.
//
// Threads: Set, GetOr and Reset may be called from any thread. The slots of
// one property set share that set's read-write lock (writers exclusive);
// an implementation's own lock nests inside it. Flushes run on the main
// dispatch queue. Ownership: the set owns its slots; a slot shares its
// implementation, which the timer holds weakly.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PROPERTY_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PROPERTY_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/synchronization/lock.h"
#include "base/synchronization/read_write_lock.h"
#include "mirava_base/statistics/status_source.h"

namespace mirava {

class StatusCenterDataProcessingTimer;

// Collects the integer samples of one window.
class AudioAggregator {
 public:
  virtual ~AudioAggregator() = default;
  virtual void Add(int32_t sample) = 0;
  // Empty while the window has no sample.
  virtual std::optional<int32_t> Value() const = 0;
  virtual void Restart() = 0;
};

// sum / count, divided as unsigned values.
class MeanAggregator : public AudioAggregator {
 public:
  void Add(int32_t sample) override;
  std::optional<int32_t> Value() const override;
  void Restart() override;

 private:
  uint64_t sum_ = 0;
  uint64_t count_ = 0;
};

// The largest sample, compared as unsigned values.
class MaxAggregator : public AudioAggregator {
 public:
  void Add(int32_t sample) override;
  std::optional<int32_t> Value() const override { return max_; }
  void Restart() override { max_.reset(); }

 private:
  std::optional<int32_t> max_;
};

// sum / count, divided as signed values.
class SignedMeanAggregator : public AudioAggregator {
 public:
  void Add(int32_t sample) override;
  std::optional<int32_t> Value() const override;
  void Restart() override;

 private:
  int64_t sum_ = 0;
  int64_t count_ = 0;
};

// The aggregating side of an integer slot. Made by the property sets.
class AudioPropertyImpl : public StatusSource,
                          public std::enable_shared_from_this<AudioPropertyImpl> {
 public:
  // The period at which the timer flushes a periodic implementation.
  static constexpr int32_t kFlushIntervalMs = 2000;

  // |timer| (not owned; outlives the implementation) receives the
  // registration of a periodic implementation on its first update.
  AudioPropertyImpl(std::unique_ptr<AudioAggregator> aggregator,
                    bool periodic,
                    StatusCenterDataProcessingTimer* timer);
  ~AudioPropertyImpl() override;
  AudioPropertyImpl(const AudioPropertyImpl&) = delete;
  AudioPropertyImpl& operator=(const AudioPropertyImpl&) = delete;

  void Update(int32_t value);
  // Periodic: the flushed value; otherwise the aggregator's live value.
  std::optional<int32_t> Current() const;
  void Reset();
  // Ends a window: the aggregate becomes the flushed value (none when the
  // window was empty) and the aggregator restarts.
  void Flush();

  // StatusSource, on the main dispatch queue.
  void OnDataProcessing(int32_t interval_ms) override;
  void OnDataProcessed() override {}

 private:
  StatusCenterDataProcessingTimer* const timer_;
  mutable base::Lock lock_;
  // Guarded by |lock_|.
  const std::unique_ptr<AudioAggregator> aggregator_;
  std::optional<int32_t> flushed_;
  const bool periodic_;
  bool registered_ = false;
};

template <typename T>
class AudioProperty {
 public:
  // |lock| is the set's lock (not owned). |impl| only for int32_t slots.
  explicit AudioProperty(base::ReadWriteLock* lock,
                         std::shared_ptr<AudioPropertyImpl> impl = nullptr)
      : lock_(lock), impl_(std::move(impl)) {}
  AudioProperty(const AudioProperty&) = delete;
  AudioProperty& operator=(const AudioProperty&) = delete;

  void Set(const T& value) {
    base::AutoWriteLock hold(*lock_);
    if constexpr (std::is_same_v<T, int32_t>) {
      if (impl_) {
        impl_->Update(value);
        return;
      }
    }
    pending_ = value;
  }

  T GetOr(const T& default_value) const {
    base::AutoReadLock hold(*lock_);
    if constexpr (std::is_same_v<T, int32_t>) {
      if (impl_)
        return impl_->Current().value_or(default_value);
    }
    return pending_ ? *pending_ : default_value;
  }

  void Reset() {
    base::AutoWriteLock hold(*lock_);
    if (impl_)
      impl_->Reset();
    pending_.reset();
  }

 private:
  base::ReadWriteLock* const lock_;
  // Guarded by |*lock_|.
  std::optional<T> pending_;
  const std::shared_ptr<AudioPropertyImpl> impl_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PROPERTY_H_
