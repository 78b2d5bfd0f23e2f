/*
 * Tests the small building blocks of the GPU runtime: status values, shape arithmetic, data type
 * sizes, shared byte buffers, MD5, layer parameter records and the context base class. Each test
 * stands alone. Tables list inputs with the result, code and message expected, and functions that
 * report trouble through the log are run while a capture object is alive. MD5 digests are compared
 * with those that Python computes for the same bytes.
 */
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/context.h"
#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/md5.h"
#include "gpu_runtime/raw_buffer.h"
#include "gpu_runtime/status.h"
#include "nn_runtime/mat_routines.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::LogCapture;

TEST(DvxStatusTest, DefaultTextsAndDescription) {
  struct Case {
    int code;
    const char* message;
    const char* expected_message;
    const char* expected_description;
  };
  // An empty message or exactly "OK" is replaced by the default text of the code, which is itself
  // empty for 0xA006 and 0. Lower-case "ok" is kept. Descriptions pad the code to four upper-case
  // hex digits, so 9 shows as 0x0009.
  const Case kCases[] = {
      {0x9002, "", "context is nil or created failed",
       "code: 0x9002 msg: context is nil or created failed"},
      {0x9002, "OK", "context is nil or created failed", nullptr},
      {0xA006, "OK", "", "code: 0xA006 msg: "},
      {0x9000, "ok", "ok", nullptr},
      {0x1000, "bad", "bad", "code: 0x1000 msg: bad"},
      {9, "x", "x", "code: 0x0009 msg: x"},
      {0, "OK", "", "code: 0x0000 msg: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Status status(c.code, c.message);
    EXPECT_EQ(status.message(), c.expected_message);
    EXPECT_TRUE(status == c.code);
    EXPECT_EQ(status.IsOk(), c.code == 0);
    // A null entry skips the description check for that row.
    if (c.expected_description) {
      EXPECT_EQ(status.description(), c.expected_description);
    }
  }
  Status ok;
  EXPECT_TRUE(ok.IsOk());
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(Status(kErrDevice, "").message() == "device is nil or unsupported");
}

TEST(DimsUtilsTest, CountMaxEqualGetDim) {
  // Count multiplies the entries from the start index up to, not including, the end index. An end
  // of -1 or beyond the list means its end, so start 1 gives 3 * 4 = 12. An empty range gives 1,
  // the neutral factor.
  const DimsVector dims = {2, 3, 4};
  EXPECT_EQ(DimsUtils::Count(dims, 1, -1), 12);
  EXPECT_EQ(DimsUtils::Count(dims, 3, -1), 1);
  EXPECT_EQ(DimsUtils::Count(dims, 1, 1), 1);
  EXPECT_EQ(DimsUtils::Count(dims, 0, 99), 24);
  EXPECT_EQ(DimsUtils::Count({}, 0, -1), 1);
  EXPECT_EQ(DimsUtils::Count({65536, 65536}), 0);  // wraps in 32 bits

  // Max compares position by position; where one list has run out, the other's value is taken, as
  // with the 7. Positions outside the range are not compared: with start 1, the leading 1 stays
  // although the other list has 3.
  EXPECT_EQ(DimsUtils::Max({1, 5}, {3, 2, 7}, 0, -1), (DimsVector{3, 5, 7}));
  EXPECT_EQ(DimsUtils::Max({1, 5, 9}, {3, 2}, 1, -1), (DimsVector{1, 5, 9}));
  EXPECT_EQ(DimsUtils::Max({1, 5, 9}, {3, 6}, 1, 5), (DimsVector{1, 6, 9}));

  // Lengths must agree before entries in the range are compared. A start at the end of a non-empty
  // list gives false, while two empty lists, or the empty range 1 to 1, give true.
  EXPECT_TRUE(DimsUtils::Equal({}, {}, 0, -1));
  EXPECT_FALSE(DimsUtils::Equal({1, 2}, {1, 2, 3}, 0, -1));
  EXPECT_TRUE(DimsUtils::Equal({1, 2}, {1, 3}, 0, 1));
  EXPECT_FALSE(DimsUtils::Equal({1, 2}, {1, 3}, 0, -1));
  EXPECT_FALSE(DimsUtils::Equal({1, 2}, {1, 2}, 2, -1));
  EXPECT_TRUE(DimsUtils::Equal({1, 2}, {1, 3}, 1, 1));

  // An index outside the list, negative included, counts as a dimension of 1.
  EXPECT_EQ(DimsUtils::GetDim({2, 3}, 1), 3);
  EXPECT_EQ(DimsUtils::GetDim({2, 3}, 5), 1);
  EXPECT_EQ(DimsUtils::GetDim({2, 3}, -1), 1);
}

TEST(DimsFunctionUtilsTest, ReshapeRule) {
  struct Case {
    DimsVector input;
    DimsVector shape;
    int axis;
    int num_axes;
    DimsVector expected;
    int code;
    const char* message;
  };
  // Dimensions before axis are copied, then num_axes entries of shape follow: 0 copies the input
  // dimension at that place and -1 takes what is left. {2, 3, 4} with {-1} at axis 1 keeps 2 and
  // gives 24 / 2 = 12. Two -1 entries, or a 0 where the input has no such dimension, are errors.
  // With num_axes 1 the 7 in {6, 7} has no effect.
  const Case kCases[] = {
      {{1, 3, 4, 4}, {0, -1}, 0, 2, {1, 48}, 0, ""},
      {{2, 3, 4}, {-1}, 1, 1, {2, 12}, 0, ""},
      {{2, 3}, {6, 7}, 0, 1, {6, 1}, 0, ""},
      {{2, 3}, {}, 2, 0, {2, 3}, 0, ""},
      {{2, 3}, {-1, -1}, 0, 2, {}, 0x1000, "reshape param size error"},
      {{2, 0, 5}, {-1}, 0, 1, {0}, 0x6000, "Error: blob shape is zero"},
      {{2, 3}, {0, -1}, 3, 2, {}, 0x1000, "reshape axis out of range"},
      {{2, 3}, {0, -1}, -1, 2, {}, 0x1000, "reshape axis out of range"},
      {{2, 3}, {0, -1}, 0, 3, {}, 0x1000, "reshape num_axes out of range"},
      {{2, 3}, {0, -1}, 0, -1, {}, 0x1000, "reshape num_axes out of range"},
      {{2, 3}, {0, 0, 0}, 0, 3, {}, 0x1000, "reshape param size error"},
      {{2, 3}, {-2, 3}, 0, 2, {}, 0x1000, "reshape param size error"},
      {{2, 3}, {0, -1}, 0, 2, {2, 3}, 0, ""},
      {{6}, {-1, 0}, 0, 2, {}, 0x1000, "reshape param size error"},
      {{6}, {-1, 2}, 0, 2, {3, 2}, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.input) + " " + ::testing::PrintToString(c.shape));
    Status status;
    EXPECT_EQ(DimsFunctionUtils::Reshape(c.input, c.shape, c.axis, c.num_axes, &status),
              c.expected);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    // Without a status the same dims come back.
    EXPECT_EQ(DimsFunctionUtils::Reshape(c.input, c.shape, c.axis, c.num_axes, nullptr),
              c.expected);
  }
  // A zero product of the known entries is caught before dividing.
  Status status;
  // The known entries multiply to 2 * 3 = 6, so the last one becomes 6 / 6 = 1.
  EXPECT_EQ(DimsFunctionUtils::Reshape({2, 3}, {0, 0, -1}, 0, 3, &status), (DimsVector{2, 3, 1}));
  EXPECT_TRUE(status.IsOk());
  // Here the copied entries multiply to 2 * 0 = 0, so nothing can be inferred and the result is
  // empty.
  EXPECT_TRUE(DimsFunctionUtils::Reshape({2, 0, 1}, {0, 0, -1}, 0, 3, &status).empty());
  EXPECT_EQ(status.code(), 0x6000);
  EXPECT_EQ(status.message(), "Error: blob count is zero");
}

TEST(DataTypeTest, GetBytes) {
  LogCapture log;
  // Indexed by the numeric value of the data type, so the order here has to follow the enum.
  const int kBytes[] = {4, 2, 1, 4, 2, 8, 4};
  for (int type = 0; type < 7; ++type)
    EXPECT_EQ(GetBytes(type), kBytes[type]) << type;
  // Checked before the bad lookups, to show that known types log nothing.
  EXPECT_EQ(log.lines().size(), 0u);
  EXPECT_EQ(GetBytes(7), -1);
  EXPECT_EQ(GetBytes(-1), -1);
  EXPECT_EQ(log.Count("E/dvx: GetBytes Undefined"), 2);
  EXPECT_EQ(log.lines()[0].level, vexa::kLogError);
}

TEST(RawBufferTest, SharingAndConversion) {
  RawBuffer empty(0);
  // A size of zero or less allocates nothing, but GetBytesSize still returns the number given,
  // even -4.
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.GetBytesSize(), 0);
  EXPECT_EQ(RawBuffer(-4).data(), nullptr);
  EXPECT_EQ(RawBuffer(-4).GetBytesSize(), -4);

  RawBuffer a(16, {2, 2});
  // Copies share the same bytes, so a write through one shows in the others. The dims belong to
  // each copy: changing those of b leaves a as it was.
  RawBuffer b = a;
  RawBuffer c;
  c = a;
  ASSERT_NE(a.data(), nullptr);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(a.data()[i], 0);
  a.data()[3] = 7;
  EXPECT_EQ(b.data()[3], 7);
  EXPECT_EQ(c.data()[3], 7);
  b.SetBufferDims({4});
  EXPECT_EQ(a.GetBufferDims(), (std::vector<int>{2, 2}));
  EXPECT_EQ(a.GetDataType(), kFloat);

  const float floats[3] = {1.5f, -2.f, 3.25f};
  RawBuffer f(12, floats, {3});
  auto converted = RawBufferToFloat(f);
  ASSERT_TRUE(converted);
  EXPECT_EQ(0, std::memcmp(converted.get(), floats, 12));

  // 1.5, -2 and 3.25 are exact in half precision, so the values must come back equal without a
  // tolerance.
  uint16_t halves[3];
  for (int i = 0; i < 3; ++i)
    halves[i] = vexa::fp32_to_fp16_bits(floats[i]);
  RawBuffer h(6, halves, {3});
  h.SetDataType(kHalf);
  converted = RawBufferToFloat(h);
  ASSERT_TRUE(converted);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(converted[i], floats[i]);

  LogCapture log;
  RawBuffer q(4);
  q.SetDataType(kInt8);
  EXPECT_FALSE(RawBufferToFloat(q));
  EXPECT_TRUE(log.Has("E/dvx: Not support INT8 raw buffer"));
  q.SetDataType(kInt32);
  EXPECT_FALSE(RawBufferToFloat(q));
  EXPECT_FALSE(RawBufferToFloat(RawBuffer()));
  // Only the INT8 attempt logs a line; the INT32 buffer and the empty one return null silently.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(Md5Test, MatchesHashlib) {
  const std::vector<std::string> inputs = {"", "a", "pthread-cpu", std::string(1000, 'x'),
                                           std::string("\0\xff\x80z", 4)};
  // Inputs travel as hex, one per line, so zero and non-text bytes survive the pipe. An empty
  // input is an empty line, and the script drops the piece after the last newline so that the
  // counts agree.
  std::ostringstream hex_inputs;
  for (const std::string& input : inputs) {
    // Unsigned, because a negative char would be widened and print as more than two digits.
    for (unsigned char byte : input) {
      char pair[3];
      std::snprintf(pair, sizeof(pair), "%02x", byte);
      hex_inputs << pair;
    }
    hex_inputs << "\n";
  }
  const std::string expected = test_support::RunPython(
      "import sys, hashlib\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(hashlib.md5(bytes.fromhex(line)).hexdigest())\n",
      hex_inputs.str());
  std::string actual;
  for (const std::string& input : inputs)
    actual += Md5HexOfString(input) + "\n";
  EXPECT_EQ(actual, expected);
  // A fixed digest that holds without the Python run.
  EXPECT_EQ(Md5HexOfString(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(LayerParamTest, CloneKeepsClassAndFields) {
  ConvLayerParam conv;
  conv.name = "conv1";
  conv.kernels = {3, 5};
  conv.extra_flags.insert("opencl_use_unoptimized_conv");
  conv.activation_alpha = 0.25f;
  // Clone returns a base pointer. The cast below fails if only the base part was copied, which
  // would lose the fields of the derived record.
  std::shared_ptr<LayerParam> copy = conv.Clone();
  auto* cloned = dynamic_cast<ConvLayerParam*>(copy.get());
  ASSERT_NE(cloned, nullptr);
  EXPECT_EQ(cloned->name, "conv1");
  EXPECT_EQ(cloned->kernels, (std::vector<int32_t>{3, 5}));
  EXPECT_EQ(cloned->extra_flags.count("opencl_use_unoptimized_conv"), 1u);
  // Not set above: these defaults must come through the copy too.
  EXPECT_EQ(cloned->pad_type, -1);
  EXPECT_EQ(cloned->group, 1);
  EXPECT_EQ(cloned->activation_alpha, 0.25f);

  PoolingLayerParam pool;
  pool.output_shape = {4, 4};
  auto pooled = std::dynamic_pointer_cast<PoolingLayerParam>(pool.Clone());
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->ceil_mode, 1);
  EXPECT_EQ(pooled->output_shape, (std::vector<int32_t>{4, 4}));

  ReshapeLayerParam reshape;
  reshape.name = "r";
  reshape.reshape_type = 1;
  reshape.axis = 1;
  reshape.num_axes = -1;
  reshape.shape = {0, -1, 2};
  auto reshaped = std::dynamic_pointer_cast<ReshapeLayerParam>(reshape.Clone());
  ASSERT_TRUE(reshaped);
  EXPECT_EQ(reshaped->name, "r");
  EXPECT_EQ(reshaped->reshape_type, 1);
  EXPECT_EQ(reshaped->axis, 1);
  EXPECT_EQ(reshaped->num_axes, -1);
  EXPECT_EQ(reshaped->shape, (std::vector<int32_t>{0, -1, 2}));

  // A HardSwish record clones as itself, its broadcast fields included.
  HardSwishLayerParam swish;
  swish.alpha = 0.5f;
  swish.input1_broadcast_kind = BROADCAST_CHANNEL;
  auto swished = std::dynamic_pointer_cast<HardSwishLayerParam>(swish.Clone());
  ASSERT_TRUE(swished);
  EXPECT_EQ(swished->alpha, 0.5f);
  EXPECT_EQ(swished->input1_broadcast_kind, BROADCAST_CHANNEL);
}

TEST(LayerParamTest, RecordDefaults) {
  BroadcastLayerParam broadcast;
  EXPECT_EQ(broadcast.input0_broadcast_kind, -1);
  EXPECT_EQ(broadcast.input1_broadcast_kind, -1);
  EXPECT_EQ(broadcast.constant_input_index, 1);
  ConvolutionResource resource;
  EXPECT_EQ(resource.weights.GetBytesSize(), 0);
  EXPECT_EQ(resource.reserved1.data(), nullptr);
}

// Overrides just enough to be created, and leaves SetCommandQueue, OnInstanceReshapeBegin and
// GetPrecision to the base class, whose behaviour is under test.
class BareContext : public Context {
 public:
  Status Init() override { return Status(); }
  Status GetCommandQueue(void** queue) override {
    *queue = nullptr;
    return Status();
  }
  Status ExtraHook2() override { return Status(); }
  Status FinishQueue() override { return Status(); }
};

TEST(DvxContextTest, BaseSetCommandQueueIsNotImplemented) {
  LogCapture log;
  BareContext context;
  // The base version reports failure twice, in the returned status and as a log line with the same
  // text, whereas OnInstanceReshapeBegin succeeds by default.
  Status status = context.SetCommandQueue(nullptr);
  EXPECT_EQ(status.code(), 0x6000);
  EXPECT_EQ(status.message(), "Subclass of Context must implement this func SetCommandQueue");
  EXPECT_TRUE(log.Has("E/dvx: Subclass of Context must implement this func SetCommandQueue"));
  EXPECT_TRUE(context.OnInstanceReshapeBegin().IsOk());
  EXPECT_EQ(context.GetPrecision(), -1);
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
