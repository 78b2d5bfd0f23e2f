// The loader is one per process and keeps what it loaded, so these tests run
// in order: nothing loadable, then the stand-in libraries, then the machine's
// real library.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_symbol_loader.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::LogCapture;

OpenCLSymbolLoader* Loader() {
  return OpenCLSymbolLoader::GetInstance();
}

TEST(OpenCLSymbolLoaderTest, NothingLoadableFailsQuietly) {
  EXPECT_EQ(OpenCLSymbolLoader::Candidates(),
            (std::vector<std::string>{"/usr/lib/libOpenCL.so", "/usr/local/lib/libOpenCL.so",
                                      "/usr/local/lib/libpocl.so", "/usr/lib64/libOpenCL.so",
                                      "/usr/lib32/libOpenCL.so", "libOpenCL.so"}));
  // Only the candidates are tried: a library named in the environment is not.
  setenv("MIRAVA_VEXA_OPENCL_LIBRARY", FAKE_OPENCL_COMPLETE, 1);
  LogCapture log;
  Loader()->SetCandidatesForTesting({"/nonexistent/libOpenCL.so", "libno-such-opencl.so"});
  EXPECT_FALSE(Loader()->LoadOpenCLLibrary());
  unsetenv("MIRAVA_VEXA_OPENCL_LIBRARY");
  EXPECT_TRUE(log.lines().empty());
  for (int i = 0; i < OpenCLSymbolLoader::kSymbolCount; ++i)
    EXPECT_EQ(Loader()->Entry(i), nullptr) << OpenCLSymbolLoader::kSymbolNames[i];

  // A forwarding function without its entry reports and fails.
  EXPECT_EQ(clFinish(nullptr), CL_INVALID_OPERATION);
  cl_int error = CL_SUCCESS;
  EXPECT_EQ(clCreateBuffer(nullptr, 0, 4, nullptr, &error), nullptr);
  EXPECT_EQ(error, CL_INVALID_OPERATION);
  EXPECT_EQ(log.Count("E/dvx: OpenCL API is null"), 2);
}

TEST(OpenCLSymbolLoaderTest, RefusesMissingRequiredNameAndAcceptsMissingOptional) {
  LogCapture log;
  // A failed load is tried again in full by the next call.
  Loader()->SetCandidatesForTesting(
      {FAKE_OPENCL_WITHOUT_PLATFORM_IDS, "/nonexistent/libOpenCL.so"});
  EXPECT_FALSE(Loader()->LoadOpenCLLibrary());
  EXPECT_FALSE(Loader()->LoadOpenCLLibrary());
  EXPECT_EQ(log.Count(std::string("E/dvx: load func (clGetPlatformIDs) from (") +
                      FAKE_OPENCL_WITHOUT_PLATFORM_IDS + ") failed!"),
            2);
  EXPECT_FALSE(Loader()->loaded());
  log.Clear();

  Loader()->SetCandidatesForTesting(
      {FAKE_OPENCL_WITHOUT_PLATFORM_IDS, FAKE_OPENCL_WITHOUT_OPTIONAL, FAKE_OPENCL_COMPLETE});
  ASSERT_TRUE(Loader()->LoadOpenCLLibrary());
  EXPECT_EQ(log.Count(std::string("E/dvx: load func (clGetPlatformIDs) from (") +
                      FAKE_OPENCL_WITHOUT_PLATFORM_IDS + ") failed!"),
            1);
  for (const char* name :
       {"clEnqueueAcquireGLObjects", "clEnqueueReleaseGLObjects", "clCreateFromGLTexture"}) {
    EXPECT_EQ(log.Count(std::string("E/dvx: load func (") + name + ") from (" +
                        FAKE_OPENCL_WITHOUT_OPTIONAL + ") failed!"),
              1)
        << name;
  }
  EXPECT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(log.lines()[0].level, vexa::kLogError);
  for (int i = 0; i < OpenCLSymbolLoader::kRequiredCount; ++i)
    EXPECT_NE(Loader()->Entry(i), nullptr) << OpenCLSymbolLoader::kSymbolNames[i];

  // Loaded completely: later calls try nothing, even with other candidates.
  log.Clear();
  Loader()->SetCandidatesForTesting({FAKE_OPENCL_WITHOUT_PLATFORM_IDS});
  EXPECT_TRUE(Loader()->LoadOpenCLLibrary());
  EXPECT_TRUE(log.lines().empty());
}

TEST(OpenCLSymbolLoaderTest, TheMachineLibraryResolvesEveryName) {
  const char* path = std::getenv("MIRAVA_TEST_OPENCL_LIBRARY");
  ASSERT_NE(path, nullptr);
  LogCapture log;
  ASSERT_TRUE(Loader()->LoadLibrary(path));
  EXPECT_TRUE(log.lines().empty());
  for (int i = 0; i < OpenCLSymbolLoader::kSymbolCount; ++i)
    EXPECT_NE(Loader()->Entry(i), nullptr) << OpenCLSymbolLoader::kSymbolNames[i];
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
