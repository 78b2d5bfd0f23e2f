// The x86 classes of LSTM, one per instruction-set registry: the layer of
// lstm.h with its gate weights repacked once by create_pipeline so that one
// broadcast input value feeds all four gates of a cell unit (SSE2) or of two
// units (AVX, FMA, AVX-512) in one vector operation, and the activations
// taken four (or eight) units at a time with the vector tanh and sigmoid
// product. The kernels are written once (internal/lstm_kernels.h) and
// compiled per level: lstm_x86.cc (SSE2), lstm_x86_avx.cc, lstm_x86_fma.cc,
// lstm_x86_avx512.cc (its own 16-lane gate-sum loops).
//
// Departure, vector widths (same bits): the documented kernels take the
// gate sums of a unit pair in four 8-lane accumulators at AVX-512 and the
// activations four units at a time in 4-lane vectors at every level. The
// AVX-512 class holds the four accumulators two to a 16-lane vector (one
// load takes two packed elements; the input value pair is spread over the
// two halves), and the AVX, FMA and AVX-512 classes evaluate the
// activations of eight units at once in 8-lane vectors with the 4-lane
// steps. Each sum takes the same terms in the same order and each
// activation the same operations, so the outputs are the documented ones
// bit for bit; the wider vectors halve the instructions of the gate sums
// and the activations.
//
// Departure, step blocking (same bits): the documented kernels form each
// step's input terms just before its recurrent terms. Here the input terms
// of up to 128 steps are formed ahead of the recurrence into a temp_alloc
// scratch (-100 when it cannot be made), and the recurrent rows are walked
// in alternating directions between steps. Each gate sum takes its terms in
// the documented order; the input weights are read once per block rather
// than once per step.
//
// Departure, LSTM_avx's create_pipeline: documented, the AVX class shares
// the FMA class's. Here it has its own, compiled for AVX. Why: code built
// for FMA may use instructions an AVX-only processor does not have.
//
// create_pipeline must run after load_model and before the first forward;
// it releases the unpacked input weights, biases and recurrent weights.
// Threads: after create_pipeline, forward only reads the layer.
// Errors: as LSTM; create_pipeline returns -100 when the packed weights
// cannot be allocated, -1 when there are no weights to pack.
#ifndef NN_RUNTIME_LAYER_X86_LSTM_X86_H_
#define NN_RUNTIME_LAYER_X86_LSTM_X86_H_

#include "nn_runtime/layer/lstm.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class LSTM_sse2 : public LSTM {
 public:
  LSTM_sse2();
  ~LSTM_sse2() override;

  int create_pipeline(const NetOptions& opt) override;

  Mat packed_input_weights;
  Mat packed_biases;
  Mat packed_recurrent_weights;

 protected:
  // The forward's direction pass: run_lstm_direction_sse2.
  void run_lstm_direction(const Pass& pass) const override;
  size_t pass_scratch_floats(int steps) const override;

 private:
  // One direction over channel pass.direction of the packed weights
  // (4-lane rows of one unit, multiply then add).
  void run_lstm_direction_sse2(const Pass& pass) const;
};

}  // namespace sse2

namespace avx {

class LSTM_avx : public LSTM {
 public:
  LSTM_avx();
  ~LSTM_avx() override;

  int create_pipeline(const NetOptions& opt) override;

  Mat packed_input_weights;
  Mat packed_biases;
  Mat packed_recurrent_weights;

 protected:
  // The forward's direction pass: run_lstm_direction_avx.
  void run_lstm_direction(const Pass& pass) const override;
  size_t pass_scratch_floats(int steps) const override;

 private:
  // One direction over channel pass.direction of the packed weights
  // (8-lane rows of two units, multiply then add).
  void run_lstm_direction_avx(const Pass& pass) const;
};

}  // namespace avx

namespace fma {

class LSTM_fma : public LSTM {
 public:
  LSTM_fma();
  ~LSTM_fma() override;

  int create_pipeline(const NetOptions& opt) override;

  Mat packed_input_weights;
  Mat packed_biases;
  Mat packed_recurrent_weights;

 protected:
  // The forward's direction pass: run_lstm_direction_fma.
  void run_lstm_direction(const Pass& pass) const override;
  size_t pass_scratch_floats(int steps) const override;

 private:
  // One direction over channel pass.direction of the packed weights
  // (8-lane rows of two units, fused multiply-add).
  void run_lstm_direction_fma(const Pass& pass) const;
};

}  // namespace fma

namespace avx512 {

class LSTM_avx512 : public LSTM {
 public:
  LSTM_avx512();
  ~LSTM_avx512() override;

  int create_pipeline(const NetOptions& opt) override;

  Mat packed_input_weights;
  Mat packed_biases;
  Mat packed_recurrent_weights;

 protected:
  // The forward's direction pass: run_lstm_direction_avx512.
  void run_lstm_direction(const Pass& pass) const override;
  size_t pass_scratch_floats(int steps) const override;

 private:
  // One direction over channel pass.direction of the packed weights
  // (8-lane rows of two units summed two to a 16-lane vector, fused multiply-add).
  void run_lstm_direction_avx512(const Pass& pass) const;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_LSTM_X86_H_
