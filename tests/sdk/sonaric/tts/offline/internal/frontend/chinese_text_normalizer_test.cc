/*
 * Runs tables of input and expected text through the normalizers, calling each one directly.
 * NormalizeDocument handles whole texts, NormalizeRun a single run with a flag for preceding
 * English, ReadChineseNumber one number, and CommonTextNormalizer the general cleanup of
 * characters. The steps are not chained here, so a row shows what one step does by itself and may
 * keep characters that another step would change. The last Chinese test covers null outputs and
 * invalid UTF-8.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"

#include <string>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/frontend/common_text_normalizer.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace {

// One row of a table. Where the name starts with a number, rows with the same number in a table
// belong to the same rule or step.
struct Case {
  const char* name;
  const char* text;
  const char* normalized;
};

// Returns the text even if the call failed; the failed expectation is recorded and the caller's
// comparison still runs.
std::string Document(const std::string& text) {
  std::string out;
  EXPECT_EQ(0, ChineseTextNormalizer::NormalizeDocument(text, &out));
  return out;
}

// Leaves after_english false unless a test is about a number that follows English text.
std::string NormalizedRun(const std::string& text, bool after_english = false) {
  std::string out;
  EXPECT_EQ(0, ChineseTextNormalizer::NormalizeRun(text, after_english, &out));
  return out;
}

TEST(ChineseTextNormalizerTest, DocumentRules) {
  // The same digits read differently by context. 1990年代 goes digit by digit, but 90年代 is read by
  // value as 九十, and 90后 by digits again. Passwords, phone numbers and flights say 幺 for 1, while
  // the door number A12-3号 says 一. A currency sign is rewritten only in a sentence with Chinese,
  // so "It costs $5." stays even beside "共£3。".
  const Case kCases[] = {
      {"1 password", "密码：1234", "密码是幺二三四"},
      {"2 room number", "No.5房间", "五号房间"},
      {"3 block", "B座-12", "B座幺二"},
      {"4 door", "A12-3号", "A一二杠三号"},
      {"5 flight", "航班：C-123", "航班：C杠幺二三"},
      {"6 order code", "订单号：AB1-C2", "订单号：AB幺杠C二"},
      {"7 train", "G123次", "G幺二三次"},
      {"8 duration", "倒计时01:02:03", "倒计时一小时二分三秒"},
      {"8 zero duration", "用时00:00:00", "用时零秒"},
      {"9 ratio", "比分2:1", "比分二比一"},
      {"10 hit points", "HP 100/200", "HP 一百比两百"},
      {"11 score", "以3:2战胜", "以三比二战胜"},
      {"12 year range", "1990-2000年", "一九九零到二零零零年"},
      {"13 class of", "2024届", "二零二四届"},
      {"14 decade", "1990年代", "一九九零年代"},
      {"15 short decade", "90年代", "九十年代"},
      {"16 generation", "90后", "九零后"},
      {"17 century", "21世纪", "二十一世纪"},
      {"18 date", "2024年3月5日", "二零二四年三月五日"},
      {"18 year alone", "生于99年", "生于九九年"},
      {"19 dashed date", "2024-03-05", "二零二四年三月五日"},
      {"20 month and day", "3月15号", "三月十五号"},
      {"21 slashed month and day", "03/15", "三月十五日"},
      {"22 dollars in Chinese", "价格是$5", "价格是五美元"},
      {"22 yuan with a fraction", "共￥12.5", "共十二点五元"},
      {"22 dollars in English stay", "It costs $5.", "It costs $5."},
      {"22 English sentence beside a Chinese one", "It costs $5. 共£3。",
       "It costs $5. 共三英镑。"},
      {"23 emergency number", "拨打120", "拨打幺二零"},
      {"24 last digits", "尾号1234", "尾号幺二三四"},
      {"25 masked phone", "138****1234", "幺三八，星号，幺二三四"},
      {"26 height", "1米75", "一米七五"},
      {"27 experience", "经验值+100", "经验值增加一百"},
      {"28 cooldown", "CD 5s", "CD 五秒"},
      {"29 level, any case", "lv.10", "等级十"},
      {"30 ordinal", "第3章", "第三章"},
      {"30 numbered with a leading zero", "第01号", "第零一号"},
      {"plain text stays", "你好 world", "你好 world"},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure; the expectations are not fatal, so the remaining rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.normalized, Document(c.text));
  }
}

TEST(ChineseTextNormalizerTest, RunSteps) {
  // Choosing 两 or 二 is the least obvious part. 2200 gives 两千两百 and 20000 gives 两万, but 2 before 十
  // stays 二, so 200000 is 二十万. 220000 combines both: 22 ten thousands become 二十 and 两万. Commas are
  // dropped only between proper groups of three: 1,234,567 is one number, while 12,34 stays two.
  // Dashes in a phone number turn into pauses, and a mobile number without dashes gets none.
  const Case kCases[] = {
      {"1 thousands separators", "1,234,567", "一百二十三万四千五百六十七"},
      {"1 not thousands groups", "12,34", "十二,三十四"},
      {"1 full-width separator", "1，234", "一千两百三十四"},
      {"2 version", "1.2.3", "一点二点三"},
      {"3 date", "2024年3月", "二零二四年三月"},
      {"4 slashed date", "2024/3/5", "二零二四年三月五日"},
      {"5 time range", "9:00-17:30", "九点到十七点三十分"},
      {"6 time", "8:05", "八点零五分"},
      {"6 full hour", "08:00", "八点"},
      {"7 temperature range", "20~25度", "二十到二十五度"},
      {"8 temperature", "-3℃", "负三摄氏度"},
      {"9 unit", "5km", "五千米"},
      {"9 unit after a space", "5 km/h", "五千米每小时"},
      {"10 fraction", "-1/2", "二分之负一"},
      {"11 percent", "50%", "百分之五十"},
      {"12 mobile", "13812345678", "幺三八幺二三四五六七八"},
      {"13 landline with dashes", "010-1234-5678", "零幺零，幺二三四，五六七八"},
      {"14 landline", "021-12345678", "零二幺，幺二三四五六七八"},
      {"15 service number", "400-123-4567", "四零零，幺二三，四五六七"},
      {"16 range", "3-5", "三到五"},
      {"17 staff number", "工号123", "工号幺二三"},
      {"18 numbered", "第12号", "第幺二号"},
      {"19 long digit string", "123456789", "幺二三四五六七八九"},
      {"20 two of", "2个", "两个"},
      {"20 February", "2月", "二月"},
      {"20 more than", "3+个", "三多个"},
      {"21 ten thousand and fifteen", "10015", "一万零一十五"},
      {"21 trailing zero", "3.10", "三点一"},
      {"21 whole decimal", "3.0", "三"},
      {"21 two thousand two hundred", "2200", "两千两百"},
      {"21 twelve thousand", "12000", "一万两千"},
      {"21 twenty-two ten thousands", "220000", "二十两万"},
      {"21 twelve ten thousands", "120000", "十两万"},
      {"21 two hundred thousands", "200000", "二十万"},
      {"21 two ten thousands", "20000", "两万"},
      {"22 marks", "好……走——吧·~", "好。走，吧"},
      {"22 circled numbers", "①⑩", "一十"},
      {"quotes and spaces go", "“你 好”", "你好"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.normalized, NormalizedRun(c.text));
  }
}

// The flag changes how a number at the start of a run is read. 4090 after English goes digit by
// digit, even with a space before it, whereas 15 is still read by value and 07 keeps its zero.
TEST(ChineseTextNormalizerTest, LeadingNumberAfterEnglish) {
  EXPECT_EQ("四零九零年", NormalizedRun(" 4090年", true));
  EXPECT_EQ("十五个", NormalizedRun("15个", true));
  EXPECT_EQ("零七", NormalizedRun("07", true));
  // The counterpart to the first check: without the flag the same 4090 is read by value.
  EXPECT_EQ("四千零九十", NormalizedRun("4090", false));
}

// The reader returns its text directly and has no status code, so input that is not a number, such
// as 1a, comes back unchanged. The gap filler differs by place: 15 after 亿 is 零十五, but after 千 it
// is 零一十五.
TEST(ChineseTextNormalizerTest, NumberReadings) {
  const Case kCases[] = {
      {"hundred million and fifteen", "100000015", "一亿零十五"},
      {"negative", "-12", "负十二"},
      {"not a number", "1a", "1a"},
      {"zero", "0", "零"},
      {"a thousand and fifteen", "1015", "一千零一十五"},
      {"two hundred million", "200000000", "两亿"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.normalized, ReadChineseNumber(c.text));
  }
}

TEST(ChineseTextNormalizerTest, Failures) {
  offline_test::OfflineLogLines log;
  std::string out;
  // The input is valid in the two null checks, so the missing output alone causes the failure.
  EXPECT_EQ(-1, ChineseTextNormalizer::NormalizeDocument("a", nullptr));
  EXPECT_TRUE(log.Logged("normalized document must not be null"));
  EXPECT_EQ(-1, ChineseTextNormalizer::NormalizeRun("a", false, nullptr));
  EXPECT_TRUE(log.Logged("normalized must not be null"));
  // The byte FF cannot occur in UTF-8 at all.
  EXPECT_EQ(-1, ChineseTextNormalizer::NormalizeDocument("\xFF", &out));
  EXPECT_EQ(-1, ChineseTextNormalizer::NormalizeRun("\xFF", false, &out));
  EXPECT_EQ(-1, CommonTextNormalizer::Normalize("a", nullptr));
  // The first two bytes of a three-byte character: a sequence cut off by the end of the text also
  // has to fail.
  EXPECT_EQ(-1, CommonTextNormalizer::Normalize("\xE4\xB8", &out));
}

TEST(CommonTextNormalizerTest, Cleans) {
  // Several rows guard against changing too much. Dots followed by text become a full stop and one
  // space, but no space is added at the end or where one already follows. Full-width letters,
  // digits and the full stop are narrowed, while the full-width comma stays. A closing curly quote
  // inside a word becomes an apostrophe and an opening one is left alone. A list hyphen goes only
  // at the start of a line, and the space after it remains.
  const Case kCases[] = {
      {"CR LF", "a\r\nb\rc", "a\nb\nc"},
      {"line separators", "a\u2028b", "a\nb"},
      {"three dots inside", "wait...ok", "wait. ok"},
      {"three dots at the end", "end...", "end."},
      {"an ellipsis before a space", "嗯… 好", "嗯. 好"},
      {"a single dot", "3.5", "3.5"},
      {"full-width forms", "ＡＢｃ１２．５，", "ABc12.5，"},
      {"curly apostrophe", "it\u2019s \u2018x", "it's \u2018x"},
      {"dashes", "a\u2013b\u2015c", "a\u2014b\u2014c"},
      {"spaces", "a\u00A0b\u3000c", "a b c"},
      {"list hyphen at the start", "- item", " item"},
      {"list hyphen after a line feed", "x\n- item", "x\n item"},
      {"hyphen after a letter stays", "a- b", "a- b"},
      {"hyphen after Han stays", "中- 文", "中- 文"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that no row can pass on the output of the row before.
    std::string out;
    EXPECT_EQ(0, CommonTextNormalizer::Normalize(c.text, &out));
    EXPECT_EQ(c.normalized, out);
  }
}

}  // namespace
}  // namespace sonaric
