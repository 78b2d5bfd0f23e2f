// AiecModelRunner: what every AI echo filter's network runner shares. It
// owns the inference object, the tensors the class binds and the extractors
// of the current frame, and checks every tensor it reads from the network
// against the shape the class expects: the networks are downloaded files, so
// a blob of another size ends the run (false) instead of being read or
// written out of bounds.
//
// Threads: none; used by the thread of the filter's DSP instance.
// Ownership: extractors are deleted before tensors, tensors before the
// inference object.
#ifndef SRC_AIEC_INTERNAL_AIEC_MODEL_RUNNER_H_
#define SRC_AIEC_INTERNAL_AIEC_MODEL_RUNNER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "nn_runtime/vexa_inference.h"

namespace aiec {

// A tensor shape (w, h, c); c = 0 for a two-dimensional (w, h) tensor, which
// reports one channel.
struct Shape {
  int32_t w;
  int32_t h;
  int32_t c;
};

// A network state: bound as |input_blob| and refreshed in place from
// |output_blob| every frame.
struct StateTensor {
  int32_t input_blob;
  int32_t output_blob;
  Shape shape;
  VexaTensor* tensor;
};

// Values of a tensor in logical order: channel after channel, each channel
// w x h values (its padding skipped). 0 for an empty or null tensor.
int64_t ValueCount(const VexaTensor* tensor);
bool HasShape(const VexaTensor* tensor, Shape shape);
// Copies values [first, first + count) out of / into |tensor|; false, with
// nothing copied, when the tensor holds fewer values.
bool ReadValues(VexaTensor* tensor, int64_t first, int64_t count, float* out);
bool WriteValues(VexaTensor* tensor, int64_t first, int64_t count, const float* in);

class ModelRunner {
 public:
  // Takes |inference| over (null allowed: nothing loads then).
  explicit ModelRunner(VexaInference* inference);
  virtual ~ModelRunner();
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;

  bool has_inference() const { return inference_ != nullptr; }
  // Whether the tensors exist (a model is loaded and none failed to be made).
  bool ready() const { return ready_; }
  // Drops the frame's extractors and every tensor, loads the network
  // (|proto_file_path| is its description, |model_file_path| its weights)
  // and, on success, creates the class's tensors and zeroes them.
  bool Load(const char* model_file_path, const char* proto_file_path);
  // Every tensor filled with 0.
  void Reset();

 protected:
  // Creates the class's tensors with MakeTensor/MakeEmpty/MakeState; false
  // when one could not be made.
  virtual bool CreateTensors() = 0;

  VexaTensor* MakeTensor(Shape shape);
  VexaTensor* MakeEmpty();
  bool MakeState(StateTensor* state);

  // A new extractor in |role| (0 .. kRoles-1), the role's previous one
  // deleted first; null when the inference object makes none.
  VexaExtractor* NewExtractor(int role);

  // Input of |tensor| as |blob|.
  static bool Bind(VexaExtractor* extractor, int32_t blob, VexaTensor* tensor);
  static bool Bind(VexaExtractor* extractor, const StateTensor& state);
  // Extracts the state's output blob into it; false on a failed extract or
  // on a blob of another shape, after which that state's tensor is made
  // anew (zeroed), so that the next frame binds the shape the class
  // expects; the states refreshed before it keep their new values.
  bool Refresh(VexaExtractor* extractor, StateTensor* state);
  // Extracts |blob| into |tensor| and checks that it holds exactly
  // |values| values (at least |values| when |at_least|).
  static bool ExtractValues(VexaExtractor* extractor,
                            int32_t blob,
                            VexaTensor* tensor,
                            int64_t values,
                            bool at_least = false);

 private:
  static constexpr int kRoles = 3;

  // A tensor of |shape| not yet owned; null when none is made.
  VexaTensor* NewTensor(Shape shape);
  // Replaces |state|'s tensor by a zeroed one of its shape; without one the
  // runner is no longer ready.
  void Remake(StateTensor* state);
  void DropTensors();

  std::unique_ptr<VexaInference> inference_;
  std::unique_ptr<VexaExtractor> extractors_[kRoles];
  std::vector<std::unique_ptr<VexaTensor>> tensors_;
  bool ready_ = false;
};

}  // namespace aiec

#endif  // SRC_AIEC_INTERNAL_AIEC_MODEL_RUNNER_H_
