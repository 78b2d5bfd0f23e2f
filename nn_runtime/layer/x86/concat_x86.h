// The x86 classes of Concat, one per instruction-set registry. They take
// packed fp32 bottoms and, in a join along the packed axis (w of 1-D, h of
// 2-D, c of 3-D and 4-D blobs), mixed packings: the top's packing is the
// first of the class's packings that divides the joined scalar count (SSE2:
// 4; AVX and FMA: 8, 4; AVX-512: 16, 8, 4), else 1, or 1 with packing off.
// Joins along any other axis keep the bottoms' one packing. The top holds
// the generic class's scalars. Along the packed axis the bottoms are joined
// at their finest packing a; when a is below the top's packing the join
// goes into a scratch blob from `temp_alloc` that repack_mat turns into the
// top. Concat_fma runs Concat_avx's routine, which uses AVX only.
//
// Threads, ownership and errors: as Concat (nn_runtime/layer/concat.h);
// also -100 when the scratch blob cannot be made.
#ifndef NN_RUNTIME_LAYER_X86_CONCAT_X86_H_
#define NN_RUNTIME_LAYER_X86_CONCAT_X86_H_

#include <vector>

#include "nn_runtime/layer/concat.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Concat_sse2 : public Concat {
 public:
  Concat_sse2();
  ~Concat_sse2() override;
  using Concat::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Concat_avx : public Concat {
 public:
  Concat_avx();
  ~Concat_avx() override;
  using Concat::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  // The forward of `layer` with this class's routine; Concat_fma's too.
  static int forward_with(const Concat& layer,
                          const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt);
};

}  // namespace avx

namespace fma {

class Concat_fma : public Concat {
 public:
  Concat_fma();
  ~Concat_fma() override;
  using Concat::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Concat_avx512 : public Concat {
 public:
  Concat_avx512();
  ~Concat_avx512() override;
  using Concat::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONCAT_X86_H_
