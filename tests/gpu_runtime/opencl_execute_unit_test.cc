// The work-size rules are checked on the device as an Adreno 640 (the test
// profile): default local sizes exist only for Adreno GPUs.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_execute_unit.h"
#include "gpu_runtime/opencl_runtime.h"
#include "tests/gpu_runtime/gpu_profile.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::LogCapture;
using Sizes = std::vector<uint32_t>;

TEST(LocalSizeSearchTest, SearchLocalSize2D) {
  struct Case {
    uint32_t g0, g1, max_group, granularity, units;
    int model;
    Sizes expected;
  };
  const Case kCases[] = {
      {64, 32, 256, 32, 4, 530, {32, 8}},
      {64, 32, 256, 32, 4, 640, {64, 4}},
      {30, 7, 256, 32, 4, 530, {}},
      // Granularity 0: the fallback alone.
      {64, 32, 256, 0, 4, 530, {32, 8}},
      // The second extent does not divide; the first does (roles exchanged).
      {32, 7, 256, 0, 4, 530, {8, 7}},
      // Zero extents, units or limit: empty instead of a division by zero.
      {0, 32, 256, 32, 4, 530, {}},
      {64, 0, 256, 32, 4, 530, {}},
      {64, 32, 256, 32, 0, 530, {}},
      {64, 32, 0, 32, 4, 530, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.g0 << "x" << c.g1 << " M" << c.max_group << " G"
                                      << c.granularity << " C" << c.units << " " << c.model);
    EXPECT_EQ(SearchLocalSize2D(c.g0, c.g1, c.max_group, c.granularity, c.units, c.model),
              c.expected);
  }
  EXPECT_EQ(Gcd(12, 18), 6u);
  EXPECT_EQ(Gcd(7, 0), 7u);
  EXPECT_EQ(Gcd(0, 5), 5u);
}

class ExecuteUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<OpenCLContext>();
    context_->SetPrecision(1);
    Status status = context_->Init();
    ASSERT_TRUE(status.IsOk()) << status.description();
    status = CreateExecuteUnit(unit_, "copy_buffer_to_image2d", "CopyBufferToImage2d");
    ASSERT_TRUE(status.IsOk()) << status.description();
  }

  std::unique_ptr<OpenCLContext> context_;
  OpenCLExecuteUnit unit_;
};

class AdrenoProfileTest : public ExecuteUnitTest {
 protected:
  static void SetUpTestSuite() { gpu_runtime_test::UseGpuProfile("adreno:640:2.0"); }
  static void TearDownTestSuite() { gpu_runtime_test::UseGpuProfile(nullptr); }
};

TEST_F(AdrenoProfileTest, WorkSizeFunctions) {
  ASSERT_EQ(OpenCLRuntime::GetInstance()->GetGpuTypeAndModel().type, kGpuAdreno);
  EXPECT_EQ(unit_.granularity, 128u);
  EXPECT_GT(unit_.workgroup_size_max, 0u);
  EXPECT_EQ(Default2DLocalWorkSize({8, 8}, 0, 128), (Sizes{1, 1}));
  EXPECT_EQ(Default3DLocalWorkSize({8, 8, 8}, 0, 128), (Sizes{1, 1, 1}));

  struct Case {
    const char* function;
    DimsVector dims;
    Sizes global;
    int arguments;
  };
  const Case kCases[] = {
      {"3D", {2, 5, 3, 7}, {7, 2, 6}, 3},     {"3D", {5}, {1, 1, 5}, 3},
      {"3D", {2, 5, 3, 4, 7}, {7, 2, 24}, 3}, {"3D", {2, 5, 3, 4, 7, 2}, {14, 2, 24}, 3},
      {"2D", {2, 5, 3, 7}, {14, 6}, 2},       {"2D", {1, 13}, {4, 1}, 2},
      {"2D", {2, 5, 3, 4, 7}, {14, 24}, 2},   {"2D", {2, 5, 3, 4, 7, 2}, {28, 24}, 2},
      {"CNH4", {2, 3, 9}, {3, 6}, 2},         {"NCHW", {2, 3, 4, 5}, {20, 6}, 2},
      {"NCHW", {2, 3, 0, 5}, {1, 6}, 2},      {"NCHW", {2, 3}, {1, 6}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.function << " " << ::testing::PrintToString(c.dims));
    const std::string function = c.function;
    int arguments = 0;
    if (function == "3D")
      arguments = SetExecuteUnit3DWorkSize(unit_, c.dims);
    else if (function == "2D")
      arguments = SetExecuteUnit2DWorkSize(unit_, c.dims);
    else if (function == "CNH4")
      arguments = SetExecuteUnitCNH4WorkSize(unit_, c.dims);
    else
      arguments = SetExecuteUnitNCHWWorkSize(unit_, c.dims);
    EXPECT_EQ(arguments, c.arguments);
    EXPECT_EQ(unit_.global_work_size, c.global);
    // A local size, when there is one, has an entry per global entry.
    if (!unit_.local_work_size.empty()) {
      EXPECT_EQ(unit_.local_work_size.size(), c.global.size());
    }
  }

  // The 3-D local size comes from the search on {W, N*H} and what the limit
  // leaves for the channel blocks, in the unit's order.
  SetExecuteUnit3DWorkSize(unit_, {1, 16, 64, 64});
  const OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  const Sizes r = SearchLocalSize2D(64, 64, unit_.workgroup_size_max, unit_.granularity,
                                    runtime->GetComputeUnits(), 640);
  if (!r.empty()) {
    ASSERT_EQ(unit_.local_work_size.size(), 3u);
    EXPECT_EQ(unit_.local_work_size[0], r[0]);
    EXPECT_EQ(unit_.local_work_size[2], r[1]);
    EXPECT_EQ(4u % unit_.local_work_size[1], 0u);
  }
}

TEST_F(ExecuteUnitTest, OtherDevicesLeaveLocalSizesToTheDriver) {
  if (OpenCLRuntime::GetInstance()->GetGpuTypeAndModel().type == kGpuAdreno)
    GTEST_SKIP() << "an Adreno device";
  EXPECT_TRUE(Default2DLocalWorkSize({64, 32}, 256, 0).empty());
  EXPECT_TRUE(Default3DLocalWorkSize({4, 64, 32}, 256, 0).empty());
  SetExecuteUnit3DWorkSize(unit_, {1, 8, 16, 16});
  EXPECT_TRUE(unit_.local_work_size.empty());
  SetExecuteUnit2DWorkSize(unit_, {1, 8, 16, 16});
  EXPECT_TRUE(unit_.local_work_size.empty());
}

TEST_F(ExecuteUnitTest, EnqueueRefusals) {
  LogCapture log;
  Status status = EnqueueExecuteUnit(unit_.kernel, {4, 4}, {2}, context_->CommandQueue());
  EXPECT_EQ(status.code(), 0xA001);
  EXPECT_EQ(status.message(), "OpenCL NDRange failed");
  // Kernel arguments not set: the driver refuses the launch.
  status = EnqueueExecuteUnit(unit_.kernel, {4, 4}, {}, context_->CommandQueue());
  EXPECT_EQ(status.code(), 0xA001);
  EXPECT_TRUE(log.Has("E/dvx: OpenCL ERROR CODE : "));
}

// Tuning on a small range: the cached result serves later calls without a
// launch, and an entry of the wrong length is tuned again.
TEST_F(ExecuteUnitTest, LocalTune) {
  cl_int error = CL_SUCCESS;
  cl_context context = (*OpenCLRuntime::GetInstance()->Context())();
  cl_mem buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 4 * 4 * 4 * 4, nullptr, &error);
  const cl_image_format format = {CL_RGBA, CL_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = 4;
  desc.image_height = 4;
  cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &error);
  ASSERT_EQ(error, CL_SUCCESS);
  unit_.kernel.setArg(0, sizeof(cl_mem), &buffer);
  unit_.kernel.setArg(1, sizeof(cl_mem), &image);
  unit_.kernel.setArg(2, 4);
  unit_.kernel.setArg(3, 4);
  unit_.global_work_size = {4, 4};
  unit_.local_work_size = {};

  LogCapture log;
  // Without a tuning queue: the default size, logged, nothing cached.
  EXPECT_EQ(LocalTune(unit_, context_.get(), "copy_4x4"), Default2DLocalWorkSize(unit_));
  EXPECT_TRUE(log.Has("LocalTune: tune_command_queue is NULL for key=copy_4x4."));
  EXPECT_TRUE(context_->GetTuneCache().empty());

  // A cached entry of another length (as from a file) is not used.
  context_->GetTuneCache()["copy_4x4"] = {2, 2, 2};
  ASSERT_TRUE(context_->OnInstanceReshapeBegin().IsOk());
  const Sizes tuned = LocalTune(unit_, context_.get(), "copy_4x4");
  EXPECT_TRUE(tuned.empty() || tuned.size() == 2) << ::testing::PrintToString(tuned);
  EXPECT_EQ(context_->GetTuneCache()["copy_4x4"], tuned);
  ASSERT_TRUE(context_->OnInstanceReshapeEnd().IsOk());

  // A hit needs no queue.
  log.Clear();
  EXPECT_EQ(LocalTune(unit_, context_.get(), "copy_4x4"), tuned);
  EXPECT_FALSE(log.Has("tune_command_queue is NULL"));
  clReleaseMemObject(image);
  clReleaseMemObject(buffer);
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
