// LSTM, AVX: two units per 8-lane row, unfused.
#include "nn_runtime/layer/x86/lstm_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx.h"
#include "nn_runtime/layer/x86/internal/lstm_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {

// Binds the shared LSTM kernels to this level's vector types. create_pipeline packs the weights
// for V8 rows, and the direction run works on that layout, so packing has to come first and with
// the same vector type.
LSTM_avx::LSTM_avx() = default;

LSTM_avx::~LSTM_avx() = default;

int LSTM_avx::create_pipeline(const NetOptions&) {
  return lstm_x86::lstm_pack_weights<V8>(*this);
}

void LSTM_avx::run_lstm_direction(const Pass& pass) const {
  run_lstm_direction_avx(pass);
}

void LSTM_avx::run_lstm_direction_avx(const Pass& pass) const {
  // The lambda holds pass by reference, so it must not outlive this call.
  lstm_x86::lstm_run_direction<V8, V4, 2, 2>(pass, *this,
                                             [&](float* out_row) { project(pass, out_row); });
}

size_t LSTM_avx::pass_scratch_floats(int steps) const {
  return lstm_x86::input_terms_floats<V8>(cell_units, steps);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
