// The layer tests' harness: runs the case tables that layer_oracle.py wrote
// (one fixture file per layer, see tests/support/vexa_export.py) against the
// generic class and against the class of every instruction-set level this
// processor has, with packing off and on, all in one process.
//
//   TEST(ElementwiseLayerTest, ReLU) { run_layer_fixture("relu"); }
//
// For each case: the generic class (packing 1) against the oracle's values
// with the case's `check` tolerance; then each level's class (the generic one
// where the level has none), packing off and on as the extractor would pack
// for that level, against the generic result with the `x86` tolerance. The
// values in a channel's gap (between w·h·d·packing and cstep·packing) must
// come back untouched from an in-place forward (where the case says so, the
// generic class may rewrite them, also where it stands in for a level). A case that expects a
// failed load or forward must fail the same way in every class ("refused": a forward that
// returns -1 in every class).
//
// Test-only; one thread.
#ifndef TESTS_NN_RUNTIME_LAYER_HARNESS_H_
#define TESTS_NN_RUNTIME_LAYER_HARNESS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

class Layer;

namespace test {

// The classes a layer test runs: "generic", then "sse2", "avx", "fma",
// "avx512" where the processor has them and the run takes them
// (test::runs_level, isa_parts.h); the generic class is always first.
struct LayerLevel {
  const char* name;
  // The registry table; the generic table stands in for a missing class.
  const LayerRegistryEntry* table;
  // The widest packing the extractor hands this level (1 for generic).
  int max_packing;
};
std::vector<LayerLevel> layer_levels();

// The class of registry type `type` at `level`, typeindex set; null when
// neither the level's table nor the generic one has it.
Layer* new_layer_at(const LayerLevel& level, int type);

// The packing the extractor gives a blob for a layer that takes packed blobs
// at a level whose widest packing is `max_packing`.
int packing_for(const Mat& blob, int max_packing);

// A fixture blob's shape.
struct Shape {
  int dims = 0, w = 0, h = 0, d = 0, c = 0;
  size_t count() const { return static_cast<size_t>(w) * h * d * c; }
};

struct Tolerance {
  std::string kind;  // "same", "bits", "ulp", "rel" or "bound"
  double value = 0;
  double abs = 0;
};

// One case of a fixture file as layer_oracle.py wrote it (bottoms and top
// at packing 1, channels without gaps).
struct FixtureCase {
  std::string name;
  std::string layer;
  std::string params;
  std::string weights;
  std::vector<Shape> bottom_shapes;
  std::vector<std::vector<float>> bottoms;
  std::vector<Shape> top_shapes;
  std::vector<std::vector<float>> tops;
  // Tops the layer is given (the expected ones, or "tops N" for a failure).
  size_t top_count = 1;
  // "ladder": with packing on, every top's packing is the widest of the
  // level that divides its packed-axis extent; 1 otherwise.
  std::string top_packing;
  // Per value of the first top: the limit of a "bound" tolerance.
  std::vector<float> bound;
  Tolerance check;
  Tolerance x86;
  // "ok", "load", "forward" (any failure code), "refused" (forward -1) or
  // "empty" (forward -100).
  std::string expect = "ok";
  bool large = false;
  // The generic class transforms the whole storage, channel gaps included.
  bool generic_writes_gaps = false;
  // NetOptions fields set for this case (name, value), in every class.
  std::vector<std::pair<std::string, int>> options;
  // Shape hints ("bottom" or "top", w, h) set on the layer before
  // create_pipeline.
  struct Hint {
    std::string blob;
    int w = 0, h = 0;
  };
  std::vector<Hint> hints;
};

// The cases of <fixture dir>/<name>.cases, for tests that run them their
// own way.
std::vector<FixtureCase> fixture_cases(const std::string& name);
// load_param and load_model from the case's parameters and weights: 0, or
// the first code that is not.
int load_case(Layer& layer, const FixtureCase& c);

// Runs every case of <fixture dir>/<name>.cases (see the file comment);
// failures are reported through gtest with the case, level and packing.
void run_layer_fixture(const std::string& name);

// Runs the cases of <fixture dir>/<name>.cases for kernels whose order of
// sums is their level's own: a case named "<level>/..." runs on that
// level's class only (skipped where the processor lacks it), packing on as
// the extractor packs for the level, against the case's tops with its
// `check` tolerance.
void run_level_fixture(const std::string& name);

// A blob of the shape (dims, w, h, d, c) holding `values` (w·h·d per channel,
// channels in order), packing 1.
Mat make_blob(int dims, int w, int h, int d, int c, const float* values);
// A blob's values at packing 1 without channel gaps (int8 blobs' too).
std::vector<float> blob_values(const Mat& blob);
// Runs `layer` (loaded from `c`) in place on the case's first bottom and
// compares the result with the case's first top bit for bit; a failure
// names the first value that differs.
void expect_in_place_bits(Layer& layer, const FixtureCase& c);

// Hands out `allowed` blocks (from the aligned heap), then fails every
// allocation: for the paths that must report memory they cannot get.
class LimitedAllocator : public Allocator {
 public:
  explicit LimitedAllocator(int allowed) : allowed_(allowed) {}
  void* allocate(size_t size) override;
  void deallocate(void* pointer) override;

 private:
  int allowed_;
};

// Records the size of every block asked of it, in order.
class SizeRecordingAllocator : public Allocator {
 public:
  void* allocate(size_t size) override;
  void deallocate(void* pointer) override;
  std::vector<size_t> sizes;
};

// Records the size of every block the runtime's heap hook (hooked_malloc,
// the storage of Mats without an allocator) is asked for while it lives, in
// order, and puts the plain heap back when it goes. One at a time.
class HeapSizeRecorder {
 public:
  HeapSizeRecorder();
  ~HeapSizeRecorder();
  HeapSizeRecorder(const HeapSizeRecorder&) = delete;
  HeapSizeRecorder& operator=(const HeapSizeRecorder&) = delete;
  // What the aligned heap adds to a storage request of n bytes: the hook is
  // asked for n + overhead().
  size_t overhead() const { return overhead_; }
  std::vector<size_t> sizes;

 private:
  size_t overhead_ = 0;
};

// The storage sizes `run` asks the runtime's heap for, in order (each block
// the hook gets less the aligned heap's overhead): what Mats made without an
// allocator would record in a SizeRecordingAllocator.
std::vector<size_t> heap_storage_sizes(const std::function<void()>& run);

// The storage sizes of the Mats of a blocked Winograd path, in the order
// they are made, for tiles of `tile_m` outputs, `tile_n` tiles and `tile_k`
// inputs, B transform positions and `channels` per-worker channels. The
// weight preparation: the kernel scratch (tile_m × tile_k × B a channel),
// then the weights (4-D, tile_m × tile_k by B, a K block a depth, an M block
// a channel), elements of `elemsize`.
std::vector<size_t>
winograd_weight_storage(int tile_m, int tile_k, int B, int K, int M, int channels, size_t elemsize);
// A forward over N tiles: the packed input (4-D, tile_n × tile_k by B, a K
// block a depth, an N block a channel) and the input scratch (one buffer
// when `shared`, else a channel per worker), elements of `elemsize`, then
// the accumulator (tile_n × tile_m × B 4-byte values a channel).
std::vector<size_t> winograd_forward_storage(int tile_m,
                                             int tile_n,
                                             int tile_k,
                                             int B,
                                             int N,
                                             int K,
                                             int channels,
                                             bool shared,
                                             size_t elemsize);

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_LAYER_HARNESS_H_
