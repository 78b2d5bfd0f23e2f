#include "sdk/sonaric/tts/offline/internal/text/text_pattern.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/text/language_runs.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/sdk/sonaric/tts/offline/small_stack.h"

namespace sonaric {
namespace {

// The allowance of plain branch points of every search, for a scope.
class ScopedPlainAllowance {
 public:
  explicit ScopedPlainAllowance(size_t branches_per_byte) {
    TextPattern::SetPlainBranchesPerByteForTesting(branches_per_byte);
  }
  ~ScopedPlainAllowance() {
    TextPattern::SetPlainBranchesPerByteForTesting(TextPattern::kPlainBranchesPerByte);
  }
  ScopedPlainAllowance(const ScopedPlainAllowance&) = delete;
  ScopedPlainAllowance& operator=(const ScopedPlainAllowance&) = delete;
};

// Every pattern that the language runs and the normalisers match with.
std::vector<const TextPattern*> FrontendPatterns() {
  std::vector<const TextPattern*> patterns = LanguageRunPatternsForTesting();
  for (const TextPattern* pattern : ChineseTextNormalizer::PatternsForTesting())
    patterns.push_back(pattern);
  for (const TextPattern* pattern : EnglishTextNormalizer::PatternsForTesting())
    patterns.push_back(pattern);
  return patterns;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Random texts shaped by a pattern: the pattern is read as a recipe (one
// branch of each alternation, a few turns of each repetition, a member of
// each class), so that most texts match or nearly match it. Lookaheads and
// assertions add nothing. Independent of the matcher's own parser.
class Sampler {
 public:
  Sampler(std::string pattern, std::mt19937* random)
      : pattern_(std::move(pattern)), random_(random) {
    // Capturing groups by the offset of their "(".
    bool in_class = false;
    for (size_t i = 0; i < pattern_.size(); ++i) {
      const char c = pattern_[i];
      if (c == '\\') {
        ++i;
      } else if (in_class) {
        in_class = c != ']';
      } else if (c == '[') {
        in_class = true;
      } else if (c == '(' && (i + 1 >= pattern_.size() || pattern_[i + 1] != '?')) {
        group_starts_.push_back(i);
      }
    }
    captured_.resize(group_starts_.size() + 1);
  }

  std::string Sample() {
    position_ = 0;
    return Alternation();
  }

 private:
  size_t Pick(size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(*random_);
  }
  char Peek() const { return position_ < pattern_.size() ? pattern_[position_] : '\0'; }

  std::string Alternation() {
    std::vector<std::string> branches = {Sequence()};
    while (Peek() == '|') {
      ++position_;
      branches.push_back(Sequence());
    }
    return branches[Pick(branches.size())];
  }

  std::string Sequence() {
    std::string out;
    while (position_ < pattern_.size() && Peek() != '|' && Peek() != ')') {
      const size_t atom_start = position_;
      std::string piece = Atom();
      size_t min = 1;
      size_t max = 1;
      if (Peek() == '*' || Peek() == '+' || Peek() == '?') {
        min = Peek() == '+' ? 1 : 0;
        max = Peek() == '?' ? 1 : min + 3;
        ++position_;
      } else if (Peek() == '{') {
        unsigned low = 0;
        unsigned high = 0;
        int used = 0;
        const char* braces = pattern_.c_str() + position_;
        if (sscanf(braces, "{%u,%u}%n", &low, &high, &used) == 2 && used > 0) {
          max = high;
        } else if (sscanf(braces, "{%u,}%n", &low, &used) == 1 && used > 0) {
          max = low + 3;
        } else {
          sscanf(braces, "{%u}%n", &low, &used);
          max = low;
        }
        min = low;
        position_ += static_cast<size_t>(used);
      }
      if (Peek() == '?')
        ++position_;  // lazy
      const size_t after = position_;
      const size_t count = min + Pick(max - min + 1);
      for (size_t turn = 0; turn < count; ++turn) {
        if (turn > 0) {
          position_ = atom_start;
          piece = Atom();
        }
        out += piece;
      }
      position_ = after;
    }
    return out;
  }

  std::string Atom() {
    const size_t start = position_;
    const char c = pattern_[position_++];
    switch (c) {
      case '^':
      case '$':
        return std::string();
      case '(': {
        bool lookahead = false;
        if (Peek() == '?') {
          lookahead = pattern_[position_ + 1] != ':';
          position_ += 2;
        }
        std::string inner = Alternation();
        ++position_;  // )
        for (size_t g = 0; g < group_starts_.size(); ++g) {
          if (group_starts_[g] == start)
            captured_[g + 1] = inner;
        }
        return lookahead ? std::string() : inner;
      }
      case '[':
        return ClassMember();
      case '.':
        return std::string(1, "a1 -"[Pick(4)]);
      case '\\': {
        const char e = pattern_[position_++];
        switch (e) {
          case 'd':
            return std::string(1, static_cast<char>('0' + Pick(10)));
          case 'D':
          case 'S':
            return "x";
          case 's':
            return Pick(2) ? " " : "\t";
          case 'w':
            return Pick(2) ? "a" : "7";
          case 'W':
            return "-";
          case 'b':
          case 'B':
            return std::string();
          default:
            if (e >= '1' && e <= '9')
              return captured_[static_cast<size_t>(e - '0')];
            return std::string(1, e);
        }
      }
      default:
        return std::string(1, c);
    }
  }

  std::string ClassMember() {
    bool negate = false;
    if (Peek() == '^') {
      negate = true;
      ++position_;
    }
    std::vector<std::string> members;
    std::string excluded;
    while (Peek() != ']') {
      char low = pattern_[position_++];
      if (low == '\\') {
        low = pattern_[position_++];
        if (low == 'd') {
          for (char d = '0'; d <= '9'; ++d)
            excluded += d, members.push_back(std::string(1, d));
          continue;
        }
        if (low == 's') {
          excluded += " \t";
          members.push_back(" ");
          continue;
        }
      }
      char high = low;
      if (Peek() == '-' && pattern_[position_ + 1] != ']') {
        high = pattern_[position_ + 1];
        position_ += 2;
      }
      for (char b = low; b <= high && b > 0; ++b) {
        excluded += b;
        members.push_back(std::string(1, b));
      }
    }
    ++position_;  // ]
    if (!negate)
      return members[Pick(members.size())];
    std::vector<std::string> others;
    for (const char* candidate : {"x", "Q", "5", " ", "-", ".", ":", "/", "_", ",", "字", "，"}) {
      if (excluded.find(candidate[0]) == std::string::npos)
        others.push_back(candidate);
    }
    return others[Pick(others.size())];
  }

  std::string pattern_;
  std::mt19937* random_;
  size_t position_ = 0;
  std::vector<size_t> group_starts_;
  std::vector<std::string> captured_;
};

// A sample with noise around it and, half of the time, one byte-level edit
// (which may well break the UTF-8: the matchers work on bytes).
std::string NoisyText(Sampler* sampler, std::mt19937* random) {
  static const char* const kNoise[] = {"1", "2", "0",  "9",  "a",  "Z", " ",  ".", "-",
                                       ":", "/", "年", "字", "，", "_", "\t", "@", "%"};
  auto pick = [random](size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(*random);
  };
  constexpr size_t kNoiseCount = sizeof(kNoise) / sizeof(kNoise[0]);
  std::string text;
  for (size_t i = pick(3); i > 0; --i)
    text += kNoise[pick(kNoiseCount)];
  text += sampler->Sample();
  for (size_t i = pick(3); i > 0; --i)
    text += kNoise[pick(kNoiseCount)];
  if (!text.empty() && pick(2) == 0) {
    const size_t at = pick(text.size());
    switch (pick(3)) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        text.insert(at, kNoise[pick(kNoiseCount)]);
        break;
      default:
        text[at] = kNoise[pick(kNoiseCount)][0];
        break;
    }
  }
  return text;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Compares the search and the anchored match of |pattern| on |text| with
// the standard library's ECMAScript engine; counts the texts it finds a match
// in. True when they agree.
bool SameAsStandardLibrary(const TextPattern& pattern,
                           const std::regex& reference,
                           const std::string& text,
                           int* found) {
  for (const bool anchored : {false, true}) {
    std::smatch theirs;
    const bool their_result = std::regex_search(
        text, theirs, reference,
        anchored ? std::regex_constants::match_continuous : std::regex_constants::match_default);
    TextMatch ours;
    const bool our_result =
        anchored ? pattern.MatchPrefix(text, &ours) : pattern.Search(text, &ours);
    if (!anchored && their_result)
      ++*found;
    std::string difference;
    if (their_result != our_result) {
      difference = their_result ? "only the standard library matches" : "only ours matches";
    } else if (their_result) {
      if (theirs.size() != ours.group_count())
        difference = "group counts differ";
      for (size_t g = 0; difference.empty() && g < theirs.size(); ++g) {
        const bool same =
            theirs[g].matched == ours.Matched(g) &&
            (!theirs[g].matched || (static_cast<size_t>(theirs.position(g)) == ours.Begin(g) &&
                                    static_cast<size_t>(theirs.length(g)) == ours.Length(g)));
        if (!same)
          difference = "group " + std::to_string(g) + " differs";
      }
    }
    if (!difference.empty()) {
      ADD_FAILURE() << pattern.source() << (pattern.ignore_case() ? " (ignoring case)" : "")
                    << (anchored ? ", anchored," : "") << " on \"" << Printable(text)
                    << "\": " << difference;
      return false;
    }
  }
  return true;
}

// Patterns that use what the frontend's patterns do not, so that the whole
// dialect is held against the standard library too.
struct ExtraPattern {
  const char* pattern;
  bool ignore_case;
};
const ExtraPattern kDialectPatterns[] = {
    {"(a|ab)(c|bcd)(d*)", false},     // the first alternative that leads to a match wins
    {"a{2,3}?b|x+?y|(z*?)1", false},  // lazy repetitions
    {"(x)?y\\1", false},              // a reference to a group that took no part
    {"\\Bb\\w\\W\\D\\S[\\d\\s]", false},
    {"(?=(a+))a(?!\\d)", false},  // a lookahead's group is kept
    {"a.c|[b-d]x{2}", true},
    {"^(?:[^a-c1]|2)+$", true},
};

// Plainly, and recording every branch point from the first (what a search
// does once it has backtracked past its allowance).
TEST(TextPatternTest, MatchesLikeTheStandardLibrary) {
  std::vector<const TextPattern*> patterns = FrontendPatterns();
  ASSERT_EQ(16u + 49u + 14u, patterns.size());  // runs, Chinese rules, English rules
  std::vector<std::unique_ptr<TextPattern>> extras;
  for (const ExtraPattern& extra : kDialectPatterns) {
    extras.push_back(std::make_unique<TextPattern>(extra.pattern, extra.ignore_case));
    patterns.push_back(extras.back().get());
  }

  constexpr int kTextsPerPattern = 150;
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded" : "plain");
    ScopedPlainAllowance allowance(recorded ? 0 : SIZE_MAX);
    std::mt19937 random(20240611);
    for (const TextPattern* pattern : patterns) {
      SCOPED_TRACE(pattern->source());
      ASSERT_TRUE(pattern->ok());
      auto flags = std::regex::ECMAScript;
      if (pattern->ignore_case())
        flags |= std::regex::icase;
      const std::regex reference(pattern->source(), flags);
      Sampler sampler(pattern->source(), &random);
      int found = 0;
      int failures = 0;
      for (int i = 0; i < kTextsPerPattern && failures < 3; ++i) {
        if (!SameAsStandardLibrary(*pattern, reference, NoisyText(&sampler, &random), &found))
          ++failures;
      }
      // The texts reach the matching paths, not only the failing ones.
      EXPECT_GE(found, kTextsPerPattern / 10);
    }
  }
}

// Over long runs of one or two characters every pattern of the frontend
// finds, recording, what the plain search finds, and its work (branch
// points taken) grows with the run's length: four times the run, at most
// 4.5 times the work, where the plain search takes sixteen times as much on
// the patterns that give a run back byte by byte.
TEST(TextPatternTest, LongRunsTakeLinearWork) {
  const char* const kRuns[] = {"7", "x", " ", ".", "-", "7.", "x@", "7-"};
  constexpr size_t kShort = 250;
  constexpr size_t kLong = 4 * kShort;
  // The branch points and the match of a search or an anchored match.
  struct Outcome {
    size_t taken;
    size_t begin;  // SIZE_MAX: no match
    size_t end;
  };
  auto run = [](const TextPattern& pattern, bool anchored, const std::string& subject) {
    TextMatch match;
    const bool found =
        anchored ? pattern.MatchPrefix(subject, &match) : pattern.Search(subject, &match);
    return Outcome{TextPattern::LastBranchesTakenForTesting(), found ? match.Begin(0) : SIZE_MAX,
                   found ? match.End(0) : SIZE_MAX};
  };
  size_t deep = 0;  // cases where the plain search's work grew quadratically
  for (const TextPattern* pattern : FrontendPatterns()) {
    for (const char* piece : kRuns) {
      for (const bool anchored : {false, true}) {
        SCOPED_TRACE(pattern->source() + " over \"" + piece + "\"" +
                     (anchored ? ", anchored" : ""));
        const std::string short_run = Repeat(piece, kShort / strlen(piece));
        const std::string long_run = Repeat(piece, kLong / strlen(piece));
        Outcome plain_short;
        Outcome plain_long;
        {
          ScopedPlainAllowance never(SIZE_MAX);
          plain_short = run(*pattern, anchored, short_run);
          plain_long = run(*pattern, anchored, long_run);
        }
        Outcome recorded;
        {
          ScopedPlainAllowance always(0);
          recorded = run(*pattern, anchored, long_run);
        }
        const Outcome bounded_short = run(*pattern, anchored, short_run);
        const Outcome bounded_long = run(*pattern, anchored, long_run);
        for (const Outcome& outcome : {recorded, bounded_long}) {
          EXPECT_EQ(plain_long.begin, outcome.begin);
          EXPECT_EQ(plain_long.end, outcome.end);
        }
        EXPECT_LE(2 * bounded_long.taken, 9 * bounded_short.taken + 128);
        if (plain_long.taken > 8 * plain_short.taken + 64)
          ++deep;
      }
    }
  }
  // The runs do make the plain search backtrack deeply.
  EXPECT_GE(deep, 10u);
}

// Each is logged when compiled and never matches.
TEST(TextPatternTest, PatternsOutsideTheDialectAreRefused) {
  const char* const kRefused[] = {
      "(a",  "a)",     "[a-",    "a**",   "*a",    "a{2",    "a{3,2}", "[z-a]",
      "\\q", "(?<a)b", "\\1(a)", "(a*)*", "(?:)+", "(?=a)*", "^*",     "[é-ü]",
  };
  for (const char* source : kRefused) {
    SCOPED_TRACE(source);
    offline_test::OfflineLogLines log;
    const TextPattern pattern(source);
    EXPECT_FALSE(pattern.ok());
    EXPECT_EQ(0u, log.Last().find(std::string("pattern ") + source + ": "));
    TextMatch match;
    EXPECT_FALSE(pattern.Search("a((aa**q", &match));
  }
}

// The matcher's stack use does not depend on the text: a repetition over a
// run far longer than any the frontend accepts, on a small stack.
TEST(TextPatternTest, LongRunsOnASmallStack) {
  const TextPattern pattern("(?:a|b)*?([0-9]+(?:\\.[0-9]+)?)x\\1");
  const std::string run(200000, '7');
  const std::string text = "ab" + run + "x" + run;
  offline_test::RunOnStack(64 * 1024, [&] {
    TextMatch match;
    ASSERT_TRUE(pattern.Search(text, &match));
    EXPECT_EQ(0u, match.Begin(0));
    EXPECT_EQ(text.size(), match.End(0));
    EXPECT_EQ(run.size(), match.Length(1));
  });
}

// Every entry point that matches patterns over a text, with what it gives
// back: its result and its text (the runs as language:text|...).
using EntryPoint = std::function<int(const std::string&, std::string*)>;
const std::pair<const char*, EntryPoint> kEntryPoints[] = {
    {"language runs",
     [](const std::string& text, std::string* out) {
       std::vector<LanguageRun> runs;
       const int result = BuildLanguageRuns(text, &runs);
       for (const LanguageRun& run : runs)
         *out += std::to_string(run.language) + ":" + run.text + "|";
       return result;
     }},
    {"Chinese document",
     [](const std::string& text, std::string* out) {
       return ChineseTextNormalizer::NormalizeDocument(text, out);
     }},
    {"Chinese run",
     [](const std::string& text, std::string* out) {
       return ChineseTextNormalizer::NormalizeRun(text, false, out);
     }},
    {"English",
     [](const std::string& text, std::string* out) {
       return EnglishTextNormalizer::Normalize(text, nullptr, out);
     }},
};

// A 700-character web address with digits in it, and a 720-character base64
// string (of "Hello>World!" 45 times) with digits and "+".
const std::string kLongUrl = "https://example.com/files?id=" + Repeat("ab12cd34ef", 67) + "x";
const std::string kLongBase64 = Repeat("SGVsbG8+V29ybGQh", 45);

// Unbroken ASCII runs far longer than any word are read by the rules like
// any other text; the readings here are the rules' own, worked out by hand.
TEST(TextPatternTest, EntryPointsReadLongRunsByTheirRules) {
  ASSERT_EQ(700u, kLongUrl.size());
  ASSERT_EQ(720u, kLongBase64.size());
  const std::string digits(20000, '7');
  const std::string letters(20000, 'x');
  const std::string spaces(20000, ' ');
  const std::string url_sentence = "今天是2024年3月5日，请打开" + kLongUrl + "查看。";
  const std::string base64_sentence = "密钥是" + kLongBase64 + "，请保存。";
  std::string full_width = "价";
  for (int i = 0; i < 600; ++i)
    full_width += "１";
  // What one entry point gives: its text, or the error it logs.
  struct Outcome {
    std::string text;
    const char* error = nullptr;
  };
  struct Case {
    const char* name;
    std::string text;
    // Per entry point, in the order of kEntryPoints; none: not run.
    std::vector<Outcome> outcomes;
  };
  const Case kCases[] = {
      {"a sentence with a 700-character web address",
       url_sentence,
       {{"0:今天是2024年3月5日，请打开|1:" + kLongUrl + "|0:查看。|"},
        {"今天是二零二四年三月五日，请打开" + kLongUrl + "查看。"},
        {"今天是二零二四年三月五日，请打开https://example.com/files?id=" +
         Repeat("ab十二cd三十四ef", 67) + "x查看。"},
        // The address goes; the numbers around it are read as ever.
        {"今天是twenty twenty-four年three月five日，请打开 查看。"}}},
      {"a sentence with a 720-character base64 string",
       base64_sentence,
       {{"0:密钥是|1:" + kLongBase64 + "|0:，请保存。|"},
        {base64_sentence},
        {"密钥是" + Repeat("SGVsbG八+V二十九ybGQh", 45) + "，请保存。"},
        {"密钥是" + Repeat("SGVsbGeight+Vtwenty-nineybGQh", 45) + "，请保存。"}}},
      {"20,000 digits",
       "价" + digits + "元",
       {{"0:价" + digits + "元|"},
        {"价" + digits + "元"},
        {"价" + Repeat("七", 20000) + "元"},
        {"", "English number exceeds g2p-en normalization range"}}},
      {"20,000 letters",
       "字" + letters,
       {{"0:字|1:" + letters + "|"}, {"字" + letters}, {"字" + letters}, {"字" + letters}}},
      {"20,000 letters of an address",
       letters + "@b.com",
       {{"1:" + letters + "@b.com|"},
        {letters + "@b.com"},
        {letters + "@b.com"},
        {letters + " at b dot com"}}},
      {"20,000 spaces",
       "密码" + spaces + "1",
       {{"0:密码" + spaces + "1|"}, {"密码是幺"}, {"密码一"}, {"密码" + spaces + "one"}}},
      // Only the language runs fold full-width forms (the common normaliser
      // does it before the others see the text).
      {"full-width digits fold to a long ASCII run",
       full_width,
       {{"0:价" + Repeat("1", 600) + "|"}}},
  };
  for (const Case& c : kCases) {
    for (size_t e = 0; e < c.outcomes.size(); ++e) {
      SCOPED_TRACE(std::string(c.name) + " in " + kEntryPoints[e].first);
      const Outcome& expected = c.outcomes[e];
      offline_test::OfflineLogLines log;
      std::string out;
      const int result = kEntryPoints[e].second(c.text, &out);
      if (expected.error) {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(expected.error, log.Last());
        EXPECT_EQ("", out);
      } else {
        EXPECT_EQ(0, result);
        EXPECT_EQ(expected.text, out);
        EXPECT_EQ("", log.Last());
      }
    }
  }
}

// Long runs in the shapes the patterns repeat over, and a long text with
// something for most rules, read on a thread with a 128 KiB stack (the
// default thread stack of the target's C library): the results are those of
// the main thread, whether the searches record their branch points or not.
TEST(TextPatternTest, EntryPointsOnASmallStack) {
  constexpr size_t kRun = 2048;
  const std::string digits(kRun, '7');
  const std::string letters(kRun, 'x');
  std::string dotted;  // 1.1.1 ... 1
  while (dotted.size() + 2 < kRun)
    dotted += "1.";
  dotted += "1";
  std::string sentences;
  for (int i = 0; i < 12; ++i) {
    sentences +=
        "今天是2024年3月5日，气温-3~5℃，湿度45%，电话13812345678或010-12345678，价格¥1,234.50，"
        "No.12房间，HP 100/200，剩余时间01:02:03，第03号，-1/2，mp3播放器，3+个，12km/h。"
        "The 21st of May costs $1.50 for 1,999 people, 5 - 7 of 3/4, see www.example.com or "
        "mail a.b@example.com now. ";
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"digits", "价" + digits + "元"},
      {"a dotted number", "版本" + dotted},
      {"a range", digits.substr(0, kRun / 2) + "-" + digits.substr(0, kRun / 2 - 1)},
      {"letters", "字" + letters},
      {"a web address", "www." + letters.substr(4)},
      {"an e-mail address", letters.substr(6) + "@b.com"},
      {"spaces", "密码" + std::string(kRun, ' ') + "1"},
      {"a long text", sentences},
  };
  for (const size_t allowance : {TextPattern::kPlainBranchesPerByte, size_t{0}}) {
    ScopedPlainAllowance scoped(allowance);
    for (const Case& c : kCases) {
      for (const auto& entry : kEntryPoints) {
        SCOPED_TRACE(std::string(c.name) + " in " + entry.first +
                     (allowance == 0 ? ", recorded" : ""));
        std::string expected;
        const int expected_result = entry.second(c.text, &expected);
        std::string out;
        int result = 1;
        offline_test::RunOnStack(128 * 1024, [&] { result = entry.second(c.text, &out); });
        EXPECT_EQ(expected_result, result);
        EXPECT_EQ(expected, out);
      }
    }
  }
}

}  // namespace
}  // namespace sonaric
