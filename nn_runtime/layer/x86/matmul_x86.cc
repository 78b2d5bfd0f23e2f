// MatMul, the x86 classes' shared body (the products go to Gemm, which has
// the per-level kernels), and the SSE2 class.
#include "nn_runtime/layer/x86/matmul_x86.h"

#include "nn_runtime/layer_registry.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

MatMul_x86::MatMul_x86() : gemm(nullptr) {}

MatMul_x86::~MatMul_x86() {
  delete gemm;
}

int MatMul_x86::create_pipeline(const NetOptions& opt) {
  delete gemm;
  gemm = new_cpu_layer(LayerType::Gemm);
  if (!gemm)
    return -100;
  ParamDict pd;
  pd.set_int(2, 0);
  pd.set_int(3, transpose_b);
  pd.set_int(4, 0);
  pd.set_int(5, 0);
  pd.set_int(6, 1);
  pd.set_int(7, 0);
  pd.set_int(8, 0);
  pd.set_int(9, 0);
  pd.set_int(10, -1);
  pd.set_int(11, 0);
  pd.set_int(12, 1);
  // Their results are not examined: in this configuration (no constant
  // operand, nothing to load or prepare) none of them fails.
  gemm->load_param(pd);
  MatArrayModelBin mb(nullptr);
  gemm->load_model(mb);
  gemm->create_pipeline(opt);
  return 0;
}

int MatMul_x86::destroy_pipeline(const NetOptions& opt) {
  if (gemm) {
    gemm->destroy_pipeline(opt);
    delete gemm;
    gemm = nullptr;
  }
  return 0;
}

int MatMul_x86::product(const Mat& a,
                        const Mat& b,
                        Mat& out,
                        MatMulProducts&,
                        const NetOptions& opt) const {
  if (!gemm) {
    vexa_log(kLogError, "MatMul %s: no product layer (create_pipeline not run or failed)",
             name.c_str());
    return -1;
  }
  const std::vector<Mat> bottoms = {a, b};
  std::vector<Mat> tops = {out};
  const int code = gemm->forward(bottoms, tops, opt);
  if (code != 0)
    return code;
  // The sub-layer keeps a top of exactly its output's shape: anything else
  // means the product did not land in the view.
  return tops[0].data == out.data ? 0 : -100;
}

namespace sse2 {
MatMul_sse2::MatMul_sse2() = default;
MatMul_sse2::~MatMul_sse2() = default;
}  // namespace sse2

}  // namespace vexa
}  // namespace mirava
