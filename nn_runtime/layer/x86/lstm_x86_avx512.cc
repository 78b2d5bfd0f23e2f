// LSTM, AVX-512: two units per 8-lane row, fused.
#include "nn_runtime/layer/x86/lstm_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/lstm_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {

LSTM_avx512::LSTM_avx512() = default;

LSTM_avx512::~LSTM_avx512() = default;

int LSTM_avx512::create_pipeline(const NetOptions&) {
  return lstm_x86::lstm_pack_weights<V8>(*this);
}

void LSTM_avx512::run_direction(const Pass& pass) const {
  lstm_x86::lstm_run_direction<V8, V4, 4, 4>(pass, *this,
                                             [&](float* out_row) { project(pass, out_row); });
}

size_t LSTM_avx512::pass_scratch_floats(int steps) const {
  return lstm_x86::input_terms_floats<V8>(cell_units, steps);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
