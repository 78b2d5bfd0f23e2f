/*
 * Turns numbers, dates, times, money, units and marks in Chinese text into the characters to be
 * spoken. NormalizeDocument rewrites labelled and dated forms over a whole text; NormalizeRun
 * reads the digits still left in one run, then its punctuation, and drops whitespace. Each pass is
 * an ordered list of patterns with rewrites, and a rule works on the output of the rule before it.
 * Digits that have been read are Chinese characters afterwards and no longer match, so narrow
 * forms must stand before general ones. The rewrites share the number readers at the top.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/replace_matches.h"
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/text/language_runs.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/text_pattern.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

// ---- Number readings over ASCII digit texts ----

const char* const kChineseDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// Compares with ASCII '0' to '9' only, so it can run over UTF-8 byte by byte: the bytes of a
// multi-byte character are all 0x80 or above and never pass for a digit.
bool IsDigitByte(char c) {
  return c >= '0' && c <= '9';
}

std::string Digit(uint64_t d) {
  return kChineseDigits[d % 10];
}

// Reads digit by digit and drops whatever is not a digit. With |yao| a 1 becomes 幺, as in spoken
// phone numbers and codes: "110" gives 幺幺零, without it 一一零.
std::string ReadDigits(const std::string& digits, bool yao = false) {
  std::string out;
  for (char c : digits) {
    if (!IsDigitByte(c))
      continue;
    out += (yao && c == '1') ? "幺" : kChineseDigits[c - '0'];
  }
  return out;
}

// |n| must be below 100. |short_form| drops the leading 一 of 10 to 19: 15 reads 十五 with it and 一十五
// without. Zero gives an empty text, so callers handle a zero remainder themselves.
std::string ReadTwoDigits(uint64_t n, bool short_form) {
  if (n == 0)
    return std::string();
  if (n < 10)
    return Digit(n);
  std::string out;
  if (!(short_form && n < 20))
    out += Digit(n / 10);
  out += "十";
  if (n % 10 != 0)
    out += Digit(n % 10);
  return out;
}

// After 百 or 千 every tail reads in full (一百一十五).
std::string ReadHundredsTail(uint64_t n) {
  std::string out = Digit(n / 100) + "百";
  const uint64_t tail = n % 100;
  if (tail == 0)
    return out;
  // An empty tens place is spoken as 零: 105 reads 一百零五, while 110 reads 一百一十.
  if (tail < 10)
    out += "零";
  return out + ReadTwoDigits(tail, false);
}

// |n| must be at most 9999, and 0 gives an empty text. |short_form| matters only below 100, since
// after 千 or 百 the tail reads in full: 1015 is 一千零一十五. A single 零 covers one or two empty places,
// so 1005 is 一千零五 and 1050 一千零五十.
std::string ReadBelow10000(uint64_t n, bool short_form) {
  if (n < 100)
    return ReadTwoDigits(n, short_form);
  if (n >= 1000) {
    std::string out = Digit(n / 1000) + "千";
    const uint64_t rest = n % 1000;
    if (rest == 0)
      return out;
    if (rest < 100)
      return out + "零" + ReadTwoDigits(rest, false);
    return out + ReadHundredsTail(rest);
  }
  return ReadHundredsTail(n);
}

// Splits the value at 万 and 亿 and recurses on the upper part, which shrinks at each step. The
// short form applies to the leading group, so 120000 reads 十二万, but the group after 万 reads in
// full: 10015 is 一万零一十五.
std::string ReadInteger(uint64_t n) {
  if (n == 0)
    return "零";
  if (n <= 9999)
    return ReadBelow10000(n, true);
  if (n <= 99999999) {
    std::string out = ReadInteger(n / 10000) + "万";
    const uint64_t rest = n % 10000;
    if (rest != 0) {
      // The group after 万 has four places; a remainder under 1000 leaves its first place empty and
      // needs 零: 10500 reads 一万零五百, 11500 reads 一万一千五百.
      if (rest < 1000)
        out += "零";
      out += ReadBelow10000(rest, false);
    }
    return out;
  }
  std::string out = ReadInteger(n / 100000000) + "亿";
  const uint64_t rest = n % 100000000;
  if (rest != 0) {
    // A remainder of at most 9999 means the whole 万 group is empty, which one 零 stands for:
    // 100000005 reads 一亿零五.
    if (rest <= 9999)
      out += "零";
    out += ReadInteger(rest);
  }
  return out;
}

// Reads an optional '-', an integer part and an optional fraction. Text with any other character,
// or an integer part above 64 bits, comes back as it was given, so the caller may still see
// digits. A missing integer part counts as 0: ".5" reads 零点五.
std::string ReadDecimal(const std::string& text) {
  if (text.empty())
    return std::string();
  size_t pos = 0;
  const bool negative = text[0] == '-';
  if (negative)
    pos = 1;
  const size_t dot = text.find('.', pos);
  const size_t integer_end = dot == std::string::npos ? text.size() : dot;
  uint64_t value = 0;
  for (size_t i = pos; i < integer_end; ++i) {
    if (!IsDigitByte(text[i]))
      return text;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently and a wrong number
    // would be spoken.
    if (value > (UINT64_MAX - digit) / 10)
      return text;
    value = value * 10 + digit;
  }
  std::string out = negative ? "负" : "";
  out += ReadInteger(value);
  if (dot != std::string::npos) {
    std::string fraction = text.substr(dot + 1);
    for (char c : fraction) {
      if (!IsDigitByte(c))
        return text;
    }
    // Trailing zeros of the fraction are not spoken, and 点 goes with them when nothing remains:
    // 3.50 reads 三点五 and 2.0 reads 二.
    while (!fraction.empty() && fraction.back() == '0')
      fraction.pop_back();
    if (!fraction.empty())
      out += "点" + ReadDigits(fraction);
  }
  return out;
}

// Every 二 before 百, 千, 万 and 亿 reads 两, one unit after the other, also
// after 十 (220000 reads 二十两万).
std::string ReadNumber(const std::string& text) {
  std::string out = ReadDecimal(text);
  static const char* const kFrom[] = {"二百", "二千", "二万", "二亿"};
  static const char* const kTo[] = {"两百", "两千", "两万", "两亿"};
  // Both characters take three bytes in UTF-8, so each replacement keeps the length and |pos| can
  // step by the size of the searched text. 2200 goes from 二千二百 to 二千两百 and then to 两千两百.
  for (size_t r = 0; r < 4; ++r) {
    const std::string from = kFrom[r];
    size_t pos = 0;
    while ((pos = out.find(from, pos)) != std::string::npos) {
      out.replace(pos, from.size(), kTo[r]);
      pos += from.size();
    }
  }
  return out;
}

// Text of zeros only becomes empty, which the callers take as "nothing to say". |stripped| may be
// null.
std::string StripLeadingZeros(const std::string& digits, bool* stripped) {
  size_t zeros = 0;
  while (zeros < digits.size() && digits[zeros] == '0')
    ++zeros;
  if (stripped)
    *stripped = zeros > 0;
  return digits.substr(zeros);
}

// Keeps one 零 for any number of leading zeros: "05" reads 零五 and "30" 三十. "00" and an empty text
// both give an empty result, so the caller can leave out the unit.
std::string ReadNoLeadingZeros(const std::string& digits) {
  bool stripped = false;
  const std::string rest = StripLeadingZeros(digits, &stripped);
  if (rest.empty())
    return std::string();
  return (stripped ? "零" : "") + ReadDecimal(rest);
}

// Zero or absent minutes and seconds are left out with their unit: 12:00 reads 十二点, 08:05 reads
// 八点零五分. The hour goes through ReadDecimal, which drops its leading zero without saying 零.
std::string ReadClock(const std::string& hour,
                      const std::string& minute,
                      const std::string& second) {
  std::string out = ReadDecimal(hour) + "点";
  const std::string minutes = ReadNoLeadingZeros(minute);
  if (!minutes.empty())
    out += minutes + "分";
  const std::string seconds = ReadNoLeadingZeros(second);
  if (!seconds.empty())
    out += seconds + "秒";
  return out;
}

// Unlike a clock part, a duration part says no 零 for its leading zeros: "05" with 分 gives 五分. A
// part of zeros vanishes together with its unit.
std::string ReadDurationPart(const std::string& digits, const char* unit) {
  const std::string rest = StripLeadingZeros(digits, nullptr);
  if (rest.empty())
    return std::string();
  return ReadNumber(rest) + unit;
}

// Spaces and hyphens cut the number into pieces joined by ，, which gives a pause between them; '+'
// is dropped. "010-12345678" reads 零幺零，幺二三四五六七八. An empty piece adds no second comma.
std::string ReadPhone(const std::string& text) {
  std::string out;
  std::string piece;
  auto flush = [&]() {
    if (piece.empty())
      return;
    if (!out.empty())
      out += "，";
    out += ReadDigits(piece, true);
    piece.clear();
  };
  for (char c : text) {
    if (c == '+')
      continue;
    if (c == ' ' || c == '-')
      flush();
    else
      piece.push_back(c);
  }
  flush();
  return out;
}

// Unlike ReadDigits, this keeps letters and reads '-' as 杠: "AB-12" becomes AB杠幺二.
std::string ReadCode(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '1')
      out += "幺";
    else if (IsDigitByte(c))
      out += kChineseDigits[c - '0'];
    else if (c == '-')
      out += "杠";
    else
      out.push_back(c);
  }
  return out;
}

// ---- Rules ----

// The date rewrite shared by the document and the run (rule 18, step 3).
std::string RewriteDateA(const RegexMatch& m) {
  // Year digits are read one by one, month and day as numbers: 2024年5月1日 becomes 二零二四年五月一日. Month
  // and day are optional in the pattern, and an absent one adds nothing.
  std::string out = m.Group(1) + ReadDigits(m.Group(2)) + "年";
  if (!m.Group(3).empty())
    out += ReadDecimal(m.Group(3)) + "月";
  if (!m.Group(4).empty())
    out += ReadDecimal(m.Group(4)) + m.Group(5);
  return out;
}

std::string RewriteNumericDate(const RegexMatch& m) {
  return m.Group(1) + ReadDigits(m.Group(2)) + "年" + ReadDecimal(m.Group(3)) + "月" +
         ReadDecimal(m.Group(4)) + "日";
}

// Whether the text before |position| ends with |suffix| preceded by a digit.
bool PrecededByDigitAnd(const std::string& text, size_t position, const std::string& suffix) {
  // The size test comes first because the subtractions below are unsigned; it leaves room for the
  // suffix and one digit before it.
  if (position < suffix.size() + 1)
    return false;
  return text.compare(position - suffix.size(), suffix.size(), suffix) == 0 &&
         IsDigitByte(text[position - suffix.size() - 1]);
}

// Group 1 takes the byte before the year to make sure it is not a digit, so the rewrite must put
// it back. The final lookahead refuses partial dates: in 2024年13月 no month fits, and the 1 after 年
// then stops the year from matching alone, so the text stays as written.
const char kDateA[] =
    "(^|[^0-9])(\\d{4}|\\d{2})年(?:(1[0-2]|0?[1-9])月)?(?:(3[01]|[12][0-9]|0?[1-9])(日|号))?(?![0-"
    "9])";
const char kNumericDate[] =
    "(^|[^0-9])(\\d{4})[- /.](1[012]|0?[1-9])[- /.](3[01]|[12][0-9]|0?[1-9])(?![0-9])";

// A null rewrite marks a step that the pass handles itself: money in the document list, where the
// pattern is still used, and ReadUnits in the run list, where the pattern is null too. Another
// entry with a null rewrite would be handled as that same step.
struct Rule {
  std::unique_ptr<TextPattern> pattern;
  MatchRewrite rewrite;
};

// Matching is case-sensitive unless |icase| is set, which only the Lv rule does; the room rule
// spells out its accepted forms No, NO and no.
Rule MakeRule(const char* pattern, MatchRewrite rewrite, bool icase = false) {
  return Rule{std::make_unique<TextPattern>(pattern, icase), std::move(rewrite)};
}

// Byte ranges of the sentences of one text, each with a flag for Han characters. The ranges belong
// to exactly the text given to the constructor; after a rewrite the positions no longer fit and a
// new object is needed.
struct MoneySentences {
  struct Range {
    size_t begin;
    size_t end;
    bool has_han;
  };
  std::vector<Range> ranges;

  explicit MoneySentences(const std::string& text) {
    std::vector<std::string> sentences;
    // A failed split leaves |ranges| empty, so StartsInHanSentence is false for every position and
    // money stays as written.
    if (TextSegmenter::SplitSentences(text, 0, TextSegmenterLimits(), &sentences) != 0)
      return;
    size_t offset = 0;
    for (const std::string& sentence : sentences) {
      std::vector<Utf8Codepoint> points;
      // Clears the ranges already collected, so a failure gives no answer for the whole text
      // instead of answers for its first sentences only.
      if (DecodeUtf8(sentence, &points) != 0) {
        ranges.clear();
        return;
      }
      bool has_han = false;
      for (const Utf8Codepoint& point : points)
        has_han = has_han || IsHan(point.codepoint);
      ranges.push_back({offset, offset + sentence.size(), has_han});
      offset += sentence.size();
    }
  }
  // The ranges follow one another from byte 0: the one holding |position|
  // is the last that begins at or before it.
  bool StartsInHanSentence(size_t position) const {
    // Finds the first range that begins after |position| and steps back one. With ranges [0,10)
    // and [10,25), position 10 lands in the second. No range before it means there are no ranges
    // at all, or none that covers the position.
    auto after =
        std::upper_bound(ranges.begin(), ranges.end(), position,
                         [](size_t value, const Range& range) { return value < range.begin; });
    if (after == ranges.begin())
      return false;
    const Range& range = *(after - 1);
    return position < range.end && range.has_han;
  }
};

// The lookahead also refuses a dot, so that a longer dotted number is not cut: in $3.5.2 neither
// 3.5 nor 3 is accepted and nothing is rewritten.
const char kMoneyPattern[] = "(¥|￥|\\$|£|€)\\s*(\\d+(?:\\.\\d+)?)(?![0-9.])";

std::string CurrencyName(const std::string& symbol) {
  if (symbol == "$")
    return "美元";
  if (symbol == "£")
    return "英镑";
  if (symbol == "€")
    return "欧元";
  // Both yen signs, ¥ and ￥, end here.
  return "元";
}

std::vector<Rule> BuildDocumentRules() {
  std::vector<Rule> rules;
  // 1
  rules.push_back(MakeRule("(密码)(?:是|为|：|:)?\\s*(\\d+)", [](const RegexMatch& m) {
    // The linking word or colon is not captured; 是 is written in its place, also when there was
    // none: both 密码:1234 and 密码 1234 become 密码是幺二三四.
    return m.Group(1) + "是" + ReadDigits(m.Group(2), true);
  }));
  // 2
  rules.push_back(MakeRule("(?:No|NO|no)\\.?\\s*(\\d+)(?:号房间|房间)",
                           [](const RegexMatch& m) { return ReadNumber(m.Group(1)) + "号房间"; }));
  // 3
  rules.push_back(MakeRule("([A-Z])座(?:-|–|—)?(\\d+)", [](const RegexMatch& m) {
    return m.Group(1) + "座" + ReadDigits(m.Group(2), true);
  }));
  // 4
  rules.push_back(MakeRule("([A-Z])(\\d+)(?:-|–|—)(\\d+)(号)", [](const RegexMatch& m) {
    return m.Group(1) + ReadDigits(m.Group(2)) + "杠" + ReadDigits(m.Group(3)) + m.Group(4);
  }));
  // 5
  rules.push_back(
      MakeRule("(任务编号|编号|舰船|航班|列车)(\\s*(?:：|:)?\\s*)([A-Z])(?:-|–|—)(\\d+)",
               [](const RegexMatch& m) {
                 // Group 2 holds the colon and spaces after the label and is put back, so the text
                 // keeps its punctuation.
                 return m.Group(1) + m.Group(2) + m.Group(3) + "杠" + ReadDigits(m.Group(4), true);
               }));
  // 6
  rules.push_back(MakeRule("(订单号\\s*(?:：|:)?\\s*)([A-Z][A-Z0-9]*(?:-[A-Z0-9]+)+)",
                           [](const RegexMatch& m) { return m.Group(1) + ReadCode(m.Group(2)); }));
  // 7
  rules.push_back(MakeRule("([GDCZTKN])(\\d{1,4})次", [](const RegexMatch& m) {
    return m.Group(1) + ReadDigits(m.Group(2), true) + "次";
  }));
  // 8
  rules.push_back(MakeRule(
      "(剩余时间|倒计时|时长|用时|耗时)(\\s*(?:是|为|：|:)?\\s*)(\\d{1,3}):([0-5]\\d):([0-5]\\d)(?!"
      "\\d)",
      [](const RegexMatch& m) {
        // The label decides that this is a duration: 时长01:05:30 reads 一小时五分三十秒. Without this rule
        // the run's clock rule would read the same digits as 一点零五分三十秒.
        std::string parts = ReadDurationPart(m.Group(3), "小时") +
                            ReadDurationPart(m.Group(4), "分") + ReadDurationPart(m.Group(5), "秒");
        // ReadDurationPart drops zero parts, so 00:00:00 would otherwise leave the label with no
        // value.
        if (parts.empty())
          parts = "零秒";
        return m.Group(1) + m.Group(2) + parts;
      }));
  // 9
  rules.push_back(MakeRule(
      "(人数比例|比例|比分)(\\s*(?:是|为|：|:)?\\s*)(\\d+(?:\\.\\d+)?)(?:：|:)(\\d+(?:\\.\\d+)?)",
      [](const RegexMatch& m) {
        // Taken here because of the label; a ratio such as 比例3:20 would otherwise fit the clock
        // pattern of the run and read as 三点二十分.
        return m.Group(1) + m.Group(2) + ReadNumber(m.Group(3)) + "比" + ReadNumber(m.Group(4));
      }));
  // 10
  rules.push_back(MakeRule("(HP|MP)\\s*(\\d+)\\s*/\\s*(\\d+)", [](const RegexMatch& m) {
    return m.Group(1) + " " + ReadNumber(m.Group(2)) + "比" + ReadNumber(m.Group(3));
  }));
  // 11
  rules.push_back(
      MakeRule("(以\\s*)(\\d+)(?:：|:)(\\d+)(\\s*(?:战胜|击败|获胜))", [](const RegexMatch& m) {
        return m.Group(1) + ReadNumber(m.Group(2)) + "比" + ReadNumber(m.Group(3)) + m.Group(4);
      }));
  // 12
  rules.push_back(
      MakeRule("(^|[^0-9])(\\d{4})(?:~|～|-|–|—)(\\d{4})年(?![0-9])", [](const RegexMatch& m) {
        // Must run before the date rule, which would read 2021年 in 2019-2021年 on its own and leave
        // 2019 and the hyphen behind.
        return m.Group(1) + ReadDigits(m.Group(2)) + "到" + ReadDigits(m.Group(3)) + "年";
      }));
  // 13, 14, 16: four or two digits read one by one before a suffix.
  for (const char* pattern :
       {"(^|[^0-9])(\\d{4})(届)(?![0-9])", "(^|[^0-9])(\\d{4})(年代)(?![0-9])"}) {
    rules.push_back(MakeRule(pattern, [](const RegexMatch& m) {
      return m.Group(1) + ReadDigits(m.Group(2)) + m.Group(3);
    }));
  }
  // 15
  rules.push_back(MakeRule("(^|[^0-9])(\\d{2})(年代)(?![0-9])", [](const RegexMatch& m) {
    // Two-digit decades are read as a number, 80年代 as 八十年代. The rule must stay ahead of the date
    // rule, which would take 80年 as a year and read 八零年.
    return m.Group(1) + ReadNumber(m.Group(2)) + m.Group(3);
  }));
  // 16
  rules.push_back(MakeRule("(^|[^0-9])(\\d{2})(后)(?![0-9])", [](const RegexMatch& m) {
    return m.Group(1) + ReadDigits(m.Group(2)) + m.Group(3);
  }));
  // 17
  rules.push_back(MakeRule("(^|[^0-9])(\\d{1,2})(世纪)(?![0-9])", [](const RegexMatch& m) {
    return m.Group(1) + ReadNumber(m.Group(2)) + m.Group(3);
  }));
  // 18
  rules.push_back(MakeRule(kDateA, RewriteDateA));
  // 19
  rules.push_back(MakeRule(kNumericDate, RewriteNumericDate));
  // 20
  rules.push_back(MakeRule("(^|[^0-9])(1[0-2]|0?[1-9])月(3[01]|[12][0-9]|0?[1-9])(日|号)(?![0-9])",
                           [](const RegexMatch& m) {
                             // Leaves the month and day alone when they follow a year that rule 18
                             // did not accept: 123年5月1日 has three year digits and stays whole
                             // instead of being half rewritten.
                             if (PrecededByDigitAnd(m.text, m.GroupBegin(2), "年"))
                               return m.Group(0);
                             return m.Group(1) + ReadNumber(m.Group(2)) + "月" +
                                    ReadNumber(m.Group(3)) + m.Group(4);
                           }));
  // 21
  rules.push_back(MakeRule("(^|[^0-9])(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01])([^0-9]|$)",
                           [](const RegexMatch& m) {
                             // A digit and slash before the month mean that this is the tail of a
                             // longer slashed form, such as 05/01 in 20/05/01; it stays as
                             // written.
                             if (PrecededByDigitAnd(m.text, m.GroupBegin(2), "/"))
                               return m.Group(0);
                             return m.Group(1) + ReadNumber(m.Group(2)) + "月" +
                                    ReadNumber(m.Group(3)) + "日" + m.Group(4);
                           }));
  // 22: money, applied with the sentence ranges (see NormalizeDocument).
  rules.push_back(MakeRule(kMoneyPattern, nullptr));
  // 23
  rules.push_back(MakeRule(
      "(报警电话|急救电话|火警电话|拨打)(\\s*(?:是|为|：|:)?\\s*)(110|119|120|122)(?!\\d)",
      [](const RegexMatch& m) { return m.Group(1) + m.Group(2) + ReadDigits(m.Group(3), true); }));
  // 24
  rules.push_back(MakeRule(
      "(尾号)(\\s*(?:是|为|：|:)?\\s*)(\\d{3,6})(?!\\d)",
      [](const RegexMatch& m) { return m.Group(1) + m.Group(2) + ReadDigits(m.Group(3), true); }));
  // 25
  rules.push_back(
      MakeRule("(^|[^0-9])(1[3-9]\\d)\\*{3,4}(\\d{4})(?![0-9])", [](const RegexMatch& m) {
        // A masked number such as 138****1234 reads 幺三八，星号，幺二三四; three or four asterisks give one
        // 星号.
        return m.Group(1) + ReadDigits(m.Group(2), true) + "，星号，" +
               ReadDigits(m.Group(3), true);
      }));
  // 26
  rules.push_back(MakeRule("(^|[^0-9])(\\d)米(\\d{1,2})(?![0-9])", [](const RegexMatch& m) {
    // Digits after 米 are decimals of a height or length and are read one by one: 1米75 becomes
    // 一米七五.
    return m.Group(1) + ReadNumber(m.Group(2)) + "米" + ReadDigits(m.Group(3));
  }));
  // 27
  rules.push_back(MakeRule("(经验值)\\s*\\+\\s*(\\d+)", [](const RegexMatch& m) {
    return m.Group(1) + "增加" + ReadNumber(m.Group(2));
  }));
  // 28
  rules.push_back(MakeRule("(CD)\\s*(\\d+)\\s*s\\b", [](const RegexMatch& m) {
    return m.Group(1) + " " + ReadNumber(m.Group(2)) + "秒";
  }));
  // 29
  rules.push_back(MakeRule(
      "\\bLv\\.?\\s*(\\d+)", [](const RegexMatch& m) { return "等级" + ReadNumber(m.Group(1)); },
      true));
  // 30
  rules.push_back(
      MakeRule("第(\\d+)(章|卷|节|回|幕|部|季|集|层|页|名|位|次|号|年|月|日|天|周|场|轮|册|个|人)",
               [](const RegexMatch& m) {
                 const std::string digits = m.Group(1);
                 // A leading zero marks an identifier, whose zeros must be heard: 第007号 reads
                 // 第零零七号. Other ordinals use ReadDecimal, not ReadNumber, so 第200页 keeps 二百.
                 const bool code = m.Group(2) == "号" && digits.size() >= 2 && digits[0] == '0';
                 return "第" + (code ? ReadDigits(digits) : ReadDecimal(digits)) + m.Group(2);
               }));
  return rules;
}

// Compiles the patterns once, on the first call, and never frees them, so references and pattern
// pointers stay valid until the process ends. Initialisation of the local static is thread-safe in
// C++11 and later.
const std::vector<Rule>& DocumentRules() {
  static const std::vector<Rule>* rules = new std::vector<Rule>(BuildDocumentRules());
  return *rules;
}

// Step 1 of a run: 1,234,567 becomes 1234567; 12,34 stays as written.
std::string JoinDigitGroups(const std::string& text) {
  static const std::string kWideComma = "，";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!IsDigitByte(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    // A run of digits with single separators between digits.
    const size_t start = i;
    // Sizes of the digit groups between separators, counted while |digits| collects the same
    // digits without them: 1,234,567 gives sizes 1, 3, 3 and the digits 1234567.
    std::vector<size_t> group_sizes;
    std::string digits;
    size_t group = 0;
    size_t end = i;
    while (end < text.size()) {
      if (IsDigitByte(text[end])) {
        digits.push_back(text[end]);
        ++group;
        ++end;
        continue;
      }
      size_t separator = 0;
      if (text[end] == ',')
        separator = 1;
      else if (text.compare(end, kWideComma.size(), kWideComma) == 0)
        separator = kWideComma.size();
      if (separator > 0 && end + separator < text.size() && IsDigitByte(text[end + separator])) {
        group_sizes.push_back(group);
        group = 0;
        end += separator;
        continue;
      }
      break;
    }
    group_sizes.push_back(group);
    // Needs at least one separator, one to three digits in the first group and exactly three in
    // each later one. 1234,567 has sizes 4 and 3, so it is copied with its comma; one wrong group
    // keeps the whole sequence as written.
    bool grouped = group_sizes.size() > 1 && group_sizes[0] >= 1 && group_sizes[0] <= 3;
    for (size_t g = 1; grouped && g < group_sizes.size(); ++g)
      grouped = group_sizes[g] == 3;
    if (grouped)
      out += digits;
    else
      out.append(text, start, end - start);
    i = end;
  }
  return out;
}

// Reads numbers with two or more dots digit by digit: 1.10.2 becomes 一点一零点二. As the first run rule
// it keeps the last rule from splitting 1.2.3 into 1.2 and .3.
std::string ReadDigitDots(const RegexMatch& m) {
  std::string out;
  for (char c : m.Group(0))
    out += c == '.' ? std::string("点") : ReadDigits(std::string(1, c));
  return out;
}

std::string TemperatureUnit(const std::string& unit) {
  return unit == "度" ? "度" : "摄氏度";
}

// Step 9: a unit written after a number becomes its reading.
std::string ReadUnits(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Tried at each byte offset; |end| is used only when a unit was found, as the offset where
    // copying goes on.
    size_t end = 0;
    const UnitEntry* unit = MatchUnit(text, i, &end);
    if (unit) {
      size_t before = i;
      while (before > 0 && IsAsciiWhitespace(static_cast<unsigned char>(text[before - 1])))
        --before;
      // A unit counts only after a digit, with whitespace allowed between them; elsewhere the same
      // letters are ordinary text. This is why the step must run while numbers are still ASCII
      // digits, ahead of the general number rules.
      if (before > 0 && IsDigitByte(text[before - 1])) {
        out += unit->reading;
        i = end;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Groups 1 and 3 are the neighbours that the patterns consume to check for digits, and are put
// back. The phone rules must precede the range rule, which would read the hyphen in 010-12345678
// as 到. A bare eight-digit number that does not start with 0 counts as a phone number too.
std::string PhoneRewrite(const RegexMatch& m) {
  return m.Group(1) + ReadPhone(m.Group(2)) + m.Group(3);
}

std::vector<Rule> BuildRunRules() {
  std::vector<Rule> rules;
  // 2
  rules.push_back(MakeRule("\\d+(?:\\.\\d+){2,}", ReadDigitDots));
  // 3, 4
  rules.push_back(MakeRule(kDateA, RewriteDateA));
  rules.push_back(MakeRule(kNumericDate, RewriteNumericDate));
  // 5
  rules.push_back(
      MakeRule("(^|[^0-9:])([01]?[0-9]|2[0-3]):([0-5][0-9])(?::([0-5][0-9]))?(?:~|～|-|–|—)([01]?["
               "0-9]|2[0-3]):"
               "([0-5][0-9])(?::([0-5][0-9]))?(?![0-9:])",
               [](const RegexMatch& m) {
                 // Runs before the single-time rule, which would read both ends and leave the
                 // separator between them: 8:00-9:30 becomes 八点到九点三十分.
                 return m.Group(1) + ReadClock(m.Group(2), m.Group(3), m.Group(4)) + "到" +
                        ReadClock(m.Group(5), m.Group(6), m.Group(7));
               }));
  // 6
  rules.push_back(
      MakeRule("(^|[^0-9:])([01]?[0-9]|2[0-3]):([0-5][0-9])(?::([0-5][0-9]))?(?![0-9:])",
               [](const RegexMatch& m) {
                 // The pattern refuses a digit or colon on either side, so no time is cut out of a
                 // longer sequence such as 1:23:45:06.
                 return m.Group(1) + ReadClock(m.Group(2), m.Group(3), m.Group(4));
               }));
  // 7
  rules.push_back(MakeRule("(-?\\d+(?:\\.\\d+)?)(?:~|～|-|–|—)(-?\\d+(?:\\.\\d+)?)(°C|℃|度|摄氏度)",
                           [](const RegexMatch& m) {
                             // Must precede the single-temperature rule, which would take the
                             // hyphen in 5-10℃ as a minus sign and read 负十摄氏度. Each end keeps its
                             // own sign through ReadNumber: -5~3℃ reads 负五到三摄氏度.
                             return ReadNumber(m.Group(1)) + "到" + ReadNumber(m.Group(2)) +
                                    TemperatureUnit(m.Group(3));
                           }));
  // 8
  rules.push_back(MakeRule("(-?)(\\d+(?:\\.\\d+)?)(°\\s*C|℃|度|摄氏度)", [](const RegexMatch& m) {
    return (m.Group(1) == "-" ? "负" : "") + ReadNumber(m.Group(2)) + TemperatureUnit(m.Group(3));
  }));
  // 9 is ReadUnits; this slot marks its place.
  rules.push_back(Rule{nullptr, nullptr});
  // 10
  rules.push_back(MakeRule("(-?)(\\d+)/(\\d+)", [](const RegexMatch& m) {
    // The denominator is spoken first and the sign goes with the numerator: 3/4 reads 四分之三, -1/2
    // reads 二分之负一.
    return ReadNumber(m.Group(3)) + "分之" + (m.Group(1) == "-" ? "负" : "") +
           ReadNumber(m.Group(2));
  }));
  // 11
  rules.push_back(MakeRule("(-?)(\\d+(?:\\.\\d+)?)(?:%|％)", [](const RegexMatch& m) {
    // The sign is captured apart from the number because it is spoken before 百分之: -5% reads 负百分之五.
    return (m.Group(1) == "-" ? "负" : "") + std::string("百分之") + ReadNumber(m.Group(2));
  }));
  // 12-15
  rules.push_back(
      MakeRule("(^|[^0-9])((?:\\+?86 ?)?1(?:[38][0-9]|5[0-35-9]|7[678]|9[89])[0-9]{8})([^0-9]|$)",
               PhoneRewrite));
  rules.push_back(MakeRule("(^|[^0-9])(0[0-9]{2,3}-[0-9]{3,4}-[0-9]{4})([^0-9]|$)", PhoneRewrite));
  rules.push_back(
      MakeRule("(^|[^0-9])(0(?:10|2[1-3]|[3-9][0-9]{2})-?[1-9][0-9]{6,7}|[1-9][0-9]{7})([^0-9]|$)",
               PhoneRewrite));
  rules.push_back(MakeRule("(^|[^0-9])(400-?[0-9]{3}-?[0-9]{4})([^0-9]|$)", PhoneRewrite));
  // 16
  rules.push_back(MakeRule(
      "(-?(?:\\d+(?:\\.\\d+)?|\\.\\d+))(?:~|～|-|–|—)(-?(?:\\d+(?:\\.\\d+)?|\\.\\d+))",
      [](const RegexMatch& m) { return ReadNumber(m.Group(1)) + "到" + ReadNumber(m.Group(2)); }));
  // 17
  rules.push_back(MakeRule("(编号|工号|验证码|房间号|代码)(\\d+)", [](const RegexMatch& m) {
    return m.Group(1) + ReadDigits(m.Group(2), true);
  }));
  // 18
  rules.push_back(MakeRule("第(\\d{2,})号", [](const RegexMatch& m) {
    // Document rule 30 reads the same form differently, and its output has no digits left to match
    // here: 第12号 becomes 第十二号 there, but 第幺二号 when a run is normalised on its own.
    return "第" + ReadDigits(m.Group(1), true) + "号";
  }));
  // 19
  rules.push_back(
      MakeRule("\\d{9,}", [](const RegexMatch& m) { return ReadDigits(m.Group(0), true); }));
  // 20: the marks 多 余 几 + are an alternation, the expression runs over bytes.
  rules.push_back(
      MakeRule("(^|[^0-9.])(\\d+)((?:多|余|几|\\+)?)(块钱|小时|公里|千克|克|毫克|毫升|毫米|厘米|"
               "平方米|立方米|个月|个|只|"
               "条|人|名|位|家|户|层|件|本|页|岁|年|月|日|天|周|季|秒|分|刻|元|块|角|毛|钱|两|斤|"
               "吨|升|盘|碗|杯|瓶|袋|"
               "盒|箱|辆|座|场|回|套|段|支|张|颗|粒|堆|道|面|片|门|科|束|米)",
               [](const RegexMatch& m) {
                 // Only a lone 2 changes to 两 before a measure word: 2个 reads 两个 and 12个 十二个,
                 // while 2月 stays 二月. The pattern refuses a dot before the digits, so 1.5米 is left
                 // for the last rule and not split at the 5.
                 const std::string number =
                     (m.Group(2) == "2" && m.Group(4) != "月") ? "两" : ReadNumber(m.Group(2));
                 // A plus sign after the number is spoken as 多: 10+个 becomes 十多个.
                 const std::string amount = m.Group(3) == "+" ? "多" : m.Group(3);
                 return m.Group(1) + number + amount + m.Group(4);
               }));
  // 21
  rules.push_back(MakeRule("-?(?:\\d+(?:\\.\\d+)?|\\.\\d+)",
                           [](const RegexMatch& m) { return ReadNumber(m.Group(0)); }));
  return rules;
}

const std::vector<Rule>& RunRules() {
  static const std::vector<Rule>* rules = new std::vector<Rule>(BuildRunRules());
  return *rules;
}

// |from| must not be empty, or the search would match without end. Inserted text is not searched
// again, because |pos| moves past it.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text->find(from, pos)) != std::string::npos) {
    text->replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string ReadPunctuation(std::string text) {
  // The double ellipsis goes first; handled after the single one, it would already have become two
  // full stops.
  ReplaceAll(&text, "……", "。");
  ReplaceAll(&text, "…", "。");
  ReplaceAll(&text, "——", "，");
  ReplaceAll(&text, "·", "");
  ReplaceAll(&text, "~", "");
  ReplaceAll(&text, "～", "");
  static const char* const kCircled[] = {"①", "②", "③", "④", "⑤", "⑥", "⑦", "⑧", "⑨", "⑩"};
  static const char* const kNumerals[] = {"一", "二", "三", "四", "五",
                                          "六", "七", "八", "九", "十"};
  for (size_t i = 0; i < 10; ++i)
    ReplaceAll(&text, kCircled[i], kNumerals[i]);
  return text;
}

}  // namespace

// Skips the run list's empty slot for ReadUnits. The pointers belong to the shared rule lists, so
// the caller must not delete them.
std::vector<const TextPattern*> ChineseTextNormalizer::PatternsForTesting() {
  std::vector<const TextPattern*> patterns;
  for (const std::vector<Rule>* rules : {&DocumentRules(), &RunRules()}) {
    for (const Rule& rule : *rules) {
      if (rule.pattern)
        patterns.push_back(rule.pattern.get());
    }
  }
  return patterns;
}

// Text that is not a number comes back without an error. The change from 二 to 两 still applies to
// it, so 二百 given as characters returns 两百.
std::string ReadChineseNumber(const std::string& text) {
  return ReadNumber(text);
}

// Clears |normalized| before reading |text|, so |text| must not be a view into that string. On
// invalid UTF-8 it returns -1 and leaves the output empty.
int ChineseTextNormalizer::NormalizeDocument(std::string_view text, std::string* normalized) {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineLogError, "normalized document must not be null");
    return -1;
  }
  normalized->clear();
  std::vector<Utf8Codepoint> points;
  // Decoded only to check the encoding; the rules below work on bytes and do not use |points|.
  if (DecodeUtf8(text, &points) != 0)
    return -1;
  std::string result(text);
  for (const Rule& rule : DocumentRules()) {
    if (rule.rewrite) {
      result = ReplaceMatches(result, *rule.pattern, rule.rewrite);
      continue;
    }
    // Money reads as Chinese only inside a sentence with Han characters;
    // elsewhere the English normaliser reads it.
    const MoneySentences sentences(result);
    // The sentences are split from |result| as rules 1 to 21 left it, because match positions
    // refer to that text and not to the original input. Returning group 0 leaves the match
    // unchanged.
    result = ReplaceMatches(result, *rule.pattern, [&sentences](const RegexMatch& m) {
      if (!sentences.StartsInHanSentence(m.begin))
        return m.Group(0);
      return ReadNumber(m.Group(2)) + CurrencyName(m.Group(1));
    });
  }
  *normalized = std::move(result);
  return 0;
}

int ChineseTextNormalizer::NormalizeRun(std::string_view text,
                                        bool after_english,
                                        std::string* normalized) {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineLogError, "normalized must not be null");
    return -1;
  }
  normalized->clear();
  std::string run(text);
  // Digits right after an English word are often part of a name. Three or more, or any with a
  // leading zero, are read one by one: 747 becomes 七四七 and 007 零零七. One or two others stay for the
  // number rules, so 12 reads 十二.
  if (after_english) {
    size_t start = 0;
    while (start < run.size() && IsAsciiWhitespace(static_cast<unsigned char>(run[start])))
      ++start;
    size_t end = start;
    while (end < run.size() && IsDigitByte(run[end]))
      ++end;
    const size_t length = end - start;
    if (length >= 3 || (length >= 1 && run[start] == '0'))
      run.replace(start, length, ReadDigits(run.substr(start, length), true));
  }
  std::vector<Utf8Codepoint> points;
  if (DecodeUtf8(run, &points) != 0)
    return -1;
  std::string result;
  result.reserve(run.size());
  for (const Utf8Codepoint& point : points) {
    const uint32_t c = point.codepoint;
    // Drops straight, curly and full-width double quotes before the rules run, so that they do not
    // separate a label from its number: 验证码"123456" still matches the code rule.
    if (c == 0x22 || c == 0x201C || c == 0x201D || c == 0xFF02)
      continue;
    result.append(run, point.byte_offset, point.byte_length);
  }

  // Comes before the rules because their number patterns know no commas; 1,234 would otherwise be
  // read as two numbers.
  result = JoinDigitGroups(result);
  for (const Rule& rule : RunRules()) {
    // The slot without a rewrite marks step 9, which keeps ReadUnits after the temperatures and
    // before fractions, percentages and plain numbers.
    if (rule.rewrite)
      result = ReplaceMatches(result, *rule.pattern, rule.rewrite);
    else
      result = ReadUnits(result);
  }
  // Runs after the rules because ~ and ～ between numbers must first be read as 到; those still left
  // are removed here.
  result = ReadPunctuation(std::move(result));

  normalized->reserve(result.size());
  // Whitespace goes last, since the rules rely on it: removed earlier, "3 5" would become 35 and a
  // date written with spaces would not match.
  for (char c : result) {
    if (!IsAsciiWhitespace(static_cast<unsigned char>(c)))
      normalized->push_back(c);
  }
  return 0;
}

}  // namespace sonaric
