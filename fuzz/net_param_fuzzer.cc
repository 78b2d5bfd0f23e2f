// The net's reader of a downloaded param text (after deciphering) and of the
// weights that follow it: a big-endian 16-bit length, that many bytes of
// param text, then the weights.
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/memory_data.h"
#include "nn_runtime/layer/padding.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"

namespace {

void quiet_sink(int, const char*, va_list) {}

// Weight arrays up to 64 Ki elements: larger ones only cost memory.
bool small_weights(const mirava::vexa::Layer* layer) {
  using namespace mirava::vexa;
  if (layer->typeindex == LayerType::MemoryData) {
    const auto* m = static_cast<const MemoryData*>(layer);
    const long long count = 1LL * (m->shape_w ? m->shape_w : 1) * (m->shape_h ? m->shape_h : 1) *
                            (m->shape_d ? m->shape_d : 1) * (m->shape_c ? m->shape_c : 1);
    return count >= -65536 && count <= 65536;
  }
  if (layer->typeindex == LayerType::Padding)
    return static_cast<const Padding*>(layer)->channel_value_count <= 65536;
  return true;
}

}  // namespace

MIRAVA_FUZZ_TARGET(net_param) {
  using namespace mirava::vexa;
  set_log_callback(&quiet_sink);
  mirava_fuzz::InputReader input(data, size);
  const size_t param_size = input.Integer<uint16_t>();
  // Exact-size copies, so that any read past either is a finding.
  const std::string param_bytes = input.Bytes(param_size);
  const std::string weight_bytes = input.Rest();
  const std::vector<unsigned char> text(param_bytes.begin(), param_bytes.end());
  const std::vector<unsigned char> weights(weight_bytes.begin(), weight_bytes.end());

  Net net;
  const unsigned char* cursor = text.data();
  MemoryByteReader reader(cursor, text.size());
  const int result = net.load_param(reader);
  FUZZ_CHECK(result == 0 || result == -1);
  FUZZ_CHECK(cursor >= text.data() && cursor <= text.data() + text.size());
  if (result != 0)
    return 0;

  const int blob_count = static_cast<int>(net.blobs().size());
  bool small = true;
  for (const Layer* layer : net.layers()) {
    if (!layer)
      continue;
    for (int index : layer->bottoms)
      FUZZ_CHECK(index >= 0 && index < blob_count);
    for (int index : layer->tops)
      FUZZ_CHECK(index >= 0 && index < blob_count);
    small = small && small_weights(layer);
  }
  for (int index : net.output_blob_indexes())
    FUZZ_CHECK(index >= 0 && index < blob_count);
  if (!small)
    return 0;
  const unsigned char* weight_cursor = weights.data();
  MemoryByteReader weight_reader(weight_cursor, weights.size());
  const int loaded = net.load_model(weight_reader);
  FUZZ_CHECK(loaded == 0 || loaded == -1);
  return 0;
}
