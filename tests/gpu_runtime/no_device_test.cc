// A machine without OpenCL, then without a GPU: Init fails with the
// documented statuses, nothing crashes, and a later Init retries. Unset,
// the device type is GPU only, and no setting adds a library to the
// candidates.
#include <cstdlib>

#include <gtest/gtest.h>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/opencl_symbol_loader.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace dvx {
namespace {

using gpu_runtime_test::LogCapture;

TEST(OpenCLNoDeviceTest, NoLibraryThenNoGpuThenRetrySucceeds) {
  const char* real_library = std::getenv("MIRAVA_TEST_OPENCL_LIBRARY");
  ASSERT_NE(real_library, nullptr);
  LogCapture log;
  OpenCLContext context;

  // No library: the candidates are hidden. A library named in the
  // environment is not one of them.
  OpenCLSymbolLoader::GetInstance()->SetCandidatesForTesting({"/nonexistent/libOpenCL.so"});
  setenv("MIRAVA_VEXA_OPENCL_LIBRARY", real_library, 1);
  unsetenv("MIRAVA_VEXA_OPENCL_DEVICE_TYPE");
  Status status = context.Init();
  EXPECT_EQ(status.code(), 0x9001);
  EXPECT_EQ(status.message(), "load opencl library failed!");
  EXPECT_TRUE(log.Has("E/dvx: OpenCL Runtime Init() failed (ret = 36865)!"));
  EXPECT_EQ(context.CommandQueue(), nullptr);
  EXPECT_EQ(context.FinishQueue().code(), 0xA000);
  EXPECT_EQ(context.OnInstanceReshapeBegin().code(), 0xA002);

  // The library, and the device type unset: GPU devices only, on a machine
  // without one.
  log.Clear();
  OpenCLSymbolLoader::GetInstance()->SetCandidatesForTesting({real_library});
  status = context.Init();
  if (status.IsOk())
    GTEST_SKIP() << "this machine has an OpenCL GPU";
  EXPECT_EQ(status.code(), 0xA002);
  EXPECT_EQ(status.message(), "OpenCL Device not found!");
  EXPECT_TRUE(log.Has("E/dvx: OpenCL Device not found!"));

  // Retried with every device type: the same context now initialises.
  setenv("MIRAVA_VEXA_OPENCL_DEVICE_TYPE", "all", 1);
  status = context.Init();
  ASSERT_TRUE(status.IsOk()) << status.description();
  EXPECT_NE(context.CommandQueue(), nullptr);
  EXPECT_TRUE(context.FinishQueue().IsOk());
}

}  // namespace
}  // namespace dvx
}  // namespace mirava
