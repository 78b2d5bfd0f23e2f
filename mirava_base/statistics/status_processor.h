// StatusProcessor: folds the samples of one status key between two
// collections, by its kind (count, sum, mean, maximum, ...).
//
// Departures from the documented behaviour:
// - Saturating figures. Described: sums, counts and bucket bounds are int32
//   arithmetic, means are int(|mean| + 0.5) and distribution entries |s|. Here
//   sums and counts are worked out in int64 and clamped to the int32 range,
//   bounds and rounded means are clamped, and |INT32_MIN| is INT32_MAX. Why:
//   the int32 forms overflow (undefined) for two INT32_MAX samples,
//   |INT32_MIN|, w x 10 above 214748364 or a mean above 2^31, and a wrapped sum
//   reported a negative figure.
#ifndef MIRAVA_BASE_STATISTICS_STATUS_PROCESSOR_H_
#define MIRAVA_BASE_STATISTICS_STATUS_PROCESSOR_H_

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

namespace mirava {

enum StatusProcessorKind : int32_t {
  // Counts per |sample| (or marks presence); reported as (value, count) buckets.
  kDistribution = 1,
  // Counts samples (or is 1 once any came, in flag mode); reported as a value.
  kCount = 2,
  // Sums samples; reported as a value.
  kSum = 3,
  // The remaining kinds report one bucket (see StatusBucket) of, in turn:
  // the rounded mean of |samples|, the sum, the rounded root mean square,
  // the maximum (of 0 and the samples), the minimum.
  kAverage = 4,
  kBucketedSum = 5,
  kRootMeanSquare = 6,
  kMax = 7,
  kMin = 8,
};

// (upper bound or value, count) pairs.
using StatusBuckets = std::vector<std::pair<int32_t, int32_t>>;

// Either a value (buckets empty) or buckets (value 0).
struct StatusCollectResult {
  int32_t value = 0;
  StatusBuckets buckets;
};

// The one-pair bucket list of |x| with step |width| (1 when below 2): values
// fall into ten steps of the width, the last one open-ended; the pair is
// (upper bound of x's step, 1). Bounds beyond the int32 range saturate.
StatusBuckets StatusBucket(int32_t x, int32_t width);

// Not thread-safe: the status centre calls it under its table's lock. Figures
// saturate at the int32 range instead of overflowing.
class StatusProcessor {
 public:
  // A processor of |kind|, or null for a kind outside 1 to 8.
  static std::unique_ptr<StatusProcessor> Create(int32_t kind);

  virtual ~StatusProcessor() = default;

  // |sample_param| is the bucket width of the bucketed kinds; the latest one
  // applies.
  virtual void Add(int32_t sample, int32_t sample_param) = 0;
  // Called once, right after creation, with the first sample's param.
  virtual void SetParam(int32_t param) = 0;
  virtual StatusCollectResult Collect() = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STATISTICS_STATUS_PROCESSOR_H_
