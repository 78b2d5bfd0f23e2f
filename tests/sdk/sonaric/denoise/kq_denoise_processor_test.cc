#include "sdk/sonaric/denoise/kq_denoise_processor.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hilog/log.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace sonaric {
namespace {

using logger_test::HilogLine;
using logger_test::HilogLines;

// Without a DSP in the build, a suppression strategy is refused: the missing
// DSP is said once, as a warning, and never as an error, since every run of
// this build meets it. Strategy 0 (off) works.
TEST(KQDenoiseProcessorTest, WithoutADspStrategiesAreRefusedWithOneWarning) {
  HilogLines lines;
  for (int32_t strategy : {1, 2, 3, 1}) {
    KQDenoiseProcessor denoiser;
    EXPECT_FALSE(denoiser.SetStrategy(strategy, 16000, 1)) << strategy;
  }
  const std::vector<HilogLine> told = lines.With("failed to create zel dsp wrapper");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, LOG_WARN);
  EXPECT_NE(told[0].text.find("no zel dsp"), std::string::npos) << told[0].text;
  for (const HilogLine& line : lines.With(""))
    EXPECT_LT(line.level, LOG_ERROR) << line.text;

  KQDenoiseProcessor off;
  EXPECT_TRUE(off.SetStrategy(0, 16000, 1));
}

}  // namespace
}  // namespace sonaric
