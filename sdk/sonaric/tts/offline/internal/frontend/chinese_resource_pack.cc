/*
 * Parses the Chinese sections of a common resource pack into sorted tables and answers the lookups
 * of text conversion from them. Load runs one parser after another on a temporary object and moves
 * it into place once they have succeeded, so a failed load leaves the object as it was. Phrases,
 * Jieba words and word tags are not copied out: the tables hold 32-bit byte offsets into the pack
 * image, and StoredText reads the bytes back when needed. The lookups are binary searches, so they
 * rest on the strict ascending order that the parsers enforce. The word tags need the lexicon
 * parsed first, because they are matched to it by index.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_resource_pack.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

// Upper bounds for counts read from the pack. They are checked before the matching reserve or
// resize, so a corrupt count fails the load instead of asking for a huge allocation.
constexpr uint32_t kMaxCharacters = 200000;
constexpr uint8_t kMaxReadings = 32;
constexpr uint32_t kMaxPhrases = 1000000;
constexpr uint32_t kMaxLexiconWords = 1000000;
// Applies to the emission list of one HMM state, not to the sum over the states.
constexpr uint32_t kMaxEmissions = 200000;
constexpr uint16_t kMaxPosStates = 1024;
// Bounds the POS transitions and the POS emissions separately.
constexpr uint32_t kMaxPosPairs = 1000000;
constexpr uint32_t kMaxPosCharacters = 200000;
constexpr uint32_t kMaxSandhiWords = 100000;
// Bounds the polyphone rules and the segmentation excludes separately.
constexpr uint32_t kMaxPolyphoneEntries = 4096;

// Returns -1 so that a parser can log and leave in one statement: return Fail("...").
int Fail(const char* message) {
  OFFLINE_TTS_LOG(kOfflineLogError, "invalid Chinese resource: %s", message);
  return -1;
}

// Surrogates are refused because strict UTF-8 cannot encode them, so such an entry could not match
// a decoded character.
bool IsValidCodePoint(uint32_t c) {
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// Accepts lower-case ASCII letters followed by one tone digit from 1 to 5, so "zhong1" passes
// while "er", "zhong" and "a0" fail. The size test comes first, which keeps back() off an empty
// string and demands at least one letter.
bool IsPinyin(const std::string& reading) {
  if (reading.size() < 2 || reading.back() < '1' || reading.back() > '5')
    return false;
  // Stops before the last byte, which is the tone digit tested above.
  for (size_t i = 0; i + 1 < reading.size(); ++i) {
    if (reading[i] < 'a' || reading[i] > 'z')
      return false;
  }
  return true;
}

bool IsPosTag(const std::string& tag) {
  if (tag.empty())
    return false;
  for (char c : tag) {
    if (c < 'a' || c > 'z')
      return false;
  }
  return true;
}

bool ReadF64(ResourceByteReader* reader, double* out) {
  uint64_t bits = 0;
  if (!reader->ReadU64(&bits))
    return false;
  // Copies the bit pattern into the double; memcpy avoids the aliasing trouble of a pointer cast.
  memcpy(out, &bits, sizeof(*out));
  return true;
}

// Refuses NaN and infinities. Comparisons with a NaN are false, which would upset a search for the
// best score.
bool ReadFinite(ResourceByteReader* reader, double* out) {
  return ReadF64(reader, out) && isfinite(*out);
}

// A uint8 length (non-zero) and that many bytes.
bool ReadShortText(ResourceByteReader* reader, std::string* out) {
  uint8_t length = 0;
  return reader->ReadU8(&length) && length != 0 && reader->ReadString(length, out);
}

// The code points of strict UTF-8 |text|, checked without logging (the
// caller words the failure).
size_t CodePointCount(const std::string& text, bool* valid) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const uint8_t lead = bytes[i];
    // The lead byte gives the sequence length. 0x80 to 0xC1 cannot start a character (continuation
    // bytes and overlong two-byte forms), nor can bytes above 0xF4; they get 0 and fail below. For
    // "你好" the leads 0xE4 and 0xE5 give 3 each, so i goes 0, 3, 6 and the count is 2.
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    // Rejects a sequence cut off by the end of the text before its later bytes are read.
    if (length == 0 || i + length > text.size()) {
      *valid = false;
      return 0;
    }
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        *valid = false;
        return 0;
      }
    }
    // The second byte has a narrower range after four leads: 0xE0 and 0xF0 could otherwise hold
    // overlong forms, 0xED surrogates, and 0xF4 values above 0x10FFFF. These leads have a length
    // of 3 or 4, so bytes[i + 1] is in range here.
    if ((lead == 0xE0 && bytes[i + 1] < 0xA0) || (lead == 0xED && bytes[i + 1] >= 0xA0) ||
        (lead == 0xF0 && bytes[i + 1] < 0x90) || (lead == 0xF4 && bytes[i + 1] >= 0x90)) {
      *valid = false;
      return 0;
    }
    i += length;
    ++count;
  }
  *valid = true;
  return count;
}

// The bytes of code points [begin, end) of |text|.
std::string Span(const std::string& text,
                 const std::vector<Utf8Codepoint>& points,
                 size_t begin,
                 size_t end) {
  // Needs begin < points.size(); the lookups below check their range before calling. In "你好" the
  // code points start at bytes 0 and 3, so [1, 2) gives from = 3 and, as no point follows, to = 6,
  // the text size.
  const size_t from = points[begin].byte_offset;
  const size_t to = end < points.size() ? points[end].byte_offset : text.size();
  return text.substr(from, to - from);
}

// Sorted-list membership for texts.
bool Contains(const std::vector<std::string>& list, const std::string& word) {
  return std::binary_search(list.begin(), list.end(), word);
}

}  // namespace

// One function for each kind of section, returning 0, or -1 after logging. Most take the reader by
// value and so start at the front of their section. Outputs may be partly filled after a failure,
// so callers must discard them.
struct ChineseResourceParser {
  static int Manifest(ResourceByteReader reader) {
    std::string format, schema;
    // Both strings must match exactly and nothing may follow them, so a pack with another schema
    // is refused before its tables are read.
    if (!reader.ReadLengthPrefixedString(&format) || !reader.ReadLengthPrefixedString(&schema) ||
        format != "pypinyin-json+jieba" || schema != "chinese_g2p.resources/v1" || !reader.AtEnd())
      return Fail("manifest mismatch");
    return 0;
  }

  // Reads code points with their readings. Code points must strictly ascend, which rules out
  // duplicates and lets FindCharacter use a binary search.
  static int Characters(ResourceByteReader reader, std::vector<CharacterEntry>* out) {
    uint32_t count = 0;
    if (!reader.ReadU32(&count) || count == 0 || count > kMaxCharacters)
      return Fail("invalid character dictionary count");
    out->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      CharacterEntry entry;
      uint8_t readings = 0;
      if (!reader.ReadU32(&entry.code_point) || !reader.ReadU8(&readings) ||
          !IsValidCodePoint(entry.code_point) || readings == 0 || readings > kMaxReadings ||
          (!out->empty() && entry.code_point <= out->back().code_point))
        return Fail("invalid or unsorted character entry");
      entry.readings.resize(readings);
      for (std::string& reading : entry.readings) {
        if (!ReadShortText(&reader, &reading) || !IsPinyin(reading))
          return Fail("invalid character reading");
      }
      out->push_back(std::move(entry));
    }
    if (!reader.AtEnd())
      return Fail("character dictionary has trailing data");
    return 0;
  }

  // An entry is a uint16 byte length, the text, a uint8 syllable count and that many short
  // readings. The text and readings are checked here and then dropped; what stays is the offset of
  // the text, from which the lookups read them again.
  static int Phrases(ResourceByteReader reader,
                     std::vector<uint32_t>* positions,
                     size_t* max_length) {
    uint32_t count = 0;
    if (!reader.ReadU32(&count) || count > kMaxPhrases)
      return Fail("invalid phrase dictionary count");
    positions->reserve(count);
    std::string previous, text, reading;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t length = 0;
      uint8_t syllables = 0;
      if (!reader.ReadU16(&length) || length == 0)
        return Fail("invalid or unsorted phrase entry");
      // Taken after the length and before the text. StoredText relies on this: it finds the uint16
      // length in the two bytes just before the offset.
      const size_t position = reader.position();
      if (!reader.ReadString(length, &text) || !reader.ReadU8(&syllables) || syllables == 0 ||
          (i > 0 && text <= previous))
        return Fail("invalid or unsorted phrase entry");
      bool valid = false;
      // One reading per character: "世界" takes 6 bytes but must declare 2 syllables.
      // LookupPhraseReadings compares the same number with the length of its span.
      if (CodePointCount(text, &valid) != syllables || !valid)
        return Fail("phrase character count mismatch");
      // Offsets are kept as uint32 to keep the table small, so a larger one must fail rather than
      // be cut short.
      if (position > UINT32_MAX)
        return Fail("phrase offset is too large");
      for (uint8_t s = 0; s < syllables; ++s) {
        if (!ReadShortText(&reader, &reading) || !IsPinyin(reading))
          return Fail("invalid phrase reading");
      }
      positions->push_back(static_cast<uint32_t>(position));
      *max_length = std::max<size_t>(*max_length, syllables);
      // Hands the text over for the next order check without copying it.
      previous.swap(text);
    }
    if (!reader.AtEnd())
      return Fail("phrase dictionary has trailing data");
    return 0;
  }

  // A header with the word count, total frequency and longest word precedes the entries. An entry
  // is a uint16 byte length, a uint8 character count, a zero byte, a uint32 frequency and the
  // word, so 8 bytes stand before the text. FindJiebaWord, JiebaPrefixWords and IsJiebaWord depend
  // on this layout.
  static int Lexicon(ResourceByteReader reader,
                     std::vector<JiebaWordEntry>* words,
                     uint64_t* total_frequency,
                     size_t* max_length) {
    uint32_t count = 0;
    uint8_t declared_max = 0, reserved[3] = {1, 1, 1};
    if (!reader.ReadU32(&count) || !reader.ReadU64(total_frequency) ||
        !reader.ReadU8(&declared_max) || !reader.ReadU8(&reserved[0]) ||
        !reader.ReadU8(&reserved[1]) || !reader.ReadU8(&reserved[2]) || count == 0 ||
        count > kMaxLexiconWords || *total_frequency == 0 || declared_max == 0 || reserved[0] ||
        reserved[1] || reserved[2])
      return Fail("invalid Jieba lexicon header");
    words->reserve(count);
    uint64_t sum = 0;
    size_t largest = 0;
    std::string previous, word;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t length = 0;
      uint8_t characters = 0, zero = 1;
      uint32_t frequency = 0;
      if (!reader.ReadU16(&length) || !reader.ReadU8(&characters) || !reader.ReadU8(&zero) ||
          !reader.ReadU32(&frequency) || zero != 0 || length == 0 || characters == 0 ||
          frequency == 0)
        return Fail("invalid Jieba lexicon entry");
      const size_t position = reader.position();
      if (position > UINT32_MAX)
        return Fail("Jieba word offset is too large");
      if (!reader.ReadString(length, &word) || (i > 0 && word <= previous))
        return Fail("unsorted Jieba lexicon entry");
      bool valid = false;
      // The character count is checked against the text because later lookups read it straight
      // from the image. The last test keeps the sum from wrapping.
      if (CodePointCount(word, &valid) != characters || !valid || characters > declared_max ||
          sum > UINT64_MAX - frequency)
        return Fail("invalid Jieba lexicon word");
      sum += frequency;
      largest = std::max<size_t>(largest, characters);
      // The tag offset stays 0 until Pos fills it in; JiebaWordTag takes 0 to mean no tag.
      words->push_back({static_cast<uint32_t>(position), 0});
      previous.swap(word);
    }
    // The declared total may exceed the sum of the entries but not fall below it. The declared
    // longest word must match exactly, as it limits how far JiebaPrefixWords looks.
    if (!reader.AtEnd() || sum > *total_frequency || largest != declared_max)
      return Fail("Jieba lexicon totals mismatch");
    *max_length = largest;
    return 0;
  }

  // Reads start values, then the transition rows, then one emission list per state, in that fixed
  // order without separators. A change in the array sizes would therefore shift whatever follows.
  static int Hmm(ResourceByteReader reader, ChineseResourcePack* out) {
    for (double& start : out->hmm_start_) {
      if (!ReadFinite(&reader, &start))
        return Fail("invalid Jieba HMM start probability");
    }
    for (auto& row : out->hmm_transition_) {
      for (double& value : row) {
        if (!ReadFinite(&reader, &value))
          return Fail("invalid Jieba HMM transition probability");
      }
    }
    for (std::vector<HmmEmission>& emissions : out->hmm_emissions_) {
      uint32_t count = 0;
      if (!reader.ReadU32(&count) || count == 0 || count > kMaxEmissions)
        return Fail("invalid Jieba HMM emission count");
      emissions.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        HmmEmission emission;
        // Strictly ascending code points within a state's list are what the binary search in
        // HmmEmissionLogProb needs.
        if (!reader.ReadU32(&emission.code_point) || !ReadFinite(&reader, &emission.log_prob) ||
            !IsValidCodePoint(emission.code_point) ||
            (!emissions.empty() && emission.code_point <= emissions.back().code_point))
          return Fail("invalid Jieba HMM emission");
        emissions.push_back(emission);
      }
    }
    if (!reader.AtEnd())
      return Fail("Jieba HMM has trailing data");
    return 0;
  }

  // Reads the word tags, then the states, transitions, emissions and candidate states per
  // character. Must run after Lexicon, whose word table it completes, and the states must come
  // before the pairs that index them.
  static int Pos(ResourceByteReader reader, ChineseResourcePack* out) {
    uint32_t tags = 0;
    // Tags carry no word of their own: the n-th tag belongs to the n-th lexicon word, so the
    // counts have to agree.
    if (!reader.ReadU32(&tags) || tags != out->jieba_words_.size())
      return Fail("invalid Jieba POS tag count");
    std::string tag;
    for (JiebaWordEntry& word : out->jieba_words_) {
      uint8_t length = 0;
      if (!reader.ReadU8(&length) || length == 0)
        return Fail("invalid Jieba POS tag");
      // Offset of the tag text, just past its one-byte length, as StoredText expects for a width
      // of 1.
      const size_t position = reader.position();
      if (!reader.ReadString(length, &tag) || !IsPosTag(tag))
        return Fail("invalid Jieba POS tag");
      if (position > UINT32_MAX)
        return Fail("Jieba POS tag offset is too large");
      word.tag_position = static_cast<uint32_t>(position);
    }
    uint16_t state_count = 0;
    if (!reader.ReadU16(&state_count) || state_count == 0 || state_count > kMaxPosStates)
      return Fail("invalid Jieba POS state count");
    out->pos_states_.resize(state_count);
    for (JiebaPosState& state : out->pos_states_) {
      uint8_t tag_length = 0;
      if (!reader.ReadU8(&state.position) || !reader.ReadU8(&tag_length) ||
          !ReadFinite(&reader, &state.start_log_prob) || state.position > 3 || tag_length == 0 ||
          !reader.ReadString(tag_length, &state.tag) || !IsPosTag(state.tag))
        return Fail("invalid Jieba POS state");
    }
    uint32_t count = 0;
    if (!reader.ReadU32(&count) || count > kMaxPosPairs)
      return Fail("invalid Jieba POS transitions");
    uint32_t previous_from = 0, previous_to = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t from = 0, to = 0;
      double value = 0;
      // Pairs must strictly ascend by from, then by to: (0,2), (0,5), (1,0) passes, while a second
      // (0,5) fails. Each state's transitions thus end up sorted by target without duplicates.
      if (!reader.ReadU16(&from) || !reader.ReadU16(&to) || !ReadFinite(&reader, &value) ||
          from >= state_count || to >= state_count ||
          (i > 0 && (from < previous_from || (from == previous_from && to <= previous_to))))
        return Fail("invalid Jieba POS transition");
      out->pos_states_[from].transitions.push_back({to, value});
      previous_from = from;
      previous_to = to;
    }
    if (!reader.ReadU32(&count) || count > kMaxPosPairs)
      return Fail("invalid Jieba POS emissions");
    // The same order rule by state and then code point, so the emissions of a state are sorted by
    // code point.
    uint32_t previous_state = 0, previous_code = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t state = 0;
      HmmEmission emission;
      if (!reader.ReadU16(&state) || !reader.ReadU32(&emission.code_point) ||
          !ReadFinite(&reader, &emission.log_prob) || state >= state_count ||
          !IsValidCodePoint(emission.code_point) ||
          (i > 0 && (state < previous_state ||
                     (state == previous_state && emission.code_point <= previous_code))))
        return Fail("invalid Jieba POS emission");
      out->pos_states_[state].emissions.push_back(emission);
      previous_state = state;
      previous_code = emission.code_point;
    }
    if (!reader.ReadU32(&count) || count > kMaxPosCharacters)
      return Fail("invalid Jieba POS characters");
    out->pos_characters_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      PosCharacter character;
      if (!reader.ReadU32(&character.code_point) || !reader.ReadU16(&character.candidate_count) ||
          character.candidate_count == 0 || character.code_point > 0x10FFFF ||
          (!out->pos_characters_.empty() &&
           character.code_point <= out->pos_characters_.back().code_point) ||
          out->pos_candidates_.size() + character.candidate_count > UINT32_MAX)
        return Fail("invalid Jieba POS character");
      // The candidates of the characters lie end to end in one array, and a character keeps its
      // start and count. If the first has 3 candidates and the second 2, they start at 0 and 3 and
      // the array holds 5.
      character.first_candidate = static_cast<uint32_t>(out->pos_candidates_.size());
      for (uint16_t c = 0; c < character.candidate_count; ++c) {
        uint16_t candidate = 0;
        // The order check is skipped for a character's first candidate, since back() then belongs
        // to the previous character or the array is still empty.
        if (!reader.ReadU16(&candidate) || candidate >= state_count ||
            (c > 0 && candidate <= out->pos_candidates_.back()))
          return Fail("invalid Jieba POS candidate");
        out->pos_candidates_.push_back(candidate);
      }
      out->pos_characters_.push_back(character);
    }
    if (!reader.AtEnd())
      return Fail("Jieba POS has trailing data");
    return 0;
  }

  // Takes a pointer, unlike the section parsers, because two lists follow each other in one
  // section and the second call must go on where the first stopped. Load checks for the end of the
  // section after both.
  static int SandhiList(ResourceByteReader* reader, std::vector<std::string>* out) {
    uint32_t count = 0;
    if (!reader->ReadU32(&count) || count == 0 || count > kMaxSandhiWords)
      return Fail("invalid tone sandhi word count");
    out->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t length = 0;
      std::string word;
      // Strict byte order, as needed by the binary search in Contains; duplicates fail.
      if (!reader->ReadU16(&length) || length == 0 || !reader->ReadString(length, &word) ||
          (!out->empty() && word <= out->back()))
        return Fail("invalid tone sandhi word");
      bool valid = false;
      if (CodePointCount(word, &valid) == 0 || !valid)
        return Fail("invalid tone sandhi UTF-8");
      out->push_back(std::move(word));
    }
    return 0;
  }

  // Rules keep the order of the pack and need not be sorted. The excludes must strictly ascend,
  // because IsSegmentationExclude searches them by halving.
  static int Polyphones(ResourceByteReader reader,
                        std::vector<PolyphoneRule>* rules,
                        std::vector<std::string>* excludes) {
    uint32_t count = 0;
    if (!reader.ReadU32(&count) || count > kMaxPolyphoneEntries)
      return Fail("invalid polyphone rule count");
    rules->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      PolyphoneRule rule;
      if (!ReadShortText(&reader, &rule.character) || !ReadShortText(&reader, &rule.tag_prefix) ||
          !ReadShortText(&reader, &rule.reading))
        return Fail("invalid polyphone rule field");
      rules->push_back(std::move(rule));
    }
    if (!reader.ReadU32(&count) || count > kMaxPolyphoneEntries)
      return Fail("invalid segmentation exclude count");
    excludes->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      std::string word;
      if (!ReadShortText(&reader, &word) || (!excludes->empty() && word <= excludes->back()))
        return Fail("invalid segmentation exclude entry");
      excludes->push_back(std::move(word));
    }
    return 0;
  }
};

// Returns 0, or -1 after an error line. Once a load has succeeded, further calls return 0 without
// looking at their pack.
int ChineseResourcePack::Load(const CommonResourcePack& pack) {
  if (loaded_)
    return 0;
  CommonResourceSection sections[7];
  for (uint32_t i = 0; i < 7; ++i) {
    // The seven section ids must be consecutive from kChineseManifest, in the order in which the
    // parsers below use them.
    if (!pack.FindSection(kChineseManifest + i, &sections[i])) {
      OFFLINE_TTS_LOG(kOfflineLogError, "invalid common_resources.pack: Chinese section is absent");
      return -1;
    }
  }
  // Filled in place of this object, so that a parser failing halfway leaves no partial tables
  // behind.
  ChineseResourcePack loaded;
  using P = ChineseResourceParser;
  int result = P::Manifest(sections[0].Reader());
  if (result == 0)
    result = P::Characters(sections[1].Reader(), &loaded.characters_);
  if (result == 0)
    result =
        P::Phrases(sections[2].Reader(), &loaded.phrase_positions_, &loaded.max_phrase_length_);
  if (result == 0)
    result = P::Lexicon(sections[3].Reader(), &loaded.jieba_words_, &loaded.jieba_total_frequency_,
                        &loaded.jieba_max_word_length_);
  if (result == 0)
    result = P::Hmm(sections[4].Reader(), &loaded);
  // Comes after Lexicon because it writes the tag offsets into loaded.jieba_words_.
  if (result == 0)
    result = P::Pos(sections[5].Reader(), &loaded);
  if (result == 0) {
    // One reader serves both lists: the neutral-tone words come first, then the words that keep
    // their tone. Swapping the calls would swap their meaning.
    ResourceByteReader lists = sections[6].Reader();
    result = P::SandhiList(&lists, &loaded.neutral_tone_words_);
    if (result == 0)
      result = P::SandhiList(&lists, &loaded.keep_tone_words_);
    if (result == 0 && !lists.AtEnd())
      result = Fail("tone sandhi has trailing data");
  }
  if (result != 0)
    return result;
  CommonResourceSection polyphones;
  // This section is optional: without it the rules and excludes stay empty and the load still
  // succeeds. A section that is present but malformed fails the load.
  if (!pack.FindSection(kPolyphoneRules, &polyphones)) {
    OFFLINE_TTS_LOG(kOfflineLogWarning, "common_resources.pack has no polyphone rule section");
  } else {
    result = P::Polyphones(polyphones.Reader(), &loaded.polyphone_rules_,
                           &loaded.segmentation_excludes_);
    if (result != 0)
      return result;
  }
  // The stored offsets come from readers of several sections but are later applied to this one
  // image, so the sections must share the same buffer and the offsets must count from its start.
  loaded.image_ = sections[0].data;
  loaded.loaded_ = true;
  *this = std::move(loaded);
  OFFLINE_TTS_LOG(kOfflineLogInfo,
                  "Loaded Chinese G2P resources: %zu characters, %zu phrases, %zu Jieba words, %zu "
                  "POS states",
                  characters_.size(), phrase_positions_.size(), jieba_words_.size(),
                  pos_states_.size());
  return 0;
}

// Returns null for an unknown character. The pointer leads into characters_, so it is valid only
// while this object lives and its table is unchanged.
const CharacterEntry* ChineseResourcePack::FindCharacter(uint32_t code_point) const {
  const auto found = std::lower_bound(
      characters_.begin(), characters_.end(), code_point,
      [](const CharacterEntry& entry, uint32_t value) { return entry.code_point < value; });
  return found != characters_.end() && found->code_point == code_point ? &*found : nullptr;
}

// Reads back a text whose bytes start at |position|. Its length field starts |length_offset| bytes
// earlier and is |width| bytes wide: 2 means uint16, other values are read as uint8. Phrases use 2
// and 2, Jieba words 8 and 2, tags 1 and 1. Returns false, with |out| untouched, before a load or
// when the range does not fit the image.
bool ChineseResourcePack::StoredText(uint32_t position,
                                     size_t length_offset,
                                     size_t width,
                                     std::string* out) const {
  if (!image_ || position < length_offset || position > image_->size())
    return false;
  ResourceByteReader reader;
  // Steps back to the length field: for a Jieba word at 1000 the reader starts at 992.
  reader.Init(image_, position - length_offset, image_->size() - (position - length_offset));
  uint64_t length = 0;
  if (width == 2) {
    uint16_t value = 0;
    if (!reader.ReadU16(&value))
      return false;
    length = value;
  } else {
    uint8_t value = 0;
    if (!reader.ReadU8(&value))
      return false;
    length = value;
  }
  // Subtracting from the size avoids the overflow that position + length could have; position <=
  // size was checked above.
  if (length == 0 || length > image_->size() - position)
    return false;
  out->assign(reinterpret_cast<const char*>(image_->data() + position),
              static_cast<size_t>(length));
  return true;
}

// Binary search that reads a stored phrase from the image at each step. compare() orders by
// unsigned bytes, the same order the parser enforced. With 5 phrases the first probe is index 2;
// if that phrase is greater, high becomes 2 and index 1 is next. Returns the index, or -1 if
// absent or unreadable.
ptrdiff_t ChineseResourcePack::FindPhrase(const std::string& span) const {
  size_t low = 0, high = phrase_positions_.size();
  std::string stored;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (!StoredText(phrase_positions_[middle], 2, 2, &stored))
      return -1;
    const int order = stored.compare(span);
    if (order == 0)
      return static_cast<ptrdiff_t>(middle);
    if (order > 0)
      high = middle;
    else
      low = middle + 1;
  }
  return -1;
}

// Works like FindPhrase. The offset of 8 steps back over the length (2), character count (1), zero
// byte (1) and frequency (4).
ptrdiff_t ChineseResourcePack::FindJiebaWord(const std::string& span) const {
  size_t low = 0, high = jieba_words_.size();
  std::string stored;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (!StoredText(jieba_words_[middle].word_position, 8, 2, &stored))
      return -1;
    const int order = stored.compare(span);
    if (order == 0)
      return static_cast<ptrdiff_t>(middle);
    if (order > 0)
      high = middle;
    else
      low = middle + 1;
  }
  return -1;
}

// Fills one reading per character if the whole span [begin, end) is a phrase. When the phrase is
// not found, |readings| is left empty; on bad arguments it is not touched.
bool ChineseResourcePack::LookupPhraseReadings(const std::string& text,
                                               const std::vector<Utf8Codepoint>& code_points,
                                               size_t begin,
                                               size_t end,
                                               std::vector<std::string>* readings) const {
  if (!readings || begin >= end || end > code_points.size())
    return false;
  readings->clear();
  const ptrdiff_t index = FindPhrase(Span(text, code_points, begin, end));
  if (index < 0)
    return false;
  const uint32_t position = phrase_positions_[static_cast<size_t>(index)];
  std::string stored;
  StoredText(position, 2, 2, &stored);
  ResourceByteReader reader;
  // Starts just past the phrase text, where the syllable count and then the readings are stored.
  reader.Init(image_, position + stored.size(), image_->size() - position - stored.size());
  uint8_t syllables = 0;
  if (!reader.ReadU8(&syllables) || syllables != end - begin)
    return false;
  for (uint8_t s = 0; s < syllables; ++s) {
    std::string reading;
    if (!ReadShortText(&reader, &reading)) {
      // Drops the readings gathered so far, so the caller does not get a partial list.
      readings->clear();
      return false;
    }
    readings->push_back(std::move(reading));
  }
  return true;
}

// Returns the end index of the longest phrase starting at |begin|, or |begin| itself if there is
// none, so a caller must move on by itself in that case. Lengths are tried downwards: with begin
// 3, end 10 and a longest phrase of 4, it tries [3,7), then [3,6), and returns 6 if the latter is
// found.
size_t ChineseResourcePack::LongestPhraseMatch(const std::string& text,
                                               const std::vector<Utf8Codepoint>& code_points,
                                               size_t begin,
                                               size_t end) const {
  if (begin >= end || end > code_points.size() || phrase_positions_.empty())
    return begin;
  std::vector<std::string> readings;
  for (size_t n = std::min(end - begin, max_phrase_length_); n >= 1; --n) {
    if (LookupPhraseReadings(text, code_points, begin, begin + n, &readings))
      return begin + n;
  }
  return begin;
}

// Collects the lexicon words that start at |begin| as pairs of length in characters and frequency,
// shortest first. True means the arguments were valid; the list may still be empty.
bool ChineseResourcePack::JiebaPrefixWords(
    const std::string& text,
    const std::vector<Utf8Codepoint>& code_points,
    size_t begin,
    size_t end,
    std::vector<std::pair<size_t, uint32_t>>* candidates) const {
  if (!candidates || begin >= end || end > code_points.size())
    return false;
  candidates->clear();
  for (size_t n = 1; n <= std::min(end - begin, jieba_max_word_length_); ++n) {
    const ptrdiff_t index = FindJiebaWord(Span(text, code_points, begin, begin + n));
    // Goes on to longer spans, because a word can be in the lexicon while its shorter prefix is
    // not.
    if (index < 0)
      continue;
    const uint32_t position = jieba_words_[static_cast<size_t>(index)].word_position;
    ResourceByteReader reader;
    // The 6 bytes before the word are its character count, zero byte and frequency; the uint16
    // length lies before them.
    reader.Init(image_, position - 6, 6);
    uint8_t characters = 0, zero = 0;
    uint32_t frequency = 0;
    if (reader.ReadU8(&characters) && reader.ReadU8(&zero) && reader.ReadU32(&frequency) &&
        characters == n)
      candidates->push_back({n, frequency});
  }
  return true;
}

bool ChineseResourcePack::IsJiebaWord(const std::string& text,
                                      const std::vector<Utf8Codepoint>& code_points,
                                      size_t begin,
                                      size_t end) const {
  if (begin >= end || end > code_points.size())
    return false;
  const ptrdiff_t index = FindJiebaWord(Span(text, code_points, begin, end));
  if (index < 0)
    return false;
  ResourceByteReader reader;
  reader.Init(image_, jieba_words_[static_cast<size_t>(index)].word_position - 6, 1);
  uint8_t characters = 0;
  return reader.ReadU8(&characters) && characters == end - begin;
}

// Fails for a word outside the lexicon.
bool ChineseResourcePack::JiebaWordTag(const std::string& text,
                                       const std::vector<Utf8Codepoint>& code_points,
                                       size_t begin,
                                       size_t end,
                                       std::string* tag) const {
  if (!tag || !IsJiebaWord(text, code_points, begin, end))
    return false;
  // IsJiebaWord has already found this span, so the index is not -1 and the cast holds.
  const uint32_t tag_position =
      jieba_words_[static_cast<size_t>(FindJiebaWord(Span(text, code_points, begin, end)))]
          .tag_position;
  return tag_position != 0 && StoredText(tag_position, 1, 1, tag);
}

// States run from 0 to 3. Others give 0, which as a logarithm stands for probability 1, so callers
// should keep to the range rather than rely on this result.
double ChineseResourcePack::HmmStartLogProb(size_t state) const {
  return state < 4 ? hmm_start_[state] : 0;
}

double ChineseResourcePack::HmmTransitionLogProb(size_t from, size_t to) const {
  return from < 4 && to < 4 ? hmm_transition_[from][to] : 0;
}

// False, with |out| unchanged, when the state has no entry for the character; the caller has to
// supply its own fallback score.
bool ChineseResourcePack::HmmEmissionLogProb(size_t state, uint32_t code_point, double* out) const {
  if (state >= 4 || !out)
    return false;
  const std::vector<HmmEmission>& list = hmm_emissions_[state];
  const auto found = std::lower_bound(
      list.begin(), list.end(), code_point,
      [](const HmmEmission& emission, uint32_t value) { return emission.code_point < value; });
  if (found == list.end() || found->code_point != code_point)
    return false;
  *out = found->log_prob;
  return true;
}

// Gives the slice [first, first + count) of pos_candidates_ holding the states listed for the
// character. For an unknown character it returns false with both outputs set to 0.
bool ChineseResourcePack::PosCandidates(uint32_t code_point,
                                        uint32_t* first,
                                        uint16_t* count) const {
  if (!first || !count)
    return false;
  *first = 0;
  *count = 0;
  const auto found =
      std::lower_bound(pos_characters_.begin(), pos_characters_.end(), code_point,
                       [](const PosCharacter& c, uint32_t value) { return c.code_point < value; });
  if (found == pos_characters_.end() || found->code_point != code_point ||
      static_cast<uint64_t>(found->first_candidate) + found->candidate_count >
          pos_candidates_.size())
    return false;
  *first = found->first_candidate;
  *count = found->candidate_count;
  return true;
}

// Matches the whole word byte for byte, not a part of it; before a load the list is empty and the
// answer is false.
bool ChineseResourcePack::IsNeutralToneWord(const std::string& word) const {
  return Contains(neutral_tone_words_, word);
}

bool ChineseResourcePack::IsKeepToneWord(const std::string& word) const {
  return Contains(keep_tone_words_, word);
}

// Also false for every word when the pack had no polyphone rule section.
bool ChineseResourcePack::IsSegmentationExclude(const std::string& word) const {
  return Contains(segmentation_excludes_, word);
}

}  // namespace sonaric
