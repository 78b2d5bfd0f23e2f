// LSTM, SSE2 (the baseline): one unit per 4-lane row, unfused.
#include "nn_runtime/layer/x86/lstm_x86.h"

#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer/x86/internal/lstm_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// Runs an LSTM direction on 4-lane vectors, using weights that create_pipeline packed beforehand.
// Packing, running and scratch sizing all instantiate the shared kernels with V4, and they must
// change together because the run reads the layout the packing wrote.
LSTM_sse2::LSTM_sse2() = default;

LSTM_sse2::~LSTM_sse2() = default;

int LSTM_sse2::create_pipeline(const NetOptions&) {
  return lstm_x86::lstm_pack_weights<V4>(*this);
}

void LSTM_sse2::run_lstm_direction(const Pass& pass) const {
  run_lstm_direction_sse2(pass);
}

void LSTM_sse2::run_lstm_direction_sse2(const Pass& pass) const {
  // The callback lets the kernel hand an output row back to project along with this pass.
  lstm_x86::lstm_run_direction<V4, V4, 2, 2>(pass, *this,
                                             [&](float* out_row) { project(pass, out_row); });
}

size_t LSTM_sse2::pass_scratch_floats(int steps) const {
  return lstm_x86::input_terms_floats<V4>(cell_units, steps);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
