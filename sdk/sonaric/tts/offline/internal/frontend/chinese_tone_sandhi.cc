/*
 * Works in two stages on one run: Apply merges the segmenter's words in six ordered passes, then
 * hands each resulting word to the four rules. Context is the view they share, and since it writes
 * tones straight into the caller's syllables, each rule sees what the rules before it changed. The
 * merging passes only read tones, so they judge the tones as they came in. A rule never looks past
 * the ends of its word, so two characters affect each other only if the segmenter or a pass put
 * them in one word.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_tone_sandhi.h"

#include <algorithm>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

constexpr uint32_t kBu = 0x4E0D;  // 不
constexpr uint32_t kYi = 0x4E00;  // 一
constexpr uint32_t kEn = 0x55EF;  // 嗯
constexpr uint32_t kEr = 0x513F;  // 儿
constexpr uint32_t kGe = 0x4E2A;  // 个
constexpr uint32_t kDi = 0x7B2C;  // 第

bool In(uint32_t c, std::u32string_view set) {
  return set.find(c) != std::u32string_view::npos;
}

// Not enough alone to make a syllable neutral: RuleNeutral also wants the character last in a word
// tagged "y".
constexpr std::u32string_view kModalParticles = U"吧呢啊呐噻嘛吖嗨哦哒滴哩哟喽啰耶喔诶吗呀哇";
constexpr std::u32string_view kStructuralParticles = U"的地得";
constexpr std::u32string_view kDirectionPrefixes = U"上下进出回过起开";
constexpr std::u32string_view kBeforeGe = U"几有两半多各整每做是";
// Characters that may stand beside 一 and numerals in a word without ending its reading as a
// number; see RuleYi.
constexpr std::u32string_view kNextToYi = U"号周季年日月点";
constexpr std::u32string_view kNumericHan =
    U"\u3007\u3405\u3483\u382A\u3B4D\u4E00\u4E03\u4E07\u4E09\u4E24\u4E5D\u4E8C\u4E94\u4E96\u4EAC"
    U"\u4EBF\u4EC0\u4EDF\u4EE8\u4F0D\u4F70\u4FE9\u5006\u5104\u5146\u5169\u516B\u516D\u5341\u5343"
    U"\u5344\u5345\u534C\u53C1\u53C2\u53C3\u53C4\u56DB\u58F1\u58F9\u5E7A\u5EFE\u5EFF\u5F0C\u5F0D"
    U"\u5F0E\u5F10\u62D0\u62FE\u634C\u67D2\u6D1E\u6F06\u7396\u767E\u7695\u79ED\u8086\u842C\u8CAE"
    U"\u8CB3\u8D30\u920E\u94A9\u9621\u9646\u964C\u9678\u96F6\uF96B\uF973\uF978\uF9B2\uF9D1\uF9D3"
    U"\uF9FD\U00020001\U00020064\U000200E2\U00020121\U0002092A\U00020983\U0002098C\U0002099C"
    U"\U00020AEA\U00020AFD\U00020B19\U00022390\U00022998\U00023B1B\U0002626D";

// Takes ASCII digits, full-width digits and the listed Han numerals, 一 among them.
bool IsNumeric(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19) || In(c, kNumericHan);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

// Positions are code point indexes into the whole text, not into the run. Only Tone converts them,
// so k must lie within the run there, while Char and Text accept any position of the text.
struct ChineseToneSandhi::Context {
  const std::string& text;
  const std::vector<Utf8Codepoint>& points;
  size_t begin;  // of the run
  std::vector<PinyinSyllable>* syllables;

  uint32_t Char(size_t k) const { return points[k].codepoint; }
  // With a run that begins at 5, Tone(7) is element 2 of the syllables. The reference is writable
  // through a const Context because the syllables are held by pointer.
  int32_t& Tone(size_t k) const { return (*syllables)[k - begin].tone; }
  std::string Text(size_t from, size_t to) const {
    const size_t a = points[from].byte_offset;
    // A word that ends the text has no code point after it to give the end offset, so the byte
    // length of the text stands in.
    const size_t b = to < points.size() ? points[to].byte_offset : text.size();
    return text.substr(a, b - a);
  }
  std::string Text(const PosWord& w) const { return Text(w.begin, w.end); }
  bool AllThird(size_t from, size_t to) const {
    // An empty range counts as not all third, so an empty half from Split never triggers a
    // third-tone change.
    if (from >= to)
      return false;
    for (size_t k = from; k < to; ++k) {
      if (Tone(k) != 3)
        return false;
    }
    return true;
  }
  bool Has(size_t from, size_t to, uint32_t c) const {
    for (size_t k = from; k < to; ++k) {
      if (Char(k) == c)
        return true;
    }
    return false;
  }
};

int ChineseToneSandhi::Initialize(const ChineseResourcePack* resources,
                                  const JiebaSegmenter* segmenter) {
  if (!resources || !resources->IsLoaded() || resources->PosStates().empty() || !segmenter) {
    OFFLINE_TTS_LOG(kOfflineLogError, "Chinese tone sandhi resources are invalid");
    return -1;
  }
  resources_ = resources;
  segmenter_ = segmenter;
  return 0;
}

// Takes the shortest piece of the search cut and places the seam beside it. In a three-character
// word whose shortest piece has two characters, the middle is begin + 2 if the word starts with
// that piece, else end - 2, which is begin + 1. If the cut returns only the whole word, the middle
// equals end and the second part is empty, so callers must accept that.
bool ChineseToneSandhi::Split(const Context& c, size_t begin, size_t end, size_t* middle) const {
  std::vector<JiebaSegmenter::Span> pieces;
  if (segmenter_->CutForSearch(c.text, c.points, begin, end, &pieces) != 0 || pieces.empty())
    return false;
  // The stable sort keeps pieces of equal length in the order of the cut, so the first of them
  // decides.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& x, const auto& y) {
    return x.second - x.first < y.second - y.first;
  });
  const size_t short_length = pieces[0].second - pieces[0].first;
  // The short part at the very start of the word, or else at its end.
  if (StartsWith(c.Text(begin, end), c.Text(pieces[0].first, pieces[0].second).c_str()))
    *middle = begin + short_length;
  else
    *middle = end - short_length;
  return true;
}

// In a three-character word with 不 in the middle, such as 看不懂, 不 turns neutral and nothing else is
// tried. Otherwise each 不 directly before a fourth tone takes the second, as in 不是. A 不 at the end
// of the word keeps its tone, which is why Apply first joins a lone 不 to the word after it.
void ChineseToneSandhi::RuleBu(Context* c, const PosWord& w) const {
  const size_t n = w.end - w.begin;
  if (n == 3 && c->Char(w.begin + 1) == kBu) {
    c->Tone(w.begin + 1) = 5;
    return;
  }
  for (size_t k = w.begin; k + 1 < w.end; ++k) {
    if (c->Char(k) == kBu && c->Tone(k + 1) == 4)
      c->Tone(k) = 2;
  }
}

// Tries the special shapes first and returns at the first that fits; only a word that fits none
// gets the general change by the following tone.
void ChineseToneSandhi::RuleYi(Context* c, const PosWord& w) const {
  const size_t n = w.end - w.begin;
  if (!c->Has(w.begin, w.end, kYi))
    return;
  // A word made up only of numerals and the kNextToYi characters, such as 一月 or 一九, is read as a
  // number, and 一 keeps its dictionary tone.
  bool numbers = true;
  for (size_t k = w.begin; k < w.end; ++k) {
    const uint32_t ch = c->Char(k);
    if (ch != kYi && !IsNumeric(ch) && !In(ch, kNextToYi))
      numbers = false;
  }
  if (numbers)
    return;
  // The shape 看一看: the same character on both sides makes 一 neutral. Pass 2 of Apply builds such
  // words from three separate ones.
  if (n == 3 && c->Char(w.begin + 1) == kYi && c->Char(w.begin) == c->Char(w.begin + 2)) {
    c->Tone(w.begin + 1) = 5;
    return;
  }
  // After 第 the first tone is written outright, so 第一次 does not reach the loop below, where the
  // fourth tone of 次 would give 一 the second.
  if (n >= 2 && c->Char(w.begin) == kDi && c->Char(w.begin + 1) == kYi) {
    c->Tone(w.begin + 1) = 1;
    return;
  }
  // 一样 has a fourth tone after 一, which becomes second; 天 in 一天 has a first tone, so 一 becomes
  // fourth. A following neutral tone counts like a fourth. 一 as the last character has no
  // following tone here and stays as it is.
  for (size_t k = w.begin; k + 1 < w.end; ++k) {
    if (c->Char(k) == kYi) {
      const int32_t next = c->Tone(k + 1);
      c->Tone(k) = next == 4 || next == 5 ? 2 : 4;
    }
  }
}

// Works in three steps: repeats inside nouns and verbs, then the first matching case of a chain,
// then the two halves of the word. A word on the keep-tone list skips all three. The tag is the
// one left by the merging in Apply, which for most joins is that of the first word.
void ChineseToneSandhi::RuleNeutral(Context* c, const PosWord& w) const {
  const std::string word = c->Text(w);
  if (resources_->IsKeepToneWord(word))
    return;
  const size_t n = w.end - w.begin;
  const size_t last = w.end - 1;
  // In 妈妈 the second character turns neutral. The test goes by the first letter of the tag, so
  // subtypes of nouns and verbs are included.
  if (!w.tag.empty() && (w.tag[0] == 'n' || w.tag[0] == 'v')) {
    for (size_t k = w.begin + 1; k < w.end; ++k) {
      if (c->Char(k) == c->Char(k - 1))
        c->Tone(k) = 5;
    }
  }
  const std::string& tag = w.tag;
  const uint32_t end_char = c->Char(last);
  // Looks up the whole range and also its last two characters, so a longer word ending in a listed
  // one matches too. For a range of one or two characters both lookups are the same.
  auto neutral_listed = [this, c](size_t from, size_t to) {
    const size_t tail = to - from > 2 ? to - 2 : from;
    return resources_->IsNeutralToneWord(c->Text(from, to)) ||
           resources_->IsNeutralToneWord(c->Text(tail, to));
  };
  // The search starts at the second character because the case below inspects the character before
  // 个. A word that is 个 alone has its own case.
  size_t ge = w.end;
  for (size_t k = w.begin + 1; k < w.end; ++k) {
    if (c->Char(k) == kGe) {
      ge = k;
      break;
    }
  }
  // Only the first matching case applies. All of them change the last syllable except the 个 case,
  // which changes 个 wherever it stands: in a word like 两个人 the middle syllable turns neutral, and
  // the listed-word test for the whole word is not reached.
  if (tag == "y" && In(end_char, kModalParticles)) {
    c->Tone(last) = 5;
  } else if ((tag == "uj" || tag == "uv" || tag == "ud" || tag == "u" || tag == "z") &&
             In(end_char, kStructuralParticles)) {
    c->Tone(last) = 5;
  } else if (n == 1 && In(end_char, U"了着过") && (tag == "ul" || tag == "uz" || tag == "ug")) {
    c->Tone(last) = 5;
  } else if (n >= 2 && In(end_char, U"子们") && (tag == "r" || tag == "n")) {
    c->Tone(last) = 5;
  } else if (n >= 2 && In(end_char, U"上下") && (tag == "s" || tag == "l" || tag == "f")) {
    c->Tone(last) = 5;
  } else if (n >= 2 && In(end_char, U"来去") && In(c->Char(last - 1), kDirectionPrefixes)) {
    c->Tone(last) = 5;
  } else if (n == 1 && end_char == kGe) {
    c->Tone(last) = 5;
  } else if (ge < w.end && (IsNumeric(c->Char(ge - 1)) || In(c->Char(ge - 1), kBeforeGe))) {
    c->Tone(ge) = 5;
  } else if (neutral_listed(w.begin, w.end)) {
    c->Tone(last) = 5;
  }
  // Runs whatever the chain did, so a listed word that forms the first half of a longer word still
  // gets its neutral tone, at middle - 1 rather than at the end of the word.
  size_t middle = 0;
  if (!Split(*c, w.begin, w.end, &middle))
    return;
  for (const auto& part : {std::make_pair(w.begin, middle), std::make_pair(middle, w.end)}) {
    if (part.first < part.second && neutral_listed(part.first, part.second))
      c->Tone(part.second - 1) = 5;
  }
}

// Runs last, so a syllable already made neutral no longer counts as a third tone. Words of one
// character or of more than four are left alone.
void ChineseToneSandhi::RuleThird(Context* c, const PosWord& w) const {
  const size_t n = w.end - w.begin;
  const size_t b = w.begin;
  if (n == 2) {
    if (c->AllThird(b, w.end))
      c->Tone(b) = 2;
  } else if (n == 3) {
    size_t middle = 0;
    if (!Split(*c, b, w.end, &middle))
      return;
    // Three third tones depend on the seam: split 2+1 they become 2 2 3, split 1+2 they become 3 2
    // 3.
    if (c->AllThird(b, w.end)) {
      if (middle - b == 2) {
        c->Tone(b) = 2;
        c->Tone(b + 1) = 2;
      } else if (middle - b == 1) {
        c->Tone(b + 1) = 2;
      }
      return;
    }
    // For a word only partly in the third tone, a two-character half of 3 3 becomes 2 3. Otherwise
    // the second half can act across the seam: with a 1+2 split, 3 | 3 1 becomes 2 | 3 1.
    const std::pair<size_t, size_t> parts[2] = {{b, middle}, {middle, w.end}};
    for (int i = 0; i < 2; ++i) {
      const size_t from = parts[i].first, to = parts[i].second;
      if (c->AllThird(from, to) && to - from == 2) {
        c->Tone(from) = 2;
      } else if (i == 1 && from < to && !c->AllThird(from, to) && c->Tone(from) == 3 &&
                 middle > b && c->Tone(middle - 1) == 3) {
        c->Tone(middle - 1) = 2;
      }
    }
  } else if (n == 4) {
    // Four characters are always taken as two pairs, without asking the search cut: 3 3 3 3
    // becomes 2 3 2 3.
    for (size_t half : {b, b + 2}) {
      if (c->AllThird(half, half + 2))
        c->Tone(half) = 2;
    }
  }
}

// Needs one syllable for each code point of [begin, end); an empty run succeeds with nothing
// changed. If the tagged cut fails, its code is returned before any tone is touched.
int ChineseToneSandhi::Apply(const std::string& text,
                             const std::vector<Utf8Codepoint>& code_points,
                             size_t begin,
                             size_t end,
                             std::vector<PinyinSyllable>* syllables) const {
  if (!resources_ || !segmenter_ || end < begin || !syllables || end > code_points.size() ||
      syllables->size() != end - begin) {
    OFFLINE_TTS_LOG(kOfflineLogError, "Chinese tone sandhi input is invalid");
    return -1;
  }
  if (begin == end)
    return 0;
  std::vector<PosWord> words;
  const int result = segmenter_->CutPos(text, code_points, begin, end, &words);
  if (result != 0)
    return result;
  Context c{text, code_points, begin, syllables};
  auto join = [](PosWord* into, const PosWord& next) { into->end = next.end; };

  // 1. 不 joins the word after it.
  std::vector<PosWord> merged;
  bool held = false;
  PosWord held_word;
  // A lone 不 is held back and the next word is stretched to begin at it, keeping that word's own
  // tag, which RuleNeutral later reads. Two in a row come out as one word 不不, since the stretched
  // text no longer equals 不.
  for (PosWord w : words) {
    if (held) {
      w.begin = held_word.begin;
    }
    const bool is_bu = c.Text(w) == "不";
    if (!is_bu)
      merged.push_back(w);
    held = is_bu;
    held_word = w;
  }
  // A 不 that ends the run has no word to join, so it is added here; otherwise it would drop out of
  // the word list.
  if (held)
    merged.push_back({held_word.begin, held_word.end, "d"});
  words.swap(merged);

  // 2. 一 between repeats, then the word after a lone 一.
  merged.clear();
  // The verbs 看, 一, 看 become one word 看一看, the shape RuleYi makes neutral. This has to come before
  // the loop below, which would otherwise attach 一 to the second 看 alone.
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && i + 1 < words.size() && c.Text(words[i]) == "一" && !merged.empty() &&
        words[i - 1].tag == "v" && c.Text(words[i - 1]) == c.Text(words[i + 1])) {
      join(&merged.back(), words[i + 1]);
      ++i;
      continue;
    }
    merged.push_back(words[i]);
  }
  words.swap(merged);
  merged.clear();
  for (const PosWord& w : words) {
    if (!merged.empty() && c.Text(merged.back()) == "一")
      join(&merged.back(), w);
    else
      merged.push_back(w);
  }
  words.swap(merged);

  // 3. Repeats.
  merged.clear();
  // 看 and 看 become 看看, so that RuleNeutral sees the repeat inside one word. A third 看 starts a new
  // word, because it is compared with the merged 看看.
  for (const PosWord& w : words) {
    if (!merged.empty() && c.Text(merged.back()) == c.Text(w))
      join(&merged.back(), w);
    else
      merged.push_back(w);
  }
  words.swap(merged);

  // 4 and 5. Third tones, whole words, then at the seam.
  for (int pass = 0; pass < 2; ++pass) {
    merged.clear();
    std::vector<bool> joined(words.size(), false);
    for (size_t i = 0; i < words.size(); ++i) {
      const PosWord& w = words[i];
      bool join_here = false;
      // A word that was just joined to the one before it cannot take in the next in the same pass.
      // The lengths below are those of the unmerged words, so this also keeps a join within three
      // characters.
      if (i > 0 && !joined[i - 1]) {
        const PosWord& p = words[i - 1];
        const bool tones = pass == 0
                               ? c.AllThird(p.begin, p.end) && c.AllThird(w.begin, w.end) &&
                                     !c.Has(p.begin, p.end, kEn) && !c.Has(w.begin, w.end, kEn)
                               : c.Char(p.end - 1) != kEn && c.Char(w.begin) != kEn &&
                                     c.Tone(p.end - 1) == 3 && c.Tone(w.begin) == 3;
        // A doubled character such as 看看 on the left does not join, nor does a noun followed by a
        // verb; 嗯 at the places tested also prevents it.
        const bool repeat = p.end - p.begin == 2 && c.Char(p.begin) == c.Char(p.begin + 1);
        const bool noun_verb =
            !p.tag.empty() && p.tag[0] == 'n' && !w.tag.empty() && w.tag[0] == 'v';
        join_here = tones && !repeat && (p.end - p.begin) + (w.end - w.begin) <= 3 && !noun_verb;
      }
      if (join_here) {
        join(&merged.back(), w);
        joined[i] = true;
      } else {
        merged.push_back(w);
      }
    }
    words.swap(merged);
  }

  // 6. 儿 joins the word before it.
  merged.clear();
  // Coming after the third-tone passes, 儿 does not count toward their limit of three characters. A
  // 儿 that opens the run stays a word of its own.
  for (const PosWord& w : words) {
    if (!merged.empty() && w.end - w.begin == 1 && c.Char(w.begin) == kEr)
      join(&merged.back(), w);
    else
      merged.push_back(w);
  }
  words.swap(merged);

  // The order matters. For 一个, RuleYi reads the tone of 个 before RuleNeutral makes it neutral, and
  // RuleThird must see the neutral tones already in place.
  for (const PosWord& w : words) {
    RuleBu(&c, w);
    RuleYi(&c, w);
    RuleNeutral(&c, w);
    RuleThird(&c, w);
  }
  return 0;
}

}  // namespace sonaric
