/*
 * Turns English text into ARPAbet symbols and maps them to the voice's "EN:" tokens. Convert calls
 * TextToArpabet, which normalises, sanitises and tokenises the text, then spells short capital
 * tokens or passes the others to LookupWord. LookupWord tries its sources in a fixed order and
 * ends in OutOfVocabulary. Pronunciations travel as ids into oov_phonemes until
 * AppendPronunciation checks them and turns them into strings. Initialize must succeed first,
 * since the dictionaries and the model share the tables in resources_.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p.h"

#include <string.h>

#include <utility>

#include "sdk/sonaric/tts/offline/internal/frontend/english_input_sanitizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

// Lowest id a pronunciation may hold. PhonemeId returns 0 for an unknown symbol, so
// AppendPronunciation rejects such an id.
constexpr uint16_t kFirstPhonemeId = 4;

int Fail(const char* message) {
  OFFLINE_TTS_LOG(kOfflineLogError, "%s", message);
  return -1;
}

// 1 to |max| bytes, all 'A' to 'Z'.
bool AllCapitals(const std::string& text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max)
    return false;
  for (char c : text) {
    if (c < 'A' || c > 'Z')
      return false;
  }
  return true;
}

// Also true for an empty string, which is why Convert rejects empty symbols before it asks.
bool IsPunctuationSymbol(const std::string& symbol) {
  for (char c : symbol) {
    if (!strchr("!,.:;?", c))
      return false;
  }
  return true;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t length = strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

}  // namespace

// Loads and checks everything in locals first, so a failed call leaves the object uninitialized
// and the call can be repeated.
int EnglishG2p::Initialize(const CommonResourcePack& pack, const PhonemeIdTable& phonemes) {
  if (initialized_)
    return 0;
  EnglishG2pResources loaded;
  int result = EnglishResourcePack::Load(&loaded, pack);
  if (result != 0)
    return result;
  // A trial model that only checks the loaded tables. It points at |loaded| and is thrown away.
  EnglishOovModel model;
  result = model.Initialize(loaded);
  if (result != 0)
    return result;
  // Collects each token Convert may emit, so that a gap in the voice's table shows up here and not
  // in the middle of synthesis. The four control symbols are never spoken and need no token.
  std::vector<std::string> required;
  for (const std::string& symbol : loaded.oov_phonemes) {
    if (symbol != "<pad>" && symbol != "<unk>" && symbol != "<s>" && symbol != "</s>")
      required.push_back("EN:" + symbol);
  }
  for (const char* mark : {" ", ".", ",", "?", "!", ":", ";"})
    required.push_back(std::string("EN:") + mark);
  for (const std::string& symbol : required) {
    if (phonemes.Find(symbol) < 0) {
      OFFLINE_TTS_LOG(kOfflineLogError, "model has no English G2P token: %s", symbol.c_str());
      return -1;
    }
  }
  // The model keeps a pointer to the tables it is given, so it has to be initialized again after
  // this move. For the same reason a copied or moved EnglishG2p would need its model initialized
  // anew.
  resources_ = std::move(loaded);
  // The model refers to the tables where they now live.
  oov_model_.Initialize(resources_);
  initialized_ = true;
  return 0;
}

// Leaves |out| empty on failure. Empty text after sanitising gives 0 and no phonemes.
int EnglishG2p::Convert(const std::string& text, G2pResult* out) {
  if (!out)
    return Fail("English G2P result must not be null");
  out->Clear();
  if (!initialized_)
    return Fail("English G2P is not initialized");
  std::vector<std::string> symbols;
  const int result = TextToArpabet(text, &symbols);
  if (result != 0)
    return result;
  for (const std::string& symbol : symbols) {
    if (symbol.empty()) {
      out->Clear();
      return Fail("English G2P returned an empty ARPAbet symbol");
    }
    // A run of marks becomes one phoneme per mark: "?!" gives "EN:?" and "EN:!". The " " separator
    // is not in the mark set, so it takes the other branch and becomes "EN: ".
    if (IsPunctuationSymbol(symbol)) {
      for (char c : symbol)
        out->phonemes.push_back(std::string("EN:") + c);
    } else {
      out->phonemes.push_back("EN:" + symbol);
    }
  }
  // Tones and languages must stay as long as the phonemes. Each English phoneme gets tone 0 and
  // language 1.
  out->tones.assign(out->phonemes.size(), 0);
  out->languages.assign(out->phonemes.size(), 1);
  return 0;
}

int EnglishG2p::TextToArpabet(const std::string& text, std::vector<std::string>* symbols) {
  if (!symbols)
    return Fail("English phoneme output must not be null");
  symbols->clear();
  if (!initialized_)
    return Fail("English G2P is not initialized");
  std::string normalized;
  int result = EnglishTextNormalizer::Normalize(text, &resources_, &normalized);
  if (result != 0)
    return result;
  std::string sanitized;
  result = EnglishInputSanitizer::Sanitize(&resources_, normalized, &sanitized);
  // Text with nothing left to say is a success with no symbols.
  if (result != 0 || sanitized.empty())
    return result;
  std::vector<EnglishToken> tokens;
  result = EnglishTokenizer::Tokenize(sanitized, &tokens);
  if (result != 0)
    return result;

  for (size_t i = 0; i < tokens.size(); ++i) {
    const EnglishToken& token = tokens[i];
    const bool more = i + 1 < tokens.size();
    // Needed for a capital "A" that opens the run: before another word it is looked up like a
    // word, as in "A dog", while elsewhere it is spelled as a letter.
    const bool next_is_word = more && tokens[i + 1].kind == kEnglishWordToken;
    if (token.kind == kEnglishPunctuationToken) {
      symbols->push_back(token.text);
    } else if (AllCapitals(token.text, 1, 8) && !(token.text == "A" && i == 0 && next_is_word) &&
               !resources_.FindUserEntry(token.lower)) {
      // Capital tokens of one to eight letters without a user entry are spelled, with " " between
      // the letters: "USB" gives three pronunciations and two separators. Nine or more capitals go
      // to LookupWord.
      for (size_t l = 0; l < token.lower.size(); ++l) {
        EnglishPronunciation ids;
        if (!SpellLetters(token.lower.substr(l, 1), &ids))
          continue;  // a letter the dictionary lacks is left out
        if (AppendPronunciation(ids, symbols) != 0)
          return -1;
        if (l + 1 < token.lower.size())
          symbols->push_back(" ");
      }
    } else {
      EnglishPronunciation ids;
      result = LookupWord(tokens, i, &ids);
      if (result != 0)
        return result;
      if (ids.empty())
        continue;  // nothing pronounces it: the word is dropped
      if (AppendPronunciation(ids, symbols) != 0)
        return -1;
    }
    // Punctuation is followed by a separator too. A dropped word has skipped this line, so it adds
    // no separator of its own.
    if (more)
      symbols->push_back(" ");
  }
  return 0;
}

// Takes the first source that knows the word, so the order of the steps decides which
// pronunciation wins. Returns 0 with |ids| empty when none does, and non-zero only when the model
// fails.
int EnglishG2p::LookupWord(const std::vector<EnglishToken>& tokens,
                           size_t index,
                           EnglishPronunciation* ids) {
  ids->clear();
  const EnglishToken& token = tokens[index];
  const std::string& word = token.lower;
  // User entries come first so that they override each later source, including the spelling of
  // capitals.
  if (const EnglishPronunciationEntry* entry = resources_.FindUserEntry(word)) {
    *ids = entry->pronunciations[0];
    return 0;
  }
  const bool capitals = AllCapitals(token.text, 2, 8);
  if (capitals && SpellLetters(word, ids))
    return 0;
  // Single letters skip this dictionary because SpellLetters takes its letter names from it. A
  // lone "a" is thus looked up as a word further down.
  if (!capitals && word.size() > 1) {
    if (const EnglishPronunciationEntry* entry = resources_.FindPronunciationEntry(word)) {
      *ids = entry->pronunciations[0];
      return 0;
    }
  }
  if (const EnglishHomographEntry* homograph = resources_.FindHomograph(word)) {
    *ids = ChooseHomograph(*homograph, tokens, index);
    return 0;
  }
  if (resources_.LookupCmu(word, ids))
    return 0;
  if (const EnglishPronunciationEntry* entry = resources_.FindExtraEntry(word)) {
    *ids = entry->pronunciations[0];
    return 0;
  }
  // Tried after the dictionaries, so an irregular form listed there wins over the rule.
  if (SuffixRule(word, ids))
    return 0;
  return OutOfVocabulary(word, ids);
}

// Picks a pronunciation from the tag, the default choice and the words on either side. The result
// refers into |entry|, so it lives as long as the resources.
const EnglishPronunciation& EnglishG2p::ChooseHomograph(const EnglishHomographEntry& entry,
                                                        const std::vector<EnglishToken>& tokens,
                                                        size_t index) const {
  // Stands for a missing neighbour or one that is punctuation. It is static so that the references
  // below stay bound to a live string.
  static const std::string kNone;
  const std::string& prev =
      index > 0 && tokens[index - 1].kind == kEnglishWordToken ? tokens[index - 1].lower : kNone;
  const std::string& next = index + 1 < tokens.size() && tokens[index + 1].kind == kEnglishWordToken
                                ? tokens[index + 1].lower
                                : kNone;
  const bool prev_1 = !prev.empty() && resources_.InRuleWords1(prev);
  const bool prev_2 = !prev.empty() && resources_.InRuleWords2(prev);
  const bool next_2 = !next.empty() && resources_.InRuleWords2(next);
  // For a "V" tag with default 2, the first form needs the previous word in list 1 or the next in
  // list 2. With default 1 it is also taken unless the previous word is in list 2. For "N" the two
  // lists swap roles and the next word does not count.
  const bool default_first = entry.default_choice == 1;
  bool first;
  if (entry.tag.compare(0, 1, "V") == 0)
    first = prev_1 || next_2 || (default_first && !prev_2);
  else if (entry.tag.compare(0, 1, "N") == 0)
    first = prev_2 || (default_first && !prev_1);
  else if (entry.tag.compare(0, 3, "ADJ") == 0)
    first = default_first || prev_2;
  else
    first = default_first;
  return first ? entry.first : entry.second;
}

// Joins the letter names of |word|, passing over apostrophes and hyphens. It is all or nothing:
// one letter without an entry clears |ids|, and a word of marks alone also gives false.
bool EnglishG2p::SpellLetters(const std::string& word, EnglishPronunciation* ids) const {
  ids->clear();
  for (char c : word) {
    if (c == '\'' || c == '-')
      continue;
    const EnglishPronunciationEntry* entry =
        c >= 'a' && c <= 'z' ? resources_.FindPronunciationEntry(std::string(1, c)) : nullptr;
    if (!entry) {
      ids->clear();
      return false;
    }
    ids->insert(ids->end(), entry->pronunciations[0].begin(), entry->pronunciations[0].end());
  }
  return !ids->empty();
}

// Linear search for the id of |symbol|; 0 when the table lacks it.
uint16_t EnglishG2p::PhonemeId(const char* symbol) const {
  for (size_t i = 0; i < resources_.oov_phonemes.size(); ++i) {
    if (resources_.oov_phonemes[i] == symbol)
      return static_cast<uint16_t>(i);
  }
  return 0;
}

// Builds a regular plural, possessive or past form from the stem's CMU pronunciation, choosing the
// ending by the stem's last sound.
bool EnglishG2p::SuffixRule(const std::string& word, EnglishPronunciation* ids) const {
  ids->clear();
  // Short words such as "is" or "bed" are not inflected forms to be cut.
  if (word.size() < 4)
    return false;
  bool plural = true;
  std::string stem;
  // "'s" must be tested before "s", or the stem would keep its apostrophe.
  if (EndsWith(word, "'s")) {
    stem = word.substr(0, word.size() - 2);
  } else if (EndsWith(word, "s")) {
    stem = word.substr(0, word.size() - 1);
  } else if (word.size() >= 5 && EndsWith(word, "ed")) {
    stem = word.substr(0, word.size() - 2);
    plural = false;
  } else {
    return false;
  }
  if (!resources_.LookupCmu(stem, ids) || ids->empty()) {
    ids->clear();
    return false;
  }
  const std::string& last = resources_.oov_phonemes[ids->back()];
  auto one_of = [&last](std::initializer_list<const char*> symbols) {
    for (const char* symbol : symbols) {
      if (last == symbol)
        return true;
    }
    return false;
  };
  // After a hissing sound the ending is a syllable of its own: a stem in CH gets IH0 Z. Otherwise
  // a stem in T gets S and one in G gets Z.
  if (plural) {
    if (one_of({"S", "Z", "SH", "ZH", "CH", "JH"})) {
      ids->push_back(PhonemeId("IH0"));
      ids->push_back(PhonemeId("Z"));
    } else {
      ids->push_back(PhonemeId(one_of({"P", "T", "K", "F", "TH"}) ? "S" : "Z"));
    }
  } else if (one_of({"T", "D"})) {
    // A stem in T or D needs the extra vowel, as in "wanted". Otherwise K gives T, as in "walked",
    // and N gives D.
    ids->push_back(PhonemeId("IH0"));
    ids->push_back(PhonemeId("D"));
  } else {
    ids->push_back(PhonemeId(one_of({"P", "K", "F", "S", "SH", "CH", "TH"}) ? "T" : "D"));
  }
  return true;
}

// Last resort: the model's guess, then spelling. Hyphenated words are handled part by part.
// Success with |ids| empty tells the caller to drop the word.
int EnglishG2p::OutOfVocabulary(const std::string& word, EnglishPronunciation* ids) {
  ids->clear();
  bool produced = false;
  if (word.find('-') == std::string::npos) {
    const int result = oov_model_.Predict(word, ids, &produced);
    if (result != 0)
      return result;
    if (produced)
      return 0;
  } else {
    size_t start = 0;
    // When no hyphen is left, |end| is the word's size and |start| moves past it, which ends the
    // loop. Leading, trailing or doubled hyphens only make empty parts, which are skipped.
    while (start <= word.size()) {
      size_t end = word.find('-', start);
      if (end == std::string::npos)
        end = word.size();
      const std::string part = word.substr(start, end - start);
      start = end + 1;
      if (part.empty())
        continue;
      EnglishPronunciation part_ids;
      if (!resources_.LookupCmu(part, &part_ids)) {
        const int result = oov_model_.Predict(part, &part_ids, &produced);
        if (result != 0)
          return result;
        // One part that cannot be pronounced discards the others, so half a word is never
        // returned.
        if (!produced && !SpellLetters(part, &part_ids)) {
          ids->clear();
          break;
        }
      }
      ids->insert(ids->end(), part_ids.begin(), part_ids.end());
    }
    if (!ids->empty())
      return 0;
  }
  if (!SpellLetters(word, ids))
    ids->clear();
  return 0;
}

// Checks all ids before adding the first symbol, so a bad pronunciation leaves |symbols| as it
// was.
int EnglishG2p::AppendPronunciation(const EnglishPronunciation& ids,
                                    std::vector<std::string>* symbols) const {
  if (ids.empty())
    return Fail("English pronunciation must not be empty");
  for (uint16_t id : ids) {
    if (id < kFirstPhonemeId || id >= resources_.oov_phonemes.size())
      return Fail("English pronunciation contains an invalid phoneme ID");
  }
  for (uint16_t id : ids)
    symbols->push_back(resources_.oov_phonemes[id]);
  return 0;
}

}  // namespace sonaric
