// EnglishG2pResources: the English part of the common resource pack in
// memory: the Unicode-to-ASCII spellings, the pronunciation dictionaries, the
// homographs and their rule words, the text-normalisation entries and the
// out-of-vocabulary model's vocabularies and weights.
//
//   if (const std::string* spelled = resources.FindUnicodeMapping(0xE9)) ...
//
// Empty and not loaded until the pack's loader fills it; then read-only.
// Every table is sorted as the pack stores it (ascending code points and
// words; normalisation entries by kind, then key), so lookups are binary
// searches.
//
// Threads: any number of readers once loaded.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_RESOURCES_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_RESOURCES_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace sonaric {

struct EnglishUnicodeMapping {
  uint32_t code_point = 0;
  std::string replacement;  // ASCII letters, apostrophes and hyphens
};

using EnglishPronunciation = std::vector<uint16_t>;  // ids into oov_phonemes

struct EnglishPronunciationEntry {
  std::string word;
  std::vector<EnglishPronunciation> pronunciations;  // the first one is used
};

struct EnglishHomographEntry {
  std::string word;
  EnglishPronunciation first;
  EnglishPronunciation second;
  std::string tag;
  uint8_t default_choice = 1;  // 1 or 2
};

// How the English normaliser applies an entry.
enum EnglishTextNormalizationKind : uint8_t {
  kEnglishAbbreviation = 1,    // a pattern: "." optional, " " any white space
  kEnglishWordWithPlural = 2,  // a whole word, with an optional plural "s"
  kEnglishExactWord = 3,       // an exact whole word
};

struct EnglishTextNormalizationEntry {
  uint8_t kind = kEnglishAbbreviation;
  std::string key;
  std::string replacement;
};

struct EnglishOovTensor {
  std::string name;
  std::vector<int32_t> shape;
  std::vector<float> values;
};

struct EnglishG2pResources {
  bool loaded = false;
  // The pack's decrypted data, which CMU entries are read from at lookup.
  std::shared_ptr<const std::vector<uint8_t>> data;
  std::vector<EnglishUnicodeMapping> unicode_map;
  std::vector<EnglishPronunciationEntry> pronunciations;
  std::vector<EnglishPronunciationEntry> user_dictionary;
  std::vector<uint32_t> cmu_positions;
  std::vector<EnglishPronunciationEntry> extra_dictionary;
  std::vector<EnglishHomographEntry> homographs;
  std::vector<std::string> rule_words_1;
  std::vector<std::string> rule_words_2;
  std::vector<EnglishTextNormalizationEntry> text_normalization;
  std::vector<std::string> oov_graphemes;
  std::vector<std::string> oov_phonemes;
  std::vector<EnglishOovTensor> oov_tensors;

  // The ASCII spelling of |code_point|, or null.
  const std::string* FindUnicodeMapping(uint32_t code_point) const;
  // Entries of the three dictionaries; callers take the first pronunciation.
  const EnglishPronunciationEntry* FindPronunciationEntry(const std::string& word) const;
  const EnglishPronunciationEntry* FindUserEntry(const std::string& word) const;
  const EnglishPronunciationEntry* FindExtraEntry(const std::string& word) const;
  const EnglishHomographEntry* FindHomograph(const std::string& word) const;
  // The first pronunciation of |word| in the CMU dictionary, read from the
  // pack's data; false for a miss (or an entry that does not parse).
  bool LookupCmu(const std::string& word, EnglishPronunciation* out) const;
  bool InRuleWords1(const std::string& word) const;
  bool InRuleWords2(const std::string& word) const;
};

class CommonResourcePack;

// Reads the English sections of |pack| into |target|: 0, or -1 after one
// error line with |target| unchanged.
class EnglishResourcePack {
 public:
  static int Load(EnglishG2pResources* target, const CommonResourcePack& pack);
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_G2P_RESOURCES_H_
