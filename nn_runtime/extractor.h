// Extractor: one inference run over a loaded Net. Feed input blobs by name or
// index, ask for output blobs; the extractor runs exactly the layers the
// requested blob depends on, on the calling thread, and keeps each computed
// blob until it is destroyed (or, with release_intermediates, until a layer
// that reads it has run; a later request computes it again).
//
//   Extractor ex = net.make_extractor();
//   ex.input("data", in);                 // shares in's storage
//   Mat out;
//   if (ex.extract("prob", out) != 0)     // type 0: unpacked float32
//     return -1;
//
// Threads: one extractor is used by one thread at a time; extractors of one
// net may run on different threads at once on the CPU path, one at a time
// on OpenCL (they share the net's device memory).
// Ownership: the net must outlive the extractor. Fed Mats are shared, not
// copied; in-place layers work on a clone of a fed Mat or of storage that
// another holder shares. Copies of an extractor share its computed blobs'
// storage, each copy working on clones of them.
// Errors: 0, -1 for a bad index, an unknown name (with hint lines of the
// net's inputs or outputs in the log), a blob nothing produces or a layer
// that cannot run; -100 when a blob, a clone or a conversion cannot be
// allocated (the caller's Mat is then left as it was), or the failing
// layer's own code. Construction throws std::bad_alloc when the runtime's
// allocation hook fails.
//
// Departures from the described run, each mending a fault:
//   - A fed input was described as released once a layer read it, like any
//     blob; a fed input cannot be computed again, so a second reader failed.
//     Fed inputs stay until the extractor ends (or input() replaces them),
//     and in-place layers always work on a clone of them.
//   - A layer with several bottoms was described as running on its bottoms'
//     slots once each bottom had been computed in order. Computing a later
//     bottom may release an earlier one (a blob read by several layers
//     without a Split); the layer would then run on an empty blob. Missing
//     bottoms are computed again first, the one made last first (its layers
//     only release blobs made before it, so this ends).
//   - An in-place layer whose clone could not be made was described as
//     working on the shared blob, which would overwrite the caller's input
//     or another reader's data: it returns -100 instead. An in-place layer
//     that fails also releases the bottoms it may have half rewritten, so
//     that no later request takes them as computed.
//   - A conversion before a layer (bfloat16 cast, repacking) or of the
//     result (repacking, cast to float32, the copy out of the net's pool)
//     that could not be allocated was not checked: the layer ran on a
//     header without data, or extract returned 0 with an empty Mat. Each
//     returns -100.
//   - A bfloat16 blob was described as cast back to float32 before a layer
//     when the layer's options (after its feature mask) have bf16_storage
//     and the layer lacks support. A layer whose mask clears bf16_storage
//     was handed the 16-bit blob and read it as float32, past its end. Here
//     it is cast back whenever bf16_storage is on for the extractor and the
//     layer cannot take it, for lack of support or by its mask.
//   - Three cases the description leaves without a result fail with -1 and
//     a line: a blob that was neither fed nor is any layer's top; a layer
//     that returns 0 without making one of its tops (its reader would run
//     it again without end); a one-blob layer declared with another number
//     of bottoms or tops (an Input whose blob was not fed has none).
//   - OpenCL: a blob's ready bit was described as making it ready for the
//     extractor's life. The net's memory plan gives one image to blobs whose
//     lifetimes do not overlap, and all extractors of a net share its images,
//     so the bit outlived the data: a blob extracted after a later one came
//     back with another blob's values, and an extractor with another one's
//     result, both with 0. Here a blob is ready only while its image was last
//     written by this extractor, for this blob. Otherwise it is computed
//     again (a host Mat the extractor fed is uploaded again), and an input
//     whose image another extractor has written since, when this one did not
//     feed it or fed it from device memory, fails the extraction (-1,
//     logged). An input that no extractor has written still counts as ready,
//     as described.
//   - A layer slot left null by a failed load_model fails the run ("layer
//     %d was not loaded", -1); the producer was described as run whatever
//     it holds, a call through null.
#ifndef NN_RUNTIME_EXTRACTOR_H_
#define NN_RUNTIME_EXTRACTOR_H_

#include <cstddef>
#include <vector>

#include "nn_runtime/mat.h"

namespace mirava {
namespace dvx {
struct MatConvertParam;
struct OpenCLExternalMat;
}  // namespace dvx
namespace vexa {

class Allocator;
class ExtractorState;
class Net;
class NetOptions;

class Extractor {
 public:
  virtual ~Extractor();
  // Copies share the computed blobs' storage.
  Extractor(const Extractor& other);
  Extractor& operator=(const Extractor& other);

  // The allocator of blobs created from here on.
  void set_blob_alloc(Allocator* allocator);

  int input(const char* blob_name, const Mat& in);
  int input(int blob_index, const Mat& in);

  // type 0: a plain float32 Mat of packing 1; any other type: as stored.
  int extract(const char* blob_name, Mat& feat, int type = 0);
  int extract(int blob_index, Mat& feat, int type = 0);

  // OpenCL only: the caller's device memory as an input (the fill is not
  // waited for), and a blob written into the caller's device memory (waited
  // for). Its w and h must equal the blob's, its c be at least the blob's.
  int input(const char* blob_name,
            const dvx::OpenCLExternalMat& in,
            const dvx::MatConvertParam& params);
  int input(int blob_index, const dvx::OpenCLExternalMat& in, const dvx::MatConvertParam& params);
  int extract(const char* blob_name,
              const dvx::OpenCLExternalMat& feat,
              const dvx::MatConvertParam& params);
  int extract(int blob_index,
              const dvx::OpenCLExternalMat& feat,
              const dvx::MatConvertParam& params);

 private:
  friend class Net;
  explicit Extractor(const Net* net);
  int forward_layer(int layer_index);
  int do_forward_layer(int layer_index);
  int run_layer(int layer_index, const NetOptions& opt);
  int extract_on_cpu(int blob_index, Mat& feat, int type);
  // Releases a blob's slot after a layer read it; fed inputs stay.
  void release_after_read(int blob_index);

  ExtractorState* d;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_EXTRACTOR_H_
