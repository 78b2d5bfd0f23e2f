// Host mats and device blobs through OpenCLBlobConverter, against the numpy
// rendering of layout_oracle.py where values change.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/blob.h"
#include "gpu_runtime/opencl_blob_converter.h"
#include "gpu_runtime/raw_buffer.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::DeviceFixture;
using gpu_runtime_test::DeviceMemory;
using gpu_runtime_test::LogCapture;

// Scatters multiples of 1/64 between -1001/64 and 1001/64: i = 0 gives -15.640625 and i = 1 gives
// 14.203125. Such values are exact in float, so results can be compared for equality. The oracle
// is told only shapes, so it has to produce the same sequence; a change to this formula must be
// made there too.
std::vector<float> Floats(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<float>((static_cast<int64_t>(i) * 7919 % 2003 - 1001) / 64.0);
  return values;
}

// 37 is odd, so the first 256 bytes are all different: 11, 48, 85 and so on. As with Floats, the
// oracle receives no data and depends on this exact sequence.
std::vector<uint8_t> Bytes(size_t count) {
  std::vector<uint8_t> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
  return values;
}

// Hands one line naming a layout and its sizes to the Python script and parses the numbers it
// prints, stopping at the first text that is not a number. A script that prints nothing gives an
// empty vector, which then fails the size or equality check of the caller.
std::vector<float> Oracle(const std::string& spec) {
  std::istringstream line(
      test_support::RunPython("exec(open('" MIRAVA_GPU_LAYOUT_ORACLE "').read())", spec + "\n"));
  std::vector<float> values;
  float value;
  while (line >> value)
    values.push_back(value);
  return values;
}

// Covers how blob dims turn into image or buffer extents, and extents into bytes. Unsupported
// input yields empty extents plus a log line, not a status.
TEST(BlobHandleSizeTest, ImageAndBufferExtents) {
  LogCapture log;
  struct Case {
    int format;
    DimsVector dims;
    DimsVector extents;
  };
  // Width is channel blocks times the trailing dims, height is batch times the middle ones. {2, 5,
  // 7, 13} gives 2 * 13 = 26 by 2 * 7 = 14, and {2, 5, 3, 4, 7, 2} gives 2 * 7 * 2 = 28 by 2 * 3 *
  // 4 = 24. CNH4 packs the last dim instead: 9 values need 3 texels, and the height is 2 * 3 = 6.
  const Case kCases[] = {
      {kDataFormatNHC4W4, {2, 5, 7, 13}, {26, 14}},
      {kDataFormatUnset, {1, 3}, {1, 1}},
      {kDataFormatNHC4W4, {2, 5, 3, 4, 7}, {14, 24}},
      {kDataFormatNHC4W4, {2, 5, 3, 4, 7, 2}, {28, 24}},
      {kDataFormatNHC4W4, {1, 1, 1, 1, 1, 1, 1}, {}},
      {kDataFormatCNH4, {2, 3, 9}, {3, 6}},
      {kDataFormatNCHW, {2, 3, 9}, {}},
  };
  for (const Case& c : kCases) {
    BlobDescriptor desc;
    desc.data_format = c.format;
    desc.dims = c.dims;
    EXPECT_EQ(GetImageBlobHandleSize(desc).extents, c.extents) << c.format;
  }
  // The two cases with empty extents are the seven-dim blob and the NCHW one, and each must say
  // why in the log.
  EXPECT_TRUE(log.Has("E/dvx: DVX Blob not support dims(7)"));
  EXPECT_TRUE(log.Has("E/dvx: DVX Blob format(0) not support on CLImage"));
  BlobDescriptor desc;
  desc.dims = {2, 3, 4};
  // A buffer is the plain product of the dims, 2 * 3 * 4 = 24, without rounding the 3 channels up
  // to 4.
  EXPECT_EQ(GetBufferBlobHandleSize(desc).extents, (DimsVector{24}));
  // One extent counts single values, so 24 floats are 96 bytes. Two extents count texels of four
  // channels, so 3 * 2 texels of half are 6 * 4 * 2 = 48 bytes. Three extents have no meaning here
  // and give 0.
  EXPECT_EQ(GetBlobHandleBytes({kFloat, {24}}), 96u);
  EXPECT_EQ(GetBlobHandleBytes({kHalf, {3, 2}}), 48u);
  EXPECT_EQ(GetBlobHandleBytes({kFloat, {1, 2, 3}}), 0u);
}

// Holds one image blob at a time. MakeImageBlob replaces it, so a converter built on the previous
// blob must not be used afterwards.
class BlobConverterTest : public DeviceFixture {
 protected:
  // An NHC4W4 float image blob of `dims`, its pixels from `pixels` or 0.
  void MakeImageBlob(const DimsVector& dims, const float* pixels = nullptr) {
    BlobDescriptor desc;
    desc.device_type = kDeviceOpenCL;
    desc.data_format = kDataFormatNHC4W4;
    desc.dims = dims;
    // The image is sized by the same function that the test above checks, and the size is kept for
    // reading back. The dims must be ones with an image layout, since both extents are indexed
    // without a check.
    const DimsVector extents = GetImageBlobHandleSize(desc).extents;
    width_ = extents[0];
    height_ = extents[1];
    image_ = std::make_unique<DeviceMemory>(Image(width_, height_, pixels));
    // The blob stores the address of the handle inside `image_` and does not own it, so `image_`
    // must stay alive as long as the blob is in use.
    blob_ = std::make_unique<Blob>(desc, const_cast<cl_mem*>(image_->address()));
  }

  CommandQueueHolder* queue_holder() { return context_->CommandQueue(); }

  // Declared before `blob_`, so it is destroyed after it and the blob never outlives the handle it
  // points to.
  std::unique_ptr<DeviceMemory> image_;
  std::unique_ptr<Blob> blob_;
  int width_ = 0;
  int height_ = 0;
};

TEST_F(BlobConverterTest, FloatTensorsRoundTripExactly) {
  // The channel counts fall below, on and past a multiple of four, from 1 up to 13, and the
  // batches of 2 test that images are stacked by rows.
  const DimsVector kShapes[] = {{1, 1, 7, 13}, {1, 3, 7, 13}, {2, 4, 7, 13},
                                {1, 5, 29, 7}, {1, 6, 29, 7}, {2, 13, 29, 7}};
  for (const DimsVector& dims : kShapes) {
    SCOPED_TRACE(::testing::PrintToString(dims));
    MakeImageBlob(dims);
    OpenCLBlobConverter converter(blob_.get());
    const int count = DimsUtils::Count(dims);
    std::vector<float> input = Floats(count);
    // Float tensors need a scale and a bias for each channel even when nothing is to change, so
    // the neutral parameters are ones and zeros of the blob's channel count.
    const MatConvertParam neutral{std::vector<float>(dims[1], 1.f),
                                  std::vector<float>(dims[1], 0.f), false};
    Mat from(kDeviceHost, kMatNCHWFloat, dims, input.data());
    ASSERT_TRUE(converter.ConvertFromMatSync(from, neutral, queue_holder()).IsOk());
    std::vector<float> output(count, -1.f);
    Mat to(kDeviceHost, kMatNCHWFloat, dims, output.data());
    ASSERT_TRUE(converter.ConvertToMatSync(to, neutral, queue_holder()).IsOk());
    // A round trip would also succeed if both directions shared the same wrong layout. The image
    // itself is therefore compared with the oracle next.
    EXPECT_EQ(output, input);
    // The image holds the layout's zeros past the channels.
    EXPECT_EQ(ReadImage(*image_, width_, height_),
              Oracle("from_nchw " + std::to_string(dims[0]) + " " + std::to_string(dims[1]) + " " +
                     std::to_string(dims[2]) + " " + std::to_string(dims[3]) + " 0"));
  }
}

TEST_F(BlobConverterTest, ScaleBiasAndEightBitMats) {
  const DimsVector dims = {1, 6, 7, 13};
  MakeImageBlob(dims);
  OpenCLBlobConverter converter(blob_.get());
  MatConvertParam param;
  // Each channel gets its own pair, so a mix-up between channels is visible: channel 0 has scale
  // 0.5 and bias -2, channel 5 has scale 1.75 and bias 3. The oracle's trailing 1 stands for these
  // same numbers, which are not passed to it.
  for (int c = 0; c < 6; ++c) {
    param.scale.push_back(0.5f + 0.25f * c);
    param.bias.push_back(c - 2.f);
  }
  std::vector<float> input = Floats(DimsUtils::Count(dims));
  Mat from(kDeviceHost, kMatNCHWFloat, dims, input.data());
  ASSERT_TRUE(converter.ConvertFromMatSync(from, param, queue_holder()).IsOk());
  const std::vector<float> expected = Oracle("from_nchw 1 6 7 13 1");
  const std::vector<float> actual = ReadImage(*image_, width_, height_);
  // Guards the loop below, which indexes both vectors; an oracle that printed nothing also stops
  // here.
  ASSERT_EQ(actual.size(), expected.size());
  // The tolerance is relative above 1 and absolute below it: an expected 20 allows 2e-5, while a
  // padding zero allows 1e-6. The device and the oracle may round the scaling differently.
  for (size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], 1e-6 * std::max(1.f, std::fabs(expected[i]))) << i;

  // 8-bit pixels into a 4- and a 3-channel blob, swapped, scaled.
  for (int channels : {4, 3}) {
    const DimsVector picture = {1, channels, 7, 13};
    MakeImageBlob(picture);
    OpenCLBlobConverter pixels(blob_.get());
    // The mat type has four bytes per pixel whatever the blob holds, so the 3-channel case needs 7
    // * 13 * 4 bytes too, although its dims say 3.
    std::vector<uint8_t> bytes = Bytes(7 * 13 * 4);
    Mat rgba(kDeviceHost, kMatN8UC4, picture, bytes.data());
    const MatConvertParam eight_bit{{0.5f, 0.25f, 2.f, 1.f}, {1.f, 2.f, 3.f, 4.f}, true};
    ASSERT_TRUE(pixels.ConvertFromMatSync(rgba, eight_bit, queue_holder()).IsOk());
    // Equality is fair here because bytes times powers of two plus small whole biases are exact in
    // float.
    EXPECT_EQ(ReadImage(*image_, 13, 7),
              Oracle("from_n8uc4 7 13 " + std::to_string(channels) + " 1 1"));
  }
}

TEST_F(BlobConverterTest, GrayMatsAreCopiedWithinTheirSize) {
  // A 3-channel blob: the gray mat holds H * W bytes, not C * H * W.
  const DimsVector dims = {1, 3, 7, 13};
  MakeImageBlob(dims);
  OpenCLBlobConverter converter(blob_.get());
  std::vector<uint8_t> gray = Bytes(7 * 13);
  Mat from(kDeviceHost, kMatNGray, dims, gray.data());
  // Gray copies take no scale or bias, so empty parameters are accepted, unlike for float tensors.
  ASSERT_TRUE(converter.ConvertFromMatSync(from, {}, queue_holder()).IsOk());
  std::vector<uint8_t> back(7 * 13);
  Mat to(kDeviceHost, kMatNGray, dims, back.data());
  ASSERT_TRUE(converter.ConvertToMatSync(to, {}, queue_holder()).IsOk());
  EXPECT_EQ(back, gray);
  // NV21: the Y plane and the half-height chroma plane.
  std::vector<uint8_t> nv21 = Bytes(7 * 14 + 4 * 14);
  // The buffer above has 7 rows of 14 luma bytes and 4 rows of 14 chroma bytes: half of 7 rows is
  // rounded up, giving 98 + 56 = 154 bytes.
  const DimsVector picture = {1, 3, 7, 14};
  MakeImageBlob(picture);
  OpenCLBlobConverter nv21_converter(blob_.get());
  Mat yuv(kDeviceHost, kMatNNV21, picture, nv21.data());
  ASSERT_TRUE(nv21_converter.ConvertFromMatSync(yuv, {}, queue_holder()).IsOk());
  EXPECT_EQ(ReadImage(*image_, 14, 7), Oracle("from_nv21 7 14 0 0"));
}

// One converter goes through all the refusals and must still work afterwards, which the kernel
// reuse checks rely on.
TEST_F(BlobConverterTest, RefusalsAndKernelReuse) {
  LogCapture log;
  MakeImageBlob({1, 6, 7, 13});
  OpenCLBlobConverter converter(blob_.get());
  std::vector<float> values(6 * 7 * 13);
  std::vector<uint8_t> bytes(4 * 7 * 13);
  const MatConvertParam neutral{std::vector<float>(6, 1.f), std::vector<float>(6, 0.f), false};
  Mat tensor(kDeviceHost, kMatNCHWFloat, {1, 6, 7, 13}, values.data());

  struct Case {
    const char* name;
    Mat mat;
    MatConvertParam param;
    bool to_mat;
    int code;
    const char* message;
  };
  // Each row is valid except for the point it names. The float mat of 5 rows holds 6 * 5 * 13 =
  // 390 values where the blob needs 546, and its neutral parameters keep the scale check from
  // firing first.
  const Case kCases[] = {
      {"NV21 to a mat",
       Mat(kDeviceHost, kMatNNV21, {1, 6, 7, 13}, bytes.data()),
       {},
       true,
       0x1000,
       "convert type not support yet"},
      {"five scale values",
       Mat(kDeviceHost, kMatN8UC3, {1, 6, 7, 13}, bytes.data()),
       {{1, 1, 1, 1, 2}, {}, false},
       true,
       0x1000,
       "Cpu convert scale/bias is not valid"},
      {"OpenCL mat of another type",
       Mat(kDeviceOpenCL, kMatNCHWFloat, {1, 6, 7, 13}, nullptr),
       {},
       true,
       0x1000,
       "convert type not support yet"},
      {"unknown device",
       Mat(7, kMatNCHWFloat, {1, 6, 7, 13}, values.data()),
       {},
       true,
       0x1000,
       "convert type not support yet"},
      {"empty scale", tensor, {}, true, 0x1004, "scale or bias is invalid"},
      // The copies need what the blob's dims give; a mat whose own dims
      // describe less would be read or written past its end.
      {"3-channel pixels of a 6-channel blob",
       Mat(kDeviceHost, kMatN8UC3, {1, 3, 7, 13}, bytes.data()),
       {{1, 1, 1, 1}, {0, 0, 0, 0}, false},
       true,
       0xA007,
       "OpenCL host mat is smaller than the need!"},
      {"a float mat of fewer rows", Mat(kDeviceHost, kMatNCHWFloat, {1, 6, 5, 13}, values.data()),
       neutral, false, 0xA007, "OpenCL host mat is smaller than the need!"},
      {"fewer scale values than channels",
       tensor,
       {{2.f}, {0.f}, false},
       false,
       0x1004,
       "scale or bias has fewer values than channels"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the conversion is given a copy of the mat.
    Mat mat = c.mat;
    Status status = c.to_mat ? converter.ConvertToMatSync(mat, c.param, queue_holder())
                             : converter.ConvertFromMatSync(mat, c.param, queue_holder());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
  EXPECT_EQ(converter.ConvertToMatSync(tensor, neutral, nullptr).message(),
            "Get OpenCL command queue failed!");

  // One kernel per key (the "empty scale" case above built this one): new
  // dims reuse it.
  const size_t built = converter.built_unit_count();
  ASSERT_TRUE(converter.ConvertToMatSync(tensor, neutral, queue_holder()).IsOk());
  EXPECT_EQ(converter.built_unit_count(), built);
  // The converter follows the live descriptor, so new dims take effect without building another
  // converter. The smaller blob needs 18 by 5 texels and fits in the existing 26 by 7 image.
  blob_->GetDescriptor().dims = {1, 6, 5, 9};
  Mat smaller(kDeviceHost, kMatNCHWFloat, {1, 6, 5, 9}, values.data());
  ASSERT_TRUE(converter.ConvertToMatSync(smaller, neutral, queue_holder()).IsOk());
  EXPECT_EQ(converter.built_unit_count(), built);

  // Dims past what the blob layouts and programs hold fail cleanly.
  struct Blobs {
    int format;
    DimsVector dims;
    int code;
    const char* message;
  };
  // The codes show how far each blob gets: 0x1004 when there is no staging buffer, 0xA006 when
  // there is no program for its dims, and 0x1000 when the format cannot be converted.
  const Blobs kBlobs[] = {
      {kDataFormatNHC4W4, {1, 2, 3, 4, 5}, 0xA006, "load program failed"},
      {kDataFormatNHC4W4, {1, 2, 3, 4, 5, 6}, 0xA006, "load program failed"},
      {kDataFormatNHC4W4,
       {1, 1, 1, 1, 1, 1, 1},
       0x1004,
       "OpenCLBlobConverter buffer allocate failed!"},
      {5, {1, 2, 3, 4}, 0x1004, "OpenCLBlobConverter buffer allocate failed!"},
      {kDataFormatNCHW, {1, 2, 3, 4}, 0x1000, "blob convert from mat not support format: 0"},
  };
  for (const Blobs& b : kBlobs) {
    SCOPED_TRACE(::testing::PrintToString(b.dims));
    BlobDescriptor desc;
    desc.device_type = kDeviceOpenCL;
    desc.data_format = b.format;
    desc.dims = b.dims;
    // The image does not match these dims; it only supplies a handle, as every row is expected to
    // be refused.
    Blob blob(desc, const_cast<cl_mem*>(image_->address()));
    // Created before the converter, whose constructor makes the staging request. A capture per row
    // keeps a driver error of an earlier row from counting for this one.
    LogCapture log;
    OpenCLBlobConverter other(&blob);
    // A staging size of 0 is still asked of the driver, whose refusal is
    // logged.
    EXPECT_EQ(log.Has("E/dvx: OpenCL ERROR CODE : "), other.staging_bytes() == 0);
    Mat mat(kDeviceHost, kMatNCHWFloat, b.dims, values.data());
    Status status = other.ConvertFromMatSync(mat, {{1.f}, {0.f}, false}, queue_holder());
    EXPECT_EQ(status.code(), b.code);
    EXPECT_EQ(status.message(), b.message);
  }
  // A 7-D blob names its refusal when it has a staging buffer to get there.
  BlobDescriptor seven;
  seven.data_format = kDataFormatNHC4W4;
  seven.dims = {1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(GetImageBlobHandleSize(seven).extents.size(), 0u);

  // A CNH4 blob: device-16 host mats have no work size; 0 and 32 work.
  BlobDescriptor cnh4;
  cnh4.device_type = kDeviceOpenCL;
  cnh4.data_format = kDataFormatCNH4;
  cnh4.dims = {2, 3, 7};
  // Seven values need 2 texels across, and 2 * 3 rows make the height 6.
  DeviceMemory cnh4_image = Image(2, 6);
  Blob cnh4_blob(cnh4, const_cast<cl_mem*>(cnh4_image.address()));
  OpenCLBlobConverter cnh4_converter(&cnh4_blob);
  std::vector<float> cnh4_values = Floats(2 * 3 * 7);
  for (int device : {kDeviceHost16, kDeviceHost, kDeviceHost32}) {
    Mat mat(device, kMatNCHWFloat, cnh4.dims, cnh4_values.data());
    Status status =
        cnh4_converter.ConvertFromMatSync(mat, {{1, 1, 1}, {0, 0, 0}, false}, queue_holder());
    if (device == kDeviceHost16)
      EXPECT_EQ(status.message(), "blob data format not support yet");
    else
      EXPECT_TRUE(status.IsOk()) << status.description();
  }
  // Both accepted device types wrote the same values, so this reads the image as the last of them
  // left it.
  EXPECT_EQ(ReadImage(cnh4_image, 2, 6), Oracle("cnh4_from_nchw 2 3 7"));
  Mat scaled(kDeviceHost, kMatNCHWFloat, cnh4.dims, cnh4_values.data());
  // A single scale of 2 among neutral values is enough for the refusal.
  EXPECT_EQ(cnh4_converter.ConvertFromMatSync(scaled, {{2, 1, 1}, {0, 0, 0}, false}, queue_holder())
                .message(),
            "cnh4 not support scale and bias yet");
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
