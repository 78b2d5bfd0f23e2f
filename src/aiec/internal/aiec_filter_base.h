// FilterBase: the state and operations that the six AI echo filters share:
// the enable value, the model paths and their load, and the checks that
// every Process makes before it touches a buffer.
#ifndef SRC_AIEC_INTERNAL_AIEC_FILTER_BASE_H_
#define SRC_AIEC_INTERNAL_AIEC_FILTER_BASE_H_

#include <stdint.h>

#include <initializer_list>
#include <memory>
#include <new>

#include "src/aiec/internal/aiec_model_runner.h"
#include "src/common/zel_ai_processor.h"

namespace aiec {

// Bins of a 32 kHz frame; the gains array holds at least this many.
constexpr int kMaxBins = 513;
// Each model path is kept in a buffer of this size, terminator included; a
// longer path is refused (not loaded) rather than cut.
constexpr int kPathBufferSize = 2048;

// What a class's Process answers when its network does not run: gains
// 0 .. gains-1 of 1 (0 .. count-1 when |gains| is 0; the rest of the array
// is left as it is) and the value |value|. With
// |reports_no_model_object| a filter without a model object answers -13
// before anything else is checked; without it such a filter is simply not
// loaded.
struct NeutralOutputs {
  int gains;
  float value;
  bool reports_no_model_object;
};

class FilterBase : public AiecFilter {
 public:
  ~FilterBase() override;
  FilterBase(const FilterBase&) = delete;
  FilterBase& operator=(const FilterBase&) = delete;

  // Zeroes the network's tensors; model, paths and enabling stay.
  void Reset() override;
  // Stored unchanged: the handle runs the filter only for exactly 1.
  void SetEnabled(int enabled) override;
  int IsEnabled() override;
  // Loads when either path differs from the stored one. 0 when a model is
  // loaded, -21 when not, -13 without a model object.
  int SetModelFilePath(const char* model_file_path, const char* proto_file_path) override;
  // Ignored unless the class has a mode.
  void SetVariantFlag(int flag) override;

  bool loaded() const { return loaded_; }

 protected:
  // |model_name| as in the load messages ("Large-KTV-32K", ...); |runner|
  // is taken over (null: the filter has no model object).
  FilterBase(const char* model_name, ModelRunner* runner);

  ModelRunner* runner() const { return runner_.get(); }

  // The start of every Process, in this order: -13 for a null gains or
  // value pointer and -1 for a count outside 1..513 (nothing written); the
  // neutral outputs written; -13 without a model object (as |neutral| says),
  // 0 when disabled, -21 when not loaded, -1 unless each spectrum exists and
  // holds at least |bins| bins. True when the network may run; otherwise
  // |*result| is what Process answers.
  bool ReadyToRun(const NeutralOutputs& neutral,
                  int count,
                  float* gains,
                  float* value,
                  std::initializer_list<const ZelSpectrumView*> spectra,
                  int bins,
                  int* result) const;
  // Logs "aiec model inference error" (kZelLogAiInferenceFailed).
  static void LogInferenceError();

 private:
  static int CheckOutputs(int count, const float* gains, const float* value);
  static bool SpectraHold(std::initializer_list<const ZelSpectrumView*> spectra, int bins);

  const char* model_name_;
  std::unique_ptr<ModelRunner> runner_;
  int enabled_ = 0;
  bool loaded_ = false;
  char model_file_path_[kPathBufferSize] = {};
  char proto_file_path_[kPathBufferSize] = {};
};

// The inference object of a new filter: |factory|() or null.
VexaInference* MakeInference(InferenceFactory factory);

// A runner over a new inference object from |factory|; null when either
// could not be made (nothing leaks).
template <typename Model, typename Layout>
Model* MakeModel(InferenceFactory factory, const Layout* layout) {
  VexaInference* inference = MakeInference(factory);
  if (inference == nullptr)
    return nullptr;
  Model* model = new (std::nothrow) Model(inference, layout);
  if (model == nullptr)
    delete inference;
  return model;
}

}  // namespace aiec

#endif  // SRC_AIEC_INTERNAL_AIEC_FILTER_BASE_H_
