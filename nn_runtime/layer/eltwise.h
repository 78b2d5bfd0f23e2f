// Eltwise: combines two or more bottoms of one shape value by value into a
// new top of bottom 0's shape: product (`operation` 0), sum (1; weighted by
// one coefficient per bottom when `coefficients` is given) or maximum (2),
// folded strictly left to right, ((b0 ∘ b1) ∘ b2) ∘ …, which fixes the
// rounding. Every w·h·d value of each channel (times the packing in the x86
// classes, x86/eltwise_x86.h).
//
// Parameters: 0 `operation` (0), 1 `coefficients` (float array, empty).
//
// Threads: forward only reads the layer; any number may run at once.
// Errors: load_param -1 (logged) for an operation outside 0–2; forward -100
// when the top cannot be made, -1 (logged) for fewer than two bottoms,
// bottoms whose shape or packing differs from bottom 0's, or a non-empty
// `coefficients` shorter than the bottom count.
#ifndef NN_RUNTIME_LAYER_ELTWISE_H_
#define NN_RUNTIME_LAYER_ELTWISE_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Eltwise : public Layer {
 public:
  enum Operation : int { kProduct = 0, kSum = 1, kMaximum = 2 };

  Eltwise();
  ~Eltwise() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  // 0, or -1 with a log line when the bottoms break the rules above (the
  // x86 classes check with it too). Then creates the top with bottom 0's
  // shape: -100 when it comes out empty.
  int prepare_top(const std::vector<Mat>& bottom_blobs,
                  std::vector<Mat>& top_blobs,
                  const NetOptions& opt) const;

  int operation;
  Mat coefficients;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_ELTWISE_H_
