// Mat: the one tensor type of the runtime. A small header over
// reference-counted storage: copying a Mat shares its buffer, and the last
// holder frees it through the allocator recorded in the header (the aligned
// heap of allocator.h when that is null).
//
//   Mat blob;
//   blob.create(w, h, c, 4u, opt.blob_alloc);  // fp32, one scalar per element
//   if (blob.empty())
//     return -100;
//   float* channel = static_cast<float*>(blob.data) + q * blob.cstep;
//
// Layout: one to four dimensions, w innermost, c outermost. Channels lie one
// after another `cstep` elements apart; for dims 3 and 4 `cstep` is rounded
// up so that every channel starts on a 16-byte boundary (dims 1 and 2 are
// never rounded). An element holds `packing` scalars, so `elemsize` is the
// bytes per scalar times `packing`. The reference count lives in the 4 bytes
// right after the element storage of the same block.
//
// Threads: the reference count changes atomically, so headers sharing one
// buffer may be copied and released on different threads; one header must
// not be changed by two threads at once, and writes to shared storage are
// the callers' business.
// Ownership: a Mat over external memory (the wrapping constructor) has no
// reference count and never frees it; that memory must outlive every copy.
// Errors: an allocation failure leaves `data` null (test empty()); so do
// negative or overflowing sizes. A reshape to another element count gives an
// empty Mat. Fresh storage is not cleared.
//
// Departures from the documented behaviour:
// - A failed allocation is tried again. Described: create with the same
//   shape, element size, packing and allocator returns at once, keeping the
//   storage. Here it returns at once only when the Mat has storage (or
//   holds nothing); one whose allocation failed allocates again. Why: a
//   blob whose allocation failed once stayed empty at every later
//   inference of that shape, even after memory came back.
// - Sizes checked. Described: the shape is stored and cstep computed in int
//   arithmetic, unchecked. Here negative or overflowing sizes, and element
//   size 0 for dims 3 and 4, leave the Mat released (dims 0). Why: the
//   arithmetic is undefined for such sizes.
// - Reshaping a Mat without storage. Described: only the element counts are
//   compared, so a shaped Mat without data reshapes to a header of the new
//   shape with null data. Here it gives an empty Mat. Why: the repacking
//   path of that reshape copies from the null storage.
#ifndef NN_RUNTIME_MAT_H_
#define NN_RUNTIME_MAT_H_

#include <cstddef>

namespace mirava {
namespace vexa {

class Allocator;

class Mat {
 public:
  // Empty: every field zero.
  Mat();
  // A 1-D header over `data` that this Mat does not own (no reference count).
  Mat(int w, void* data, size_t elemsize, Allocator* allocator = nullptr);
  Mat(const Mat& other);
  Mat& operator=(const Mat& other);
  ~Mat();

  // Drops this header's hold on the storage; the last holder frees it. All
  // fields but `allocator` become zero.
  void release();

  // Gives the Mat the shape and fresh storage (uninitialised). Keeps the
  // current storage and contents when dims, sizes, elemsize, packing and
  // allocator are all unchanged.
  void create(int w, size_t elemsize, Allocator* allocator = nullptr);
  void create(int w, int h, size_t elemsize, Allocator* allocator = nullptr);
  void create(int w, int h, int c, size_t elemsize, Allocator* allocator = nullptr);
  void create(int w, int h, int d, int c, size_t elemsize, Allocator* allocator = nullptr);
  void create(int w, size_t elemsize, int packing, Allocator* allocator);
  void create(int w, int h, size_t elemsize, int packing, Allocator* allocator);
  void create(int w, int h, int c, size_t elemsize, int packing, Allocator* allocator);
  void create(int w, int h, int d, int c, size_t elemsize, int packing, Allocator* allocator);
  // The shape, elemsize and packing of `other`; a dims 0 `other` changes
  // nothing.
  void create_same_shape(const Mat& other, Allocator* allocator = nullptr);

  // A deep copy with storage of its own; empty for an empty source.
  Mat clone(Allocator* allocator = nullptr) const;

  // The same elements under another shape: shares the storage when the
  // channel stride allows it, else copies into storage from `allocator`.
  Mat reshape(int w, Allocator* allocator = nullptr) const;
  Mat reshape(int w, int h, Allocator* allocator = nullptr) const;
  Mat reshape(int w, int h, int c, Allocator* allocator = nullptr) const;
  Mat reshape(int w, int h, int d, int c, Allocator* allocator = nullptr) const;

  // True when there is no storage or total() is 0.
  bool empty() const;
  // cstep * c, in elements.
  size_t total() const;

  void* data;
  int* refcount;
  size_t elemsize;
  int packing;
  Allocator* allocator;
  int dims;
  int w;
  int h;
  int d;
  int c;
  size_t cstep;

 private:
  void create_shape(int dims,
                    int w,
                    int h,
                    int d,
                    int c,
                    size_t elemsize,
                    int packing,
                    Allocator* allocator);
  // A header sharing this Mat's storage with another shape.
  Mat shared_view(int dims, int w, int h, int d, int c) const;
  Mat reshape_flat(int dims, int w, int h, Allocator* allocator) const;
  Mat reshape_channels(int dims, int w, int h, int d, int c, Allocator* allocator) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_MAT_H_
