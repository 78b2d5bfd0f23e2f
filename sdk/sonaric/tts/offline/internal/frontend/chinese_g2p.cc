/*
 * Turns Chinese text into parallel lists of phonemes, tones, language ids and word-end flags, plus
 * a list of words. Convert splits the text into runs of Han characters that have a reading and
 * hands each to ConvertRun; other characters become silent tokens or are dropped. A run is tagged,
 * segmented into phrases, read as pinyin, adjusted by tone sandhi and appended to the result.
 * LoadResources must succeed first, and the result is meant for use only when Convert returns 0.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_g2p.h"

#include <set>

#include "base/strings/stringprintf.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

// The two-letter initials come first because the search takes the first match; otherwise "zhong"
// would be split as "z" and "hong".
const char* const kInitials[] = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l", "g",
                                 "k",  "h",  "j",  "q", "x", "r", "z", "c", "s", "y", "w"};

int Fail(const char* message) {
  OFFLINE_TTS_LOG(kOfflineLogError, "%s", message);
  return -1;
}

// Quotation marks and brackets, in ASCII, general punctuation, CJK and fullwidth forms; Convert
// skips them without leaving a token.
bool IsDroppedMark(uint32_t c) {
  switch (c) {
    case 0x22:
    case 0x27:
    case 0x28:
    case 0x29:
    case 0x5B:
    case 0x5D:
    case 0x7B:
    case 0x7D:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
    case 0x300A:
    case 0x300B:
    case 0x3010:
    case 0x3011:
    case 0xFF02:
    case 0xFF08:
    case 0xFF09:
      return true;
    default:
      return false;
  }
}

// Returns the bytes of code points [a, b). a must be a valid index, while b may equal the number
// of points, which stands for the end of the text.
std::string Bytes(const std::string& text,
                  const std::vector<Utf8Codepoint>& points,
                  size_t a,
                  size_t b) {
  const size_t from = points[a].byte_offset;
  const size_t to = b < points.size() ? points[b].byte_offset : text.size();
  return text.substr(from, to - from);
}

// Each syllable gives two entries, initial then final, and all four lists grow together to stay
// parallel. Only the final can carry the word end.
void AppendSyllablePhonemes(const PinyinSyllable& syllable, uint8_t word_end, G2pResult* out) {
  out->phonemes.push_back(syllable.initial);
  out->tones.push_back(syllable.tone);
  out->languages.push_back(0);
  out->word_ends.push_back(0);
  out->phonemes.push_back(syllable.final);
  out->tones.push_back(syllable.tone);
  out->languages.push_back(0);
  out->word_ends.push_back(word_end);
}

}  // namespace

// Splits a reading such as "zhong1" into initial "zh", final "ong" and tone 1. Without a trailing
// digit from 1 to 5 the tone stays 5, and without a known initial the placeholder remains. An
// empty final marks an unusable reading, which ConvertPhrases rejects.
PinyinSyllable ParsePinyinSyllable(const std::string& reading) {
  PinyinSyllable syllable;
  syllable.initial = "Ø";
  syllable.tone = 5;
  if (reading.empty())
    return syllable;
  std::string rest = reading;
  if (rest.back() >= '1' && rest.back() <= '5') {
    syllable.tone = rest.back() - '0';
    rest.pop_back();
  }
  for (const char* initial : kInitials) {
    const std::string prefix = initial;
    // The strict size comparison leaves something for the final: a bare "n" is kept whole as the
    // final rather than taken as an initial.
    if (prefix.size() < rest.size() && rest.compare(0, prefix.size(), prefix) == 0) {
      syllable.initial = prefix;
      syllable.final = rest.substr(prefix.size());
      return syllable;
    }
  }
  syllable.final = rest;
  return syllable;
}

// The order matters: the segmenters are given the loaded resources, and tone sandhi is also given
// the initialized jieba_. The first failure skips the remaining steps and is returned.
int ChineseG2p::LoadResources(const CommonResourcePack& pack) {
  int result = resources_.Load(pack);
  if (result == 0)
    result = max_match_.Initialize(&resources_);
  if (result == 0)
    result = jieba_.Initialize(&resources_);
  if (result == 0)
    result = tone_sandhi_.Initialize(&resources_, &jieba_);
  return result;
}

int ChineseG2p::Convert(const std::string& text, G2pResult* out) {
  if (!out)
    return Fail("Chinese G2P result must not be null");
  out->Clear();
  if (!resources_.IsLoaded())
    return Fail("Chinese G2P is not initialized");
  std::vector<Utf8Codepoint> points;
  const int decoded = DecodeUtf8(text, &points);
  if (decoded != 0)
    return decoded;
  // Emits one character as a word of its own: a single phoneme with tone 0 that also ends the
  // word, not marked as a lexicon word.
  auto silent = [&](size_t i) {
    const std::string bytes = Bytes(text, points, i, i + 1);
    out->phonemes.push_back(bytes);
    out->tones.push_back(0);
    out->languages.push_back(0);
    out->word_ends.push_back(1);
    out->words.push_back({bytes, 0});
  };
  // Only characters passing this test enter a run, so ConvertPhrases can count on a dictionary
  // reading for each single character.
  auto readable = [this, &points](size_t i) {
    if (!IsHan(points[i].codepoint))
      return false;
    const CharacterEntry* entry = resources_.FindCharacter(points[i].codepoint);
    return entry && !entry->readings.empty();
  };
  for (size_t i = 0; i < points.size();) {
    const uint32_t c = points[i].codepoint;
    if (IsAsciiWhitespace(c) || IsDroppedMark(c)) {
      ++i;
    } else if (IsEmoji(c)) {
      OFFLINE_TTS_LOG(kOfflineLogWarning, "map unsupported emoji to silent token: U+%04X", c);
      silent(i++);
    } else if (!IsHan(c)) {
      silent(i++);
    } else if (!readable(i)) {
      OFFLINE_TTS_LOG(kOfflineLogWarning, "map unknown Chinese character to silent token: U+%04X",
                      c);
      silent(i++);
    } else {
      // Extends the run as far as possible, since segmentation and sandhi see one run at a time.
      // Whitespace, dropped marks and silent tokens therefore separate contexts.
      size_t j = i + 1;
      while (j < points.size() && readable(j))
        ++j;
      const int result = ConvertRun(text, points, i, j, out);
      if (result != 0)
        return result;
      i = j;
    }
  }
  return ValidateG2pResult(*out, "Chinese G2P");
}

// Produces the phrase spans of [begin, end). Mode 0 uses maximum matching alone; the other modes
// first cut the run at boundaries taken from the tagged words and then match within each piece, so
// no phrase crosses such a boundary.
int ChineseG2p::SegmentPhrases(const std::string& text,
                               const std::vector<Utf8Codepoint>& points,
                               size_t begin,
                               size_t end,
                               const std::vector<PosWord>& words,
                               std::vector<Span>* spans) const {
  spans->clear();
  if (segmentation_mode_ == 0)
    return max_match_.Segment(text, points, begin, end, spans);
  std::set<size_t> boundaries = {begin, end};
  if (segmentation_mode_ == 2) {
    std::vector<Span> matched;
    const int result = max_match_.Segment(text, points, begin, end, &matched);
    if (result != 0)
      return result;
    // Mode 2 trusts a tagged word only where maximum matching left a single character inside it.
    // With matches [0,2), [2,3), [3,5) and a word [2,4), position 2 is lone, so the pieces become
    // [0,2), [2,4), [4,5).
    std::set<size_t> lone;
    for (const Span& span : matched) {
      if (span.second - span.first == 1)
        lone.insert(span.first);
    }
    for (const PosWord& word : words) {
      if (word.end - word.begin < 2)
        continue;
      for (size_t k = word.begin; k < word.end; ++k) {
        if (lone.count(k)) {
          boundaries.insert(word.begin);
          boundaries.insert(word.end);
          break;
        }
      }
    }
  } else {
    for (const PosWord& word : words) {
      boundaries.insert(word.begin);
      boundaries.insert(word.end);
    }
  }
  std::vector<Span> part;
  // Walks neighbouring boundaries as pairs. The set keeps them sorted and free of duplicates, so
  // no piece is empty.
  for (auto a = boundaries.begin(), b = std::next(a); b != boundaries.end() && *b <= end;
       ++a, ++b) {
    const int result = max_match_.Segment(text, points, *a, *b, &part);
    if (result != 0)
      return result;
    spans->insert(spans->end(), part.begin(), part.end());
  }
  return 0;
}

// Reads each span as pinyin, preferring the phrase dictionary and falling back to the character
// entry for single characters. flags gets one value per syllable, 1 on the last of its span, so a
// three-syllable phrase gives 0, 0, 1.
int ChineseG2p::ConvertPhrases(const std::string& text,
                               const std::vector<Utf8Codepoint>& points,
                               size_t begin,
                               size_t end,
                               const std::vector<Span>& spans,
                               const std::vector<std::string>& tags,
                               std::vector<PinyinSyllable>* syllables,
                               std::vector<uint8_t>* flags) const {
  if (!syllables || !flags)
    return -1;
  syllables->clear();
  flags->clear();
  syllables->reserve(end - begin);
  flags->reserve(end - begin);
  std::vector<std::string> readings;
  for (const Span& span : spans) {
    const size_t before = syllables->size();
    if (resources_.LookupPhraseReadings(text, points, span.first, span.second, &readings)) {
      for (const std::string& reading : readings) {
        syllables->push_back(ParsePinyinSyllable(reading));
        if (syllables->back().final.empty())
          return Fail("Chinese G2P phrase contains an empty final");
      }
    } else {
      if (span.second - span.first != 1)
        return Fail("max-match segmenter returned an unknown phrase");
      const uint32_t c = points[span.first].codepoint;
      const CharacterEntry* entry = resources_.FindCharacter(c);
      if (!entry || entry->readings.empty()) {
        OFFLINE_TTS_LOG(kOfflineLogError, "Chinese G2P dictionary has no entry for U+%X", c);
        return -1;
      }
      // The first listed reading is the default; a part-of-speech tag can replace it below. Tags
      // are indexed from the start of the run, not of the text.
      std::string reading = entry->readings[0];
      const std::string& tag = tags[span.first - begin];
      if (!tag.empty()) {
        const std::string character = Bytes(text, points, span.first, span.second);
        for (const PolyphoneRule& rule : resources_.PolyphoneRules()) {
          if (rule.character != character ||
              tag.compare(0, rule.tag_prefix.size(), rule.tag_prefix) != 0)
            continue;
          // A rule's reading is taken only if the dictionary lists it for this character. The
          // first rule matching character and tag prefix ends the search even when its reading is
          // not taken.
          for (const std::string& candidate : entry->readings) {
            if (candidate == rule.reading)
              reading = rule.reading;
          }
          break;
        }
      }
      syllables->push_back(ParsePinyinSyllable(reading));
      if (syllables->back().final.empty())
        return Fail("Chinese G2P dictionary contains an empty final");
    }
    for (size_t k = before; k < syllables->size(); ++k)
      flags->push_back(k + 1 == syllables->size() ? 1 : 0);
  }
  return 0;
}

int ChineseG2p::ConvertRun(const std::string& text,
                           const std::vector<Utf8Codepoint>& points,
                           size_t begin,
                           size_t end,
                           G2pResult* out) {
  std::vector<PosWord> words;
  int result = jieba_.CutPos(text, points, begin, end, &words);
  if (result != 0)
    return result;
  std::vector<Span> spans;
  result = SegmentPhrases(text, points, begin, end, words, &spans);
  if (result != 0)
    return result;
  // Only words of one character pass on their tag; the other positions stay empty, which makes
  // ConvertPhrases skip the polyphone rules.
  std::vector<std::string> tags(end - begin);
  for (const PosWord& word : words) {
    if (word.end - word.begin == 1 && word.begin >= begin && word.end <= end)
      tags[word.begin - begin] = word.tag;
  }
  std::vector<PinyinSyllable> syllables;
  std::vector<uint8_t> flags;
  if (ConvertPhrases(text, points, begin, end, spans, tags, &syllables, &flags) != 0)
    return -1;

  // Excluded characters keep the reading that plain maximum matching gives them, whatever the
  // tagged words did to the spans. Mode 0 already is that baseline. Spans and word-end flags stay
  // as they were.
  if (segmentation_mode_ != 0) {
    std::vector<size_t> excluded;
    for (size_t k = begin; k < end; ++k) {
      if (resources_.IsSegmentationExclude(Bytes(text, points, k, k + 1)))
        excluded.push_back(k);
    }
    if (!excluded.empty()) {
      std::vector<Span> baseline_spans;
      result = max_match_.Segment(text, points, begin, end, &baseline_spans);
      if (result != 0)
        return result;
      std::vector<PinyinSyllable> baseline;
      std::vector<uint8_t> baseline_flags;
      if (ConvertPhrases(text, points, begin, end, baseline_spans, tags, &baseline,
                         &baseline_flags) != 0)
        return -1;
      if (baseline.size() != syllables.size())
        return Fail("Chinese G2P baseline syllables are misaligned");
      // Replacing by character offset relies on one syllable per character in both lists.
      for (size_t k : excluded)
        syllables[k - begin] = baseline[k - begin];
    }
  }

  // Words are recorded from the final spans; a single character is never marked as a lexicon word.
  for (const Span& span : spans) {
    const bool in_lexicon = span.second - span.first >= 2 &&
                            resources_.IsJiebaWord(text, points, span.first, span.second);
    out->words.push_back(
        {Bytes(text, points, span.first, span.second), in_lexicon ? uint8_t{1} : uint8_t{0}});
  }
  // Sandhi runs after the baseline readings are put back, so it works on the tones that will be
  // spoken.
  result = tone_sandhi_.Apply(text, points, begin, end, &syllables);
  if (result != 0)
    return result;
  // Apply may modify the syllable list, so its length is checked again before flags is indexed
  // alongside it.
  if (flags.size() != syllables.size())
    return Fail("Chinese G2P word boundary tracking is misaligned");
  for (size_t k = 0; k < syllables.size(); ++k)
    AppendSyllablePhonemes(syllables[k], flags[k], out);
  return 0;
}

}  // namespace sonaric
