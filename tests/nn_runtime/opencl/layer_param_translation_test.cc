// The conversions the OpenCL layers share: channel derivation, padding and
// activation translation, shapes to and from dvx dims, and the copies into
// raw buffers (with their bounds).
#include "nn_runtime/opencl/layer_param_translation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace vexa {
namespace {

using gpu_runtime_test::LogCapture;

// Truncates the byte size to whole floats. A refused copy has 0 bytes and comes back as an empty
// vector, with the memcpy skipped.
std::vector<float> FloatsOf(const dvx::RawBuffer& buffer) {
  std::vector<float> values(static_cast<size_t>(buffer.GetBytesSize()) / 4);
  if (!values.empty())
    std::memcpy(values.data(), buffer.data(), values.size() * 4);
  return values;
}

// A 1-D fp32 Mat holding the values back to back. Callers pass at least one value; for no
// parameters they use a default Mat instead.
Mat Params(std::vector<float> values) {
  Mat m;
  m.create(static_cast<int>(values.size()), 4u);
  std::memcpy(m.data, values.data(), values.size() * 4);
  return m;
}

TEST(LayerParamTranslationTest, InputChannels) {
  struct Case {
    int weights, outputs, kernel_w, kernel_h, group, channels;
  };
  // The channel count is weights * group / (outputs * kernel area), and 0 marks a refusal. 864
  // weights over 32 * 9 = 288 give 3, and two groups double that to 6. 865 leaves a remainder, 16
  // is below the 2 * 9 one channel takes, and a zero kernel side or a negative output count is
  // refused before it can act as a divisor.
  const Case kCases[] = {
      {864, 32, 3, 3, 1, 3}, {864, 32, 3, 3, 2, 6},  {865, 32, 3, 3, 1, 0},
      {864, 32, 0, 3, 1, 0}, {864, 32, 3, 3, 3, 0},  // 32 outputs in 3 groups
      {18, 2, 3, 3, 1, 1},   {16, 2, 3, 3, 1, 0},    // fewer weights than the kernel area
      {24, 2, 2, 3, 1, 2},   {864, -32, 3, 3, 1, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(infer_conv_input_channels(c.weights, c.outputs, c.kernel_w, c.kernel_h, c.group),
              c.channels)
        << c.weights << " " << c.outputs << " " << c.group;
  }
}

TEST(LayerParamTranslationTest, ConvPads) {
  dvx::ConvLayerParam param;
  param.kernels = {3, 3};
  param.strides = {2, 2};
  param.dilations = {1, 1};
  Mat shape;
  shape.create(8, 6, 4u);
  const std::vector<Mat> shapes = {shape};

  // With -233 the explicit pads are ignored: the 5s must not reach the result.
  ASSERT_TRUE(translate_conv_pads(-233, 5, 5, 5, shapes, &param));
  EXPECT_EQ(param.pad_type, 0);
  EXPECT_EQ(param.pads, (std::vector<int>{0, 0, 0, 0}));

  // SAME_LOWER puts the odd pixel first: width 8 has a total of 1, height 6
  // one of 1 as well.
  ASSERT_TRUE(translate_conv_pads(-234, 0, 0, 0, shapes, &param));
  // At stride 2 the 8 columns give 4 outputs, which span (4 - 1) * 2 + 3 = 9 pixels, one more than
  // there are; the 6 rows give 3 outputs spanning 7. Each axis holds its pads as a before, after
  // pair, so both read 1, 0.
  EXPECT_EQ(param.pad_type, -1);
  EXPECT_EQ(param.pads, (std::vector<int>{1, 0, 1, 0}));

  ASSERT_TRUE(translate_conv_pads(1, 2, 3, 4, shapes, &param));
  EXPECT_EQ(param.pad_type, -1);
  EXPECT_EQ(param.pads, (std::vector<int>{1, 2, 3, 4}));

  struct Refusal {
    std::vector<Mat> shapes;
    std::vector<int> kernels;
    const char* message;
  };
  Mat one_d;
  one_d.create(8, 4u);
  const Refusal kRefusals[] = {
      {{}, {3, 3}, "SAME_LOWER padding requires input shape"},
      {{one_d}, {3, 3}, "SAME_LOWER padding requires input shape"},
      {shapes, {3}, "SAME_LOWER padding requires kernel/stride/dilation params"},
      {shapes, {0, 3}, "SAME_LOWER padding failed, input=8x6 kernel=0x3 stride=2x2 dilation=1x1"},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.message);
    LogCapture log;
    // The pads start as 7s, a value the translation would not produce here, so that a refusal that
    // writes some of them before giving up is noticed.
    dvx::ConvLayerParam refused;
    refused.kernels = r.kernels;
    refused.strides = {2, 2};
    refused.dilations = {1, 1};
    refused.pads = {7, 7, 7, 7};
    EXPECT_FALSE(translate_conv_pads(-234, 0, 0, 0, r.shapes, &refused));
    EXPECT_TRUE(log.Has(r.message));
    EXPECT_EQ(refused.pads, (std::vector<int>{7, 7, 7, 7}));  // untouched
  }
}

TEST(LayerParamTranslationTest, Activations) {
  struct Case {
    int type;
    std::vector<float> params;
    bool ok;
    // A code of -7 is the value the test puts in beforehand, so in a refused case it means that
    // the output was left alone.
    int code;
    float alpha;
    const char* message;
  };
  const Case kCases[] = {
      {0, {}, true, ActivationType_None, 0.f, ""},
      {1, {}, true, ActivationType_ReLU, 0.f, ""},
      {2, {0.1f}, true, ActivationType_LeakyReLU, 0.1f, ""},
      {2, {}, false, -7, 0.f, "leakyrelu activation without slope param"},
      {3, {0.f, 6.f}, true, ActivationType_ReLU6, 0.f, ""},
      {3, {0.f, 1.f}, false, -7, 0.f, "unsupported clip min=0.00 max=1.00 (only ReLU6 supported)"},
      {3, {0.f}, false, -7, 0.f, "clip activation without params"},
      {4, {}, true, ActivationType_Sigmoid, 0.f, ""},
      {5, {}, false, -7, 0.f, "unknown activation_type=5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    LogCapture log;
    // The two outputs behave differently on a refusal: the code keeps its -7, while alpha is reset
    // from 9 to 0. Alpha is also 0 after a success that has no slope, so callers never see a stale
    // one.
    int code = -7;
    float alpha = 9.f;
    const Mat params = c.params.empty() ? Mat() : Params(c.params);
    EXPECT_EQ(activation_to_dvx(c.type, params, &code, &alpha), c.ok);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(alpha, c.alpha);
    if (!c.ok) {
      EXPECT_TRUE(log.Has(c.message));
    }
  }
  // A header of one value without storage holds no slope.
  LogCapture log;
  // The extents alone promise one value, but data is null, so a check on w only would go on to
  // read through a null pointer.
  Mat header;
  header.dims = 1;
  header.w = 1;
  int code = -7;
  float alpha = 9.f;
  EXPECT_FALSE(activation_to_dvx(2, header, &code, &alpha));
  EXPECT_TRUE(log.Has("leakyrelu activation without slope param"));
}

// Dims run batch, channels, height, width, and axes that a Mat lacks become leading 1s. A 4-D or
// an empty Mat has no such form and gives four zeros.
TEST(LayerParamTranslationTest, ShapesAndDims) {
  Mat m;
  m.create(5, 4u);
  EXPECT_EQ(mat_shape_to_dvx_dims(m), (std::vector<int>{1, 1, 1, 5}));
  m.create(5, 3, 4u);
  EXPECT_EQ(mat_shape_to_dvx_dims(m), (std::vector<int>{1, 1, 3, 5}));
  m.create(5, 3, 2, 4u);
  EXPECT_EQ(mat_shape_to_dvx_dims(m), (std::vector<int>{1, 2, 3, 5}));
  m.create(5, 3, 2, 2, 4u);
  EXPECT_EQ(mat_shape_to_dvx_dims(m), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(mat_shape_to_dvx_dims(Mat()), (std::vector<int>{0, 0, 0, 0}));

  struct Case {
    std::vector<int> dims;
    int mat_dims, w, h, c;
  };
  // On the way back leading 1s lower the rank, so {1, 1, 3, 5} is 2-D, but a channel count above 1
  // keeps it 3-D even over a 1x1 plane. The batch is dropped: {2, 4, 1, 1} holds 4 channels, not
  // 8. No dims or five of them give an empty Mat.
  const Case kCases[] = {
      {{1, 1, 3, 5}, 2, 5, 3, 1}, {{2, 4, 1, 1}, 3, 1, 1, 4},    {{7}, 1, 7, 1, 1},
      {{3, 7}, 2, 7, 3, 1},       {{2, 3, 7}, 3, 7, 3, 2},       {{1, 1, 1, 9}, 1, 9, 1, 1},
      {{}, 0, 0, 0, 0},           {{1, 1, 1, 1, 1}, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.dims));
    const Mat made = dvx_dims_to_mat(c.dims);
    EXPECT_EQ(made.dims, c.mat_dims);
    EXPECT_EQ(made.w, c.w);
    EXPECT_EQ(made.h, c.h);
    EXPECT_EQ(made.c, c.c);
    EXPECT_EQ(made.data != nullptr, c.mat_dims != 0);
    if (c.mat_dims != 0) {
      EXPECT_EQ(made.elemsize, 4u);
    }
  }
}

TEST(LayerParamTranslationTest, WeightsDropPlanePaddingAndStayInBounds) {
  // Three 5x5 planes, each padded to 28 floats.
  Mat padded;
  padded.create(5, 5, 3, 4u);
  ASSERT_EQ(padded.cstep, 28u);
  auto* values = static_cast<float*>(padded.data);
  // The fill covers the padding as well, so that every slot holds its own index and a padding
  // float copied by mistake shows up as a wrong value.
  for (size_t i = 0; i < padded.total(); ++i)
    values[i] = static_cast<float>(i);
  const dvx::RawBuffer buffer = weight_to_raw_buffer(padded, {1, 3, 5, 5});
  EXPECT_EQ(buffer.GetBufferDims(), (std::vector<int>{1, 3, 5, 5}));
  EXPECT_EQ(buffer.GetDataType(), dvx::kFloat);
  const std::vector<float> floats = FloatsOf(buffer);
  ASSERT_EQ(floats.size(), 75u);
  // Plane 1 starts at slot 28 in the Mat but at 25 in the buffer; a plain copy of 75 floats would
  // put 25 there, which is padding.
  for (int ch = 0; ch < 3; ++ch)
    for (int k = 0; k < 25; ++k)
      ASSERT_EQ(floats[ch * 25 + k], static_cast<float>(ch * 28 + k));

  const Mat flat = Params({1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
  EXPECT_EQ(FloatsOf(weight_to_raw_buffer(flat, {2, 1, 1, 3})),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // More weights than the Mat holds, no weights, other element sizes.
  EXPECT_EQ(weight_to_raw_buffer(flat, {2, 1, 2, 3}).GetBytesSize(), 0);
  // 90 floats are asked for, more than the 75 values and also more than the 84 slots with padding.
  EXPECT_EQ(weight_to_raw_buffer(padded, {1, 3, 5, 6}).GetBytesSize(), 0);
  EXPECT_EQ(weight_to_raw_buffer(flat, {0, 1, 1, 3}).GetBytesSize(), 0);
  EXPECT_EQ(weight_to_raw_buffer(Mat(), {1}).GetBytesSize(), 0);
  // The count of 6 matches, but the Mat holds 12 bytes where six floats need 24, so a check on the
  // count alone would read past its end.
  Mat halves;
  halves.create(6, 2u);
  EXPECT_EQ(weight_to_raw_buffer(halves, {6}).GetBytesSize(), 0);
}

TEST(LayerParamTranslationTest, BiasAndSlopes) {
  const Mat bias = Params({0.5f, 1.5f, 2.5f});
  EXPECT_TRUE(mat_total_equals(bias, 3));
  EXPECT_FALSE(mat_total_equals(bias, 4));
  // An empty Mat does not count as holding zero values, so a missing bias cannot pass for a
  // matching one.
  EXPECT_FALSE(mat_total_equals(Mat(), 0));

  // Fewer values than the Mat holds may be asked for: the first two of three are copied.
  const dvx::RawBuffer slopes = mat_to_raw_buffer(bias, 2);
  EXPECT_EQ(FloatsOf(slopes), (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(slopes.GetBufferDims(), (std::vector<int>{2}));
  EXPECT_EQ(mat_to_raw_buffer(bias, 0).GetBytesSize(), 0);
  EXPECT_EQ(mat_to_raw_buffer(Mat(), 1).GetBytesSize(), 0);
  // More slopes than the Mat holds.
  EXPECT_EQ(mat_to_raw_buffer(bias, 4).GetBytesSize(), 0);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
