// BinaryOp against its PyTorch oracle (oracles/binary_op.py) at every
// instruction-set level this processor has, packing off and on (see
// layer_harness.h), and what the fixtures cannot show: how the x86 lanes
// of a packed run divide, checked bit for bit against other runs of the
// same class (so the reciprocal estimate of this processor cancels out).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/binary_op.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "tests/nn_runtime/layer_harness.h"
#include "tests/nn_runtime/vector_steps.h"

namespace mirava {
namespace vexa {
namespace {

using test::LayerLevel;

TEST(BinaryOpLayerTest, OperationsAgainstTorch) {
  test::run_layer_fixture("binary_op");
}

// A 3-D blob of w elements of `packing` floats (one packed channel group,
// one row), or of w plain floats (packing 1).
Mat binary_row(int w, int packing, const std::vector<float>& floats) {
  Mat m;
  m.create(w, 1, 1, 4u * packing, packing, nullptr);
  std::memcpy(m.data, floats.data(), floats.size() * sizeof(float));
  return m;
}

// The top's floats of one forward of the level's class.
std::vector<float> binary_forward(const LayerLevel& level,
                                  int op,
                                  const std::vector<Mat>& bottoms) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::BinaryOp));
  ParamDict pd;
  pd.set_int(0, op);
  EXPECT_EQ(layer->load_param(pd), 0);
  NetOptions opt;
  std::vector<Mat> tops(1);
  EXPECT_EQ(layer->forward(bottoms, tops, opt), 0);
  const Mat& top = tops[0];
  const size_t n = static_cast<size_t>(top.w) * top.h * top.packing;
  const float* p = static_cast<const float*>(top.data);
  return p ? std::vector<float>(p, p + n) : std::vector<float>();
}

std::vector<float> binary_values(size_t n, unsigned seed, float low, float high) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> magnitude(low, high);
  std::vector<float> v(n);
  for (float& x : v)
    x = (rng() & 1 ? 1.f : -1.f) * magnitude(rng);
  return v;
}

// The vector widths of a level, widest first.
std::vector<int> binary_widths(const std::string& level) {
  if (level == "avx512")
    return {16, 8, 4};
  if (level == "sse2")
    return {4};
  return {8, 4};
}

// Elements a register holds at each of n packed elements of L floats
// against one plain value each: whole elements filling the widest width
// while they fit, then at most one register of each narrower width.
std::vector<int> binary_grouping(const std::string& level, int n, int L) {
  std::vector<int> group(n, 0);
  int i = 0;
  bool widest = true;
  for (const int width : binary_widths(level)) {
    if (width < L)
      continue;
    const int g = width / L;
    while (i + g <= n) {
      for (int k = 0; k < g; k++)
        group[i + k] = g;
      i += g;
      if (!widest)
        break;
    }
    widest = false;
  }
  return group;
}

// A divisor that is one packed element for the whole run (DIV by it, or
// RDIV of it, which runs as DIV once the larger operand is first): every
// lane is the dividend times the refined reciprocal of the element at the
// block's width, worked out once, which a run dividing ones gives as is.
TEST(BinaryOpLayerTest, RepeatedPackedDivisorTakesItsRefinedReciprocal) {
  for (const LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    for (const int L : {4, 8, 16}) {
      if (L > level.max_packing)
        continue;
      SCOPED_TRACE(std::string(level.name) + " packing " + std::to_string(L));
      const int n = 29;
      const std::vector<float> x = binary_values(static_cast<size_t>(n) * L, 11 + L, 0.1f, 50.f);
      const Mat dividend = binary_row(n, L, x);
      const Mat divisor = binary_row(1, L, binary_values(L, 7 + L, 0.3f, 9.f));
      const Mat ones = binary_row(n, L, std::vector<float>(static_cast<size_t>(n) * L, 1.f));
      const std::vector<float> reciprocal = binary_forward(level, BinaryOp::kDiv, {ones, divisor});
      for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "RDIV of the element" : "DIV by the element");
        const std::vector<float> got =
            reversed ? binary_forward(level, BinaryOp::kRDiv, {divisor, dividend})
                     : binary_forward(level, BinaryOp::kDiv, {dividend, divisor});
        ASSERT_EQ(got.size(), x.size());
        ASSERT_EQ(reciprocal.size(), x.size());
        for (size_t j = 0; j < x.size(); j++)
          ASSERT_EQ(got[j], x[j] * reciprocal[j]) << "float " << j;
      }
    }
  }
}

// Packed elements against one plain value each (DIV by the values, and
// RDIV of one packed element by each value): elements share a register
// where a width holds several, lanes g·L onward taking value i + g. DIV
// there divides by the refined quotient (the flat run over the same floats
// with every value repeated L times gives the same bits), and by the
// exactly divided reciprocal where one element fills its register; RDIV of
// the one element takes the element's refined reciprocal at the
// register's width.
TEST(BinaryOpLayerTest, PackedElementsAgainstPlainValuesShareRegisters) {
  for (const LayerLevel& level : test::layer_levels()) {
    if (std::string(level.name) == "generic")
      continue;
    for (const int L : {4, 8, 16}) {
      if (L > level.max_packing)
        continue;
      SCOPED_TRACE(std::string(level.name) + " packing " + std::to_string(L));
      const int n = 7;
      const size_t floats = static_cast<size_t>(n) * L;
      const std::vector<float> x = binary_values(floats, 23 + L, 0.1f, 50.f);
      const std::vector<float> y = binary_values(n, 29 + L, 0.3f, 9.f);
      std::vector<float> y_lanes(floats);
      for (size_t j = 0; j < floats; j++)
        y_lanes[j] = y[j / L];
      const std::vector<int> group = binary_grouping(level.name, n, L);

      const std::vector<float> got =
          binary_forward(level, BinaryOp::kDiv, {binary_row(n, L, x), binary_row(n, 1, y)});
      const std::vector<float> flat =
          binary_forward(level, BinaryOp::kDiv,
                         {binary_row(static_cast<int>(floats), 1, x),
                          binary_row(static_cast<int>(floats), 1, y_lanes)});
      ASSERT_EQ(got.size(), floats);
      for (size_t j = 0; j < floats; j++) {
        const int e = static_cast<int>(j / L);
        const float want = group[e] > 1 ? flat[j] : x[j] * (1.f / y[e]);
        ASSERT_EQ(got[j], want) << "DIV, element " << e << " of a register of " << group[e];
      }

      const Mat element = binary_row(1, L, binary_values(L, 31 + L, 0.3f, 9.f));
      const std::vector<float> v = binary_values(n, 37 + L, 0.1f, 50.f);
      const std::vector<float> quotients =
          binary_forward(level, BinaryOp::kRDiv, {element, binary_row(n, 1, v)});
      const std::vector<float> reciprocal = binary_forward(
          level, BinaryOp::kDiv, {binary_row(n, L, std::vector<float>(floats, 1.f)), element});
      ASSERT_EQ(quotients.size(), floats);
      for (size_t j = 0; j < floats; j++)
        ASSERT_EQ(quotients[j], v[j / L] * reciprocal[j]) << "RDIV, float " << j;
    }
  }
}

// The floats of a scalar-mode forward of the level's class on `x`.
std::vector<float> binary_scalar_forward(const LayerLevel& level,
                                         int op,
                                         float s,
                                         const std::vector<float>& x) {
  std::unique_ptr<Layer> layer(test::new_layer_at(level, LayerType::BinaryOp));
  ParamDict pd;
  pd.set_int(0, op);
  pd.set_int(1, 1);
  pd.set_float(2, s);
  EXPECT_EQ(layer->load_param(pd), 0);
  Mat m = binary_row(static_cast<int>(x.size()), 1, x);
  NetOptions opt;
  EXPECT_EQ(layer->forward_in_place(m, opt), 0);
  const float* p = static_cast<const float*>(m.data);
  return std::vector<float>(p, p + x.size());
}

// Equal as IEEE results: any NaN matches any NaN, infinities by sign.
bool binary_same(float got, float want) {
  return std::isnan(want) ? std::isnan(got) : got == want;
}

// One plain value dividing a whole unpacked run (DIV in scalar mode, DIV by
// a one-value operand, RDIV of one): the vector blocks multiply by the
// refined reciprocal of the value at their width, which DIV of a packed run
// of ones by a packed element of four copies gives float for float (its
// 4·n floats take the same blocks as the first 4·n of the 4·n + 3 here);
// the last floats divide one by one, the 16-lane level times 1/v.
TEST(BinaryOpLayerTest, OneValueDividingAPlainRunTakesItsRefinedReciprocal) {
  const int n = 7;
  const int m = 4 * n + 3;
  for (const LayerLevel& level : test::layer_levels()) {
    const std::string name = level.name;
    if (name == "generic")
      continue;
    for (const float v : binary_values(64, 43, 0.01f, 100.f)) {
      SCOPED_TRACE(name + " divisor " + std::to_string(v));
      const std::vector<float> x = binary_values(m, 41, 0.1f, 50.f);
      const std::vector<float> reciprocal = binary_forward(
          level, BinaryOp::kDiv,
          {binary_row(n, 4, std::vector<float>(4 * n, 1.f)), binary_row(1, 4, {v, v, v, v})});
      ASSERT_EQ(reciprocal.size(), static_cast<size_t>(4 * n));
      const Mat run = binary_row(m, 1, x);
      const Mat one = binary_row(1, 1, {v});
      const struct {
        const char* form;
        std::vector<float> got;
      } forms[] = {
          {"scalar mode", binary_scalar_forward(level, BinaryOp::kDiv, v, x)},
          {"DIV by one value", binary_forward(level, BinaryOp::kDiv, {run, one})},
          {"RDIV of one value", binary_forward(level, BinaryOp::kRDiv, {one, run})},
      };
      for (const auto& form : forms) {
        ASSERT_EQ(form.got.size(), x.size()) << form.form;
        for (int j = 0; j < m; j++) {
          const float want = j < 4 * n          ? x[j] * reciprocal[j]
                             : name == "avx512" ? x[j] * (1.f / v)
                                                : x[j] / v;
          ASSERT_EQ(form.got[j], want) << form.form << ", float " << j;
        }
      }
    }
  }
}

// Scalar-mode DIV by zero over seven floats: the generic class and the
// three floats after the 4-lane block give the IEEE quotient (±infinity,
// NaN for 0/0); the block's refined reciprocal of zero is NaN.
TEST(BinaryOpLayerTest, ScalarDivisionByZeroPerPosition) {
  const std::vector<float> x = {1.f, -2.f, 0.f, 3.f, -0.5f, 7.f, 0.f};
  const float zero = 0.f;
  for (const LayerLevel& level : test::layer_levels()) {
    const bool generic = std::string(level.name) == "generic";
    SCOPED_TRACE(level.name);
    const std::vector<float> got = binary_scalar_forward(level, BinaryOp::kDiv, 0.f, x);
    for (size_t j = 0; j < x.size(); j++) {
      const float want = generic || j >= 4 ? x[j] / zero : std::nanf("");
      EXPECT_TRUE(binary_same(got[j], want)) << "float " << j << ": " << got[j];
    }
  }
}

// POW and RPOW lanes bit for bit against the steps of the power (the
// logarithm's and the exponential's, vector_steps.h), for 2^y where the
// result is subnormal: the 8-lane levels end the exponential in
// 2^n · y' + 2^n (one rounding where fused), the 4- and 16-lane levels in
// one multiply by 2^n. 700 floats take every width of each level and no
// single float.
TEST(BinaryOpLayerTest, PowLanesFollowTheirSteps) {
  const int n = 700;
  std::vector<float> y(n);
  for (int i = 0; i < n; i++)
    y[i] = -126.5f + 0.55f * static_cast<float>(i + 1) / n;
  y[0] = -126.00058f;
  const std::vector<float> two(n, 2.f);
  for (const LayerLevel& level : test::layer_levels()) {
    const std::string name = level.name;
    if (name == "generic")
      continue;
    SCOPED_TRACE(name);
    const test::ScalarSteps k{name == "fma" || name == "avx512"};
    const test::ExpLast last =
        name == "avx512" ? test::ExpLast::kRoundThenScale : test::ExpLast::kFolded;
    const float ln2 = test::log_steps(k, 2.f);
    const std::vector<float> pow =
        binary_forward(level, BinaryOp::kPow, {binary_row(n, 1, two), binary_row(n, 1, y)});
    const std::vector<float> rpow =
        binary_forward(level, BinaryOp::kRPow, {binary_row(n, 1, y), binary_row(n, 1, two)});
    ASSERT_EQ(pow.size(), y.size());
    ASSERT_EQ(rpow.size(), y.size());
    for (int i = 0; i < n; i++) {
      const float want = test::exp_steps(k, y[i] * ln2, last);
      ASSERT_EQ(test::float_bits(pow[i]), test::float_bits(want)) << "POW 2^" << y[i];
      ASSERT_EQ(test::float_bits(rpow[i]), test::float_bits(want)) << "RPOW 2^" << y[i];
    }
    if (name == "fma") {
      EXPECT_EQ(pow[0], 1.1750245e-38f);
    }
  }
}

// The worked values of the vector lanes, one table at every level: a run
// of 31 equal pairs gives its first 28 floats from vector blocks (of every
// width the level has: 8, 8, 8 and 4 at AVX and FMA) and the last 3 one by
// one (the C library's powf and atan2f, an IEEE division). The powers use
// no estimate, so their bits are the same on every processor; fused levels
// (FMA, AVX-512) and unfused ones (SSE2, AVX) round differently. The
// arctangent's zero operands take fixed angles in the lanes (π for a zero
// ordinate against an abscissa with its sign bit set), where atan2f keeps
// the ordinate's sign.
TEST(BinaryOpLayerTest, VectorLanesGiveTheWorkedValues) {
  const float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kPi = 3.14159274f;
  const float kHalfPi = 1.57079637f;
  struct Case {
    int op;
    float a, b;
    float fused, unfused;  // in the vector lanes
    float single;          // in the last 3 floats
  };
  const Case kCases[] = {
      {BinaryOp::kPow, 7.f, 1.f, 7.00000048f, 6.99999952f, 7.f},
      {BinaryOp::kPow, 1.5f, -2.f, 0.444444448f, 0.444444418f, std::pow(1.5f, -2.f)},
      {BinaryOp::kPow, 2.f, 0.5f, 1.41421354f, 1.41421354f, std::pow(2.f, 0.5f)},
      {BinaryOp::kPow, 3.f, 2.5f, 15.5884581f, 15.5884581f, std::pow(3.f, 2.5f)},
      {BinaryOp::kPow, 0.5f, 3.f, 0.125f, 0.125f, 0.125f},
      {BinaryOp::kPow, 2.f, 3.f, 8.f, 8.f, 8.f},
      {BinaryOp::kPow, 7.f, 2.f, 49.0000076f, 48.9999924f, 49.f},
      // The exponential at its clamp, never infinity; below it 0.
      {BinaryOp::kPow, 10.f, 40.f, 2.40614363e38f, 2.40613957e38f, kInf},
      {BinaryOp::kPow, 10.f, -40.f, 0.f, 0.f, std::pow(10.f, -40.f)},
      {BinaryOp::kRPow, 1.f, 7.f, 7.00000048f, 6.99999952f, 7.f},
      // A zero or infinite divisor in a refined lane: 0 × ∞ inside the
      // refinement.
      {BinaryOp::kDiv, 1.f, 0.f, kNaN, kNaN, kInf},
      {BinaryOp::kDiv, -3.f, kInf, kNaN, kNaN, -0.f},
      {BinaryOp::kRDiv, 0.f, 2.f, kNaN, kNaN, kInf},
      {BinaryOp::kRAtan2, 1.f, 0.f, 0.f, 0.f, 0.f},
      {BinaryOp::kAtan2, 0.f, -1.f, kPi, kPi, kPi},
      {BinaryOp::kAtan2, -0.f, -1.f, kPi, kPi, -kPi},
      {BinaryOp::kAtan2, 0.f, -0.f, kPi, kPi, kPi},
      {BinaryOp::kAtan2, 0.f, 0.f, 0.f, 0.f, 0.f},
      {BinaryOp::kAtan2, 1.f, 0.f, kHalfPi, kHalfPi, kHalfPi},
      {BinaryOp::kAtan2, -1.f, 0.f, -kHalfPi, -kHalfPi, -kHalfPi},
      // An infinite operand against a finite one: ∞ − ∞ inside the
      // quotient's refinement.
      {BinaryOp::kAtan2, kInf, 1.f, kNaN, kNaN, kHalfPi},
      {BinaryOp::kAtan2, 1.f, kInf, kNaN, kNaN, 0.f},
  };
  const int n = 31;
  for (const LayerLevel& level : test::layer_levels()) {
    const std::string name = level.name;
    if (name == "generic")
      continue;
    const bool fused = name == "fma" || name == "avx512";
    for (const Case& c : kCases) {
      SCOPED_TRACE(name + " op " + std::to_string(c.op) + " (" + std::to_string(c.a) + ", " +
                   std::to_string(c.b) + ")");
      const std::vector<float> got = binary_forward(level, c.op,
                                                    {binary_row(n, 1, std::vector<float>(n, c.a)),
                                                     binary_row(n, 1, std::vector<float>(n, c.b))});
      ASSERT_EQ(got.size(), static_cast<size_t>(n));
      for (int j = 0; j < n; j++) {
        const float want = j < n - 3 ? (fused ? c.fused : c.unfused) : c.single;
        EXPECT_TRUE(binary_same(got[j], want) &&
                    (std::isnan(want) || std::signbit(got[j]) == std::signbit(want)))
            << "float " << j << ": " << got[j] << ", want " << want;
      }
    }
  }
}

// ATAN2 and RATAN2 at the 8-lane levels (AVX, FMA) take the refined
// quotient y / x in every lane, whatever the divisor: a divisor repeated
// along the run (one value, or one packed element) and one plain value per
// packed element give the bits of the element-by-element run over the same
// floats with the divisor written out.
TEST(BinaryOpLayerTest, Atan2AtEightLanesRefinesTheQuotientInEveryLane) {
  for (const LayerLevel& level : test::layer_levels()) {
    const std::string name = level.name;
    if (name != "avx" && name != "fma")
      continue;
    for (const int L : {1, 4, 8}) {
      SCOPED_TRACE(name + " packing " + std::to_string(L));
      const int n = 11;
      const size_t floats = static_cast<size_t>(n) * L;
      const std::vector<float> y = binary_values(floats, 53 + L, 0.1f, 50.f);
      const Mat run = binary_row(n, L, y);
      const Mat flat = binary_row(static_cast<int>(floats), 1, y);
      const std::vector<float> element = binary_values(L, 59 + L, 0.3f, 9.f);
      const std::vector<float> per_element = binary_values(n, 61 + L, 0.3f, 9.f);
      std::vector<float> element_lanes(floats);
      std::vector<float> value_lanes(floats);
      std::vector<float> one_lanes(floats, per_element[0]);
      for (size_t j = 0; j < floats; j++) {
        element_lanes[j] = element[j % L];
        value_lanes[j] = per_element[j / L];
      }
      struct Form {
        const char* what;
        int op;
        Mat divisor;
        const std::vector<float>* lanes;
      };
      const Form forms[] = {
          {"ATAN2 by one element", BinaryOp::kAtan2, binary_row(1, L, element), &element_lanes},
          {"RATAN2 of one element", BinaryOp::kRAtan2, binary_row(1, L, element), &element_lanes},
          {"ATAN2 by one value", BinaryOp::kAtan2, binary_row(1, 1, {per_element[0]}), &one_lanes},
          {"ATAN2 by a value per element", BinaryOp::kAtan2, binary_row(n, 1, per_element),
           &value_lanes},
      };
      for (const Form& form : forms) {
        if (L == 1 && form.lanes == &value_lanes)
          continue;  // the same run as the flat one
        const Mat lanes = binary_row(static_cast<int>(floats), 1, *form.lanes);
        const bool reversed = form.op == BinaryOp::kRAtan2;
        const std::vector<float> got = reversed
                                           ? binary_forward(level, form.op, {form.divisor, run})
                                           : binary_forward(level, form.op, {run, form.divisor});
        const std::vector<float> want = reversed ? binary_forward(level, form.op, {lanes, flat})
                                                 : binary_forward(level, form.op, {flat, lanes});
        ASSERT_EQ(got.size(), floats) << form.what;
        ASSERT_EQ(want.size(), floats) << form.what;
        for (size_t j = 0; j < floats; j++)
          ASSERT_TRUE(binary_same(got[j], want[j]))
              << form.what << ", float " << j << ": " << got[j] << ", quotient " << want[j];
      }
    }
  }
}

// Counts what it hands out; storage from the heap.
class CountingAllocator : public Allocator {
 public:
  void* allocate(size_t size) override {
    count++;
    return std::aligned_alloc(64, (size + 63) / 64 * 64);
  }
  void deallocate(void* pointer) override { std::free(pointer); }
  int count = 0;
};

// A 2-D operand against a 3-D one is lifted by a reshape that must copy
// when its rows become channels of fewer than four floats: the generic
// class takes that copy from the default heap, not from the options'
// temp_alloc.
TEST(BinaryOpLayerTest, GenericLiftTakesNoAllocatorOfTheOptions) {
  Mat low;
  low.create(3, 2, 4u, nullptr);  // lifted to 2 channels of 3 floats each
  for (int i = 0; i < 6; i++)
    static_cast<float*>(low.data)[i] = static_cast<float>(i);
  Mat high;
  high.create(5, 3, 2, 4u, nullptr);
  for (size_t i = 0; i < high.cstep * 2; i++)
    static_cast<float*>(high.data)[i] = 1.f;
  std::unique_ptr<Layer> layer(test::new_layer_at(test::layer_levels()[0], LayerType::BinaryOp));
  ParamDict pd;
  pd.set_int(0, BinaryOp::kAdd);
  ASSERT_EQ(layer->load_param(pd), 0);
  CountingAllocator temp;
  NetOptions opt;
  opt.temp_alloc = &temp;
  std::vector<Mat> tops(1);
  ASSERT_EQ(layer->forward(std::vector<Mat>{high, low}, tops, opt), 0);
  EXPECT_EQ(temp.count, 0);
  ASSERT_EQ(tops[0].dims, 3);
  // Row q of the 2-D operand is channel q: 1 + its three values, along w
  // broadcast.
  EXPECT_EQ(static_cast<const float*>(tops[0].data)[tops[0].cstep + 5], 1.f + 4.f);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
