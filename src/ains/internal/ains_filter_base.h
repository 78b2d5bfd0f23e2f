// AinsFilterBase: what the AI noise-suppression filters on the AinsFilter
// interface (percepnet, df2 ASR-friendly, df2 meeting) keep alike: the
// enabled flag, whether a model is loaded, and the paths it was loaded from
// (a filter reloads only when they change, AinsModelPaths).
//
// Threads: none inside; the object belongs to the thread of its DSP
// instance.
// Ownership: holds no resources.
#ifndef SRC_AINS_INTERNAL_AINS_FILTER_BASE_H_
#define SRC_AINS_INTERNAL_AINS_FILTER_BASE_H_

#include "src/ains/internal/ains_model_paths.h"
#include "src/common/zel_ai_processor.h"

class AinsFilterBase : public AinsFilter {
 public:
  // Stored as given; a filter processes while it is non-zero.
  void SetEnabled(int enabled) override;
  int IsEnabled() override;

  bool model_loaded() const { return model_loaded_; }

 protected:
  AinsFilterBase() = default;

  int enabled_ = 0;
  bool model_loaded_ = false;
  AinsModelPaths model_paths_;
};

#endif  // SRC_AINS_INTERNAL_AINS_FILTER_BASE_H_
