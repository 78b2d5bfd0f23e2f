// ChineseResourcePack: the Chinese part of the common resource pack in
// memory: character and phrase readings, the segmenter's lexicon, its
// four-state model and part-of-speech model, the tone-sandhi word lists, the
// polyphone rules and the segmentation exclusions.
//
//   ChineseResourcePack resources;
//   if (resources.Load(pack) != 0) ...           // once
//   size_t end = resources.LongestPhraseMatch(text, points, begin, stop);
//
// The phrase and lexicon tables keep 32-bit positions into the shared pack
// image and read their texts at lookup; every lookup is a binary search and
// stops (no match) at a stored record whose length does not fit the image.
//
// Threads: Load once; afterwards any number of readers. Errors: Load returns
// -1 after one error line and leaves the object unloaded.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RESOURCE_PACK_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RESOURCE_PACK_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/sonaric/tts/offline/internal/text/resource_byte_reader.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

class CommonResourcePack;

struct CharacterEntry {
  uint32_t code_point = 0;
  std::vector<std::string> readings;  // the first is the default
};

struct JiebaWordEntry {
  uint32_t word_position = 0;
  uint32_t tag_position = 0;
};

struct HmmEmission {
  uint32_t code_point = 0;
  double log_prob = 0;
};

struct PosTransition {
  uint16_t to = 0;
  double log_prob = 0;
};

struct JiebaPosState {
  uint8_t position = 0;  // 0 B, 1 E, 2 M, 3 S
  std::string tag;
  double start_log_prob = 0;
  std::vector<PosTransition> transitions;
  std::vector<HmmEmission> emissions;
};

struct PosCharacter {
  uint32_t code_point = 0;
  uint32_t first_candidate = 0;
  uint16_t candidate_count = 0;
};

struct PolyphoneRule {
  std::string character;
  std::string tag_prefix;
  std::string reading;
};

class ChineseResourcePack {
 public:
  int Load(const CommonResourcePack& pack);
  bool IsLoaded() const { return loaded_; }

  const CharacterEntry* FindCharacter(uint32_t code_point) const;
  bool LookupPhraseReadings(const std::string& text,
                            const std::vector<Utf8Codepoint>& code_points,
                            size_t begin,
                            size_t end,
                            std::vector<std::string>* readings) const;
  size_t LongestPhraseMatch(const std::string& text,
                            const std::vector<Utf8Codepoint>& code_points,
                            size_t begin,
                            size_t end) const;
  // {character count, frequency} of every lexicon word starting at |begin|.
  bool JiebaPrefixWords(const std::string& text,
                        const std::vector<Utf8Codepoint>& code_points,
                        size_t begin,
                        size_t end,
                        std::vector<std::pair<size_t, uint32_t>>* candidates) const;
  bool IsJiebaWord(const std::string& text,
                   const std::vector<Utf8Codepoint>& code_points,
                   size_t begin,
                   size_t end) const;
  bool JiebaWordTag(const std::string& text,
                    const std::vector<Utf8Codepoint>& code_points,
                    size_t begin,
                    size_t end,
                    std::string* tag) const;
  uint64_t JiebaTotalFrequency() const { return jieba_total_frequency_; }

  double HmmStartLogProb(size_t state) const;
  double HmmTransitionLogProb(size_t from, size_t to) const;
  bool HmmEmissionLogProb(size_t state, uint32_t code_point, double* out) const;

  const std::vector<JiebaPosState>& PosStates() const { return pos_states_; }
  bool PosCandidates(uint32_t code_point, uint32_t* first, uint16_t* count) const;
  const std::vector<uint16_t>& pos_candidates() const { return pos_candidates_; }

  bool IsNeutralToneWord(const std::string& word) const;
  bool IsKeepToneWord(const std::string& word) const;
  bool IsSegmentationExclude(const std::string& word) const;
  const std::vector<PolyphoneRule>& PolyphoneRules() const { return polyphone_rules_; }

  size_t phrase_count() const { return phrase_positions_.size(); }
  size_t jieba_word_count() const { return jieba_words_.size(); }
  size_t character_count() const { return characters_.size(); }

 private:
  friend struct ChineseResourceParser;

  // Index of the lexicon word equal to the span, or -1.
  ptrdiff_t FindJiebaWord(const std::string& span) const;
  ptrdiff_t FindPhrase(const std::string& span) const;
  // The text stored at |position| with a length field of |width| bytes
  // before it; false when it does not fit the image.
  bool StoredText(uint32_t position, size_t length_offset, size_t width, std::string* out) const;

  bool loaded_ = false;
  std::vector<CharacterEntry> characters_;
  std::shared_ptr<const ResourceBytes> image_;
  std::vector<uint32_t> phrase_positions_;
  size_t max_phrase_length_ = 0;
  std::vector<JiebaWordEntry> jieba_words_;
  uint64_t jieba_total_frequency_ = 0;
  size_t jieba_max_word_length_ = 0;
  double hmm_start_[4] = {0, 0, 0, 0};
  double hmm_transition_[4][4] = {};
  std::vector<HmmEmission> hmm_emissions_[4];
  std::vector<JiebaPosState> pos_states_;
  std::vector<PosCharacter> pos_characters_;
  std::vector<uint16_t> pos_candidates_;
  std::vector<std::string> neutral_tone_words_;
  std::vector<std::string> keep_tone_words_;
  std::vector<PolyphoneRule> polyphone_rules_;
  std::vector<std::string> segmentation_excludes_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RESOURCE_PACK_H_
