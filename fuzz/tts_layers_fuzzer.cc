// A downloaded voice graph with the offline voices' custom layers (flip, the
// relative-position maps, the inverse spline) run once, so that their
// parameter checks and their checks of input shapes meet damaged graphs.
// Input: a big-endian 16-bit length, that many bytes of param text, five
// shape bytes (dims 1–4, then w, h, d, c, each 1–64 after folding) of the
// blob every Input layer gets, then the weights.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_target.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/memory_data.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/sonaric/tts/offline/internal/inference/tts_custom_layers.h"

namespace {

void quiet_tts_sink(int, const char*, va_list) {}

// Constant blobs up to 64 Ki values; larger ones only cost memory.
constexpr long long kMaxTtsConstants = 65536;

bool small_constants(const mirava::vexa::Layer* layer) {
  if (layer->typeindex != mirava::vexa::LayerType::MemoryData)
    return true;
  const auto* m = static_cast<const mirava::vexa::MemoryData*>(layer);
  const long long count = 1LL * (m->shape_w ? m->shape_w : 1) * (m->shape_h ? m->shape_h : 1) *
                          (m->shape_d ? m->shape_d : 1) * (m->shape_c ? m->shape_c : 1);
  return count >= -kMaxTtsConstants && count <= kMaxTtsConstants;
}

mirava::vexa::Mat make_tts_input(int dims, int w, int h, int d, int c) {
  mirava::vexa::Mat m;
  switch (dims) {
    case 1:
      m.create(w, 4u);
      break;
    case 2:
      m.create(w, h, 4u);
      break;
    case 3:
      m.create(w, h, c, 4u);
      break;
    default:
      m.create(w, h, d, c, 4u);
      break;
  }
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      const int k = static_cast<int>((i * 7 + static_cast<size_t>(q) * 13) % 23);
      x[i] = k == 0 ? 0.f : k == 1 ? 5.f : k == 2 ? NAN : std::sin(static_cast<float>(k)) * 6.f;
    }
  }
  return m;
}

}  // namespace

MIRAVA_FUZZ_TARGET(tts_layers) {
  using namespace mirava::vexa;
  set_log_callback(&quiet_tts_sink);
  mirava_fuzz::InputReader input(data, size);
  const size_t param_size = input.Integer<uint16_t>();
  const std::string param_bytes = input.Bytes(param_size);
  const int dims = input.Integer<uint8_t>() % 4 + 1;
  const int w = input.Integer<uint8_t>() % 64 + 1;
  const int h = input.Integer<uint8_t>() % 64 + 1;
  const int d = input.Integer<uint8_t>() % 64 + 1;
  const int c = input.Integer<uint8_t>() % 64 + 1;
  const std::string weight_bytes = input.Rest();
  // Exact-size copies, so that any read past either is a finding.
  const std::vector<unsigned char> text(param_bytes.begin(), param_bytes.end());
  const std::vector<unsigned char> weights(weight_bytes.begin(), weight_bytes.end());
  if (1LL * w * h * (dims == 4 ? d : 1) * c > 64 * 64 * 64)
    return 0;

  Net net;
  net.opt.num_threads = 1;
  sonaric::RegisterTtsCustomLayers(&net);
  if (!mirava_fuzz::LoadNet(net, text, weights, &small_constants))
    return 0;
  mirava_fuzz::ExtractLast(net, make_tts_input(dims, w, h, d, c));
  return 0;
}
