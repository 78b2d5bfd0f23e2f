// The x86 classes of Packing, one per instruction-set registry. They give the
// generic class's shapes and bytes, convert 32-bit scalars between packings
// 1, 4, 8 and 16 and 8-bit scalars between 1 and 8 themselves, and hand every
// other case (16-bit scalars, pad_last_group, other pairs, packing 0) to
// Packing::forward. A 1-D bottom whose scalar count the target divides comes
// back as a view of its storage (the generic class copies it).
//
// How each level moves data: 1<->4 by 4x4 transposes in 128-bit registers at
// every level; 1<->8 element by element in SSE2 and by 8x8 transposes from AVX
// up; 1<->16 element by element below AVX-512, and there by 16x16 tiles; the
// pairs among 4, 8 and 16 copy whole lane groups. The AVX body uses no
// instruction beyond AVX and serves the FMA class as well (avx::packing_forward
// below), so a processor with AVX but neither FMA nor AVX2 runs it too.
//
// Departures from the documented behaviour:
// - The AVX class's forward: described as the FMA class's (one body for
//   both). Here the one body is compiled in the AVX object. Why: the FMA
//   object is built with FMA and F16C enabled and may hold instructions an
//   AVX-only processor lacks.
// - The 4-lane side of 1<->4: described as aligned 128-bit loads and
//   stores. Here unaligned ones. Why: a Mat over a caller's memory need not
//   be 16-byte aligned, and an aligned access faults on it; the bytes are
//   the same.
//
// Threads, ownership and errors: as Packing (nn_runtime/layer/packing.h).
#ifndef NN_RUNTIME_LAYER_X86_PACKING_X86_H_
#define NN_RUNTIME_LAYER_X86_PACKING_X86_H_

#include "nn_runtime/layer/packing.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Packing_sse2 : public Packing {
 public:
  Packing_sse2();
  ~Packing_sse2() override;
  using Packing::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // 8-bit scalars: 1<->8 here, the rest to Packing::forward.
  int forward_8bit(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace sse2

namespace avx {

// The AVX-only body of the AVX and FMA classes.
int packing_forward(const Packing& layer,
                    const Mat& bottom_blob,
                    Mat& top_blob,
                    const NetOptions& opt);
int packing_forward_8bit(const Packing& layer,
                         const Mat& bottom_blob,
                         Mat& top_blob,
                         const NetOptions& opt);

class Packing_avx : public Packing {
 public:
  Packing_avx();
  ~Packing_avx() override;
  using Packing::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  int forward_8bit(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace avx

namespace fma {

class Packing_fma : public Packing {
 public:
  Packing_fma();
  ~Packing_fma() override;
  using Packing::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  int forward_8bit(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace fma

namespace avx512 {

class Packing_avx512 : public Packing {
 public:
  Packing_avx512();
  ~Packing_avx512() override;
  using Packing::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  int forward_8bit(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_PACKING_X86_H_
