// The element-wise and per-channel layers, UnaryOp, BinaryOp and the
// activations of type 5 and 6, next to oneDNN's eltwise, binary,
// batch_normalization and prelu on the same data in the same layout.
// Threshold has no oneDNN counterpart: it is timed next to a memcpy of its
// bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"

namespace nn_layer_bench {

namespace {

// Supplies benchmark rows that set element-wise layers beside a reference doing the same or the
// nearest work. The oneDNN runners build a primitive from descriptors, fill its memories with
// seeded values and hand a DnnlRun to the shared timing loop; a memcpy or a C library loop serves
// a few rows instead. elementwise_rows returns its table to the caller, while the two register
// functions register their own rows. Closures carry the row parameters by value, because they run
// after the function that made them has returned.
void run_dnnl_binary(benchmark::State& state,
                     dnnl::algorithm algorithm,
                     const Shape& s,
                     bool broadcast) {
  // The broadcast form asks for no packing, so the data stays in plain nchw like the per-channel
  // operand below, as the row labels say.
  const int packing = packing_for(s.c, !broadcast);
  const dnnl::memory::desc md = data_desc(s, packing);
  const dnnl::memory::desc other =
      broadcast ? dnnl::memory::desc({1, s.c, 1, 1}, dnnl::memory::data_type::f32,
                                     dnnl::memory::format_tag::nchw)
                : md;
  dnnl::binary::primitive_desc pd(dnnl::binary::desc(algorithm, md, other, md), engine());
  dnnl::memory a(md, engine()), b(other, engine());
  fill(a, values(s, 11u, false));
  fill(b, values(s, 12u, false));
  // Two blobs into a third, as Eltwise makes its top; the per-channel
  // forms in place, as Scale and Bias work.
  dnnl::memory dst = broadcast ? a : dnnl::memory(md, engine());
  // dnnl::memory is a handle, so a dst copied from `a` shares its buffer and the primitive
  // overwrites its first source.
  DnnlRun run{dnnl::binary(pd), {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, packing);
}

// Inference with given statistics: use_global_stats makes mean and variance inputs instead of
// values computed from the data. With scale and shift that makes four per-channel vectors,
// matching the 4 in the BatchNorm row of elementwise_rows.
void run_dnnl_batch_norm(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  dnnl::batch_normalization_forward::primitive_desc pd(
      dnnl::batch_normalization_forward::desc(dnnl::prop_kind::forward_inference, md, 1e-5f,
                                              dnnl::normalization_flags::use_global_stats |
                                                  dnnl::normalization_flags::use_scale |
                                                  dnnl::normalization_flags::use_shift),
      engine());
  dnnl::memory src(md, engine());
  fill(src, values(s, 11u, false));
  const dnnl::memory::desc vec({s.c}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::a);
  DnnlRun run{dnnl::batch_normalization_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}}};
  int seed = 0;
  // Seeds 77 to 80 go to mean, variance, scale and shift in this order, so each gets its own
  // values. Only the variance is drawn positive, because its square root is taken.
  for (int arg : {DNNL_ARG_MEAN, DNNL_ARG_VARIANCE, DNNL_ARG_SCALE, DNNL_ARG_SHIFT}) {
    dnnl::memory m(vec, engine());
    fill(m, values({"", s.c, 1, 1}, 77u + seed, arg == DNNL_ARG_VARIANCE));
    // The map keeps its own handle, so the buffer stays alive after `m` goes out of scope.
    run.args[arg] = m;
    seed++;
  }
  time_dnnl(state, run, s, packing);
}

// Multiplies negative inputs by one slope per channel, in place. The data uses the level's packing
// while the slopes stay in nchw, where {1, C, 1, 1} is simply C floats in a row.
void run_dnnl_prelu(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  const dnnl::memory::desc wd({1, s.c, 1, 1}, dnnl::memory::data_type::f32,
                              dnnl::memory::format_tag::nchw);
  dnnl::prelu_forward::primitive_desc pd(
      dnnl::prelu_forward::desc(dnnl::prop_kind::forward_inference, md, wd), engine());
  dnnl::memory src(md, engine()), weights(wd, engine());
  fill(src, values(s, 11u, false));
  fill(weights, values({"", s.c, 1, 1}, 77u, false));
  DnnlRun run{dnnl::prelu_forward(pd),
              {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, src}}};
  time_dnnl(state, run, s, packing);
}

}  // namespace

// Each entry holds the row name, our layer, the reference closure and a label for what that
// closure runs. Inside the layer's braces, the number after the parameter function counts
// per-channel weight vectors (4 for BatchNorm, 1 for PReLU, Scale and Bias, otherwise 0), and the
// last number is 2 for the Eltwise rows, which take two blobs.
std::vector<Row> elementwise_rows() {
  auto none = [](ParamDict&, int) {};
  // Returns a runner instead of running it. The parameters are gone once this lambda returns, so
  // the inner [=] has to copy them.
  auto eltwise = [](dnnl::algorithm a, float alpha, float beta, bool positive) {
    return [=](benchmark::State& st, const Shape& s) {
      run_dnnl_eltwise(st, a, alpha, beta, s, positive, true);
    };
  };
  using A = dnnl::algorithm;
  auto channels = [](ParamDict& pd, int c) { pd.set_int(0, c); };
  // Function parameters are repeated on both sides, as with ELU's 0.1, and the log and sqrt rows
  // set the positive flag in both places to stay in the function's domain. Dropout at 0.5 is
  // matched by eltwise_linear, alpha * x + beta, which turns 3 into 1.5.
  return {
      {"AbsVal",
       {"AbsVal", none, 0, true, false, 1},
       eltwise(A::eltwise_abs, 0, 0, false),
       "eltwise_abs"},
      {"BNLL",
       {"BNLL", none, 0, true, false, 1},
       eltwise(A::eltwise_soft_relu, 0, 0, false),
       "eltwise_soft_relu"},
      {"ELU",
       {"ELU", [](ParamDict& pd, int) { pd.set_float(0, 0.1f); }, 0, true, false, 1},
       eltwise(A::eltwise_elu, 0.1f, 0, false),
       "eltwise_elu"},
      // CELU with alpha 1 is ELU with alpha 1.
      {"CELU",
       {"CELU", [](ParamDict& pd, int) { pd.set_float(0, 1.f); }, 0, false, false, 1},
       eltwise(A::eltwise_elu, 1.f, 0, false),
       "eltwise_elu"},
      {"Exp",
       {"Exp", none, 0, true, false, 1},
       eltwise(A::eltwise_exp, 0, 0, false),
       "eltwise_exp"},
      {"Log", {"Log", none, 0, true, true, 1}, eltwise(A::eltwise_log, 0, 0, true), "eltwise_log"},
      {"ReLU",
       {"ReLU", none, 0, true, false, 1},
       eltwise(A::eltwise_relu, 0, 0, false),
       "eltwise_relu"},
      {"Sigmoid",
       {"Sigmoid", none, 0, true, false, 1},
       eltwise(A::eltwise_logistic, 0, 0, false),
       "eltwise_logistic"},
      {"Dropout",
       {"Dropout", [](ParamDict& pd, int) { pd.set_float(0, 0.5f); }, 0, true, false, 1},
       eltwise(A::eltwise_linear, 0.5f, 0, false),
       "eltwise_linear"},
      {"BatchNorm",
       {"BatchNorm", channels, 4, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_batch_norm(st, s); },
       "batch_normalization"},
      {"PReLU",
       {"PReLU", channels, 1, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_prelu(st, s); },
       "prelu"},
      {"Eltwise_add",
       {"Eltwise", [](ParamDict& pd, int) { pd.set_int(0, 1); }, 0, true, false, 2},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_add, s, false); },
       "binary_add"},
      {"Eltwise_mul",
       {"Eltwise", [](ParamDict& pd, int) { pd.set_int(0, 0); }, 0, true, false, 2},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_mul, s, false); },
       "binary_mul"},
      {"Eltwise_max",
       {"Eltwise", [](ParamDict& pd, int) { pd.set_int(0, 2); }, 0, true, false, 2},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_max, s, false); },
       "binary_max"},
      {"Scale",
       {"Scale", channels, 1, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_mul, s, true); },
       "binary_mul (per channel, nchw)"},
      {"Bias",
       {"Bias", channels, 1, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_add, s, true); },
       "binary_add (per channel, nchw)"},
      {"TanH",
       {"TanH", none, 0, true, false, 1},
       eltwise(A::eltwise_tanh, 0, 0, false),
       "eltwise_tanh"},
      {"Threshold",
       {"Threshold", none, 0, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy"},
      // UnaryOp (op_type) next to the oneDNN eltwise of the same function.
      {"UnaryOp_abs",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 0); }, 0, true, false, 1},
       eltwise(A::eltwise_abs, 0, 0, false),
       "eltwise_abs"},
      {"UnaryOp_square",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 4); }, 0, true, false, 1},
       eltwise(A::eltwise_square, 0, 0, false),
       "eltwise_square"},
      {"UnaryOp_sqrt",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 5); }, 0, true, true, 1},
       eltwise(A::eltwise_sqrt, 0, 0, true),
       "eltwise_sqrt"},
      {"UnaryOp_exp",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 7); }, 0, true, false, 1},
       eltwise(A::eltwise_exp, 0, 0, false),
       "eltwise_exp"},
      {"UnaryOp_log",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 8); }, 0, true, true, 1},
       eltwise(A::eltwise_log, 0, 0, true),
       "eltwise_log"},
      {"UnaryOp_tanh",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 16); }, 0, true, false, 1},
       eltwise(A::eltwise_tanh, 0, 0, false),
       "eltwise_tanh"},
      {"UnaryOp_round",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 18); }, 0, true, false, 1},
       eltwise(A::eltwise_round, 0, 0, false),
       "eltwise_round"},
  };
}

// ------------------------------------------------------------------ BinaryOp
//
// BinaryOp add, sub, mul, div, max and min next to oneDNN binary on
// 64×56×56: same shape (a new top), one value per channel and a constant
// (in place), in the level's packing; pow and atan2 (same shape) next to a
// loop of powf / atan2f.

namespace {

// Two operands (or one and a constant) as BinaryOp takes them, and oneDNN's
// binary on the same layout.
enum class Operand { kSame, kPerChannel, kScalar };

// Describes one BinaryOp row without creating data: the blobs are built when the bottoms closure
// is called. The last field is the byte size of one full operand, 64 * 56 * 56 * 4 = 802816,
// whatever the operand form.
BlobLayer binary_layer(int op_type, Operand operand, const Shape& s) {
  const bool positive = op_type == 6;  // pow: positive bases take the vector path
  return {"BinaryOp",
          [=](ParamDict& pd) {
            pd.set_int(0, op_type);
            // The constant travels as parameters, so the bottoms closure adds no second blob for
            // this form.
            if (operand == Operand::kScalar) {
              pd.set_int(1, 1);
              pd.set_float(2, 1.25f);
            }
          },
          nullptr,
          [=] {
            // Sizes are given as w, h, c after the dimension count, the reverse of Shape's c, h,
            // w. The second operand, when there is one, is drawn positive for each op, which gives
            // div positive divisors.
            std::vector<Mat> b{plain_blob({3, s.w, s.h, s.c}, values(s, 11u, positive))};
            if (operand == Operand::kSame)
              b.push_back(plain_blob({3, s.w, s.h, s.c}, values(s, 12u, true)));
            if (operand == Operand::kPerChannel)
              b.push_back(plain_blob({3, 1, 1, s.c}, values({"", s.c, 1, 1}, 12u, true)));
            return b;
          },
          true,
          1,
          static_cast<int64_t>(s.c) * s.h * s.w * 4};
}

// Unlike run_dnnl_binary, this keeps the second operand in the level's packing too, so the
// broadcast forms also run on packed data.
void run_dnnl_binary_operand(benchmark::State& state,
                             dnnl::algorithm algorithm,
                             Operand operand,
                             const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  // Dimensions of size 1 are broadcast over md: {1, C, 1, 1} spreads one value over each channel's
  // plane, {1, 1, 1, 1} one value over the whole blob.
  const dnnl::memory::desc other =
      operand == Operand::kSame ? md
      : operand == Operand::kPerChannel
          ? dnnl::memory::desc({1, s.c, 1, 1}, dnnl::memory::data_type::f32, tag_for(packing))
          : dnnl::memory::desc({1, 1, 1, 1}, dnnl::memory::data_type::f32, tag_for(packing));
  dnnl::binary::primitive_desc pd(dnnl::binary::desc(algorithm, md, other, md), engine());
  dnnl::memory a(md, engine()), b(other, engine());
  fill(a, values(s, 11u, false));
  fill(b, values(s, 12u, true));
  // A new top from two blobs; the constant in place, as our scalar mode.
  dnnl::memory dst = operand == Operand::kScalar ? a : dnnl::memory(md, engine());
  DnnlRun run{dnnl::binary(pd), {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, packing);
}

// powf or atan2f of every pair, the C library's loop.
void run_library_pairs(benchmark::State& state, bool pow, const Shape& s) {
  // Bases are drawn positive only for pow, since a negative base with a fractional exponent gives
  // NaN. For atan2 the first operand keeps both signs and the second stays positive, so results
  // lie between -pi/2 and pi/2.
  const std::vector<float> a = values(s, 11u, pow), b = values(s, 12u, true);
  std::vector<float> out(a.size());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      for (size_t i = 0; i < a.size(); i++)
        out[i] = pow ? std::pow(a[i], b[i]) : std::atan2(a[i], b[i]);
    });
    // Nothing else reads `out`, so without this the compiler could drop the loop being timed.
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(seconds);
  }
  // Counts one operand, as binary_layer does for our row, so both rates share a base: 200704
  // floats are 802816 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()) * 4);
}

}  // namespace

void register_binary_op_rows() {
  const Shape s = kRegionShape;
  using A = dnnl::algorithm;
  // Ties our op_type number to the oneDNN algorithm of the same operation; a wrong pair would
  // compare two different operations without any error.
  struct BinaryRow {
    const char* name;
    int op_type;
    A algorithm;
  };
  const BinaryRow kBinary[] = {{"add", 0, A::binary_add}, {"sub", 1, A::binary_sub},
                               {"mul", 2, A::binary_mul}, {"div", 3, A::binary_div},
                               {"max", 4, A::binary_max}, {"min", 5, A::binary_min}};
  const std::pair<const char*, Operand> kOperands[] = {
      {"same", Operand::kSame}, {"channel", Operand::kPerChannel}, {"scalar", Operand::kScalar}};
  for (const BinaryRow& row : kBinary) {
    for (const auto& operand : kOperands) {
      // Copied so that the closure holds plain values and no reference into the local tables,
      // which are gone when the row runs.
      const Operand o = operand.second;
      const A a = row.algorithm;
      register_blob_row(std::string("BinaryOp_") + row.name + "_" + operand.first, s.name,
                        binary_layer(row.op_type, o, s),
                        [a, o, s](benchmark::State& st) { run_dnnl_binary_operand(st, a, o, s); });
    }
  }
  // Op type 6 is the one for which binary_layer draws positive bases, matching the `true` passed
  // to the library loop.
  register_blob_row("BinaryOp_pow_same_powf", s.name, binary_layer(6, Operand::kSame, s),
                    [s](benchmark::State& st) { run_library_pairs(st, true, s); });
  register_blob_row("BinaryOp_atan2_same_atan2f", s.name, binary_layer(10, Operand::kSame, s),
                    [s](benchmark::State& st) { run_library_pairs(st, false, s); });
}

// ------------------------------------------- the activations of type 5, 6
//
// 64×56×56 and 256×14×14 (c×h×w) at the level's widest packing. The
// activations HardSigmoid, HardSwish, SELU, Mish and Swish work in place next
// to oneDNN's eltwise_hardswish, eltwise_hardswish (oneDNN 2.6 has no hard
// sigmoid: the nearest algorithm, stated), eltwise_elu (SELU is ELU with one
// more multiply, stated), eltwise_mish and eltwise_swish.

void register_activation_rows() {
  using A = dnnl::algorithm;
  auto none = [](ParamDict&, int) {};
  struct Activation {
    const char* name;
    OurLayer ours;
    A algorithm;
    float alpha, beta;
  };
  // SELU's reference takes SELU's alpha but not its outer factor of about 1.0507: for x = -1 it
  // gives 1.6732632 * (1/e - 1), about -1.058, where SELU gives about -1.111. Swish needs alpha 1,
  // since eltwise_swish computes x * sigmoid(alpha * x) and 0 would reduce it to x / 2.
  const Activation kActivations[] = {
      {"HardSigmoid_vs_hardswish",
       {"HardSigmoid", [](ParamDict& pd, int) { pd.set_float(0, 1.f / 6.f); }, 0, true, false, 1},
       A::eltwise_hardswish,
       0.f,
       0.f},
      {"HardSwish",
       {"HardSwish", [](ParamDict& pd, int) { pd.set_float(0, 1.f / 6.f); }, 0, true, false, 1},
       A::eltwise_hardswish,
       0.f,
       0.f},
      {"SELU_vs_elu", {"SELU", none, 0, true, false, 1}, A::eltwise_elu, 1.6732632f, 0.f},
      {"Mish", {"Mish", none, 0, true, false, 1}, A::eltwise_mish, 0.f, 0.f},
      {"Swish", {"Swish", none, 0, true, false, 1}, A::eltwise_swish, 1.f, 0.f},
  };
  for (const Activation& a : kActivations) {
    for (const Shape& s : kRequantizeCastShapes) {
      const std::string suffix = "/" + level().name + "/" + s.name;
      // kActivations is local to this function, so the closure needs its own copy of the layer
      // description.
      const OurLayer ours = a.ours;
      benchmark::RegisterBenchmark(("ours/" + std::string(a.name) + suffix).c_str(),
                                   [ours, s](benchmark::State& st) { run_ours(st, ours, s); })
          ->UseManualTime();
      const A algorithm = a.algorithm;
      const float alpha = a.alpha, beta = a.beta;
      benchmark::RegisterBenchmark(("reference/" + std::string(a.name) + suffix).c_str(),
                                   [=](benchmark::State& st) {
                                     // The `false` leaves both signs in the input, so the negative
                                     // side of each activation is timed as well.
                                     run_dnnl_eltwise(st, algorithm, alpha, beta, s, false, true);
                                   })
          ->UseManualTime();
    }
  }
}

}  // namespace nn_layer_bench
