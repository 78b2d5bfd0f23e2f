// vexa Mats and caller OpenCL images through OpenCLMatConverter into a blob's
// OpenCLMat and back.
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_mat_converter.h"
#include "tests/gpu_runtime/device_buffers.h"
#include "tests/gpu_runtime/log_capture.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::DeviceFixture;
using gpu_runtime_test::DeviceMemory;
using gpu_runtime_test::LogCapture;

// Passes the spec line to the Python layout script and parses its output as floats separated by
// blanks. Parsing ends at the first token that is not a number, so a failing script gives a short
// or empty vector; compare sizes before indexing into the result.
std::vector<float> Oracle(const std::string& spec) {
  std::istringstream line(
      test_support::RunPython("exec(open('" MIRAVA_GPU_LAYOUT_ORACLE "').read())", spec + "\n"));
  std::vector<float> values;
  float value;
  while (line >> value)
    values.push_back(value);
  return values;
}

// Repeatable test data: the remainder lies in 0..2002, so results run from -1001/64 to 1001/64
// (about ±15.64) and are exact in a float. For i = 1, 7919 % 2003 = 1910, giving 909 / 64 =
// 14.203125. The signed cast matters, because with size_t the subtraction would wrap instead of
// going negative. As 2003 is prime and does not divide 7919, 2003 successive indices give distinct
// values, which exposes swapped elements.
float Value(size_t i) {
  return static_cast<float>((static_cast<int64_t>(i) * 7919 % 2003 - 1001) / 64.0);
}

// A vexa Mat of the given dims, channel k holding values k * w * h onward
// (the NCHW sequence of the oracle), the padding after each channel -1.
vexa::Mat HostMat(int dims, int w, int h, int c) {
  vexa::Mat mat;
  if (dims == 1)
    mat.create(w, 4u);
  else if (dims == 2)
    mat.create(w, h, 4u);
  else
    mat.create(w, h, c, 4u);
  float* data = static_cast<float*>(mat.data);
  // The fill has to come first: it covers the whole storage, and the loop below then overwrites
  // only the w * h elements in use of each channel.
  for (size_t i = 0; i < mat.total(); ++i)
    data[i] = -1.f;
  for (int k = 0; k < mat.c; ++k) {
    // Storage advances by cstep but the value index by w * h, so the data does not depend on the
    // padding. In a 13x7 Mat, channel 1 starts at Value(91) wherever its storage begins.
    for (int i = 0; i < mat.w * mat.h; ++i)
      data[k * mat.cstep + i] = Value(static_cast<size_t>(k) * mat.w * mat.h + i);
  }
  return mat;
}

// Blob images can be read here without the converter, so an upload can be checked by itself; a
// round trip alone would not notice two conversions that are wrong in opposite ways.
class MatConverterTest : public DeviceFixture {
 protected:
  // A float image blob bound to `shape`.
  std::unique_ptr<OpenCLMat> BlobMat(const vexa::Mat& shape) {
    OpenCLBlobMemoryInfo info;
    info.blob_type = 0;
    info.w = shape.w;
    info.h = shape.h;
    info.c = shape.c;
    // Four channels share one RGBA pixel and the blocks lie side by side. With c = 6 and w = 13
    // that is (6 + 3) / 4 = 2 blocks, an image 26 pixels wide.
    info.image_width = (shape.c + 3) / 4 * shape.w;
    info.image_height = shape.h;
    info.elem_size = 4;
    auto memory = std::make_shared<OpenCLBlobMemory>(info);
    // This local gives up its reference when the function returns, so the retain below is what
    // keeps the image alive for the blob.
    DeviceMemory image = Image(info.image_width, info.image_height);
    memory->SetHandle(new cl_mem(image.get()));
    clRetainMemObject(image.get());  // the memory now holds its own reference
    auto mat = std::make_unique<OpenCLMat>();
    mat->bind_memory(memory, shape);
    return mat;
  }

  CommandQueueHolder* queue_holder() { return context_->CommandQueue(); }

  // The pixels of an image someone else holds (a reference of our own for the
  // read).
  std::vector<float> ReadHeldImage(cl_mem image, int width, int height) {
    // The temporary DeviceMemory releases one reference after the read. Without this retain it
    // would take the holder's reference and leave the blob with a dead image.
    clRetainMemObject(image);
    return ReadImage(DeviceMemory(image), width, height);
  }
};

TEST(OpenCLMatIsUnsetTest, OnlyAMatWithoutDeviceMemory) {
  // Any non-null address will do as a handle here, since the check is only asked whether memory is
  // present and no OpenCL call receives it.
  int stand_in = 0;
  const cl_mem memory = reinterpret_cast<cl_mem>(&stand_in);
  struct Case {
    const char* what;
    OpenCLExternalMat mat;
    bool unset;
  };
  const Case kCases[] = {
      {"default-made", OpenCLExternalMat(), true},
      {"extents without memory", {kOpenCLMatNCHWFloat, 7, 5, 4, nullptr}, true},
      {"memory without a type or extents", {-1, 0, 0, 0, memory}, false},
      {"memory", {kOpenCLMatNC4HW4ImageFloat, 7, 5, 4, memory}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(opencl_mat_is_unset(c.mat), c.unset);
  }
}

TEST_F(MatConverterTest, HostMatsRoundTripExactly) {
  struct Case {
    int dims, w, h, c;
  };
  std::vector<Case> cases = {{1, 29, 1, 1}, {2, 13, 7, 1}};
  // The counts cover a partly filled block (1, 3), a full one (4), a second block (5, 6) and a
  // fourth block with a single channel (13).
  for (int c : {1, 3, 4, 5, 6, 13}) {
    cases.push_back({3, 13, 7, c});
    cases.push_back({3, 7, 29, c});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dims << "-D " << c.w << "x" << c.h << "x" << c.c);
    const vexa::Mat input = HostMat(c.dims, c.w, c.h, c.c);
    std::unique_ptr<OpenCLMat> blob = BlobMat(input);
    // A new converter for each case, so the staging capacity checked at the end cannot come from
    // an earlier, padded case.
    OpenCLMatConverter converter;
    ASSERT_TRUE(converter.Create(blob.get()));
    ASSERT_TRUE(converter.FromCPUSync(input, kOpenCLMatNCHWFloat,
                                      OpenCLMatConverter::DefaultParam(), queue_holder()));
    vexa::Mat output = HostMat(c.dims, c.w, c.h, c.c);
    float* data = static_cast<float*>(output.data);
    // Overwrites what HostMat stored with a number outside Value's range while leaving the -1
    // padding. An element the download misses stays 12345, and a write into the padding shows up
    // too; both fail the byte comparison.
    for (size_t i = 0; i < output.total(); ++i) {
      if (data[i] != -1.f)
        data[i] = 12345.f;
    }
    ASSERT_TRUE(converter.ToCPUSync(output, kOpenCLMatNCHWFloat, OpenCLMatConverter::DefaultParam(),
                                    queue_holder()));
    // Every element, the -1 padding after each channel included, as sent.
    EXPECT_EQ(0, std::memcmp(output.data, input.data, input.total() * 4));
    // Padded multi-channel Mats went through the staging vector.
    const bool padded = input.c >= 2 && input.cstep != static_cast<size_t>(input.w) * input.h;
    EXPECT_EQ(converter.staging_capacity() > 0, padded);
  }
}

TEST_F(MatConverterTest, ScaleBiasWideningAndRefusals) {
  const vexa::Mat input = HostMat(3, 13, 7, 6);
  std::unique_ptr<OpenCLMat> blob = BlobMat(input);
  OpenCLMatConverter converter;
  ASSERT_TRUE(converter.Create(blob.get()));
  EXPECT_EQ(converter.key(), "vexa_converter[c6h7w13/t0]");
  MatConvertParam param;
  // Scales run from 0.5 to 1.75 and biases from -2 to 3, one pair per channel. The spec line below
  // carries none of these numbers, so the oracle script has to agree with them.
  for (int c = 0; c < 6; ++c) {
    param.scale.push_back(0.5f + 0.25f * c);
    param.bias.push_back(c - 2.f);
  }
  ASSERT_TRUE(converter.FromCPUSync(input, kOpenCLMatNCHWFloat, param, queue_holder()));
  const std::vector<float> expected = Oracle("from_nchw 1 6 7 13 1");
  const std::vector<float> actual = ReadHeldImage(*blob->image_handle(), 26, 7);
  ASSERT_EQ(actual.size(), expected.size());
  // The tolerance is 1e-6 up to magnitude 1 and relative above it, for instance 1e-5 at 10,
  // because scaling rounds.
  for (size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], 1e-6 * std::max(1.f, std::fabs(expected[i]))) << i;

  // A single scale of 1 with bias 0 is repeated for each channel. The "short scale" case below
  // shows that a single scale of 2 is refused for six channels.
  MatConvertParam widen{{1.f}, {0.f}, false};
  EXPECT_TRUE(OpenCLMatConverter::ExpandScaleBias(widen, 3));
  EXPECT_EQ(widen.scale, (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(widen.bias, (std::vector<float>{0, 0, 0}));

  LogCapture log;
  struct Case {
    const char* name;
    vexa::Mat mat;
    int mat_type;
    MatConvertParam param;
    const char* message;
  };
  vexa::Mat four_d;
  four_d.create(13, 7, 2, 6, 4u);
  // The 4-D case also has an invalid type, 99, yet expects the message about dims, which pins the
  // dims check ahead of the type check.
  const Case kCases[] = {
      {"4-D", four_d, 99, {}, "[OpenCLMatConverter] FromCPU: unsupported dims=4 max=3"},
      {"type 7", input, kOpenCLMatNC4HW4ImageFloat, {}, "invalid mat_type=7"},
      {"short scale",
       input,
       kOpenCLMatNCHWFloat,
       {{2.f}, {0.f}, false},
       "[OpenCLMatConverter] FromCPU: scale/bias c=6"},
      {"fewer channels than the blob", HostMat(3, 13, 7, 2), kOpenCLMatNCHWFloat,
       OpenCLMatConverter::DefaultParam(),
       "[OpenCLMatConverter] FromCPU: shape mismatch mat=(13,7,2) blob=(13,7,6)"},
      {"another width", HostMat(3, 12, 7, 6), kOpenCLMatNCHWFloat,
       OpenCLMatConverter::DefaultParam(),
       "[OpenCLMatConverter] FromCPU: shape mismatch mat=(12,7,6) blob=(13,7,6)"},
      {"empty", vexa::Mat(), kOpenCLMatNCHWFloat, {}, "[OpenCLMatConverter] FromCPU: mat empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the expected message must come from this call.
    log.Clear();
    EXPECT_FALSE(converter.FromCPUSync(c.mat, c.mat_type, c.param, queue_holder()));
    EXPECT_TRUE(log.Has(c.message)) << (log.lines().empty() ? "" : log.lines()[0].text);
  }
  EXPECT_FALSE(converter.FromCPU(input, kOpenCLMatNCHWFloat, {}, nullptr));
  EXPECT_TRUE(log.Has("[OpenCLMatConverter] FromCPU: queue null"));

  // A Mat of the blob's shape whose elements are single bytes holds a
  // quarter of a float copy: refused both ways, nothing written past it.
  vexa::Mat bytes;
  // The extents match the blob, so the shape check cannot catch this Mat. A float copy needs 13 *
  // 7 * 6 * 4 = 2184 bytes, while each element here has only one.
  bytes.create(13, 7, 6, 1u);
  for (bool to_cpu : {false, true}) {
    SCOPED_TRACE(to_cpu ? "ToCPU" : "FromCPU");
    log.Clear();
    EXPECT_FALSE(to_cpu
                     ? converter.ToCPUSync(bytes, kOpenCLMatNCHWFloat,
                                           OpenCLMatConverter::DefaultParam(), queue_holder())
                     : converter.FromCPUSync(bytes, kOpenCLMatNCHWFloat,
                                             OpenCLMatConverter::DefaultParam(), queue_holder()));
    EXPECT_TRUE(log.Has(std::string("[OpenCLMatConverter] ") + (to_cpu ? "ToCPU" : "FromCPU") +
                        ": mat holds "));
  }
}

TEST_F(MatConverterTest, BindKeepsRebuildsOrDropsTheBinding) {
  const vexa::Mat input = HostMat(3, 7, 5, 3);
  std::unique_ptr<OpenCLMat> first = BlobMat(input);
  std::unique_ptr<OpenCLMat> second = BlobMat(input);
  OpenCLMatConverter converter;
  ASSERT_TRUE(converter.Create(first.get()));
  ASSERT_TRUE(converter.Bind(first.get()));
  // A new image handle: the data goes to the second blob.
  ASSERT_TRUE(converter.Bind(second.get()));
  ASSERT_TRUE(converter.FromCPUSync(input, kOpenCLMatNCHWFloat, OpenCLMatConverter::DefaultParam(),
                                    queue_holder()));
  // Three channels fit in one block, so the image is just 7 pixels wide. Nothing was scaled, hence
  // the exact comparison.
  const std::vector<float> image = ReadHeldImage(*second->image_handle(), 7, 5);
  EXPECT_EQ(image, Oracle("from_nchw 1 3 5 7 0"));

  LogCapture log;
  // No memory is bound to this one. The failed Bind must also drop the binding to the second blob,
  // so that the later ToCPU is refused instead of reading from the old image.
  OpenCLMat empty;
  EXPECT_FALSE(converter.Bind(&empty));
  EXPECT_FALSE(converter.IsBuilt());
  vexa::Mat output = HostMat(3, 7, 5, 3);
  EXPECT_FALSE(converter.ToCPUSync(output, kOpenCLMatNCHWFloat, {}, queue_holder()));
  EXPECT_TRUE(log.Has("[OpenCLMatConverter] Bind: invalid blob"));
  EXPECT_TRUE(log.Has("[OpenCLMatConverter] ToCPU: not init"));
  // Bind does not stand in for Create: even a valid blob is refused until Create has run.
  OpenCLMatConverter never_created;
  EXPECT_FALSE(never_created.Bind(first.get()));
  EXPECT_TRUE(log.Has("[OpenCLMatConverter] Bind: impl null"));
}

TEST_F(MatConverterTest, CallerOpenCLImages) {
  // Four channels fill exactly one block, so the blob's image has the caller image's 7x5 RGBA
  // layout and pixels compare one to one.
  const vexa::Mat shape = HostMat(3, 7, 5, 4);
  std::unique_ptr<OpenCLMat> blob = BlobMat(shape);
  OpenCLMatConverter converter;
  ASSERT_TRUE(converter.Create(blob.get()));
  std::vector<float> pixels(7 * 5 * 4);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = Value(i);
  DeviceMemory external = Image(7, 5, pixels.data());
  const auto blob_pixels = [&] { return ReadHeldImage(*blob->image_handle(), 7, 5); };

  // Type 7 of the blob's shape: an image-to-image copy.
  OpenCLExternalMat same{kOpenCLMatNC4HW4ImageFloat, 7, 5, 4, external.get()};
  ASSERT_TRUE(converter.FromGPU(same, OpenCLMatConverter::DefaultParam(), queue_holder()));
  EXPECT_EQ(blob_pixels(), pixels);

  // Type 0 (float RGBA image) through the conversion kernels, both ways.
  DeviceMemory zeros = Image(7, 5);
  OpenCLExternalMat rgba{kOpenCLMatN8UC4, 7, 5, 4, zeros.get()};
  ASSERT_TRUE(converter.ToGPUSync(rgba, OpenCLMatConverter::DefaultParam(), queue_holder()));
  EXPECT_EQ(ReadImage(zeros, 7, 5), pixels);

  LogCapture log;
  // Only the stated channel count differs. Two messages are expected: the direct copy refuses the
  // shape, then FromGPU reports that this type has no other route.
  OpenCLExternalMat other_c{kOpenCLMatNC4HW4ImageFloat, 7, 5, 3, external.get()};
  EXPECT_FALSE(converter.FromGPU(other_c, OpenCLMatConverter::DefaultParam(), queue_holder()));
  EXPECT_TRUE(
      log.Has("[OpenCLMatConverter] DirectCopy: shape mismatch external=(7,5,3) "
              "blob=(7,5,4)"));
  EXPECT_TRUE(log.Has("[OpenCLMatConverter] FromGPU(DVX): NC4HW4_IMAGE_FLOAT needs DirectCopy"));
  // Shape and memory are valid here, which leaves the type as the only ground for refusal in
  // either direction.
  OpenCLExternalMat rgb{kOpenCLMatN8UC3, 7, 5, 4, external.get()};
  EXPECT_FALSE(converter.FromGPU(rgb, {}, queue_holder()));
  EXPECT_TRUE(log.Has("[OpenCLMatConverter] FromGPU(DVX): mat_type=1"));
  EXPECT_FALSE(converter.ToGPU(rgb, {}, queue_holder()));
  EXPECT_TRUE(log.Has("[OpenCLMatConverter] ToGPU(DVX): mat_type=1"));
  EXPECT_FALSE(converter.ToGPU(OpenCLExternalMat(), {}, queue_holder()));
  EXPECT_TRUE(log.Has("[OpenCLMatConverter] ToGPU: mat empty"));
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
