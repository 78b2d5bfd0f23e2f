// A net loaded with use_opencl_compute where no device of the asked type
// exists (the test runs with the device type gpu; PoCL is a CPU device):
// the load fails cleanly and the same text loads and runs on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/gpu_runtime/log_capture.h"

namespace mirava {
namespace vexa {
namespace {

TEST(OpenCLNetNoDeviceTest, LoadFailsAndTheCpuReloadRuns) {
  install_opencl_backend();
  const std::string text = "7767517\n2 2\nInput in 0 1 data\nSigmoid s1 1 1 data out\n";
  // A reader advances the cursor it is given.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  gpu_runtime_test::LogCapture log;
  Net net;
  net.opt.use_opencl_compute = true;
  {
    MemoryByteReader reader(cursor, text.size());
    EXPECT_EQ(net.load_param(reader), -1);
  }
  EXPECT_TRUE(log.Has("OpenCLContext Init failed."));
  EXPECT_TRUE(log.Has("init opencl device failed."));
  EXPECT_TRUE(net.layers().empty());
  EXPECT_EQ(net.opencl_context(), nullptr);

  net.opt.use_opencl_compute = false;
  cursor = reinterpret_cast<const unsigned char*>(text.data());
  MemoryByteReader reader(cursor, text.size());
  ASSERT_EQ(net.load_param(reader), 0);
  const unsigned char* nothing = nullptr;
  MemoryByteReader weights(nothing, 0);
  ASSERT_EQ(net.load_model(weights), 0);
  Mat in;
  in.create(3, 4u);
  static_cast<float*>(in.data)[0] = -1.f;
  static_cast<float*>(in.data)[1] = 0.f;
  static_cast<float*>(in.data)[2] = 2.f;
  Extractor ex = net.make_extractor();
  ASSERT_EQ(ex.input("data", in), 0);
  Mat out;
  ASSERT_EQ(ex.extract("out", out), 0);
  ASSERT_EQ(out.w, 3);
  for (int i = 0; i < 3; i++) {
    const float x = static_cast<const float*>(in.data)[i];
    EXPECT_NEAR(static_cast<const float*>(out.data)[i], 1.f / (1.f + std::exp(-x)), 1e-6f);
  }
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
