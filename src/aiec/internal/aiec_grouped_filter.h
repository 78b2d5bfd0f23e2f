// GroupedFilter: what the two AI echo filters over a GroupedModel (105m_mdf
// and 95m_amdf) share: the model object made from the class's layout, the
// feature rows of |Bins| values and the mask of |MaskValues| values the
// network answers. The classes differ in how the mask becomes gains.
#ifndef SRC_AIEC_INTERNAL_AIEC_GROUPED_FILTER_H_
#define SRC_AIEC_INTERNAL_AIEC_GROUPED_FILTER_H_

#include "src/aiec/internal/aiec_filter_base.h"
#include "src/aiec/internal/aiec_gains.h"
#include "src/aiec/internal/aiec_models.h"

namespace aiec {

template <int Bins, int MaskValues>
class GroupedFilter : public FilterBase {
 protected:
  static constexpr int kBins = Bins;

  // |layout| outlives the filter.
  GroupedFilter(const char* model_name,
                const GroupedLayout* layout,
                InferenceFactory inference_factory)
      : FilterBase(model_name, MakeModel<GroupedModel>(inference_factory, layout)),
        model_(static_cast<GroupedModel*>(runner())) {}

  // Runs the network on the compressed features of bins 0 .. bins-1 (the
  // rest of each row 0). True with mask() and |*v| written; false, with the
  // inference error logged, when the run failed. Only once ReadyToRun said
  // so (the model object exists).
  bool RunNetwork(const ZelSpectrumView* capture,
                  const ZelSpectrumView* far,
                  const ZelSpectrumView* error,
                  const ZelSpectrumView* echo,
                  int bins,
                  float* v) {
    CompressedFeatures(capture, far, error, echo, bins, kBins, features_);
    if (!model_->Run(features_, mask_, v)) {
      LogInferenceError();
      return false;
    }
    return true;
  }

  const float* mask() const { return mask_; }

 private:
  GroupedModel* model_;  // owned by the base; null without a model object
  float features_[4 * kBins] = {};
  float mask_[MaskValues] = {};
};

}  // namespace aiec

#endif  // SRC_AIEC_INTERNAL_AIEC_GROUPED_FILTER_H_
