// What the fuzz targets that run a downloaded model share: the param text
// and weights loaded into a net whose layers a target's filter accepts, and
// one extraction of the last layer's first top with every Input fed.
//
//   Net net;
//   if (!mirava_fuzz::LoadNet(net, text, weights, &small_weights))
//     return 0;
//   mirava_fuzz::ExtractLast(net, input);
//
// Threads: a target runs on the calling thread, one input at a time.
#ifndef FUZZ_FUZZ_NET_H_
#define FUZZ_FUZZ_NET_H_

#include <vector>

#include "fuzz/fuzz_target.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/net.h"

namespace mirava_fuzz {

// Loads |text| and |weights| (exact-size copies, so that any read past
// either is a finding) into |net|; false when either load fails or a
// layer is one |keep| turns away (sizes that only cost the target memory or
// time).
inline bool LoadNet(mirava::vexa::Net& net,
                    const std::vector<unsigned char>& text,
                    const std::vector<unsigned char>& weights,
                    bool (*keep)(const mirava::vexa::Layer*)) {
  using namespace mirava::vexa;
  const unsigned char* cursor = text.data();
  MemoryByteReader reader(cursor, text.size());
  if (net.load_param(reader) != 0)
    return false;
  for (const Layer* layer : net.layers()) {
    if (layer && !keep(layer))
      return false;
  }
  const unsigned char* weight_cursor = weights.data();
  MemoryByteReader weight_reader(weight_cursor, weights.size());
  return net.load_model(weight_reader) == 0;
}

// Feeds |input| to every Input layer and extracts the last layer's first
// top: a damaged model may fail (-1) or run out of memory (-100), nothing
// else, and a success gives data or an empty blob.
inline void ExtractLast(const mirava::vexa::Net& net, const mirava::vexa::Mat& input) {
  using namespace mirava::vexa;
  Extractor ex = net.make_extractor();
  const Layer* last = nullptr;
  for (const Layer* layer : net.layers()) {
    if (!layer)
      continue;
    if (layer->typeindex == LayerType::Input) {
      for (int top : layer->tops)
        ex.input(top, input);
    }
    if (!layer->tops.empty())
      last = layer;
  }
  if (!last)
    return;
  Mat out;
  const int result = ex.extract(last->tops[0], out);
  FUZZ_CHECK(result == 0 || result == -1 || result == -100);
  if (result == 0)
    FUZZ_CHECK(out.empty() || out.data != nullptr);
}

}  // namespace mirava_fuzz

#endif  // FUZZ_FUZZ_NET_H_
