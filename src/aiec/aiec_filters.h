// The AI echo-cancellation filters: six AiecFilter classes, each running one
// downloaded network on the spectra of a post-processor frame and answering
// a suppression gain per bin for the linear filter's error spectrum, plus a
// per-frame value (the post-processor clamps it to [0, 1] and smooths it).
//
//   AiecFilter* filter = CreateAiecFilter80mMdf(CreateVexaInference);
//   filter->SetModelFilePath("/models/aiec.bin", "/models/aiec.param");  // 0 when loaded
//   filter->SetEnabled(1);
//   filter->Process(&capture, &far, &error, &echo, 513, gains, &value);
//
// | factory                    | model name in messages      | transform | spectra    |
// |----------------------------|-----------------------------|-----------|------------|
// | CreateAiecFilter105mMdf    | Large-KTV-32K               | 1024      | Y, X, E, Ŷ |
// | CreateAiecFilter95mAmdf    | Large-HiFi                  | 512       | Y, X, E, Ŷ |
// | CreateAiecFilter95mMdf     | Large-KTV                   | 512       | Y, X, E, Ŷ |
// | CreateAiecFilter140mMdf    | Large-Speech-32K-ICCRN-CF   | 1024      | E, Ŷ       |
// | CreateAiecFilter80mMdf     | Large-Speech-32K-ICCRN      | 1024      | E, Ŷ       |
// | CreateAiecFilter80mSmdf    | Large-KTV-32K-ICCRN         | 1024      | E, Ŷ       |
//
// The 1024-point members are made for 32 kHz frames (513 bins); the two
// 512-point members read the lowest 257 bins of whatever they are given and
// fill the bins above from their own gains.
//
// Each factory calls |inference_factory| once (a null factory, or one that
// answers null, gives a filter without a model object: its operations
// answer -13). The filter owns the inference object and every tensor and
// extractor it makes; the caller owns the filter until it installs it in a
// ZelAiProcessor handle.
//
// Threads: none inside; a filter belongs to the thread of its DSP instance,
// configuration calls included.
// Errors: ZelAiFilterResult codes. Model loads log kZelLogPlain on success
// and kZelLogAiModelLoadFailed on failure; a failed network run, including
// one whose outputs do not have the shapes the class binds, logs "aiec model
// inference error" (kZelLogAiInferenceFailed) and answers -22 with neutral
// gains.
//
// Departures from the documented behaviour:
// - Blob shapes. Described: every needed output is extracted by blob index
//   and its values copied as given; a state is bound again next frame as it
//   came out. Here a blob the class reads (mask, gains, value, group blobs)
//   must hold exactly the values the class uses, and a state must keep its
//   shape, or the run fails (-22); a state of another shape is made anew,
//   zeroed, while the states refreshed before it keep their new values.
//   Why: the networks are downloaded files; the described form read 514 or
//   513 values out of, or bound next frame, a tensor of any size.
// - Arguments outside the interface. Described: Process sets the neutral
//   outputs, then answers 0, -21 or -22. Here a null gains or value pointer
//   answers -13 and a count outside 1 to 513 answers -1 before anything is
//   written, and a spectrum missing or holding fewer bins than the class
//   reads answers -1 after the neutral outputs. Why: the outputs and the
//   class's buffers are of fixed size; a caller's count or spectrum was
//   read or written past them.
#ifndef SRC_AIEC_AIEC_FILTERS_H_
#define SRC_AIEC_AIEC_FILTERS_H_

#include "nn_runtime/vexa_inference.h"
#include "src/common/zel_ai_processor.h"

AiecFilter* CreateAiecFilter105mMdf(InferenceFactory inference_factory);
AiecFilter* CreateAiecFilter95mAmdf(InferenceFactory inference_factory);
AiecFilter* CreateAiecFilter95mMdf(InferenceFactory inference_factory);
AiecFilter* CreateAiecFilter140mMdf(InferenceFactory inference_factory);
AiecFilter* CreateAiecFilter80mMdf(InferenceFactory inference_factory);
AiecFilter* CreateAiecFilter80mSmdf(InferenceFactory inference_factory);

#endif  // SRC_AIEC_AIEC_FILTERS_H_
