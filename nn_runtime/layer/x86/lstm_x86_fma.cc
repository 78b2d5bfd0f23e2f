// LSTM, AVX with FMA: two units per 8-lane row, fused.
#include "nn_runtime/layer/x86/lstm_x86.h"

#include "nn_runtime/layer/x86/internal/level_fma.h"
#include "nn_runtime/layer/x86/internal/lstm_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {

// Runs the shared LSTM kernels with the V8 and V4 of the FMA level header. Weight packing, the
// direction run and the scratch size all name V8, so a change of row width has to reach all three
// together.
LSTM_fma::LSTM_fma() = default;

LSTM_fma::~LSTM_fma() = default;

int LSTM_fma::create_pipeline(const NetOptions&) {
  return lstm_x86::lstm_pack_weights<V8>(*this);
}

void LSTM_fma::run_lstm_direction(const Pass& pass) const {
  run_lstm_direction_fma(pass);
}

void LSTM_fma::run_lstm_direction_fma(const Pass& pass) const {
  lstm_x86::lstm_run_direction<V8, V4, 3, 3>(pass, *this,
                                             [&](float* out_row) { project(pass, out_row); });
}

size_t LSTM_fma::pass_scratch_floats(int steps) const {
  // Sized from cell_units and steps, so a longer sequence needs a new figure.
  return lstm_x86::input_terms_floats<V8>(cell_units, steps);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
