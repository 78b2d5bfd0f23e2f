// Constant data of the accelerators on the device: per-channel values as a
// one-row image or a buffer, constant inputs as NHC4W4 image blobs. Expected
// contents are written out by hand from the layouts (texel i of a channel row
// holds values 4i .. 4i+3; texel (cb * W + w, n * H + h) of a blob holds
// channels 4cb .. 4cb+3 of pixel (n, h, w)).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_layer_acc.h"
#include "gpu_runtime/raw_buffer.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::DeviceFixture;
using gpu_runtime_test::LoaderEntry;
using gpu_runtime_test::LogCapture;

// Opens the device-memory operations to the test.
class MemoryAcc : public OpenCLLayerAcc {
 public:
  using OpenCLLayerAcc::AllocateBlobImage;
  using OpenCLLayerAcc::CreateConstantBlob;
  using OpenCLLayerAcc::UploadChannelParams;
  // UploadChannelParams reads this switch when it picks between a one-row image and a plain
  // buffer, so it must be set before the upload. The tests share one accelerator across their
  // cases, so each case sets it anew.
  void SetUseBuffer(bool value) { use_buffer = value; }
  // Only the pointer is kept, and the caller keeps ownership. A test that attaches a local
  // resource to the fixture's accelerator detaches it with Attach(nullptr) before the resource
  // goes out of scope.
  void Attach(const ConstantResource* resource) { const_resource = resource; }
  void AttachFlags(const ConstantResourceFlags* flags) { const_resource_flags = flags; }
  // The map gains an entry for a constant that is uploaded and bound, not for an input that is
  // passed over, so its size tells how many uploads took place.
  size_t ConstantBlobCount() const { return const_blob_map.size(); }
};

// The byte size comes from the values alone and is not compared with `dims`. The refusal tests
// rely on that to build buffers whose bytes and dims disagree, such as three values under dims {1,
// 4}.
RawBuffer FloatRaw(const std::vector<float>& values, const std::vector<int>& dims) {
  return RawBuffer(static_cast<int>(values.size() * 4), values.data(), dims);
}

// Gives start, start + 1 and so on: Iota(4, 1.f) is {1, 2, 3, 4}. Every element differs, so a
// value that lands in the wrong texel or channel shows up in a comparison.
std::vector<float> Iota(int count, float start) {
  std::vector<float> values(count);
  for (int i = 0; i < count; ++i)
    values[i] = start + static_cast<float>(i);
  return values;
}

// Gives each test a freshly initialised accelerator on the device context, and blocking reads that
// bring image or buffer contents back to the host as floats.
class AccMemoryTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    acc_ = std::make_shared<MemoryAcc>();
    // The memory operations need only the context, so the accelerator gets no parameters, no
    // resource and empty input and output lists.
    Status status = acc_->Init(context_.get(), nullptr, nullptr, {}, {});
    ASSERT_TRUE(status.IsOk()) << status.description();
  }

  // Returns four floats per texel, row by row. The vector starts at -99 rather than 0, so a read
  // that fails cannot pass for the zero padding the tests look for.
  std::vector<float> ReadImage(cl_mem image, int width, int height) {
    clFinish(queue());
    std::vector<float> pixels(static_cast<size_t>(width) * height * 4, -99.f);
    const size_t origin[3] = {0, 0, 0};
    // A 2D image is read with a depth of 1; zero there would be an invalid region. The two zero
    // pitches in the call below ask for tightly packed rows.
    const size_t region[3] = {static_cast<size_t>(width), static_cast<size_t>(height), 1};
    auto read_image = LoaderEntry<decltype(&clEnqueueReadImage)>("clEnqueueReadImage");
    EXPECT_EQ(read_image(queue(), image, CL_TRUE, origin, region, 0, 0, pixels.data(), 0, nullptr,
                         nullptr),
              CL_SUCCESS);
    return pixels;
  }

  // `count` is in floats and the read covers count * 4 bytes. Callers pass the padded length, so
  // the zeros after the last channel are checked as well.
  std::vector<float> ReadFloats(cl_mem buffer, size_t count) {
    clFinish(queue());
    std::vector<float> values(count, -99.f);
    EXPECT_EQ(clEnqueueReadBuffer(queue(), buffer, CL_TRUE, 0, count * 4, values.data(), 0, nullptr,
                                  nullptr),
              CL_SUCCESS);
    return values;
  }

  std::shared_ptr<MemoryAcc> acc_;
};

// Checks that the upload rounds the channel count up to whole texels of four and fills the unused
// tail with zeros, whichever source and memory type is used.
TEST_F(AccMemoryTest, ChannelParamsPadTheLastTexelWithZeros) {
  const std::vector<float> six = {1.5f, -2.f, 3.25f, 4.f, -5.f, 6.5f};
  uint16_t halves[3] = {0x3C00, 0xC000, 0x3800};  // 1, -2, 0.5
  // Three half values take 6 bytes. The constructor is told only bytes and dims, so the element
  // type has to be set separately on the next line.
  RawBuffer half_raw(6, halves, {3});
  half_raw.SetDataType(kHalf);
  // `count` is the number of channels asked for, which may differ from the number of values in
  // `raw`. The length of `expected` fixes the number of texels the case demands.
  struct Case {
    const char* name;
    RawBuffer raw;
    int count;
    bool has_data;
    bool shared;
    bool use_buffer;
    std::vector<float> expected;  // UP_DIV(count, 4) * 4 values
  };
  // Sharing repeats the first value over the channels but not over the padding: one value 7 for 5
  // channels gives five sevens, then three zeros to fill the second texel.
  const Case kCases[] = {
      {"six values, two texels",
       FloatRaw(six, {6}),
       6,
       true,
       false,
       false,
       {1.5f, -2.f, 3.25f, 4.f, -5.f, 6.5f, 0.f, 0.f}},
      {"shared first value",
       FloatRaw(six, {6}),
       6,
       true,
       true,
       false,
       {1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 0.f, 0.f}},
      {"shared from one value",
       FloatRaw({7.f}, {1}),
       5,
       true,
       true,
       false,
       {7.f, 7.f, 7.f, 7.f, 7.f, 0.f, 0.f, 0.f}},
      {"no data: zeros, raw not read",
       RawBuffer(),
       6,
       false,
       false,
       false,
       {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f}},
      {"half widened", half_raw, 3, true, false, false, {1.f, -2.f, 0.5f, 0.f}},
      {"buffer",
       FloatRaw(six, {6}),
       6,
       true,
       false,
       true,
       {1.5f, -2.f, 3.25f, 4.f, -5.f, 6.5f, 0.f, 0.f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    acc_->SetUseBuffer(c.use_buffer);
    std::shared_ptr<OpenCLMemoryHolder> holder;
    Status status = acc_->UploadChannelParams(c.raw, holder, c.count, c.has_data, c.shared);
    ASSERT_TRUE(status.IsOk()) << status.description();
    // The holder is dereferenced below, so a null one has to end the test here.
    ASSERT_TRUE(holder && holder->mem());
    // The accelerator owns what it uploaded: releasing the holder releases it.
    EXPECT_TRUE(holder->owned());
    EXPECT_EQ(holder->memory_type(), c.use_buffer ? kOpenCLMemoryBuffer : kOpenCLMemoryImage);
    if (c.use_buffer) {
      EXPECT_EQ(ReadFloats(holder->mem(), c.expected.size()), c.expected);
    } else {
      const std::vector<int> shape = GetImageShape(holder->mem());
      // Eight expected values make an image 2 texels wide and 1 high; the half case, with four,
      // makes it 1 by 1.
      EXPECT_EQ(shape, (std::vector<int>{static_cast<int>(c.expected.size() / 4), 1}));
      EXPECT_EQ(ReadImage(holder->mem(), shape[0], 1), c.expected);
    }
  }
}

// Each refusal must leave the caller's holder null as well as return its code, so that no partly
// filled memory object gets out.
TEST_F(AccMemoryTest, ChannelParamsRefuseWhatTheyCannotRead) {
  LogCapture log;
  int8_t bytes[8] = {};
  RawBuffer int8_raw(8, bytes, {8});
  int8_raw.SetDataType(kInt8);
  struct Case {
    const char* name;
    RawBuffer raw;
    int count;
    bool shared;
    int code;
    const char* message;
  };
  const Case kCases[] = {
      // A bias downloaded short of the channel count: nothing is staged.
      {"fewer values than channels", FloatRaw(Iota(4, 1.f), {4}), 6, false, kErrParam,
       "raw buffer holds fewer values than channels"},
      {"empty while shared", RawBuffer(), 6, true, kErrOpenCLAccInit, "pointer is null"},
      {"int8", int8_raw, 8, false, kErrOpenCLAccInit, "pointer is null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<OpenCLMemoryHolder> holder;
    Status status = acc_->UploadChannelParams(c.raw, holder, c.count, true, c.shared);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(holder, nullptr);
  }
  // The int8 case returns the same code and message as the empty buffer, so this log line is what
  // tells the two apart. The capture spans the whole loop, so it can be read once at the end.
  EXPECT_TRUE(log.Has("E/dvx: Not support INT8 raw buffer"));
}

TEST_F(AccMemoryTest, ConstantBlobHoldsTheValuesInImageLayout) {
  // {1, 3, 2, 2}: one channel block, an image 2 texels wide and 2 high.
  const RawBuffer raw = FloatRaw(Iota(12, 1.f), {1, 3, 2, 2});
  std::shared_ptr<Blob> blob;
  Status status = acc_->CreateConstantBlob(&raw, blob, kDataFormatNHC4W4);
  ASSERT_TRUE(status.IsOk()) << status.description();
  const BlobDescriptor& desc = blob->GetDescriptor();
  EXPECT_EQ(desc.device_type, kDeviceOpenCL);
  EXPECT_EQ(desc.data_type, kFloat);
  EXPECT_EQ(desc.data_format, kDataFormatNHC4W4);
  EXPECT_EQ(desc.dims, (DimsVector{1, 3, 2, 2}));
  // The blob's base points to a cl_mem variable and is not the cl_mem itself, hence the cast to
  // cl_mem* and the dereference.
  const cl_mem image = *static_cast<cl_mem*>(blob->GetMemoryRef().base);
  EXPECT_EQ(GetImageShape(image), (std::vector<int>{2, 2}));
  // Channel c of pixel (h, w) is value c * 4 + h * 2 + w + 1.
  const std::vector<float> expected = {1, 5, 9, 0, 2, 6, 10, 0, 3, 7, 11, 0, 4, 8, 12, 0};
  // The first texel is pixel (0, 0) with channels 1, 5, 9 and a zero for the fourth channel the
  // blob does not have. The third is pixel (1, 0): 3, 7, 11, 0.
  EXPECT_EQ(ReadImage(image, 2, 2), expected);
}

// Each buffer breaks a single rule, so the message shows which check fired.
TEST_F(AccMemoryTest, ConstantBlobRefusals) {
  const RawBuffer good = FloatRaw(Iota(4, 0.f), {1, 4});
  // The product of the dims is 1 and one value is present, so only the number of dims can be the
  // cause of the refusal.
  RawBuffer six_dims = FloatRaw(Iota(1, 0.f), {1, 1, 1, 1, 1, 1});
  int8_t bytes[4] = {};
  RawBuffer int8_raw(4, bytes, {1, 4});
  int8_raw.SetDataType(kInt8);
  // A zero dim makes the element count 0 even though four values are supplied.
  const RawBuffer empty_dims = FloatRaw(Iota(4, 0.f), {1, 0, 2});
  // Three floats are 12 bytes, while dims {1, 4} call for 16.
  const RawBuffer short_bytes = FloatRaw(Iota(3, 0.f), {1, 4});
  struct Case {
    const char* name;
    const RawBuffer* raw;
    int format;
    int code;
    const char* message;
  };
  const Case kCases[] = {
      {"absent", nullptr, kDataFormatNHC4W4, kErrParam, "raw buffer for opencl blob is invalid"},
      {"six dims", &six_dims, kDataFormatNHC4W4, kErrParam,
       "raw buffer for opencl blob is invalid"},
      {"int8", &int8_raw, kDataFormatNHC4W4, kErrParam, "data type for opencl blob is invalid"},
      {"NCHW asked", &good, kDataFormatNCHW, kErrParam, "only NHC4W4 blob is supported for now"},
      {"no elements", &empty_dims, kDataFormatNHC4W4, kErrParam,
       "raw buffer for opencl blob is empty"},
      {"bytes short of the dims", &short_bytes, kDataFormatNHC4W4, kErrParam,
       "raw buffer holds fewer values than its dims"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Blob> blob;
    Status status = acc_->CreateConstantBlob(c.raw, blob, c.format);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(blob, nullptr);
  }
}

TEST_F(AccMemoryTest, ConstantInputsAreBoundToTheirBlobs) {
  // The slots stay null and serve only as addresses. A blob whose base still equals its slot's
  // address was not bound, which is how the checks below tell.
  cl_mem slot_a = nullptr;
  cl_mem slot_b = nullptr;
  BlobDescriptor desc;
  desc.dims = {1, 3, 2, 2};
  desc.name = "a";
  Blob a(desc, &slot_a);
  desc.name = "b";
  Blob b(desc, &slot_b);
  desc.name = "c";
  Blob c(desc, &slot_b);

  // Absent resource: nothing changes.
  ASSERT_TRUE(acc_->UploadConstantBlobs({&a, &b, &c}, false).IsOk());
  EXPECT_EQ(a.GetMemoryRef().base, &slot_a);
  EXPECT_EQ(acc_->ConstantBlobCount(), 0u);

  ConstantResource resource;
  resource["a"] = std::make_shared<RawBuffer>(FloatRaw(Iota(12, 1.f), {1, 3, 2, 2}));
  int32_t ints[12] = {};
  // 48 bytes are 12 values of 4 bytes, which matches the dims, so the integer type is the only
  // reason this constant is passed over.
  resource["b"] = std::make_shared<RawBuffer>(48, ints, std::vector<int>{1, 3, 2, 2});
  resource["b"]->SetDataType(kInt32);
  acc_->Attach(&resource);
  ASSERT_TRUE(acc_->UploadConstantBlobs({&a, &b, &c}, false).IsOk());
  EXPECT_EQ(acc_->ConstantBlobCount(), 1u);
  EXPECT_NE(a.GetMemoryRef().base, &slot_a);
  EXPECT_EQ(a.GetDescriptor().device_type, kDeviceOpenCL);
  EXPECT_EQ(a.GetDescriptor().data_format, kDataFormatNHC4W4);
  // Binding replaces the whole descriptor with the constant blob's, which has no name. An input
  // that was bound can no longer be told by its name.
  EXPECT_EQ(a.GetDescriptor().name, "");
  const cl_mem image = *static_cast<cl_mem*>(a.GetMemoryRef().base);
  // Index 4 is the first channel of the second texel, pixel (0, 1), whose value is 0 * 4 + 0 * 2 +
  // 1 + 1 = 2.
  EXPECT_EQ(ReadImage(image, 2, 2)[4], 2.f);
  // 32-bit integer constants and inputs without constant data stay unbound.
  EXPECT_EQ(b.GetMemoryRef().base, &slot_b);
  EXPECT_EQ(b.GetDescriptor().name, "b");
  EXPECT_EQ(c.GetMemoryRef().base, &slot_b);

  // The fixture's accelerator outlives the local resource, so the pointer is cleared before the
  // resource is destroyed.
  acc_->Attach(nullptr);
}

TEST_F(AccMemoryTest, OnlyFlaggedUploadsPassOverUnflaggedConstants) {
  // Two float constants, "b" flagged. With only_flagged and the flags
  // attached, b alone is bound; without flags attached, or without
  // only_flagged, both are.
  ConstantResource resource;
  resource["a"] = std::make_shared<RawBuffer>(FloatRaw(Iota(12, 1.f), {1, 3, 2, 2}));
  resource["b"] = std::make_shared<RawBuffer>(FloatRaw(Iota(12, 20.f), {1, 3, 2, 2}));
  const ConstantResourceFlags flags = {{"b", 1}};
  // Only the outcome for "a" varies. The flagged "b" is bound in every case, so it needs no
  // column.
  struct Case {
    const char* what;
    bool only_flagged;
    bool attach_flags;
    bool a_bound;
  };
  const Case kCases[] = {
      {"only flagged", true, true, false},
      {"only flagged, no flags attached", true, false, true},
      {"all, flags attached", false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cl_mem slot = nullptr;
    BlobDescriptor desc;
    desc.dims = {1, 3, 2, 2};
    desc.name = "a";
    Blob a(desc, &slot);
    desc.name = "b";
    Blob b(desc, &slot);
    // A new accelerator per case starts with an empty constant map; otherwise the counts below
    // would include blobs from the case before.
    MemoryAcc acc;
    ASSERT_TRUE(acc.Init(context_.get(), nullptr, nullptr, {}, {}).IsOk());
    acc.Attach(&resource);
    acc.AttachFlags(c.attach_flags ? &flags : nullptr);
    ASSERT_TRUE(acc.UploadConstantBlobs({&a, &b}, c.only_flagged).IsOk());
    EXPECT_EQ(acc.ConstantBlobCount(), c.a_bound ? 2u : 1u);
    EXPECT_EQ(a.GetMemoryRef().base != &slot, c.a_bound);
    ASSERT_NE(b.GetMemoryRef().base, &slot);
    // The values of "b" start at 20 and those of "a" at 1, so this also proves that "b" received
    // its own constant.
    EXPECT_EQ(ReadImage(*static_cast<cl_mem*>(b.GetMemoryRef().base), 2, 2)[0], 20.f);
    acc.Attach(nullptr);
    acc.AttachFlags(nullptr);
  }
}

// Five channels need two blocks of four, so the width is 2 * 7 = 14; the height is batch times
// rows, 2 * 3 = 6. NCHW has no image layout and is refused.
TEST_F(AccMemoryTest, BlobImageExtentsFollowTheDescriptor) {
  BlobDescriptor desc;
  desc.data_format = kDataFormatNHC4W4;
  desc.dims = {2, 5, 3, 7};
  cl_mem image = nullptr;
  ASSERT_TRUE(MemoryAcc::AllocateBlobImage(runtime(), desc, &image).IsOk());
  EXPECT_EQ(GetImageShape(image), (std::vector<int>{14, 6}));
  desc.data_format = kDataFormatNCHW;
  Status status = MemoryAcc::AllocateBlobImage(runtime(), desc, &image);
  EXPECT_EQ(status.message(), "calculate 2d cl image size failed");
  // The image comes back as a bare cl_mem with no holder around it, so the test releases it
  // itself.
  clReleaseMemObject(image);
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
