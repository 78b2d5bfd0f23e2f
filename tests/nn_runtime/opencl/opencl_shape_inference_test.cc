// The OpenCL layers' shape rules: each rule's results, the pads and fields
// it writes back, and its refusals with their messages.
#include "nn_runtime/opencl/opencl_shape_inference.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace vexa {
namespace {

using dvx::DimsVector;
using gpu_runtime_test::LogCapture;

// Builds a square convolution record with one kernel, stride and dilation for both axes. Pads are
// two pairs, width first: {2147483647, 2147483647, 0, 0} on an 8x8 input with kernel 3 is reported
// as h=6 w=0, so only the width took the padding. The group stays at the record's default unless a
// case changes it.
std::shared_ptr<dvx::ConvLayerParam> Conv(int pad_type,
                                          std::vector<int> pads,
                                          int kernel,
                                          int stride,
                                          int dilation = 1) {
  auto param = std::make_shared<dvx::ConvLayerParam>();
  param->pad_type = pad_type;
  param->pads = pads;
  param->kernels = {kernel, kernel};
  param->strides = {stride, stride};
  // Dilation widens the kernel's reach to (kernel - 1) * dilation + 1, so kernel 3 with dilation 2
  // covers 5 elements and needs 4 of padding to keep a 5-wide input at 5.
  param->dilations = {dilation, dilation};
  // Each successful convolution case therefore expects 16 channels, whatever the input has.
  param->output_channel = 16;
  return param;
}

// Builds a square pooling record; the global and adaptive flags are left for the caller to set.
// ceil_mode decides what a partial last window does: for input 6, kernel 3, stride 2, (6 - 3) / 2
// is 1.5, which gives 3 windows rounded up and 2 rounded down. The third window needs 2 * 2 + 3 -
// 6 = 1 more element, which the rule writes back as a trailing pad, hence {0, 1, 0, 1}.
std::shared_ptr<dvx::PoolingLayerParam> Pool(int pad_type,
                                             std::vector<int> pads,
                                             int kernel,
                                             int stride,
                                             int ceil_mode) {
  auto param = std::make_shared<dvx::PoolingLayerParam>();
  param->pad_type = pad_type;
  param->pads = pads;
  param->kernels = {kernel, kernel};
  // Both kernel lists start out equal, so the expected sizes hold whichever of them a rule reads.
  param->kernels_params = {kernel, kernel};
  param->strides = {stride, stride};
  param->ceil_mode = ceil_mode;
  return param;
}

// One rule applied to one input list: the expected output (entry 0) and
// pads written back, or the failure and a part of its message.
struct Case {
  const char* name;
  // Every rule has the same signature: input dims, a list for the output dims, and a parameter
  // record that may be null.
  ShapeInferRule rule;
  DimsList inputs;
  // Held by shared pointer because a rule may write into the record and because one record can
  // serve several rows, as the global pooling one does. Null for the rules that need no
  // parameters.
  std::shared_ptr<dvx::LayerParam> param;
  DimsVector output;      // empty: the rule fails
  std::vector<int> pads;  // checked when not empty
  const char* message;    // of a failure
};

// Reads the pads back through the base pointer, since a row does not say which kind of record it
// holds. A record of any other type gives an empty list, which can't equal the non-empty list a
// row asks for, so a wrong pairing fails the test.
std::vector<int> PadsOf(dvx::LayerParam* param) {
  if (auto* conv = dynamic_cast<dvx::ConvLayerParam*>(param))
    return conv->pads;
  if (auto* pool = dynamic_cast<dvx::PoolingLayerParam*>(param))
    return pool->pads;
  return {};
}

TEST(OpenCLShapeInferenceTest, RulesOnTheirCases) {
  auto adaptive = Pool(-1, {0, 0, 0, 0}, 1, 1, 1);
  adaptive->is_adaptive_pool = 1;
  // The requested size is given width first, while dims are N, C, H, W: {7, 5} yields {1, 64, 5,
  // 7}.
  adaptive->output_shape = {7, 5};
  auto global = Pool(-1, {0, 0, 0, 0}, 1, 1, 1);
  global->is_global_pool = 1;
  auto both = Pool(-1, {0, 0, 0, 0}, 1, 1, 1);
  // The two modes exclude each other, so the rule must refuse this record rather than pick one.
  both->is_global_pool = both->is_adaptive_pool = 1;
  auto reorg_fwd = std::make_shared<dvx::ReorgLayerParam>();
  reorg_fwd->stride = 2;
  // Forward moves channels into the plane: with stride 2, 8 channels of 3x3 become 8 / 4 = 2
  // channels of 6x6. The record below keeps the default direction and does the reverse.
  reorg_fwd->forward = true;
  auto reorg_back = std::make_shared<dvx::ReorgLayerParam>();
  reorg_back->stride = 2;
  auto shuffle = std::make_shared<dvx::PixelShuffleLayerParam>();
  shuffle->upscale_factor = 2;
  auto no_group = Conv(-1, {0, 0, 0, 0}, 3, 1);
  no_group->group = 0;

  // Some rows start with pads such as 9 or 5 that the rule must replace, because SAME and VALID
  // compute their own. SAME keeps ceil(input / stride) outputs: input 8, kernel 3, stride 2 gives
  // 4, needing 3 * 2 + 3 - 8 = 1 pad, and the odd one goes after, so {0, 1, 0, 1}. VALID zeroes
  // the pads and drops the remainder: (8 - 3) / 2 + 1 = 3. The rows with 2147483647 check that
  // sums beyond int are refused instead of wrapping into a plausible size.
  const Case kCases[] = {
      {"identity", shape_infer_identity, {{1, 2, 3}}, nullptr, {1, 2, 3}, {}, ""},
      {"identity empty", shape_infer_identity, {}, nullptr, {}, {}, "input_dims is empty"},
      {"broadcast 4-D",
       shape_infer_broadcast,
       {{1, 3, 1, 5}, {1, 1, 4, 5}},
       nullptr,
       {1, 3, 4, 5},
       {},
       ""},
      {"broadcast lengths", shape_infer_broadcast, {{1, 3}, {2, 1, 7}}, nullptr, {2, 3, 7}, {}, ""},
      {"conv explicit",
       shape_infer_conv,
       {{1, 8, 32, 32}},
       Conv(-1, {1, 1, 1, 1}, 3, 1),
       {1, 16, 32, 32},
       {1, 1, 1, 1},
       ""},
      {"conv SAME odd",
       shape_infer_conv,
       {{1, 8, 7, 7}},
       Conv(0, {9, 9, 9, 9}, 3, 2),
       {1, 16, 4, 4},
       {1, 1, 1, 1},
       ""},
      {"conv SAME even",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(0, {9, 9, 9, 9}, 3, 2),
       {1, 16, 4, 4},
       {0, 1, 0, 1},
       ""},
      {"conv SAME dilated",
       shape_infer_conv,
       {{1, 8, 5, 5}},
       Conv(0, {0, 0, 0, 0}, 3, 1, 2),
       {1, 16, 5, 5},
       {2, 2, 2, 2},
       ""},
      {"conv VALID",
       shape_infer_conv,
       {{1, 8, 7, 7}},
       Conv(1, {5, 5, 5, 5}, 3, 2),
       {1, 16, 3, 3},
       {0, 0, 0, 0},
       ""},
      {"conv VALID remainder",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(1, {5, 5, 5, 5}, 3, 2),
       {1, 16, 3, 3},
       {0, 0, 0, 0},
       ""},
      {"conv FULL",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(2, {0, 0, 0, 0}, 3, 1),
       {},
       {},
       "pad_type=FULL(2) not supported"},
      {"conv pad type 3",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(3, {0, 0, 0, 0}, 3, 1),
       {},
       {},
       "unknown pad_type=3"},
      {"conv pad type -2",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(-2, {0, 0, 0, 0}, 3, 1),
       {},
       {},
       "unknown pad_type=-2"},
      {"conv group 0", shape_infer_conv, {{1, 8, 8, 8}}, no_group, {}, {}, "invalid group=0"},
      {"conv kernel 0",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(-1, {0, 0, 0, 0}, 0, 1),
       {},
       {},
       "kernel=0x0 stride=1x1"},
      {"conv short pads",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(-1, {0, 0}, 3, 1),
       {},
       {},
       "invalid conv param vector size"},
      {"conv three dims",
       shape_infer_conv,
       {{8, 8, 8}},
       Conv(-1, {0, 0, 0, 0}, 3, 1),
       {},
       {},
       "shape_infer_conv: invalid input dims"},
      {"conv kernel past input",
       shape_infer_conv,
       {{1, 8, 2, 2}},
       Conv(-1, {0, 0, 0, 0}, 5, 1),
       {},
       {},
       "invalid output shape h=-2 w=-2"},
      {"conv pads past int",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(-1, {2147483647, 2147483647, 0, 0}, 3, 1),
       {},
       {},
       "invalid output shape h=6 w=0"},
      {"conv dilation past int",
       shape_infer_conv,
       {{1, 8, 8, 8}},
       Conv(1, {0, 0, 0, 0}, 3, 1, 2147483647),
       {},
       {},
       "invalid output shape"},
      {"pool pads past int",
       shape_infer_pooling,
       {{1, 4, 6, 6}},
       Pool(-1, {2147483647, 2147483647, 0, 0}, 3, 1, 1),
       {},
       {},
       "invalid output shape h=4 w=0"},
      {"pool explicit ceil",
       shape_infer_pooling,
       {{1, 4, 6, 6}},
       Pool(-1, {0, 0, 0, 0}, 3, 2, 1),
       {1, 4, 3, 3},
       {0, 1, 0, 1},
       ""},
      {"pool explicit floor",
       shape_infer_pooling,
       {{1, 4, 6, 6}},
       Pool(-1, {0, 0, 0, 0}, 3, 2, 0),
       {1, 4, 2, 2},
       {0, 0, 0, 0},
       ""},
      // Negative right and bottom pads: 2 windows, which need a pad of -2;
      // clamped at 0 the input holds 3.
      {"pool rectify mismatch",
       shape_infer_pooling,
       {{1, 4, 6, 6}},
       Pool(-1, {0, -2, 0, -2}, 2, 2, 1),
       {},
       {},
       "rectify mismatch, maybe global pooling case (h_out=2 rect=3, w_out=2 rect=3)"},
      {"pool SAME",
       shape_infer_pooling,
       {{1, 4, 7, 7}},
       Pool(0, {0, 0, 0, 0}, 3, 2, 1),
       {1, 4, 4, 4},
       {1, 1, 1, 1},
       ""},
      {"pool VALID",
       shape_infer_pooling,
       {{1, 4, 8, 8}},
       Pool(1, {3, 3, 3, 3}, 3, 2, 1),
       {1, 4, 3, 3},
       {0, 0, 0, 0},
       ""},
      {"pool pad type 2",
       shape_infer_pooling,
       {{1, 4, 8, 8}},
       Pool(2, {0, 0, 0, 0}, 3, 2, 1),
       {},
       {},
       "unknown pad_type=2"},
      {"pool adaptive", shape_infer_pooling, {{1, 64, 20, 30}}, adaptive, {1, 64, 5, 7}, {}, ""},
      {"pool global", shape_infer_pooling, {{1, 64, 3, 5}}, global, {1, 64, 1, 1}, {}, ""},
      {"pool global empty plane",
       shape_infer_pooling,
       {{1, 64, 0, 5}},
       global,
       {},
       {},
       "global pool requires positive HxW, got 0x5"},
      {"pool global and adaptive", shape_infer_pooling, {{1, 64, 3, 5}}, both, {}, {}, "both true"},
      {"pool stride 0",
       shape_infer_pooling,
       {{1, 4, 6, 6}},
       Pool(-1, {0, 0, 0, 0}, 3, 0, 1),
       {},
       {},
       "invalid stride=0x0"},
      {"reorg forward", shape_infer_reorg, {{1, 8, 3, 3}}, reorg_fwd, {1, 2, 6, 6}, {}, ""},
      {"reorg backward", shape_infer_reorg, {{1, 2, 6, 6}}, reorg_back, {1, 8, 3, 3}, {}, ""},
      {"reorg forward indivisible",
       shape_infer_reorg,
       {{1, 6, 3, 3}},
       reorg_fwd,
       {},
       {},
       "C=6 not divisible by stride^2=4"},
      {"reorg backward indivisible",
       shape_infer_reorg,
       {{1, 2, 5, 6}},
       reorg_back,
       {},
       {},
       "H=5 or W=6 not divisible by stride=2"},
      {"pixel shuffle",
       shape_infer_pixel_shuffle,
       {{1, 12, 5, 5}},
       shuffle,
       {1, 3, 10, 10},
       {},
       ""},
      {"pixel shuffle indivisible",
       shape_infer_pixel_shuffle,
       {{1, 10, 5, 5}},
       shuffle,
       {},
       {},
       "C=10 not divisible by factor^2=4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row, so a message logged by an earlier row can't satisfy this one.
    LogCapture log;
    // Starts empty: the rule itself has to size the list to one entry.
    DimsList outputs;
    const int result = c.rule(c.inputs, &outputs, c.param.get());
    if (c.output.empty()) {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(log.Has(c.message)) << c.message;
      continue;
    }
    // Fatal, as is the size check after it, because outputs[0] may only be read once the rule has
    // succeeded and filled it.
    ASSERT_EQ(result, 0);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0], c.output);
    // Only an empty list skips the check; {0, 0, 0, 0} is compared like any other.
    if (!c.pads.empty()) {
      EXPECT_EQ(PadsOf(c.param.get()), c.pads);
    }
    // A rule that succeeds must also stay silent.
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(OpenCLShapeInferenceTest, NullParameterFailsSilentlyAfterSizingTheOutput) {
  // Only rules that depend on a record are listed. Identity, broadcast and split accept null, as
  // the other tests show by passing it.
  const ShapeInferRule kRules[] = {shape_infer_conv,   shape_infer_pooling,
                                   shape_infer_concat, shape_infer_reshape,
                                   shape_infer_reorg,  shape_infer_pixel_shuffle};
  for (ShapeInferRule rule : kRules) {
    LogCapture log;
    DimsList outputs;
    EXPECT_EQ(rule({{1, 4, 4, 4}}, &outputs, nullptr), -1);
    // The output list is sized before the record is looked at, so a caller finds one entry even
    // after this failure.
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(log.lines().empty());
  }
  // A record of another layer type is not read as the rule's record.
  dvx::PixelShuffleLayerParam foreign;
  DimsList outputs;
  EXPECT_EQ(shape_infer_conv({{1, 4, 4, 4}}, &outputs, &foreign), -1);
}

TEST(OpenCLShapeInferenceTest, ConcatNormalisesTheAxisAndChecksTheOtherDims) {
  dvx::ConcatLayerParam param;
  // A negative axis counts from the end: -3 + 4 dims = 1. The rule stores the result in the
  // record, and the channels add up to 2 + 3 = 5.
  param.axis = -3;
  DimsList outputs;
  ASSERT_EQ(shape_infer_concat({{1, 2, 4, 4}, {1, 3, 4, 4}}, &outputs, &param), 0);
  EXPECT_EQ(outputs[0], (DimsVector{1, 5, 4, 4}));
  EXPECT_EQ(param.axis, 1);

  struct Refusal {
    DimsList inputs;
    int axis;
    const char* message;
  };
  // The out-of-range message shows the axis after normalisation, so -5 appears as -5 + 4 = -1.
  // Dims on the concat axis may differ between inputs but still can't be negative, which the -3
  // row covers.
  const Refusal kRefusals[] = {
      {{{1, 2, 4, 4}, {1, 3, 4, 4}}, 4, "axis=4 out of range, ndim=4"},
      {{{1, 2, 4, 4}, {1, 3, 4, 4}}, -5, "axis=-1 out of range, ndim=4"},
      {{{1, 2, 4, 4}, {1, 3, 4}}, 1, "input[1] ndim=3 != input[0] ndim=4"},
      {{{1, 2, 4, 4}, {1, 3, 5, 4}}, 1, "input[1] dim[2]=5 != input[0] dim[2]=4 (axis=1)"},
      {{{1, 2, 4, 4}, {1, -3, 4, 4}}, 1, "input[1] dim[1]=-3 negative"},
      {{}, 1, "shape_infer_concat: input_dims is empty"},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.message);
    LogCapture log;
    // Set again for every row because the rule may have rewritten the axis of the shared record.
    param.axis = r.axis;
    EXPECT_EQ(shape_infer_concat(r.inputs, &outputs, &param), -1);
    EXPECT_TRUE(log.Has(r.message));
  }
}

TEST(OpenCLShapeInferenceTest, ReshapeKeepsTheElementCount) {
  struct ReshapeCase {
    DimsVector input;
    std::vector<int> shape;
    int num_axes;
    DimsVector output;  // empty: refused
  };
  // The input holds 24 elements. A 0 copies the input's dim at that position and a single -1 takes
  // what is left: {0, -1, 2, 1} becomes 1, then 24 / (1 * 2 * 1) = 12, then 2 and 1.
  const ReshapeCase kCases[] = {
      {{1, 2, 3, 4}, {1, 6, 4, 1}, 4, {1, 6, 4, 1}},
      {{1, 2, 3, 4}, {0, -1, 2, 1}, -1, {1, 12, 2, 1}},
      {{1, 2, 3, 4}, {0, 0, 12, 1}, 4, {1, 2, 12, 1}},
      // A shape list from a param file that does not keep the count.
      {{1, 2, 3, 4}, {1, 5, 5, 1}, 4, {}},
      // An inferred entry whose quotient has a remainder: 24 / 5.
      {{1, 2, 3, 4}, {1, 5, -1, 1}, 4, {}},
      // Two entries to infer.
      {{1, 2, 3, 4}, {1, -1, -1, 1}, 4, {}},
      // Extents whose product does not fit 64 bits, inferred or not.
      {{1, 3, 2, 2}, {1, -1, 2147483647, 2147483647}, 4, {}},
      {{1, 3, 2, 2}, {2147483647, 2147483647, 2147483647, 1}, 4, {}},
  };
  for (const ReshapeCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    dvx::ReshapeLayerParam param;
    param.shape = c.shape;
    param.num_axes = c.num_axes;
    DimsList outputs;
    const int result = shape_infer_reshape({c.input}, &outputs, &param);
    // The axis count is corrected to the length of the shape list even when the reshape is
    // refused, so the row that passes -1 also ends with 4.
    EXPECT_EQ(param.num_axes, 4);
    if (c.output.empty()) {
      EXPECT_EQ(result, -1);
    } else {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(outputs[0], c.output);
    }
  }
  LogCapture log;
  dvx::ReshapeLayerParam empty;
  DimsList outputs;
  EXPECT_EQ(shape_infer_reshape({{1, 2, 3, 4}}, &outputs, &empty), -1);
  EXPECT_TRUE(log.Has("shape_infer_reshape: empty shape param"));
}

TEST(OpenCLShapeInferenceTest, SplitFillsEveryPresizedOutput) {
  // Split takes its number of outputs from the size of this list, so the caller has to size it
  // first; an empty list is refused below.
  DimsList outputs(3);
  ASSERT_EQ(shape_infer_split({{1, 3, 4, 5}}, &outputs, nullptr), 0);
  for (const DimsVector& out : outputs)
    EXPECT_EQ(out, (DimsVector{1, 3, 4, 5}));
  LogCapture log;
  EXPECT_EQ(shape_infer_split({{1, -2, 3, 4}}, &outputs, nullptr), -1);
  EXPECT_TRUE(log.Has("shape_infer_split: input_dims[0][1]=-2 is negative"));
  DimsList none;
  EXPECT_EQ(shape_infer_split({{1, 3, 4, 5}}, &none, nullptr), -1);
  EXPECT_TRUE(log.Has("output_dims is empty (caller must resize to num_outputs)"));
}

TEST(OpenCLShapeInferenceTest, PaddingHelpers) {
  struct SameCase {
    int input, kernel, stride, dilation;
    // Chooses the side that gets the odd pad: true puts it before, false after.
    bool lower;
    int output, before, after;
  };
  // For {6, 4, 1, 1, true} the output stays 6 and the total pad is 5 + 4 - 6 = 3, split 2 before
  // and 1 after. A kernel wider than the input works too: input 1, kernel 7 needs 6, so 3 on each
  // side.
  const SameCase kSame[] = {
      {7, 3, 2, 1, false, 4, 1, 1}, {8, 3, 2, 1, false, 4, 0, 1}, {8, 3, 2, 1, true, 4, 1, 0},
      {5, 1, 1, 1, false, 5, 0, 0}, {1, 7, 3, 1, false, 1, 3, 3}, {6, 4, 1, 1, true, 6, 2, 1},
  };
  for (const SameCase& c : kSame) {
    // No row expects -9, so a result the helper forgets to write shows up.
    int out = -9, before = -9, after = -9;
    ASSERT_TRUE(compute_same_padding(c.input, c.kernel, c.stride, c.dilation, c.lower, &out,
                                     &before, &after));
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(after, c.after);
  }
  int out, before, after;
  EXPECT_FALSE(compute_same_padding(0, 3, 1, 1, false, &out, &before, &after));
  EXPECT_FALSE(compute_same_padding(4, 3, 1, -1, false, &out, &before, &after));
  // The dilated kernel would span (2^30 - 1) * 4 + 1 = 4294967293 elements, more than an int
  // holds, so the helper reports failure.
  EXPECT_FALSE(compute_same_padding(1, 1 << 30, 1, 4, false, &out, &before, &after));

  // Filled with 9 so that all four entries must be overwritten. The first total, 3, splits into 1
  // and 2 with the odd one after; the negative total becomes 0 and 0.
  std::vector<int> pads(4, 9);
  ASSERT_TRUE(set_dvx_pads_from_total_padding(&pads, 3, -2));
  EXPECT_EQ(pads, (std::vector<int>{1, 2, 0, 0}));
  LogCapture log;
  std::vector<int> short_pads(3);
  EXPECT_FALSE(set_dvx_pads_from_total_padding(&short_pads, 1, 1));
  EXPECT_TRUE(log.Has("set_dvx_pads_from_total_padding: pads size=3 < 4"));
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
