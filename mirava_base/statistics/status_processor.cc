/*
 * Turns the samples of one key into a single value or a list of buckets, with one class per kind.
 * StatusProcessor::Create picks the class; after that the caller sets the param once, adds samples
 * and collects. The distribution, count and sum processors report what they hold, while the others
 * derive from BucketedProcessor, which passes their figure through StatusBucket. Collect only
 * reads, so clearing means discarding the processor.
 */
#include "mirava_base/statistics/status_processor.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <map>

namespace mirava {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();

int32_t Saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp(value, kInt32Min, kInt32Max));
}

// int(x + 0.5) for x >= 0, saturating.
int32_t RoundHalfUp(double x) {
  const double rounded = x + 0.5;
  // The test comes before the cast because converting a double outside the int32 range is
  // undefined.
  return rounded >= static_cast<double>(kInt32Max) ? static_cast<int32_t>(kInt32Max)
                                                   : static_cast<int32_t>(rounded);
}

int32_t Magnitude(int32_t sample) {
  // Widened first, since the absolute value of INT32_MIN does not fit in int32; it becomes
  // 2147483647.
  return Saturate(std::abs(static_cast<int64_t>(sample)));
}

int32_t Width(int32_t sample_param) {
  return sample_param < 2 ? 1 : sample_param;
}

class DistributionProcessor : public StatusProcessor {
 public:
  void Add(int32_t sample, int32_t) override {
    // Samples 3, -3 and 5 give the pairs (3, 2) and (5, 1), or (3, 1) and (5, 1) in presence mode.
    int32_t& count = counts_[Magnitude(sample)];
    count = presence_ ? 1 : Saturate(static_cast<int64_t>(count) + 1);
  }
  // Only the low byte decides: 1 turns the mode on, 256 does not.
  void SetParam(int32_t param) override { presence_ = (param & 0xFF) != 0; }
  StatusCollectResult Collect() override {
    StatusCollectResult result;
    result.buckets.assign(counts_.begin(), counts_.end());
    return result;
  }

 private:
  std::map<int32_t, int32_t> counts_;
  bool presence_ = false;
};

class CountProcessor : public StatusProcessor {
 public:
  void Add(int32_t, int32_t) override {
    count_ = flag_ ? 1 : Saturate(static_cast<int64_t>(count_) + 1);
  }
  void SetParam(int32_t param) override { flag_ = (param & 0xFF) != 0; }
  StatusCollectResult Collect() override { return {count_, {}}; }

 private:
  int32_t count_ = 0;
  bool flag_ = false;
};

class SumProcessor : public StatusProcessor {
 public:
  void Add(int32_t sample, int32_t) override { sum_ += sample; }
  void SetParam(int32_t) override {}
  // Clamped only here, so a running sum that leaves the int32 range can still come back into it.
  StatusCollectResult Collect() override { return {Saturate(sum_), {}}; }

 private:
  int64_t sum_ = 0;  // 2^32 samples cannot overflow it
};

// The kinds that report one bucket of a figure and keep the latest width.
class BucketedProcessor : public StatusProcessor {
 public:
  void Add(int32_t sample, int32_t sample_param) final {
    // The latest width applies to the whole figure, not just to this sample.
    width_ = Width(sample_param);
    Fold(sample);
  }
  void SetParam(int32_t) final {}
  StatusCollectResult Collect() final { return {0, StatusBucket(Figure(), width_)}; }

 protected:
  virtual void Fold(int32_t sample) = 0;
  virtual int32_t Figure() const = 0;

 private:
  int32_t width_ = 1;
};

class AverageProcessor : public BucketedProcessor {
  void Fold(int32_t sample) override {
    // Running mean: 10, 20 and 33 give 10, 15 and 21 in turn. The sign is kept here and dropped
    // only in Figure, so -10 and 10 average to 0.
    mean_ = (static_cast<double>(count_) * mean_ + sample) / static_cast<double>(count_ + 1);
    ++count_;
  }
  int32_t Figure() const override { return RoundHalfUp(fabs(mean_)); }

  double mean_ = 0.0;
  int64_t count_ = 0;
};

class BucketedSumProcessor : public BucketedProcessor {
  void Fold(int32_t sample) override { sum_ += sample; }
  int32_t Figure() const override { return Saturate(sum_); }

  int64_t sum_ = 0;
};

class RootMeanSquareProcessor : public BucketedProcessor {
  void Fold(int32_t sample) override {
    // Squared as double, as an int32 product would overflow from 46341 up. Samples 3 and 4 give a
    // mean square of 12.5 and the figure 4.
    const double square = static_cast<double>(sample) * sample;
    mean_square_ =
        (static_cast<double>(count_) * mean_square_ + square) / static_cast<double>(count_ + 1);
    ++count_;
  }
  int32_t Figure() const override { return RoundHalfUp(sqrt(mean_square_)); }

  double mean_square_ = 0.0;
  int64_t count_ = 0;
};

class MaxProcessor : public BucketedProcessor {
  void Fold(int32_t sample) override { max_ = std::max(max_, sample); }
  int32_t Figure() const override { return max_; }

  int32_t max_ = 0;
};

class MinProcessor : public BucketedProcessor {
  void Fold(int32_t sample) override { min_ = std::min(min_, sample); }
  int32_t Figure() const override { return min_; }

  int32_t min_ = std::numeric_limits<int32_t>::max();
};

}  // namespace

StatusBuckets StatusBucket(int32_t x, int32_t width) {
  const int64_t w = Width(width);
  const int64_t step = x / w;  // towards zero
  // With width 10, 25 is in step 2 and gives 30, 30 gives 40, and both 95 and 500 give 100.
  const int64_t upper = step < 9 ? w * (step + 1) : w * 10;
  return {{Saturate(upper), 1}};
}

// static
std::unique_ptr<StatusProcessor> StatusProcessor::Create(int32_t kind) {
  switch (kind) {
    case kDistribution:
      return std::make_unique<DistributionProcessor>();
    case kCount:
      return std::make_unique<CountProcessor>();
    case kSum:
      return std::make_unique<SumProcessor>();
    case kAverage:
      return std::make_unique<AverageProcessor>();
    case kBucketedSum:
      return std::make_unique<BucketedSumProcessor>();
    case kRootMeanSquare:
      return std::make_unique<RootMeanSquareProcessor>();
    case kMax:
      return std::make_unique<MaxProcessor>();
    case kMin:
      return std::make_unique<MinProcessor>();
  }
  return nullptr;
}

}  // namespace mirava
