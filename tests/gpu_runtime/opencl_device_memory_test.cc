// Device memory: what an OpenCLMemoryHolder releases by its type and
// ownership, and CreateOpenCLImage2D on the machine's device both behind a
// platform that calls itself OpenCL 1.1 (clCreateImage2D) and behind its
// own (clCreateImage). The loader loads the stand-in library
// opencl_1_1_platform.c, which forwards to the machine's and counts the
// image calls (MIRAVA_TEST_OPENCL_STAND_IN, set by CTest).
#include <dlfcn.h>

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_device_memory.h"
#include "gpu_runtime/opencl_runtime.h"
#include "tests/gpu_runtime/device_buffers.h"

namespace mirava {
namespace dvx {
namespace {

// The stand-in library's own functions, and OpenCL names without a
// forwarding function, through the library the loader loaded.
class StandIn {
 public:
  StandIn() {
    const char* path = gpu_runtime_test::UseStandInLibrary();
    handle_ = path != nullptr ? dlopen(path, RTLD_NOW) : nullptr;
  }
  ~StandIn() {
    if (handle_ != nullptr)
      dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr && Find("opencl_1_1_platform_set") != nullptr; }
  void* Find(const char* name) const { return dlsym(handle_, name); }
  void SetVersion11(bool on) {
    reinterpret_cast<void (*)(int)>(Find("opencl_1_1_platform_set"))(on ? 1 : 0);
  }
  // {clCreateImage2D calls, clCreateImage calls}.
  std::pair<int, int> ImageCalls() {
    int calls[2] = {0, 0};
    reinterpret_cast<void (*)(int*)>(Find("opencl_1_1_platform_image_calls"))(calls);
    return {calls[0], calls[1]};
  }
  cl_uint ReferenceCount(cl_mem mem) {
    auto get_info = reinterpret_cast<decltype(&clGetMemObjectInfo)>(Find("clGetMemObjectInfo"));
    cl_uint count = 0;
    get_info(mem, CL_MEM_REFERENCE_COUNT, sizeof(count), &count, nullptr);
    return count;
  }

 private:
  void* handle_ = nullptr;
};

class DeviceMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand_in_.loaded()) << "MIRAVA_TEST_OPENCL_STAND_IN names no stand-in library";
    context_.SetPrecision(1);
    const Status status = context_.Init();
    ASSERT_TRUE(status.IsOk()) << status.description();
    cl_ = (*OpenCLRuntime::GetInstance()->Context())();
  }

  StandIn stand_in_;
  OpenCLContext context_;
  cl_context cl_ = nullptr;
};

TEST_F(DeviceMemoryTest, ImagesBeforeOpenCL12TakeCreateImage2D) {
  const cl_image_format format = {CL_RGBA, CL_FLOAT};
  for (bool version_1_1 : {true, false}) {
    SCOPED_TRACE(version_1_1 ? "OpenCL 1.1 platform" : "the device's own platform");
    stand_in_.SetVersion11(version_1_1);
    const std::pair<int, int> before = stand_in_.ImageCalls();
    cl_mem image = nullptr;
    cl_int error = -1;
    CreateOpenCLImage2D(&image, cl_, CL_MEM_READ_WRITE, format, 5, 3, 0, nullptr, &error);
    ASSERT_EQ(error, CL_SUCCESS);
    ASSERT_NE(image, nullptr);
    const std::pair<int, int> after = stand_in_.ImageCalls();
    EXPECT_EQ(after.first - before.first, version_1_1 ? 1 : 0);
    EXPECT_EQ(after.second - before.second, version_1_1 ? 0 : 1);
    size_t width = 0;
    size_t height = 0;
    EXPECT_EQ(clGetImageInfo(image, CL_IMAGE_WIDTH, sizeof(width), &width, nullptr), CL_SUCCESS);
    EXPECT_EQ(clGetImageInfo(image, CL_IMAGE_HEIGHT, sizeof(height), &height, nullptr), CL_SUCCESS);
    EXPECT_EQ(width, 5u);
    EXPECT_EQ(height, 3u);
    clReleaseMemObject(image);
  }
  stand_in_.SetVersion11(true);
}

TEST_F(DeviceMemoryTest, HolderReleasesOnlyOwnedBuffersAndImages) {
  struct Case {
    const char* what;
    int memory_type;
    bool owned;
    bool released;  // the holder releases the cl_mem and frees the slot
  };
  const Case kCases[] = {
      {"owned buffer", kOpenCLMemoryBuffer, true, true},
      {"owned image", kOpenCLMemoryImage, true, true},
      {"buffer not owned", kOpenCLMemoryBuffer, false, false},
      {"owned, another type", 2, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cl_int error = CL_SUCCESS;
    auto* slot = new cl_mem(clCreateBuffer(cl_, CL_MEM_READ_WRITE, 64, nullptr, &error));
    ASSERT_EQ(error, CL_SUCCESS);
    const cl_mem mem = *slot;
    clRetainMemObject(mem);  // ours, to see the holder's release
    {
      OpenCLMemoryHolder holder(c.memory_type);
      EXPECT_EQ(holder.slot(), nullptr);
      EXPECT_EQ(holder.mem(), nullptr);
      EXPECT_FALSE(holder.owned());
      holder.SetData(slot, c.owned);
      EXPECT_EQ(holder.slot(), slot);
      EXPECT_EQ(holder.mem(), mem);
      EXPECT_EQ(holder.owned(), c.owned);
      EXPECT_EQ(holder.memory_type(), c.memory_type);
    }
    EXPECT_EQ(stand_in_.ReferenceCount(mem), c.released ? 1u : 2u);
    if (!c.released) {
      // Still ours: the slot too (a second free would show under ASan).
      clReleaseMemObject(*slot);
      delete slot;
    }
    clReleaseMemObject(mem);
  }
  // Owned without a slot, or with a slot holding no memory: nothing to
  // release (and the slot is freed).
  {
    OpenCLMemoryHolder holder(kOpenCLMemoryImage);
    holder.SetData(nullptr, true);
  }
  OpenCLMemoryHolder empty(kOpenCLMemoryImage);
  empty.SetData(new cl_mem(nullptr), true);
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
