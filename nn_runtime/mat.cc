/*
 * Manages tensor headers over shared, counted storage blocks. Creation funnels into create_shape,
 * which drops the old block, checks the sizes, stores the shape and only then allocates, putting
 * the count behind the elements. Copies and views take another hold on the same block, and release
 * gives one back. Reshaping compares element counts without padding, then shares the block if the
 * new channel stride fits it, or else copies channel by channel.
 */
#include "nn_runtime/mat.h"

#include <cstdint>
#include <cstring>

#include "nn_runtime/allocator.h"

namespace mirava {
namespace vexa {
namespace {

constexpr size_t kChannelAlignment = 16;
constexpr size_t kRefcountSize = sizeof(int);

// The addition can wrap, so channel_step and create_shape bound the value before calling. 100
// rounded to 16 is 115 / 16 * 16 = 112.
size_t round_up(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// a * b, false on overflow.
bool multiply(size_t a, size_t b, size_t* product) {
  // On overflow the wrapped product is still stored, so callers must not use it after false.
  return !__builtin_mul_overflow(a, b, product);
}

// Elements per channel under the stride rule (dims 3 and 4 round each
// channel to 16 bytes); false when the sizes overflow.
bool channel_step(int dims, size_t channel_elements, size_t elemsize, size_t* cstep) {
  if (dims <= 2) {
    *cstep = channel_elements;
    return true;
  }
  if (elemsize == 0)
    return false;
  size_t bytes;
  // Leaves headroom so that the rounding cannot wrap. A 5 x 5 channel of 4-byte elements takes 100
  // bytes, rounded to 112, so the step is 28 elements instead of 25.
  if (!multiply(channel_elements, elemsize, &bytes) || bytes > SIZE_MAX - kChannelAlignment)
    return false;
  *cstep = round_up(bytes, kChannelAlignment) / elemsize;
  return true;
}

// w * h * d * c as a count; false for a negative size or an overflow.
bool element_count(int w, int h, int d, int c, size_t* count) {
  // Must come before the casts, which would turn a negative size into a huge count.
  if (w < 0 || h < 0 || d < 0 || c < 0)
    return false;
  size_t n = static_cast<size_t>(w);
  return multiply(n, static_cast<size_t>(h), &n) && multiply(n, static_cast<size_t>(d), &n) &&
         multiply(n, static_cast<size_t>(c), count);
}

// Relaxed order is enough, as the caller's source header already holds the block and keeps it
// alive. A null count means external memory or no storage.
void increment(int* refcount) {
  if (refcount)
    __atomic_add_fetch(refcount, 1, __ATOMIC_RELAXED);
}

}  // namespace

Mat::Mat()
    : data(nullptr),
      refcount(nullptr),
      elemsize(0),
      packing(0),
      allocator(nullptr),
      dims(0),
      w(0),
      h(0),
      d(0),
      c(0),
      cstep(0) {}

// The null count keeps release from freeing the memory. A later create with the same width,
// element size and allocator, and packing 1, keeps writing to this external memory.
Mat::Mat(int w_, void* data_, size_t elemsize_, Allocator* allocator_)
    : data(data_),
      refcount(nullptr),
      elemsize(elemsize_),
      packing(1),
      allocator(allocator_),
      dims(1),
      w(w_),
      h(1),
      d(1),
      c(1),
      cstep(static_cast<size_t>(w_ > 0 ? w_ : 0)) {}

Mat::Mat(const Mat& other)
    : data(other.data),
      refcount(other.refcount),
      elemsize(other.elemsize),
      packing(other.packing),
      allocator(other.allocator),
      dims(other.dims),
      w(other.w),
      h(other.h),
      d(other.d),
      c(other.c),
      cstep(other.cstep) {
  increment(refcount);
}

Mat& Mat::operator=(const Mat& other) {
  // Without this test release would zero the very fields that are copied below.
  if (this == &other)
    return *this;
  // Take the new hold first: `other` may be a copy that shares our storage.
  increment(other.refcount);
  release();
  data = other.data;
  refcount = other.refcount;
  elemsize = other.elemsize;
  packing = other.packing;
  allocator = other.allocator;
  dims = other.dims;
  w = other.w;
  h = other.h;
  d = other.d;
  c = other.c;
  cstep = other.cstep;
  return *this;
}

Mat::~Mat() {
  release();
}

// The count lies in the block it guards, so freeing data frees both. That needs data to be the
// block's start and the recorded allocator to outlive the last holder.
void Mat::release() {
  // acq_rel: the holder that frees must see every other holder's writes.
  if (refcount && __atomic_sub_fetch(refcount, 1, __ATOMIC_ACQ_REL) == 0) {
    if (allocator)
      allocator->deallocate(data);
    else
      aligned_heap_free(data);
  }
  // With the count cleared, a second release, such as the destructor's after an explicit call,
  // does nothing.
  data = nullptr;
  refcount = nullptr;
  elemsize = 0;
  packing = 0;
  dims = 0;
  w = 0;
  h = 0;
  d = 0;
  c = 0;
  cstep = 0;
}

// When everything matches, the block is kept even if other headers share it, so create does not
// promise private storage.
void Mat::create_shape(int dims_,
                       int w_,
                       int h_,
                       int d_,
                       int c_,
                       size_t elemsize_,
                       int packing_,
                       Allocator* allocator_) {
  // A failed allocation of the same shape is retried rather than kept.
  if (dims == dims_ && w == w_ && h == h_ && d == d_ && c == c_ && elemsize == elemsize_ &&
      packing == packing_ && allocator == allocator_ && (data || total() == 0))
    return;

  // The old block goes before the new one is requested, so the previous contents are lost even
  // when the checks or the allocation below fail.
  release();

  size_t channel_elements;
  size_t step;
  size_t bytes;
  // Padding applies per channel, so w * h * d is counted first and c multiplies the padded step.
  // The last bound leaves room for up to 3 bytes of rounding plus the 4-byte count.
  if (!element_count(w_, h_, d_, 1, &channel_elements) || c_ < 0 ||
      !channel_step(dims_, channel_elements, elemsize_, &step) ||
      !multiply(step, static_cast<size_t>(c_), &bytes) || !multiply(bytes, elemsize_, &bytes) ||
      bytes > SIZE_MAX - 2 * kRefcountSize) {
    // Sizes that no storage can hold leave the Mat empty.
    return;
  }

  // The shape is stored before allocating, so a failed allocation leaves a readable shape with
  // null data, and the next identical create tries again.
  elemsize = elemsize_;
  packing = packing_;
  allocator = allocator_;
  dims = dims_;
  w = w_;
  h = h_;
  d = d_;
  c = c_;
  cstep = step;

  // Rounding keeps the count aligned for an int: five 1-byte elements take 8 bytes, the count sits
  // at offset 8, and the block is 12 bytes long.
  const size_t totalsize = round_up(bytes, kRefcountSize);
  if (totalsize == 0)
    return;
  void* storage = allocator ? allocator->allocate(totalsize + kRefcountSize)
                            : aligned_heap_allocate(totalsize + kRefcountSize);
  if (!storage)
    return;
  data = storage;
  refcount = reinterpret_cast<int*>(static_cast<unsigned char*>(storage) + totalsize);
  *refcount = 1;
}

// Unused dimensions are passed as 1 so that the size products hold, and overloads without a
// packing argument record 1.
void Mat::create(int w_, size_t elemsize_, Allocator* allocator_) {
  create_shape(1, w_, 1, 1, 1, elemsize_, 1, allocator_);
}
void Mat::create(int w_, int h_, size_t elemsize_, Allocator* allocator_) {
  create_shape(2, w_, h_, 1, 1, elemsize_, 1, allocator_);
}
void Mat::create(int w_, int h_, int c_, size_t elemsize_, Allocator* allocator_) {
  create_shape(3, w_, h_, 1, c_, elemsize_, 1, allocator_);
}
void Mat::create(int w_, int h_, int d_, int c_, size_t elemsize_, Allocator* allocator_) {
  create_shape(4, w_, h_, d_, c_, elemsize_, 1, allocator_);
}
// Packing is only recorded and never multiplies the size, since elemsize_ covers the whole
// element: 32 floats in packs of 4 are w_ 8 and elemsize_ 16, 128 bytes.
void Mat::create(int w_, size_t elemsize_, int packing_, Allocator* allocator_) {
  create_shape(1, w_, 1, 1, 1, elemsize_, packing_, allocator_);
}
void Mat::create(int w_, int h_, size_t elemsize_, int packing_, Allocator* allocator_) {
  create_shape(2, w_, h_, 1, 1, elemsize_, packing_, allocator_);
}
void Mat::create(int w_, int h_, int c_, size_t elemsize_, int packing_, Allocator* allocator_) {
  create_shape(3, w_, h_, 1, c_, elemsize_, packing_, allocator_);
}
void Mat::create(int w_,
                 int h_,
                 int d_,
                 int c_,
                 size_t elemsize_,
                 int packing_,
                 Allocator* allocator_) {
  create_shape(4, w_, h_, d_, c_, elemsize_, packing_, allocator_);
}

// The channel step is computed afresh from the sizes, not copied, so it can differ from that of
// other; clone allows for this.
void Mat::create_same_shape(const Mat& other, Allocator* allocator_) {
  switch (other.dims) {
    case 1:
      create(other.w, other.elemsize, other.packing, allocator_);
      break;
    case 2:
      create(other.w, other.h, other.elemsize, other.packing, allocator_);
      break;
    case 3:
      create(other.w, other.h, other.c, other.elemsize, other.packing, allocator_);
      break;
    case 4:
      create(other.w, other.h, other.d, other.c, other.elemsize, other.packing, allocator_);
      break;
    default:
      break;
  }
}

Mat Mat::clone(Allocator* allocator_) const {
  if (empty())
    return Mat();
  Mat copy;
  copy.create_same_shape(*this, allocator_);
  if (copy.empty())
    return copy;
  // Equal steps allow one copy, padding included. Otherwise each channel is copied without its
  // padding, which stays unset in the copy.
  if (copy.cstep == cstep) {
    std::memcpy(copy.data, data, cstep * c * elemsize);
  } else {
    const size_t channel_bytes = static_cast<size_t>(w) * h * d * elemsize;
    for (int q = 0; q < c; q++) {
      std::memcpy(static_cast<unsigned char*>(copy.data) + q * copy.cstep * elemsize,
                  static_cast<const unsigned char*>(data) + q * cstep * elemsize, channel_bytes);
    }
  }
  return copy;
}

// Copying the header takes a hold on the storage, so the view may outlive this Mat unless the
// memory is external.
Mat Mat::shared_view(int dims_, int w_, int h_, int d_, int c_) const {
  Mat view(*this);
  view.dims = dims_;
  view.w = w_;
  view.h = h_;
  view.d = d_;
  view.c = c_;
  // Only called where the new channel stride is dense or equals ours.
  size_t channel_elements = static_cast<size_t>(w_) * h_ * d_;
  channel_step(dims_, channel_elements, elemsize, &view.cstep);
  return view;
}

Mat Mat::reshape(int w_, Allocator* allocator_) const {
  return reshape_flat(1, w_, 1, allocator_);
}

Mat Mat::reshape(int w_, int h_, Allocator* allocator_) const {
  return reshape_flat(2, w_, h_, allocator_);
}

Mat Mat::reshape(int w_, int h_, int c_, Allocator* allocator_) const {
  return reshape_channels(3, w_, h_, 1, c_, allocator_);
}

Mat Mat::reshape(int w_, int h_, int d_, int c_, Allocator* allocator_) const {
  return reshape_channels(4, w_, h_, d_, c_, allocator_);
}

// A flat shape has no gaps, so sharing needs a source without padding. With floats, 4 x 4 x 3 has
// step 16 and is shared; 5 x 5 x 3 has step 28, so its 75 elements are packed into new storage.
Mat Mat::reshape_flat(int dims_, int w_, int h_, Allocator* allocator_) const {
  size_t wanted;
  size_t have;
  if (!data || !element_count(w_, h_, 1, 1, &wanted) || !element_count(w, h, d, c, &have) ||
      wanted != have)
    return Mat();
  const size_t channel_elements = static_cast<size_t>(w) * h * d;
  if (dims <= 2 || cstep == channel_elements)
    return shared_view(dims_, w_, h_, 1, 1);
  // Padded channels: pack them densely into new storage.
  Mat packed;
  if (dims_ == 1)
    packed.create(w_, elemsize, packing, allocator_);
  else
    packed.create(w_, h_, elemsize, packing, allocator_);
  if (packed.empty())
    return packed;
  const size_t channel_bytes = channel_elements * elemsize;
  for (int q = 0; q < c; q++) {
    std::memcpy(static_cast<unsigned char*>(packed.data) + q * channel_bytes,
                static_cast<const unsigned char*>(data) + q * cstep * elemsize, channel_bytes);
  }
  return packed;
}

Mat Mat::reshape_channels(int dims_, int w_, int h_, int d_, int c_, Allocator* allocator_) const {
  size_t wanted;
  size_t have;
  if (!data || !element_count(w_, h_, d_, c_, &wanted) || !element_count(w, h, d, c, &have) ||
      wanted != have)
    return Mat();
  if (dims >= 3) {
    // Same channel count: same per-channel element count, so the same stride.
    if (c_ == c)
      return shared_view(dims_, w_, h_, d_, c_);
    // Another channel count goes through a flat form, whose dims of 1 end the recursion after one
    // step. If that form got no storage, the second call returns an empty Mat. Both steps may
    // copy.
    return reshape_flat(1, static_cast<int>(wanted), 1, allocator_)
        .reshape_channels(dims_, w_, h_, d_, c_, allocator_);
  }
  // Dense source (dims 1 or 2): share when the channels need no padding.
  const size_t channel_elements = static_cast<size_t>(w_) * h_ * d_;
  size_t padded;
  if (!channel_step(dims_, channel_elements, elemsize, &padded))
    return Mat();
  if (padded == channel_elements)
    return shared_view(dims_, w_, h_, d_, c_);
  Mat spread;
  spread.create_shape(dims_, w_, h_, d_, c_, elemsize, packing, allocator_);
  if (spread.empty())
    return spread;
  const size_t channel_bytes = channel_elements * elemsize;
  // The source is dense and the target padded: 75 floats as 5 x 5 x 3 are read at bytes 0, 100 and
  // 200 and written at 0, 112 and 224.
  for (int q = 0; q < c_; q++) {
    std::memcpy(static_cast<unsigned char*>(spread.data) + q * spread.cstep * elemsize,
                static_cast<const unsigned char*>(data) + q * channel_bytes, channel_bytes);
  }
  return spread;
}

bool Mat::empty() const {
  return data == nullptr || total() == 0;
}

// Padding counts too: 5 x 5 x 3 floats give 28 * 3 = 84, not 75.
size_t Mat::total() const {
  return cstep * c;
}

}  // namespace vexa
}  // namespace mirava
