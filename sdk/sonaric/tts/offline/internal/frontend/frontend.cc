/*
 * Converts clause texts into parallel token vectors by cutting each clause into language runs and
 * sending each run through the converter for its language. Chinese runs are normalised once more
 * just before conversion, while English runs go in merely trimmed. Each converter result is
 * checked and mapped to the voice's ids, and the end of every clause but the last is then verified
 * to be a separator. The clauses of one call share the word list, the byte offset and the memory
 * of whether English came before. Initialize has to succeed before any conversion.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"

#include <string_view>
#include <utility>

#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/common_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/text/language_runs.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

// The symbols that may end a clause, looked up once per multi-clause call:
// the thirteen separators, then the ASCII marks that stand for them when
// the voice's table holds them (its Chinese runs then keep "," as ",").
const char* const kClauseSeparators[] = {"，",   "；",   "。",   "！",   "？",   "、",   "：",
                                         "EN:,", "EN:;", "EN:.", "EN:!", "EN:?", "EN::", ",",
                                         ";",    ".",    "!",    "?",    ":"};

int Fail(const char* message) {
  OFFLINE_TTS_LOG(kOfflineLogError, "%s", message);
  return -1;
}

// The result is a view into the argument, which must outlive it; text of nothing but whitespace
// gives an empty view.
std::string_view TrimAsciiWhitespace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiWhitespace(static_cast<unsigned char>(text[begin])))
    ++begin;
  while (end > begin && IsAsciiWhitespace(static_cast<unsigned char>(text[end - 1])))
    --end;
  return text.substr(begin, end - begin);
}

// The full-width mark a Chinese voice knows for an ASCII one; other texts
// come back unchanged.
std::string FullWidthPunctuation(const std::string& symbol) {
  static const struct {
    const char* ascii;
    const char* full_width;
  } kMarks[] = {{",", "，"}, {".", "。"}, {"?", "？"}, {"!", "！"},
                {";", "；"}, {":", "："}, {"-", "—"}};
  for (const auto& mark : kMarks) {
    if (symbol == mark.ascii)
      return mark.full_width;
  }
  return symbol;
}

// Pushes to all four per-token vectors at once, which is what keeps them equal in length.
void AppendToken(FrontendOutput* out,
                 int32_t id,
                 uint8_t pad_within_word,
                 uint8_t is_tone,
                 int32_t word_index) {
  out->token_ids.push_back(id);
  out->pad_within_word.push_back(pad_within_word);
  out->is_tone.push_back(is_tone);
  out->word_index.push_back(word_index);
}

}  // namespace

void FrontendOutput::Clear() {
  token_ids.clear();
  pad_within_word.clear();
  is_tone.clear();
  word_index.clear();
  words.clear();
  clause_ends.clear();
}

Frontend::Frontend() = default;
Frontend::~Frontend() = default;

int Frontend::Initialize(const PhonemeIdTable& phonemes,
                         std::unique_ptr<G2p> chinese_g2p,
                         std::unique_ptr<G2p> english_g2p) {
  // Both checks come before the first assignment, so a refused call leaves an earlier setup as it
  // was.
  if (phonemes.empty())
    return Fail("phoneme ID map must not be empty");
  if (!chinese_g2p)
    return Fail("Chinese G2P must not be null");
  phonemes_ = phonemes;
  chinese_g2p_ = std::move(chinese_g2p);
  english_g2p_ = std::move(english_g2p);
  return 0;
}

int Frontend::NormalizeText(const std::string& text, std::string* out) const {
  std::string common;
  const int result = common_normalizer_.Normalize(text, &common);
  if (result != 0)
    return result;
  return chinese_normalizer_.NormalizeDocument(common, out);
}

int Frontend::ConvertSentences(const std::vector<std::string>& segments, FrontendOutput* out) {
  return Convert(segments.data(), segments.size(), out);
}

// ConvertClauses can stop halfway with tokens already appended; clearing here covers all of its
// error returns.
int Frontend::Convert(const std::string* segments, size_t count, FrontendOutput* out) {
  if (!out)
    return Fail("frontend output must not be null");
  out->Clear();
  const int result = ConvertClauses(segments, count, out);
  if (result != 0)
    out->Clear();
  return result;
}

int Frontend::ConvertClauses(const std::string* segments, size_t count, FrontendOutput* out) {
  // The Chinese converter doubles as the sign of initialisation, because Initialize refuses a null
  // one but accepts a null English one.
  if (!chinese_g2p_)
    return Fail("frontend is not initialized");
  if (!segments || count == 0)
    return Fail("frontend segments must not be empty");
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (segments[i].empty())
      return Fail("frontend segment must not be empty");
    // Written as a subtraction so that the test itself cannot wrap. The sum bounds the byte offset
    // that base reaches below.
    if (segments[i].size() > SIZE_MAX - total)
      return Fail("frontend segments are too long");
    total += segments[i].size();
  }

  // The first clause is split ahead of the loop because the leading comma depends on its runs; the
  // loop reuses them when s is 0.
  std::vector<LanguageRun> runs;
  int result = BuildLanguageRuns(segments[0], &runs);
  if (result != 0)
    return result;
  if (runs.empty())
    return Fail("text produced no language runs");

  // The comma is added when the text opens with Chinese, or with a lone "A" directly before a
  // Chinese run. Any other English opening goes without it.
  const bool leading_comma =
      runs[0].language == kLanguageChinese ||
      (runs.size() >= 2 && runs[0].language == kLanguageEnglish &&
       runs[1].language == kLanguageChinese && TrimAsciiWhitespace(runs[0].text) == "A");
  const int32_t comma_id = phonemes_.Find("，");
  if (leading_comma && comma_id < 0)
    return Fail("model has no token ID for leading Chinese comma");

  const int32_t pad_id = phonemes_.pad_id();
  AppendToken(out, phonemes_.bos_id(), 0, 0, -1);
  if (leading_comma) {
    AppendToken(out, comma_id, 0, 0, -1);
    AppendToken(out, pad_id, 0, 0, -1);
  }

  // count is at least 1 here, so the subtraction cannot wrap.
  out->clause_ends.reserve(count - 1);
  int32_t separator_ids[sizeof(kClauseSeparators) / sizeof(kClauseSeparators[0])];
  // A single clause has no separator to check, so the ids stay unset and are not read.
  if (count > 1) {
    for (size_t i = 0; i < sizeof(kClauseSeparators) / sizeof(kClauseSeparators[0]); ++i)
      separator_ids[i] = phonemes_.Find(kClauseSeparators[i]);
  }

  // Byte offset of the current clause within all clauses joined together. With a first clause of 9
  // bytes, a word at byte 3 of the second begins at 12.
  size_t base = 0;
  // Declared outside the loop so that it carries over from one clause to the next.
  bool previous_english = false;
  for (size_t s = 0; s < count; ++s) {
    const std::string& segment = segments[s];
    if (s > 0) {
      result = BuildLanguageRuns(segment, &runs);
      if (result != 0)
        return result;
      if (runs.empty())
        return Fail("frontend segment produced no language runs");
    }
    // Taken after BOS and the leading comma, so those tokens do not make a clause count as having
    // produced something.
    const size_t clause_start = out->token_ids.size();
    size_t cursor = 0;
    bool located = true;
    for (const LanguageRun& run : runs) {
      // Runs hold folded text (full-width forms made ASCII): once a run is
      // not found where the last one ended, later runs are not placed either.
      size_t run_begin = 0;
      size_t run_end = 0;
      // cursor moves only past text that matched, so it never exceeds the segment size, beyond
      // which compare would throw.
      if (located && segment.compare(cursor, run.text.size(), run.text) == 0) {
        run_begin = cursor;
        run_end = cursor + run.text.size();
        cursor = run_end;
      } else {
        located = false;
      }

      const std::string_view trimmed = TrimAsciiWhitespace(run.text);
      // A blank run has already moved cursor but leaves previous_english alone, so the language
      // before the blank still counts.
      if (trimmed.empty())
        continue;
      const bool english = run.language == kLanguageEnglish;
      std::string input;
      if (english) {
        if (!english_g2p_) {
          OFFLINE_TTS_LOG(kOfflineLogWarning,
                          "English G2P is not configured; skip English run (%zu bytes)",
                          trimmed.size());
          // The skipped run still counts as English for the normalisation of the Chinese run after
          // it.
          previous_english = true;
          continue;
        }
        input.assign(trimmed);
      } else {
        result = chinese_normalizer_.NormalizeRun(trimmed, previous_english, &input);
        if (result != 0)
          return result;
        if (input.empty()) {
          previous_english = false;
          continue;
        }
      }

      G2pResult converted;
      result = (english ? english_g2p_ : chinese_g2p_)->Convert(input, &converted);
      if (result != 0)
        return result;

      int64_t first_word = -1;
      // Words are recorded before their tokens are appended, so the indices handed to
      // AppendG2pResult start at the first record of this run.
      if (!english && !converted.words.empty()) {
        if (out->words.size() > static_cast<size_t>(INT32_MAX))
          return Fail("frontend word index cannot be represented");
        first_word = static_cast<int64_t>(out->words.size());
        // Offsets make sense only if normalisation left the run as it stands in the segment;
        // otherwise the records keep -1.
        const bool locatable = located && input == trimmed;
        size_t search = run_begin;
        for (const G2pWord& word : converted.words) {
          FrontendWord record;
          record.text = word.text;
          record.in_lexicon = word.in_lexicon;
          if (locatable) {
            // Searching on from the end of the last match gives a repeated word its next
            // occurrence. A word that is not found leaves search in place, so later words can
            // still be located.
            const size_t p = segment.find(word.text, search);
            // The match must lie wholly inside this run. Testing p < run_end first keeps the
            // subtraction from wrapping.
            if (p != std::string::npos && p < run_end && run_end - p >= word.text.size()) {
              record.byte_begin = static_cast<int64_t>(base + p);
              record.byte_end = record.byte_begin + static_cast<int64_t>(word.text.size());
              search = p + word.text.size();
            }
          }
          out->words.push_back(std::move(record));
        }
      }

      result = AppendG2pResult(converted, first_word, out);
      if (result != 0)
        return result;
      previous_english = english;
    }

    // A lone clause with nothing to say is a success with empty output, BOS included. Among
    // several clauses it is an error, since it would have no separator to record.
    if (out->token_ids.size() == clause_start) {
      out->Clear();
      if (count == 1)
        return 0;
      return Fail("frontend clause produced no Token");
    }
    if (s + 1 < count) {
      // Steps back over the closing PADs, of which there may be several when unknown symbols
      // follow the separator. With 10 tokens and one PAD at index 9, last becomes 9 and the
      // separator is at 8.
      size_t last = out->token_ids.size();
      while (last > clause_start && out->token_ids[last - 1] == pad_id)
        --last;
      // The first test catches a clause of PADs alone, the second a clause with no PAD at its end.
      if (last == clause_start || last == out->token_ids.size())
        return Fail("frontend clause does not end with a separator PAD");
      const size_t separator = last - 1;
      const int32_t id = out->token_ids[separator];
      bool valid = false;
      // Separators the voice lacks have negative ids in the array; requiring id >= 0 keeps them
      // from matching.
      for (int32_t separator_id : separator_ids)
        valid = valid || (id >= 0 && id == separator_id);
      if (!valid)
        return Fail("frontend clause does not end with a valid separator Token");
      out->clause_ends.push_back(separator);
    }
    base += segment.size();
  }

  AppendToken(out, phonemes_.GetEosId(), 0, 0, -1);
  const size_t tokens = out->token_ids.size();
  // AppendToken keeps the lengths equal; this catches code that pushes to one vector directly.
  if (out->pad_within_word.size() != tokens || out->is_tone.size() != tokens ||
      out->word_index.size() != tokens)
    return Fail("frontend token metadata is misaligned");
  return 0;
}

// Maps one run's phonemes to tokens, holding the tone of a Chinese initial in pending_tone until
// its final arrives. An initial and a final of tone 3 become initial, final, the id of "3" and
// PAD. A syllable left open or with differing tones fails the run.
int Frontend::AppendG2pResult(const G2pResult& result,
                              int64_t first_word,
                              FrontendOutput* out) const {
  if (ValidateG2pResult(result, "frontend G2P") != 0)
    return -1;
  const int32_t pad_id = phonemes_.pad_id();
  auto is_punctuation_symbol = [this, pad_id](const std::string& symbol, int32_t id) {
    if (id == pad_id || id == phonemes_.bos_id() || id == phonemes_.eos_id())
      return false;
    // A symbol of several bytes, such as "，", passes as punctuation; only single bytes are tested
    // for letters and digits.
    if (symbol.size() != 1)
      return true;
    const unsigned char first = static_cast<unsigned char>(symbol[0]);
    return !IsAsciiLetter(first) && !IsAsciiDigit(first);
  };
  int64_t words_done = 0;
  int32_t pending_tone = 0;
  for (size_t i = 0; i < result.phonemes.size(); ++i) {
    const std::string& phoneme = result.phonemes[i];
    const bool chinese = result.languages[i] == kLanguageChinese;
    // Whitespace in Chinese gives no token at all, not even the PAD of an unknown symbol.
    if (chinese && phoneme.size() == 1 && IsAsciiWhitespace(static_cast<unsigned char>(phoneme[0])))
      continue;
    // words_done grows only after a word's last phoneme, so all tokens of the word share one
    // index.
    const int32_t word_index = first_word < 0 ? -1 : static_cast<int32_t>(first_word + words_done);
    // word_ends may be shorter than the phonemes; a phoneme without a flag neither ends a word nor
    // marks its PAD as inside one.
    const bool has_flag = i < result.word_ends.size();
    const bool word_ends_here = has_flag && result.word_ends[i] != 0;
    const uint8_t pad_within_word = has_flag && result.word_ends[i] == 0 ? 1 : 0;

    // The symbol as written comes first, so a voice that has "," keeps it and "，" is tried only
    // when it is missing. This holds for English runs too.
    int32_t id = phonemes_.Find(phoneme);
    if (id < 0) {
      const std::string full_width = FullWidthPunctuation(phoneme);
      if (full_width != phoneme)
        id = phonemes_.Find(full_width);
    }
    // A character the Chinese converter passed on as itself (tone 0) is
    // punctuation or a pause: never one of the voice's phonemes ("k", "g")
    // or its sequence marks ("^", "$").
    if (id >= 0 && chinese && result.tones[i] < 1 && !is_punctuation_symbol(phoneme, id))
      id = -1;
    if (id < 0) {
      // A PAD here would split an initial from its final, so an open syllable is an error, not a
      // silence.
      if (pending_tone != 0)
        return Fail("Chinese G2P returned an incomplete syllable before unknown symbol");
      OFFLINE_TTS_LOG(kOfflineLogWarning, "map unknown symbol to silent token: %s",
                      phoneme.c_str());
      AppendToken(out, pad_id, 0, 0, word_index);
      words_done += word_ends_here;
      continue;
    }
    AppendToken(out, id, 0, 0, word_index);

    const int32_t tone = result.tones[i];
    // English phonemes and toneless symbols are complete in themselves and take their PAD at once.
    if (!chinese || tone < 1) {
      if (pending_tone != 0)
        return Fail("Chinese G2P returned an incomplete syllable");
      AppendToken(out, pad_id, pad_within_word, 0, word_index);
      words_done += word_ends_here;
      continue;
    }
    if (pending_tone == 0) {
      pending_tone = tone;  // an initial: its final follows
      continue;
    }
    if (tone != pending_tone)
      return Fail("Chinese initial and final have different tones");
    // Tones are looked up by their decimal text, so tone 3 needs a symbol "3" in the voice's
    // table.
    const std::string tone_text = std::to_string(tone);
    const int32_t tone_id = phonemes_.Find(tone_text);
    if (tone_id < 0) {
      OFFLINE_TTS_LOG(kOfflineLogError, "model has no token ID for Chinese tone: %s",
                      tone_text.c_str());
      return -1;
    }
    AppendToken(out, tone_id, 0, 1, word_index);
    AppendToken(out, pad_id, pad_within_word, 0, word_index);
    words_done += word_ends_here;
    pending_tone = 0;
  }
  // The run ended on an initial whose final never came.
  if (pending_tone != 0)
    return Fail("Chinese G2P returned an incomplete syllable");
  return 0;
}

}  // namespace sonaric
