// A device for the program tests: a context, and helpers that make images and
// buffers from host data and read them back.
#ifndef TESTS_GPU_RUNTIME_DEVICE_BUFFERS_H_
#define TESTS_GPU_RUNTIME_DEVICE_BUFFERS_H_

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/opencl_symbol_loader.h"

namespace gpu_runtime_test {

using mirava::dvx::OpenCLContext;
using mirava::dvx::OpenCLRuntime;
using mirava::dvx::OpenCLSymbolLoader;

// Owns one cl_mem.
class DeviceMemory {
 public:
  explicit DeviceMemory(cl_mem mem = nullptr) : mem_(mem) {}
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;
  DeviceMemory(DeviceMemory&& other) : mem_(other.mem_) { other.mem_ = nullptr; }
  ~DeviceMemory() {
    if (mem_)
      clReleaseMemObject(mem_);
  }
  cl_mem get() const { return mem_; }
  const cl_mem* address() const { return &mem_; }
  // For a holder that points at this memory without owning it.
  cl_mem* slot() { return &mem_; }

 private:
  cl_mem mem_;
};

// The loader's entry of an OpenCL name that has no forwarding function.
template <typename Function>
Function LoaderEntry(const char* name) {
  for (int i = 0; i < OpenCLSymbolLoader::kSymbolCount; ++i) {
    if (std::strcmp(OpenCLSymbolLoader::kSymbolNames[i], name) == 0)
      return reinterpret_cast<Function>(OpenCLSymbolLoader::GetInstance()->Entry(i));
  }
  return nullptr;
}

// The stand-in library a test entry names in MIRAVA_TEST_OPENCL_STAND_IN
// (one that forwards to the machine's and counts calls), or null. Before the
// first Init it becomes the loader's only candidate.
inline const char* UseStandInLibrary() {
  const char* path = std::getenv("MIRAVA_TEST_OPENCL_STAND_IN");
  if (path != nullptr && *path != '\0')
    OpenCLSymbolLoader::GetInstance()->SetCandidatesForTesting({path});
  return path;
}

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    UseStandInLibrary();
    context_ = std::make_unique<OpenCLContext>();
    context_->SetPrecision(1);
    mirava::dvx::Status status = context_->Init();
    ASSERT_TRUE(status.IsOk()) << status.description();
  }

  OpenCLRuntime* runtime() { return OpenCLRuntime::GetInstance(); }
  cl_context cl() { return (*runtime()->Context())(); }
  cl_command_queue queue() { return context_->CommandQueue()->get(); }

  // A buffer of `bytes` bytes, copied from `data` when given, else filled
  // with `fill` bytes.
  DeviceMemory Buffer(size_t bytes, const void* data = nullptr, unsigned char fill = 0) {
    std::vector<unsigned char> filled;
    if (!data) {
      filled.assign(bytes, fill);
      data = filled.data();
    }
    cl_int error = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(cl(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes,
                                const_cast<void*>(data), &error);
    EXPECT_EQ(error, CL_SUCCESS);
    return DeviceMemory(mem);
  }

  // An RGBA float (or int32 with `integer`) image; `pixels` holds 4 values a
  // pixel, or null for an image of zeros.
  DeviceMemory Image(int width, int height, const void* pixels = nullptr, bool integer = false) {
    std::vector<float> zeros;
    if (!pixels) {
      zeros.assign(static_cast<size_t>(width) * height * 4, 0.f);
      pixels = zeros.data();
    }
    const cl_image_format format = {
        CL_RGBA, static_cast<cl_channel_type>(integer ? CL_SIGNED_INT32 : CL_FLOAT)};
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    cl_int error = CL_SUCCESS;
    cl_mem mem = clCreateImage(cl(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &desc,
                               const_cast<void*>(pixels), &error);
    EXPECT_EQ(error, CL_SUCCESS);
    return DeviceMemory(mem);
  }

  // Waits for the queue, then reads 4 values a pixel.
  template <typename T = float>
  std::vector<T> ReadImage(const DeviceMemory& image, int width, int height) {
    clFinish(queue());
    std::vector<T> pixels(static_cast<size_t>(width) * height * 4);
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(width), static_cast<size_t>(height), 1};
    auto read_image = LoaderEntry<decltype(&clEnqueueReadImage)>("clEnqueueReadImage");
    EXPECT_EQ(read_image(queue(), image.get(), CL_TRUE, origin, region, 0, 0, pixels.data(), 0,
                         nullptr, nullptr),
              CL_SUCCESS);
    return pixels;
  }

  template <typename T>
  std::vector<T> ReadBuffer(const DeviceMemory& buffer, size_t count) {
    clFinish(queue());
    std::vector<T> values(count);
    EXPECT_EQ(clEnqueueReadBuffer(queue(), buffer.get(), CL_TRUE, 0, count * sizeof(T),
                                  values.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    return values;
  }

  std::unique_ptr<OpenCLContext> context_;
};

}  // namespace gpu_runtime_test

#endif  // TESTS_GPU_RUNTIME_DEVICE_BUFFERS_H_
