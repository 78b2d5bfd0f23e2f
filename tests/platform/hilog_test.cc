#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hilog/log.h"
#include "hilog_capture.h"

namespace {

struct Captured {
  int type;
  int level;
  unsigned int domain;
  std::string tag;
  std::string text;
};

void Capture(int type, int level, unsigned int domain, const char* tag, const char* text,
             void* context) {
  static_cast<std::vector<Captured>*>(context)->push_back({type, level, domain, tag, text});
}

TEST(HilogTest, FormatsAndDropsPrivacyQualifiers) {
  std::vector<Captured> lines;
  HilogSetCaptureHook(&Capture, &lines, 0);
  OH_LOG_Print(LOG_APP, LOG_ERROR, 0, "mirava", "%{public}s", "[E] whole line\n");
  OH_LOG_Print(LOG_APP, LOG_DEBUG, 7, "tag", "%{private}d-%d %% %s", 1, 2, "x");
  HilogSetCaptureHook(nullptr, nullptr, 1);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, LOG_APP);
  EXPECT_EQ(lines[0].level, LOG_ERROR);
  EXPECT_EQ(lines[0].domain, 0u);
  EXPECT_EQ(lines[0].tag, "mirava");
  EXPECT_EQ(lines[0].text, "[E] whole line\n");
  EXPECT_EQ(lines[1].level, LOG_DEBUG);
  EXPECT_EQ(lines[1].domain, 7u);
  EXPECT_EQ(lines[1].text, "1-2 % x");
}

}  // namespace
