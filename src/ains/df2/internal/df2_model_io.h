// The network-side steps the two df2 filters (ASR-friendly, meeting) share:
// making the model runner over the inference object, the per-hop histories
// of the network's inputs, and the check of its outputs.
//
// Threads: no state of their own; the buffers belong to the calling
// filter, on its thread.
#ifndef SRC_AINS_DF2_INTERNAL_DF2_MODEL_IO_H_
#define SRC_AINS_DF2_INTERNAL_DF2_MODEL_IO_H_

#include <new>

#include "nn_runtime/vexa_inference.h"

namespace df2_internal {

// A Runner (constructed from a VexaInference*, which it then owns) over the
// object |inference_factory| makes. Null without a factory, when it answers
// null, or when memory runs out (the inference object is then deleted).
template <typename Runner>
Runner* CreateRunner(InferenceFactory inference_factory) {
  VexaInference* inference = inference_factory != nullptr ? inference_factory() : nullptr;
  if (inference == nullptr)
    return nullptr;
  Runner* runner = new (std::nothrow) Runner(inference);
  if (runner == nullptr)
    delete inference;
  return runner;
}

// Whether all |count| values are finite (a model file is a download: its
// outputs are checked before use).
bool AllFinite(const float* values, int count);

// |history| holds |hops| hops of |per_hop| values, oldest first: drops the
// oldest and appends |newest|.
void PushHop(float* history, const float* newest, int per_hop, int hops);

}  // namespace df2_internal

#endif  // SRC_AINS_DF2_INTERNAL_DF2_MODEL_IO_H_
