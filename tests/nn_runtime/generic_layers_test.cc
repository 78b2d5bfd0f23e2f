// The generic layers that the runtime core runs itself (Input, MemoryData,
// Packing, Padding, Crop, Flatten, Cast) and the one-shot Mat routines over
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/cast.h"
#include "nn_runtime/layer/crop.h"
#include "nn_runtime/layer/flatten.h"
#include "nn_runtime/layer/input.h"
#include "nn_runtime/layer/memory_data.h"
#include "nn_runtime/layer/packing.h"
#include "nn_runtime/layer/padding.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"
#include "tests/nn_runtime/runtime_test_util.h"

namespace mirava {
namespace vexa {
namespace {

using test::LogCapture;

// A float Mat of the shape whose scalar at (q, z, y, x) is q*1000 + z*100 +
// y*10 + x, channels laid out with their stride.
Mat numbered(int dims, int w, int h = 1, int d = 1, int c = 1) {
  Mat m;
  if (dims == 1)
    m.create(w, 4u);
  else if (dims == 2)
    m.create(w, h, 4u);
  else if (dims == 3)
    m.create(w, h, c, 4u);
  else
    m.create(w, h, d, c, 4u);
  for (int q = 0; q < m.c; q++) {
    float* channel = static_cast<float*>(m.data) + q * m.cstep;
    for (int z = 0; z < m.d; z++)
      for (int y = 0; y < m.h; y++)
        for (int x = 0; x < m.w; x++)
          channel[(z * m.h + y) * m.w + x] = static_cast<float>(q * 1000 + z * 100 + y * 10 + x);
  }
  return m;
}

float at(const Mat& m, int q, int z, int y, int x) {
  return static_cast<const float*>(m.data)[q * m.cstep + (z * m.h + y) * m.w + x];
}

// The scalars of a float blob of any packing in plain order.
std::vector<float> scalars(const Mat& blob) {
  Mat plain = blob;
  if (blob.packing != 1)
    repack_mat(blob, plain, 1, NetOptions());
  std::vector<float> values;
  for (int q = 0; q < plain.c; q++) {
    const float* channel = static_cast<const float*>(plain.data) + q * plain.cstep;
    values.insert(values.end(), channel, channel + plain.w * plain.h * plain.d);
  }
  return values;
}

template <typename L>
std::unique_ptr<L> loaded(const ParamDict& pd) {
  auto layer = std::make_unique<L>();
  EXPECT_EQ(layer->load_param(pd), 0);
  return layer;
}

TEST(InputLayerTest, PassesAnyBlobUnchanged) {
  ParamDict pd;
  pd.set_int(0, 100);
  pd.set_int(2, 7);
  auto input = loaded<Input>(pd);
  EXPECT_EQ(input->shape_w, 100);
  EXPECT_EQ(input->shape_c, 7);
  Mat in = numbered(3, 3, 2, 1, 2);
  Mat out;
  ASSERT_EQ(input->forward(in, out, NetOptions()), 0);
  EXPECT_NE(out.data, in.data);
  EXPECT_EQ(scalars(out), scalars(in));
  EXPECT_EQ(input->forward_in_place(in, NetOptions()), 0);
}

TEST(MemoryDataLayerTest, ShapeFollowsTheHighestExtent) {
  std::vector<float> weights(2 * 3 * 7 * 5);
  for (size_t i = 0; i < weights.size(); i++)
    weights[i] = static_cast<float>(i);
  struct Case {
    int w, h, d, c;
    int dims;
  };
  const Case kCases[] = {
      {4, 0, 0, 0, 1}, {2, 3, 0, 0, 2}, {2, 3, 0, 5, 3}, {2, 3, 7, 5, 4}, {0, 0, 0, 0, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dims);
    ParamDict pd;
    pd.set_int(0, c.w);
    pd.set_int(1, c.h);
    pd.set_int(11, c.d);
    pd.set_int(2, c.c);
    auto layer = loaded<MemoryData>(pd);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(weights.data());
    MemoryByteReader reader(cursor, weights.size() * 4);
    ReaderModelBin model_bin(reader);
    ASSERT_EQ(layer->load_model(model_bin), 0);
    EXPECT_EQ(layer->stored_blob.dims, c.dims);
    std::vector<Mat> tops(1);
    ASSERT_EQ(layer->forward(std::vector<Mat>(), tops, NetOptions()), 0);
    EXPECT_NE(tops[0].data, layer->stored_blob.data);
    const std::vector<float> values = scalars(tops[0]);
    const size_t count = c.w == 0 ? 1 : values.size();
    for (size_t i = 0; i < count; i++)
      ASSERT_EQ(values[i], c.w == 0 ? 0.f : static_cast<float>(i));
    // Changing the copy never reaches the stored blob.
    static_cast<float*>(tops[0].data)[0] = -1.f;
    ASSERT_EQ(layer->forward(std::vector<Mat>(), tops, NetOptions()), 0);
    EXPECT_EQ(static_cast<float*>(tops[0].data)[0], 0.f);
    std::vector<Mat> no_tops;
    EXPECT_EQ(layer->forward(std::vector<Mat>(), no_tops, NetOptions()), -1);
  }
  // Weights shorter than the blob: -100.
  ParamDict pd;
  pd.set_int(0, 10);
  auto layer = loaded<MemoryData>(pd);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(weights.data());
  MemoryByteReader reader(cursor, 8);
  ReaderModelBin model_bin(reader);
  LogCapture log;
  EXPECT_EQ(layer->load_model(model_bin), -100);
}

TEST(PackingLayerTest, RegroupsAlongThePackedAxis) {
  NetOptions opt;
  auto pack = [&](const Mat& in, int target, int pad, Mat& out) {
    ParamDict pd;
    pd.set_int(0, target);
    pd.set_int(1, pad);
    return loaded<Packing>(pd)->forward(in, out, opt);
  };
  // Round trips through every packing keep every scalar, for each dims and
  // odd extents.
  for (int dims = 1; dims <= 4; dims++) {
    for (int from : {1, 4, 8, 16}) {
      for (int to : {1, 4, 8, 16}) {
        SCOPED_TRACE(testing::Message() << "dims " << dims << " " << from << "->" << to);
        const int extent = 16;
        Mat plain = dims == 1   ? numbered(1, extent)
                    : dims == 2 ? numbered(2, 7, extent)
                    : dims == 3 ? numbered(3, 7, 3, 1, extent)
                                : numbered(4, 7, 3, 5, extent);
        Mat packed;
        ASSERT_EQ(pack(plain, from, 0, packed), 0);
        ASSERT_EQ(packed.packing, from);
        Mat converted;
        ASSERT_EQ(pack(packed, to, 0, converted), 0);
        EXPECT_EQ(converted.packing, to);
        EXPECT_EQ(converted.elemsize, 4u * to);
        EXPECT_EQ(scalars(converted), scalars(plain));
      }
    }
  }

  // 2-D w 5, h 8 to packing 8: lane j of column x is row j.
  Mat rows = numbered(2, 5, 8);
  Mat packed;
  ASSERT_EQ(pack(rows, 8, 0, packed), 0);
  EXPECT_EQ(packed.h, 1);
  EXPECT_EQ(packed.elemsize, 32u);
  EXPECT_EQ(static_cast<float*>(packed.data)[3 * 8 + 6], 63.f);

  // Not a multiple: passes through; with pad_last_group: one padded channel.
  Mat three = numbered(3, 2, 2, 1, 3);
  ASSERT_EQ(pack(three, 4, 0, packed), 0);
  EXPECT_EQ(packed.data, three.data);
  EXPECT_EQ(packed.packing, 1);
  ASSERT_EQ(pack(three, 4, 1, packed), 0);
  EXPECT_EQ(packed.c, 1);
  EXPECT_EQ(packed.elemsize, 16u);
  EXPECT_EQ(static_cast<float*>(packed.data)[1 * 4 + 2], 2001.f);

  // 1-D packing 4 to 1 is a view of the same storage.
  Mat line;
  ASSERT_EQ(pack(numbered(1, 24), 4, 0, line), 0);
  Mat view;
  ASSERT_EQ(pack(line, 1, 0, view), 0);
  EXPECT_EQ(view.data, line.data);
  EXPECT_EQ(view.w, 24);
  EXPECT_EQ(view.cstep, 24u);
  EXPECT_EQ(*line.refcount, 2);

  // An empty blob is left alone; a target below 1 is a damaged file.
  Mat untouched = numbered(1, 2);
  EXPECT_EQ(pack(Mat(), 4, 0, untouched), 0);
  EXPECT_EQ(untouched.w, 2);
  LogCapture log;
  ParamDict bad;
  bad.set_int(0, 0);
  EXPECT_EQ(Packing().load_param(bad), -1);
}

TEST(PaddingLayerTest, ModesAndFillWidths) {
  NetOptions opt;
  auto pad = [&](ParamDict& pd, const Mat& in, Mat& out, const Mat* channel_values = nullptr) {
    auto layer = loaded<Padding>(pd);
    if (channel_values) {
      MatArrayModelBin model_bin(channel_values);
      EXPECT_EQ(layer->load_model(model_bin), 0);
    }
    return layer->forward(in, out, opt);
  };
  Mat out;
  {
    SCOPED_TRACE("reflect and replicate rows");
    Mat in = numbered(2, 4, 1);
    for (int mode : {1, 2}) {
      ParamDict pd;
      pd.set_int(2, 2);
      pd.set_int(3, 2);
      pd.set_int(4, mode);
      ASSERT_EQ(pad(pd, in, out), 0);
      const std::vector<float> expected = mode == 2 ? std::vector<float>{2, 1, 0, 1, 2, 3, 2, 1}
                                                    : std::vector<float>{0, 0, 0, 1, 2, 3, 3, 3};
      EXPECT_EQ(scalars(out), expected);
    }
  }
  {
    SCOPED_TRACE("channels with per-channel fills");
    Mat in = numbered(3, 1, 1, 1, 2);
    ParamDict pd;
    pd.set_int(0, 1);
    pd.set_int(6, 4);
    pd.set_int(7, 1);
    pd.set_int(8, 1);
    Mat fills;
    fills.create(4, 4u);
    for (int i = 0; i < 4; i++)
      static_cast<float*>(fills.data)[i] = 5.f + i;
    ASSERT_EQ(pad(pd, in, out, &fills), 0);
    ASSERT_EQ(out.c, 4);
    ASSERT_EQ(out.h, 2);
    EXPECT_EQ(scalars(out), (std::vector<float>{5, 5, 6, 0, 7, 1000, 8, 8}));
    // Fewer fill values than output channels would be read past their end.
    Mat short_fills;
    short_fills.create(3, 4u);
    LogCapture log;
    EXPECT_EQ(pad(pd, in, out, &short_fills), -1);
  }
  {
    SCOPED_TRACE("4-D front slice");
    Mat in = numbered(4, 1, 1, 2, 1);
    for (int mode : {0, 1, 2}) {
      ParamDict pd;
      pd.set_int(4, mode);
      pd.set_float(5, 9.f);
      pd.set_int(7, 1);
      ASSERT_EQ(pad(pd, in, out), 0);
      ASSERT_EQ(out.d, 3);
      const float first[] = {9.f, 0.f, 100.f};
      EXPECT_EQ(at(out, 0, 0, 0, 0), first[mode]);
      EXPECT_EQ(at(out, 0, 2, 0, 0), 100.f);
    }
  }
  {
    SCOPED_TRACE("fill widths");
    // 2-byte fills are IEEE halves only when the layer and the options both
    // store halves, else the upper half of the float.
    struct Case {
      size_t elemsize;
      float value;
      bool layer_half;
      bool options_half;
      uint32_t bits;
    };
    const Case kCases[] = {{1, -1.7f, false, false, 0xFF}, {1, 300.f, false, false, 44},
                           {1, 2.9f, false, false, 2},     {2, 1.f, false, false, 0x3F80},
                           {2, 1.f, true, false, 0x3F80},  {2, 1.f, false, true, 0x3F80},
                           {2, 1.f, true, true, 0x3C00},   {2, -0.3f, true, true, 0xB4CC}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.elemsize << " bytes, " << c.value << ", layer "
                                      << c.layer_half << ", options " << c.options_half);
      Mat in;
      in.create(1, c.elemsize);
      std::memset(in.data, 0, c.elemsize);
      ParamDict pd;
      pd.set_int(2, 1);
      pd.set_float(5, c.value);
      auto layer = loaded<Padding>(pd);
      layer->supports_fp16_storage = c.layer_half;
      NetOptions half_opt = opt;
      half_opt.fp16_storage = c.options_half;
      ASSERT_EQ(layer->forward(in, out, half_opt), 0);
      uint32_t bits = 0;
      std::memcpy(&bits, out.data, c.elemsize);
      EXPECT_EQ(bits, c.bits);
    }
  }
  {
    SCOPED_TRACE("no pad shares; 1-D ignores top; bad amounts fail");
    Mat in = numbered(1, 3);
    ParamDict none;
    ASSERT_EQ(pad(none, in, out), 0);
    EXPECT_EQ(out.data, in.data);
    ParamDict top_only;
    top_only.set_int(0, 3);
    Mat copy;
    ASSERT_EQ(pad(top_only, in, copy), 0);
    EXPECT_NE(copy.data, in.data);
    EXPECT_EQ(scalars(copy), scalars(in));

    LogCapture log;
    ParamDict wide;
    wide.set_int(2, 3);
    wide.set_int(4, 2);
    EXPECT_EQ(pad(wide, in, out), -1);
    ParamDict negative;
    negative.set_int(3, -1);
    EXPECT_EQ(Padding().load_param(negative), -1);
  }
  {
    SCOPED_TRACE("copy_pad_border");
    Mat in = numbered(2, 2, 2);
    Mat padded;
    ASSERT_EQ(copy_pad_border(in, padded, 1, 1, 1, 1, 0, 0.f, opt), 0);
    ASSERT_EQ(padded.w, 4);
    ASSERT_EQ(padded.h, 4);
    EXPECT_EQ(scalars(padded),
              (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 0, 0, 10, 11, 0, 0, 0, 0, 0}));
    // Amounts the layer's load refuses fail the run before any forward (one
    // with a negative left pad would write before its row), and the
    // destination comes back empty even where the caller had set it.
    LogCapture log;
    Mat refused = in;
    EXPECT_EQ(copy_pad_border(in, refused, 0, 0, -1, 0, 0, 0.f, opt), -1);
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(copy_pad_border_3d(in, refused, 0, 0, 0, 0, 0, -2, 0, 0.f, opt), -1);
  }
}

TEST(CropLayerTest, WindowModes) {
  NetOptions opt;
  Mat in = numbered(3, 5, 4, 1, 3);
  Mat out;
  {
    SCOPED_TRACE("parameter mode");
    ParamDict pd;
    pd.set_int(0, 1);
    pd.set_int(1, 2);
    pd.set_int(2, 1);
    pd.set_int(3, -233);
    pd.set_int(4, 1);
    pd.set_int(5, -233);
    pd.set_int(6, 1);
    auto crop = loaded<Crop>(pd);
    EXPECT_TRUE(crop->single_blob_io);
    ASSERT_EQ(crop->forward(in, out, opt), 0);
    EXPECT_EQ(out.w, 3);
    EXPECT_EQ(out.h, 1);
    EXPECT_EQ(out.c, 2);
    EXPECT_EQ(at(out, 1, 0, 0, 2), 2023.f);
  }
  {
    SCOPED_TRACE("list mode, negative axis and start");
    ParamDict pd;
    Mat starts;
    starts.create(2, 4u);
    Mat ends;
    ends.create(2, 4u);
    Mat axes;
    axes.create(2, 4u);
    const int start_values[] = {-2, 1};
    const int end_values[] = {-233, 3};
    const int axis_values[] = {-1, 0};
    std::memcpy(starts.data, start_values, 8);
    std::memcpy(ends.data, end_values, 8);
    std::memcpy(axes.data, axis_values, 8);
    pd.set_array(9, starts);
    pd.set_array(10, ends);
    pd.set_array(11, axes);
    ASSERT_EQ(loaded<Crop>(pd)->forward(in, out, opt), 0);
    EXPECT_EQ(out.w, 2);
    EXPECT_EQ(out.h, 4);
    EXPECT_EQ(out.c, 2);
    EXPECT_EQ(at(out, 0, 0, 3, 1), 1034.f);
  }
  {
    SCOPED_TRACE("reference shape and reference data");
    ParamDict pd;
    pd.set_int(0, 2);
    pd.set_int(1, 1);
    auto crop = loaded<Crop>(pd);
    EXPECT_FALSE(crop->single_blob_io);
    std::vector<Mat> tops(1);
    ASSERT_EQ(crop->forward({in, numbered(2, 3, 2)}, tops, opt), 0);
    EXPECT_EQ(tops[0].w, 3);
    EXPECT_EQ(tops[0].h, 2);
    EXPECT_EQ(tops[0].c, 3);
    EXPECT_EQ(at(tops[0], 2, 0, 1, 2), 2024.f);

    ParamDict by_data;
    by_data.set_int(0, -233);
    Mat record;
    record.create(6, 4u);
    const int values[] = {1, 1, 2, 2, 3, 1};
    std::memcpy(record.data, values, sizeof(values));
    ASSERT_EQ(loaded<Crop>(by_data)->forward({in, record}, tops, opt), 0);
    EXPECT_EQ(tops[0].w, 2);
    EXPECT_EQ(tops[0].h, 3);
    EXPECT_EQ(tops[0].c, 1);
    EXPECT_EQ(at(tops[0], 0, 0, 0, 0), 2011.f);

    // A record that points outside the blob, or a reference too small to
    // hold one, fails instead of reading or writing out of bounds.
    LogCapture log;
    const int outside[] = {4, 0, 0, 3, 1, 1};
    std::memcpy(record.data, outside, sizeof(outside));
    EXPECT_EQ(loaded<Crop>(by_data)->forward({in, record}, tops, opt), -1);
    Mat short_record;
    short_record.create(3, 4u);
    EXPECT_EQ(loaded<Crop>(by_data)->forward({in, short_record}, tops, opt), -1);
  }
  {
    SCOPED_TRACE("whole window shares; a packed bottom is unpacked first");
    ParamDict pd;
    pd.set_int(3, -233);
    pd.set_int(4, -233);
    pd.set_int(5, -233);
    ASSERT_EQ(loaded<Crop>(pd)->forward(in, out, opt), 0);
    EXPECT_EQ(out.data, in.data);
    Mat four = numbered(3, 3, 1, 1, 4);
    Mat packed;
    repack_mat(four, packed, 4, opt);
    pd.set_int(2, 1);
    ASSERT_EQ(loaded<Crop>(pd)->forward(packed, out, opt), 0);
    EXPECT_EQ(out.packing, 1);
    EXPECT_EQ(out.c, 3);
    EXPECT_EQ(at(out, 0, 0, 0, 2), 1002.f);
  }
  {
    SCOPED_TRACE("copy_cut_border");
    Mat square = numbered(2, 4, 4);
    Mat dst = numbered(1, 1);
    LogCapture log;
    copy_cut_border(square, dst, 0, 0, 2, 3, opt);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "2 copy_cut_border parameter error, top: 0, bottom: 0, left: 2, right: 3, src.w: 4, "
              "src.h: 4");
    EXPECT_EQ(dst.w, 1);
    copy_cut_border(square, dst, 1, 1, 1, 1, opt);
    EXPECT_EQ(scalars(dst), (std::vector<float>{11, 12, 21, 22}));
    Mat cube = numbered(4, 3, 3, 3, 1);
    copy_cut_border_3d(cube, dst, 1, 1, 1, 1, 1, 1, opt);
    EXPECT_EQ(scalars(dst), std::vector<float>{111});
  }
}

TEST(FlattenLayerTest, DropsTheChannelGap) {
  Flatten flatten;
  Mat out;
  Mat in = numbered(3, 3, 3, 1, 2);
  ASSERT_GT(in.cstep, 9u);
  ASSERT_EQ(flatten.forward(in, out, NetOptions()), 0);
  EXPECT_EQ(out.dims, 1);
  EXPECT_EQ(out.w, 18);
  EXPECT_EQ(scalars(out), scalars(in));
  EXPECT_EQ(static_cast<float*>(out.data)[9], 1000.f);
  Mat flat;
  flatten_mat(in, flat, NetOptions());
  EXPECT_EQ(scalars(flat), scalars(in));
  EXPECT_EQ(flatten.forward(Mat(), out, NetOptions()), -100);
}

TEST(CastLayerTest, ConversionsAndSharing) {
  NetOptions opt;
  auto cast = [&](int from, int to, const Mat& in, Mat& out) {
    ParamDict pd;
    pd.set_int(0, from);
    pd.set_int(1, to);
    return loaded<Cast>(pd)->forward(in, out, opt);
  };
  auto one = [](float value) {
    Mat m;
    m.create(1, 4u);
    static_cast<float*>(m.data)[0] = value;
    return m;
  };
  struct Case {
    float in;
    uint16_t half;
    uint16_t bf16;
  };
  const Case kCases[] = {
      {0.3f, 0x34CC, 0x3E99},        {-0.3f, 0xB4CC, 0xBE99},   {1.000732421875f, 0x3C00, 0x3F80},
      {65519.f, 0x7BFF, 0x477F},     {65536.f, 0x7C00, 0x4780}, {6e-05f, 0x0000, 0x387B},
      {1.005859375f, 0x3C06, 0x3F80}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Mat out;
    ASSERT_EQ(cast(1, 2, one(c.in), out), 0);
    EXPECT_EQ(out.elemsize, 2u);
    EXPECT_EQ(static_cast<uint16_t*>(out.data)[0], c.half);
    ASSERT_EQ(cast(1, 4, one(c.in), out), 0);
    EXPECT_EQ(static_cast<uint16_t*>(out.data)[0], c.bf16);
  }
  Mat bf16;
  bf16.create(1, 2u);
  static_cast<uint16_t*>(bf16.data)[0] = 0x3F81;
  Mat out;
  ASSERT_EQ(cast(4, 1, bf16, out), 0);
  EXPECT_EQ(static_cast<float*>(out.data)[0], 1.0078125f);
  Mat bytes;
  bytes.create(2, 1u);
  static_cast<int8_t*>(bytes.data)[0] = -128;
  static_cast<int8_t*>(bytes.data)[1] = 127;
  cast_mat_int8_to_fp32(bytes, out, opt);
  EXPECT_EQ(scalars(out), (std::vector<float>{-128.f, 127.f}));

  // Equal codes share, a packed 3-D blob keeps its shape and stride rule.
  Mat packed;
  packed.create(3, 5, 2, 16u, 4, nullptr);
  ASSERT_EQ(cast(2, 2, packed, out), 0);
  EXPECT_EQ(out.data, packed.data);
  EXPECT_EQ(*packed.refcount, 2);
  ASSERT_EQ(cast(1, 2, packed, out), 0);
  EXPECT_EQ(out.elemsize, 8u);
  EXPECT_EQ(out.packing, 4);
  EXPECT_EQ(out.cstep, 16u);

  // No scalars: -100. Scalars narrower than the declared type: refused.
  Mat empty_row;
  empty_row.create(0, 4u);
  Mat fresh;
  EXPECT_EQ(cast(1, 2, empty_row, fresh), -100);
  LogCapture log;
  EXPECT_EQ(cast(1, 2, bytes, out), -1);

  // The half-precision array conversion of the weight reader.
  const uint16_t halves[] = {0x3C00, 0x0001, 0xFC00};
  const Mat floats = mat_from_float16(halves, 3);
  ASSERT_EQ(floats.w, 3);
  EXPECT_EQ(static_cast<const float*>(floats.data)[1], 5.9604644775390625e-08f);
}

TEST(CastLayerTest, HalfArraysConvertThroughTheLayer) {
  // One, the smallest subnormal, negative infinity, a signalling and a
  // quiet NaN, and more for a vector's width and a tail at every level,
  // read from an odd address.
  const uint16_t kHalves[] = {0x3C00, 0x0001, 0xFC00, 0x7D01, 0xFE00, 0x8000, 0x3555,
                              0x7BFF, 0x0400, 0x03FF, 0xC000, 0x7C00, 0x1234, 0xB800,
                              0x5640, 0x0200, 0x7E01, 0x3800, 0x0000};
  const int count = static_cast<int>(sizeof(kHalves) / sizeof(kHalves[0]));
  unsigned char odd[sizeof(kHalves) + 1];
  std::memcpy(odd + 1, kHalves, sizeof(kHalves));
  const Mat floats = mat_from_float16(odd + 1, count);
  ASSERT_EQ(floats.dims, 1);
  ASSERT_EQ(floats.w, count);
  EXPECT_EQ(floats.elemsize, 4u);

  // What this processor's Cast class gives for the same halves, bit for bit
  // (a signalling NaN comes back quiet where the class converts with F16C).
  std::unique_ptr<Layer> cast(new_cpu_layer(LayerType::Cast));
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_int(1, 1);
  ASSERT_EQ(cast->load_param(pd), 0);
  NetOptions opt;
  opt.num_threads = 1;
  const Mat halves(count, const_cast<uint16_t*>(kHalves), 2u);
  Mat expected;
  ASSERT_EQ(cast->forward(halves, expected, opt), 0);
  EXPECT_EQ(std::memcmp(floats.data, expected.data, sizeof(float) * count), 0);

  EXPECT_TRUE(mat_from_float16(kHalves, 0).empty());
}

// The blocks the runtime's heap hands out while a HookedBlocks is alive, by
// address, with their sizes and whether they came back.
class HookedBlocks {
 public:
  struct Block {
    void* pointer;
    size_t size;
    bool freed;
  };
  HookedBlocks() {
    blocks() = &blocks_;
    set_malloc_free_hook(&Malloc, &Free);
  }
  ~HookedBlocks() {
    set_malloc_free_hook(&std::malloc, &std::free);
    blocks() = nullptr;
  }
  const std::vector<Block>& list() const { return blocks_; }

 private:
  static std::vector<Block>*& blocks() {
    static std::vector<Block>* current = nullptr;
    return current;
  }
  static void* Malloc(size_t size) {
    void* pointer = std::malloc(size);
    blocks()->push_back({pointer, size, false});
    return pointer;
  }
  static void Free(void* pointer) {
    for (Block& b : *blocks())
      if (b.pointer == pointer && !b.freed)
        b.freed = true;
    std::free(pointer);
  }
  std::vector<Block> blocks_;
};

// mat_from_float16 converts by running the Cast layer of the best level
// once, wrapped: the runtime's heap (which every Layer comes from) hands out
// that class's object and a LayerWrapper during the call and takes them
// back, and only the result's storage stays out. A conversion of its own
// makes no layer; the values alone cannot show it where the level's Cast
// converts exactly as the scalar rule does (below F16C).
TEST(CastLayerTest, HalfArraysRunOneWrappedCastLayer) {
  std::vector<size_t> layer_blocks;
  {
    HookedBlocks hooked;
    std::unique_ptr<Layer> cast(new_cpu_layer(LayerType::Cast));
    ASSERT_NE(cast, nullptr);
    for (const HookedBlocks::Block& b : hooked.list())
      layer_blocks.push_back(b.size);
  }
  ASSERT_FALSE(layer_blocks.empty());
  layer_blocks.push_back(sizeof(LayerWrapper));

  const uint16_t kHalves[] = {0x3C00, 0x0001, 0xFC00};
  Mat floats;
  std::vector<HookedBlocks::Block> blocks;
  {
    HookedBlocks hooked;
    floats = mat_from_float16(kHalves, 3);
    blocks = hooked.list();
  }
  ASSERT_EQ(floats.w, 3);
  EXPECT_EQ(static_cast<const float*>(floats.data)[2], -std::numeric_limits<float>::infinity());
  int held = 0;
  for (const HookedBlocks::Block& b : blocks)
    held += b.freed ? 0 : 1;
  EXPECT_EQ(held, 1) << "blocks still out besides the result's";
  for (const size_t size : layer_blocks) {
    SCOPED_TRACE(testing::Message() << "a layer block of " << size << " bytes");
    auto found = std::find_if(blocks.begin(), blocks.end(), [size](const HookedBlocks::Block& b) {
      return b.freed && b.size == size;
    });
    ASSERT_NE(found, blocks.end());
    blocks.erase(found);
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
