// Extractor: one inference run over a loaded Net. Feed input blobs by name or
// index, ask for output blobs; the extractor runs exactly the layers the
// requested blob depends on, on the calling thread, and keeps each computed
// blob until it is destroyed (or, with release_intermediates, until the blob's
// consumer has run).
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
// copied; in-place layers work on a clone of a Mat the caller still holds.
// Errors: 0, -1 for a bad index, an unknown name (with hint lines of the
// net's inputs or outputs in the log), a blob nothing produces or a layer
// that cannot run; -100 when a result cannot be allocated, or the failing
// layer's own code.
//
// Departures from the described run:
//   - A Concat's bottoms were described as made in storage of their own and
//     copied into its top. A blob read only by a Concat and made by a
//     one-blob layer is handed its channel range of the Concat's top instead,
//     once a run of that Concat joined bottoms of the top's w, h, element
//     size and packing (the shape is kept per Concat in the net, under a
//     lock, for the extractors that follow; after the first such run only a
//     shape the run before had too, so that shapes changing from run to run
//     make no storage that goes unused). The top is made when the first
//     producer runs; a Concat whose bottoms lie channel block after channel
//     block in one storage takes it as its top (Concat::join_adjacent); a
//     producer that makes another shape gets storage of its own and the
//     Concat copies as before. The same values written once, in the same
//     place: squeezenet1_1's fire modules join without a copy, 6 % of its
//     time at FMA.
//   - An in-place layer on a shared input was described as working on a
//     clone from the blob allocator, its layout then converted, and, when
//     the clone could not be made, on the shared input itself. Here the
//     layout is converted first; if the storage is still shared the layer's
//     out-of-place forward runs (by default the same clone and in-place
//     pass; ReLU x86 reads the input and writes the rectified output in one
//     pass), else it runs in place; a copy that cannot be made returns -100
//     with the caller's blob untouched. One pass fewer for ReLU and one copy
//     fewer after a repack, the same results; the fallback would have
//     overwritten the caller's blob or another reader's data.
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
  void place_in_concat(size_t top_index, Mat& top, const NetOptions& opt);
  void record_concat(size_t layer, const std::vector<Mat>& bottoms, const Mat& top);

  ExtractorState* d;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_EXTRACTOR_H_
