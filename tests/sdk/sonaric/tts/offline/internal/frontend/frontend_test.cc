/*
 * Checks the frontend that turns clauses of mixed Chinese and English text into token ids, with a
 * PAD flag, a tone flag and a word index beside each id. FrontendTest puts scripted converters
 * behind it, so the phonemes are fixed and the assembly is what gets tested: leading comma, PADs,
 * tones, clause ends, word byte ranges and failures. A test edits the scripts, calls Init, which
 * copies them into the converters, and then converts. FrontendConvertersTest instead loads a
 * generated resource pack into the real converters and compares the ids of whole sentences.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/sonaric/tts/offline/internal/resources/common_resource_pack.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

// A converter that answers each input from a script and remembers what it
// was asked.
class ScriptedG2p : public G2p {
 public:
  // inputs is borrowed and must outlive the converter. In FrontendTest it does, because inputs_ is
  // declared before frontend_ and so is destroyed after it.
  ScriptedG2p(std::map<std::string, G2pResult> script, std::vector<std::string>* inputs)
      : script_(std::move(script)), inputs_(inputs) {}
  int Convert(const std::string& text, G2pResult* out) override {
    out->Clear();
    // Recorded before the lookup, so an input the script lacks is on record too.
    inputs_->push_back(text);
    const auto found = script_.find(text);
    if (found == script_.end())
      return -7;  // a callee's own code passes up unchanged
    *out = found->second;
    return 0;
  }

 private:
  std::map<std::string, G2pResult> script_;
  std::vector<std::string>* inputs_;
};

// Languages are filled to the length of phonemes, but tones, word_ends and words are taken as
// given, so a test can build a result whose parts do not line up. Language 0 is Chinese and 1
// English. word_ends holds 1 at the last phoneme of a word, and words has one entry for each such
// 1: n i h ao with {0, 0, 0, 1} is one word of two syllables.
G2pResult Result(std::vector<std::string> phonemes,
                 std::vector<int32_t> tones,
                 int32_t language,
                 std::vector<uint8_t> word_ends = {},
                 std::vector<G2pWord> words = {}) {
  G2pResult result;
  result.phonemes = std::move(phonemes);
  result.tones = std::move(tones);
  // Reads result.phonemes, since the parameter has been moved from by now.
  result.languages.assign(result.phonemes.size(), language);
  result.word_ends = std::move(word_ends);
  result.words = std::move(words);
  return result;
}

// 你好 as one lexicon word: n i (tone 3) h ao (tone 3).
G2pResult NiHao() {
  return Result({"n", "i", "h", "ao"}, {3, 3, 3, 3}, 0, {0, 0, 0, 1}, {{"你好", 1}});
}

// The table has "，" but no ASCII ",", and no "#", which the tests use as an unknown symbol. "1" to
// "5" are the tone symbols.
const std::map<std::string, int32_t> kSymbols = {
    {"_", 0},      {"^", 1},       {"$", 2},     {"，", 3}, {"。", 4},  {"n", 5},  {"i", 6},
    {"h", 7},      {"ao", 8},      {"1", 9},     {"2", 10}, {"3", 11},  {"4", 12}, {"5", 13},
    {"EN:HH", 14}, {"EN:AY1", 15}, {"EN:.", 16}, {"s", 17}, {"i4", 18}, {"j", 19}, {"ian", 20},
};
// Names for ids in kSymbols. They hold while a test keeps 0 to 20 in place; leaving a symbol out
// makes Table renumber those above it.
enum : int32_t { PAD = 0, BOS = 1, EOS = 2, COMMA = 3, STOP = 4, N = 5, I = 6, H = 7, AO = 8 };
enum : int32_t { TONE3 = 11, TONE4 = 12, HH = 14, AY1 = 15, EN_STOP = 16 };

PhonemeIdTable Table(std::map<std::string, int32_t> symbols = kSymbols) {
  // Ids must cover 0..n-1: renumber what a test left out.
  std::unordered_map<std::string, int32_t> map;
  // Sorting by id keeps the order while gaps close: without "，" (3), "。" moves from 4 to 3 and "n"
  // from 5 to 4. Added ids 21 and 22 leave the rest as they are.
  std::map<int32_t, std::string> by_id;
  for (const auto& symbol : symbols)
    by_id[symbol.second] = symbol.first;
  int32_t next = 0;
  for (const auto& entry : by_id)
    map[entry.second] = next++;
  PhonemeIdTable table;
  EXPECT_EQ(0, table.Build(map, next));
  return table;
}

// What the scripted converters were asked, in call order. It stays with the fixture, as the
// converters themselves are moved into the frontend.
struct Converters {
  std::vector<std::string> chinese_inputs;
  std::vector<std::string> english_inputs;
};

// Holds the scripts, the frontend and its last output. Init hands copies of chinese_ and english_
// to the converters, so a change to a script takes effect with the next Init.
class FrontendTest : public testing::Test {
 protected:
  void SetUp() override {
    // Keys are the text as the converter receives it, after the frontend has normalised it: 4090号
    // arrives as 四零九零号 and 有2个 as 有两个. 你好， answers with an ASCII "," to test its mapping to the
    // voice's mark.
    chinese_ = {
        {"你好", NiHao()},
        {"你好，", Result({"n", "i", "h", "ao", ","}, {3, 3, 3, 3, 0}, 0)},
        {"你好。", Result({"n", "i", "h", "ao", "。"}, {3, 3, 3, 3, 0}, 0)},
        {"四零九零号", Result({"s", "i4"}, {4, 4}, 0)},
        {"嗯", Result({"#"}, {0}, 0)},
        {"有两个", Result({"j", "ian"}, {4, 4}, 0, {0, 1}, {{"有两个", 0}})},
    };
    english_ = {
        {"Hi", Result({"EN:HH", "EN:AY1"}, {0, 0}, 1)},
        {"Hi.", Result({"EN:HH", "EN:AY1", "EN:."}, {0, 0, 0}, 1)},
    };
  }

  // A frontend over the scripts; no English converter unless asked.
  void Init(bool english, PhonemeIdTable table = Table()) {
    // Left null, it stands for a setup without English, where English runs are skipped with a log
    // line.
    std::unique_ptr<G2p> english_g2p;
    if (english)
      english_g2p = std::make_unique<ScriptedG2p>(english_, &inputs_.english_inputs);
    ASSERT_EQ(0, frontend_.Initialize(
                     table, std::make_unique<ScriptedG2p>(chinese_, &inputs_.chinese_inputs),
                     std::move(english_g2p)));
  }

  // Converts and checks the shape every output must have.
  int Convert(const std::vector<std::string>& segments) {
    const int result = frontend_.ConvertSentences(segments, &out_);
    const size_t tokens = out_.token_ids.size();
    EXPECT_EQ(tokens, out_.pad_within_word.size());
    EXPECT_EQ(tokens, out_.is_tone.size());
    EXPECT_EQ(tokens, out_.word_index.size());
    // -1 marks a token outside any word, so just the upper bound is checked.
    for (int32_t index : out_.word_index)
      EXPECT_LT(index, static_cast<int32_t>(out_.words.size()));
    if (result != 0) {
      // A failed call must not leave part of a result behind.
      EXPECT_TRUE(out_.token_ids.empty() && out_.words.empty() && out_.clause_ends.empty());
    }
    return result;
  }

  std::map<std::string, G2pResult> chinese_;
  std::map<std::string, G2pResult> english_;
  Converters inputs_;
  Frontend frontend_;
  FrontendOutput out_;
};

TEST_F(FrontendTest, ChineseSyllablesWithLeadingComma) {
  Init(false);
  ASSERT_EQ(0, Convert({"你好"}));
  // Initial and final come first, then one tone token for both, then a PAD: n i TONE3 PAD. The
  // comma after BOS is not in the text; the frontend puts it before text that starts in Chinese.
  EXPECT_EQ((std::vector<int32_t>{BOS, COMMA, PAD, N, I, TONE3, PAD, H, AO, TONE3, PAD, EOS}),
            out_.token_ids);
  // Of the PADs, the one at index 6 alone lies inside 你好; the one at 10 follows the word's last
  // syllable.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}), out_.pad_within_word);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}), out_.is_tone);
  // The PAD after a word still counts as part of it, so index 10 holds 0. The leading comma and
  // its PAD belong to no word.
  EXPECT_EQ((std::vector<int32_t>{-1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, -1}), out_.word_index);
  ASSERT_EQ(1u, out_.words.size());
  EXPECT_EQ("你好", out_.words[0].text);
  EXPECT_EQ(1, out_.words[0].in_lexicon);
  EXPECT_EQ(0, out_.words[0].byte_begin);
  EXPECT_EQ(6, out_.words[0].byte_end);
  // clause_ends lists the separators between clauses, so a single clause gives none.
  EXPECT_TRUE(out_.clause_ends.empty());
}

TEST_F(FrontendTest, LeadingCommaOnlyForChineseOrASingleA) {
  english_["A"] = Result({"EN:AY1"}, {0}, 1);
  Init(true);
  ASSERT_EQ(0, Convert({"A你好"}));
  // A single A gets the comma as Chinese would; Hi below starts right after BOS. English phonemes
  // take a PAD each and no tone token.
  EXPECT_EQ((std::vector<int32_t>{BOS, COMMA, PAD, AY1, PAD, N}),
            std::vector<int32_t>(out_.token_ids.begin(), out_.token_ids.begin() + 6));
  ASSERT_EQ(0, Convert({"Hi你好"}));
  EXPECT_EQ((std::vector<int32_t>{BOS, HH, PAD, AY1, PAD, N}),
            std::vector<int32_t>(out_.token_ids.begin(), out_.token_ids.begin() + 6));
  // English tokens belong to no word.
  EXPECT_EQ((std::vector<int32_t>{-1, -1, -1, -1, -1, 0}),
            std::vector<int32_t>(out_.word_index.begin(), out_.word_index.begin() + 6));

  std::map<std::string, int32_t> no_comma = kSymbols;
  no_comma.erase("，");
  // A second Init replaces the converters and the table in the same frontend.
  Init(true, Table(no_comma));
  offline_test::OfflineLogLines log;
  EXPECT_EQ(-1, Convert({"你好"}));
  EXPECT_EQ("model has no token ID for leading Chinese comma", log.Last());
  // English text needs no comma: BOS, two phonemes with their PADs, EOS.
  ASSERT_EQ(0, Convert({"Hi"}));
  EXPECT_EQ(6u, out_.token_ids.size());
}

TEST_F(FrontendTest, EmptyClauses) {
  Init(false);
  offline_test::OfflineLogLines log;
  // Alone, a clause that gives no token is an empty result.
  ASSERT_EQ(0, Convert({"Hello"}));
  // Not even BOS and EOS are given.
  EXPECT_TRUE(out_.token_ids.empty());
  EXPECT_EQ("English G2P is not configured; skip English run (5 bytes)", log.Last());
  // Among two it fails.
  EXPECT_EQ(-1, Convert({"Hello", "你好"}));
  EXPECT_EQ("frontend clause produced no Token", log.Last());
}

TEST_F(FrontendTest, ClauseSeparators) {
  Init(true);
  // "," becomes the voice's "，".
  ASSERT_EQ(0, Convert({"你好，", "你好。"}));
  EXPECT_EQ(
      (std::vector<int32_t>{BOS, COMMA, PAD, N,     I,   TONE3, PAD, H,     AO,  TONE3, PAD, COMMA,
                            PAD, N,     I,   TONE3, PAD, H,     AO,  TONE3, PAD, STOP,  PAD, EOS}),
      out_.token_ids);
  // The index of the separator token, not of the PAD after it: BOS, comma and PAD take 0 to 2, the
  // two syllables 3 to 10, the mark 11. The second clause gets no leading comma of its own.
  EXPECT_EQ(std::vector<size_t>{11}, out_.clause_ends);
  // An English full stop ends a clause too.
  ASSERT_EQ(0, Convert({"Hi.", "你好"}));
  // BOS is 0, HH and its PAD are 1 and 2, AY1 and its PAD 3 and 4, so the stop is 5.
  EXPECT_EQ(std::vector<size_t>{5}, out_.clause_ends);
  EXPECT_EQ(EN_STOP, out_.token_ids[5]);

  offline_test::OfflineLogLines log;
  // A clause with another after it must end in a mark; the last one need not, as 再见 in
  // WordByteRanges shows.
  EXPECT_EQ(-1, Convert({"你好", "你好"}));
  EXPECT_EQ("frontend clause does not end with a valid separator Token", log.Last());
  // A clause of silent tokens only has no separator before its PADs.
  EXPECT_EQ(-1, Convert({"嗯", "你好"}));
  EXPECT_EQ("frontend clause does not end with a separator PAD", log.Last());
}

TEST_F(FrontendTest, UnknownSymbolIsOneSilentToken) {
  Init(false);
  offline_test::OfflineLogLines log;
  ASSERT_EQ(0, Convert({"嗯"}));
  // The second PAD is the unknown symbol itself; it gets no further PAD and no tone.
  EXPECT_EQ((std::vector<int32_t>{BOS, COMMA, PAD, PAD, EOS}), out_.token_ids);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0}), out_.pad_within_word);
  EXPECT_EQ("map unknown symbol to silent token: #", log.Last());
}

// Characters the Chinese converter passes on as themselves are pauses
// unless they are punctuation: the voice's sequence marks and the letters
// of its phonemes never come out of a Chinese run.
TEST_F(FrontendTest, PassedOnCharactersArePausesUnlessPunctuation) {
  // ^ and _ are in the table as BOS and PAD, so a plain lookup would succeed and put a BOS in
  // mid-sentence.
  chinese_["你好^_^"] = Result({"n", "i", "h", "ao", "^", "_", "^"}, {3, 3, 3, 3, 0, 0, 0}, 0);
  chinese_["你好$你好"] =
      Result({"n", "i", "h", "ao", "$", "n", "i", "h", "ao"}, {3, 3, 3, 3, 0, 3, 3, 3, 3}, 0);
  // The key is the whole text: /kg stays in the Chinese run here, since a run cut before it would
  // miss the script and return -7.
  chinese_["元/kg。"] = Result({"/", "k", "g", "。"}, {0, 0, 0, 0}, 0);
  Init(false);
  // The expected ids hold one PAD per passed-on character besides the PAD that closes the
  // syllable, so ^_^ after 好 gives four in a row.
  const struct {
    const char* text;
    std::vector<int32_t> tokens;
  } kCases[] = {
      {"你好^_^", {BOS, COMMA, PAD, N, I, TONE3, PAD, H, AO, TONE3, PAD, PAD, PAD, PAD, EOS}},
      {"你好$你好", {BOS, COMMA, PAD, N,     I,   TONE3, PAD, H,     AO,  TONE3, PAD,
                     PAD, N,     I,   TONE3, PAD, H,     AO,  TONE3, PAD, EOS}},
      {"元/kg。", {BOS, COMMA, PAD, PAD, PAD, PAD, STOP, PAD, EOS}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(0, Convert({c.text}));
    EXPECT_EQ(c.tokens, out_.token_ids);
  }
}

// A voice whose table holds the ASCII marks keeps "," as "," in a Chinese
// run; the mark still ends its clause, as "，" would.
TEST_F(FrontendTest, AsciiMarksOfTheVoiceEndClauses) {
  std::map<std::string, int32_t> symbols = kSymbols;
  // Numbered after the last id, 20, so that the other ids stay as they were.
  symbols[","] = 21;
  symbols["!"] = 22;
  chinese_["你好!"] = Result({"n", "i", "h", "ao", "!"}, {3, 3, 3, 3, 0}, 0);
  Init(false, Table(symbols));
  for (const char* first : {"你好，", "你好!"}) {
    SCOPED_TRACE(first);
    ASSERT_EQ(0, Convert({first, "你好。"}));
    EXPECT_EQ(std::vector<size_t>{11}, out_.clause_ends);
    // The 21 shows that "," was kept, where in ClauseSeparators it becomes "，".
    EXPECT_EQ(std::string(first) == "你好，" ? 21 : 22, out_.token_ids[11]);
  }
}

TEST_F(FrontendTest, NumberAfterASkippedEnglishRun) {
  Init(false);
  ASSERT_EQ(0, Convert({"ABC4090号"}));
  // The Chinese converter is called once, with the number read digit by digit.
  EXPECT_EQ(std::vector<std::string>{"四零九零号"}, inputs_.chinese_inputs);
  // 17 is s and 18 is i4. There is no leading comma, because the text starts with ABC even though
  // that run gives no token.
  EXPECT_EQ((std::vector<int32_t>{BOS, 17, 18, TONE4, PAD, EOS}), out_.token_ids);
}

TEST_F(FrontendTest, WordByteRanges) {
  Init(false);
  // Located words count bytes over the clauses given together.
  chinese_["再见"] = Result({"j", "ian"}, {4, 4}, 0, {0, 1}, {{"再见", 0}});
  // The mark is a word of its own here, with its own end flag.
  chinese_["你好，"].word_ends = {0, 0, 0, 1, 1};
  chinese_["你好，"].words = {{"你好", 1}, {"，", 0}};
  // Needed again: the converters made above hold the scripts as they were then.
  Init(false);
  ASSERT_EQ(0, Convert({"你好，", "再见"}));
  ASSERT_EQ(3u, out_.words.size());
  EXPECT_EQ(0, out_.words[0].byte_begin);
  // The characters here take three bytes each in UTF-8, and an end is one past the last byte: 你好
  // is 0 to 6, ， is 6 to 9, and 再见 goes on from there to 15.
  EXPECT_EQ(6, out_.words[1].byte_begin);
  EXPECT_EQ(9, out_.words[1].byte_end);
  EXPECT_EQ(9, out_.words[2].byte_begin);
  EXPECT_EQ(15, out_.words[2].byte_end);
  // The word index of the separator's tokens is that of the "，" word.
  EXPECT_EQ(1, out_.word_index[out_.clause_ends[0]]);
  // Normalisation changed the run (2个 -> 两个): the word is not located.
  ASSERT_EQ(0, Convert({"有2个"}));
  ASSERT_EQ(1u, out_.words.size());
  EXPECT_EQ(-1, out_.words[0].byte_begin);
  EXPECT_EQ(-1, out_.words[0].byte_end);
}

TEST_F(FrontendTest, Failures) {
  offline_test::OfflineLogLines log;
  Frontend fresh;
  FrontendOutput out;
  EXPECT_EQ(-1, fresh.ConvertSentences({"你好"}, &out));
  EXPECT_EQ("frontend is not initialized", log.Last());
  // The table is checked first, so the null Chinese converter goes unmentioned. A null English
  // converter is accepted, as Init(false) relies on.
  EXPECT_EQ(-1, fresh.Initialize(PhonemeIdTable(), nullptr, nullptr));
  EXPECT_EQ("phoneme ID map must not be empty", log.Last());
  EXPECT_EQ(-1, fresh.Initialize(Table(), nullptr, nullptr));
  EXPECT_EQ("Chinese G2P must not be null", log.Last());

  Init(false);
  // Called directly, as the Convert helper passes its own output.
  EXPECT_EQ(-1, frontend_.ConvertSentences({"你好"}, nullptr));
  EXPECT_EQ("frontend output must not be null", log.Last());
  EXPECT_EQ(-1, Convert({}));
  EXPECT_EQ("frontend segments must not be empty", log.Last());
  EXPECT_EQ(-1, Convert({"你好", ""}));
  EXPECT_EQ("frontend segment must not be empty", log.Last());
  // Not in the script, so ScriptedG2p's own -7 has to come through instead of a general -1.
  EXPECT_EQ(-7, Convert({"不在"}));
  // The byte 0xFF occurs in no valid UTF-8 text.
  EXPECT_EQ(-1, Convert({"\xFF"}));

  struct Case {
    const char* name;
    G2pResult result;
    const char* message;
  };
  // In the third row word_ends=1 counts the flags that are set, not the vector's length of 2.
  // Initial and final share one tone token, so their tones have to agree, and an initial has to be
  // followed by its final: a mark, an unknown symbol or the end of the run leaves the syllable
  // incomplete. Tone 6 fails because the table stops at "5".
  const Case kCases[] = {
      {"unaligned", Result({"n", "i"}, {3}, 0),
       "frontend G2P returned unaligned output: phonemes=2 tones=1 languages=2"},
      {"unaligned word ends", Result({"n", "i"}, {3, 3}, 0, {1}),
       "frontend G2P returned unaligned word boundaries: phonemes=2 word_ends=1"},
      {"unaligned words", Result({"n", "i"}, {3, 3}, 0, {0, 1}, {{"a", 0}, {"b", 0}}),
       "frontend G2P returned unaligned words: word_ends=1 words=2"},
      {"tones differ", Result({"n", "i"}, {3, 4}, 0),
       "Chinese initial and final have different tones"},
      {"initial alone", Result({"n"}, {3}, 0), "Chinese G2P returned an incomplete syllable"},
      {"initial before punctuation", Result({"n", "，"}, {3, 0}, 0),
       "Chinese G2P returned an incomplete syllable"},
      {"initial before unknown", Result({"n", "#"}, {3, 3}, 0),
       "Chinese G2P returned an incomplete syllable before unknown symbol"},
      {"tone missing from the voice", Result({"n", "i"}, {6, 6}, 0),
       "model has no token ID for Chinese tone: 6"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    chinese_["你好"] = c.result;
    Init(false);
    EXPECT_EQ(-1, Convert({"你好"}));
    EXPECT_EQ(c.message, log.Last());
  }
}

// Both real converters on the test builder's pack, and the table of the
// symbols they give.
void InitRealConverters(Frontend* frontend, PhonemeIdTable* table) {
  // The directory and the pack are local, while the frontend is used after this function returns.
  // The image is read into memory before it is loaded.
  files_test::TempDir dir;
  const std::string path = dir.Child("image").value();
  int exit_code = -1;
  test_support::RunCommand(
      test_support::PythonPath() + " " MIRAVA_TEST_SOURCE_DIR
                                   "/tests/sdk/sonaric/tts/offline/resources/pack_builder.py 00 00",
      "[[\"" + path + "\", {\"raw\": true, \"chinese\": \"sandhi\", \"english\": \"valid\"}]]",
      &exit_code);
  ASSERT_EQ(0, exit_code);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  CommonResourcePack pack;
  ASSERT_EQ(0, pack.LoadImage(std::make_shared<const ResourceBytes>(data.begin(), data.end())));

  std::vector<std::string> symbols = {"_",    "^",    "$",    "，",   "。",   "n",    "i",
                                      "h",    "ao",   "1",    "2",    "3",    "4",    "5",
                                      "EN: ", "EN:.", "EN:,", "EN:?", "EN:!", "EN::", "EN:;"};
  // Split at white space, hence the space that ends a literal before the next one joins it. "EN: "
  // contains a space itself and so is listed above.
  std::istringstream arpabet(
      "AA0 AA1 AA2 AE0 AE1 AE2 AH0 AH1 AH2 AO0 AO1 AO2 AW0 AW1 AW2 AY0 AY1 AY2 B CH D DH EH0 EH1 "
      "EH2 ER0 ER1 ER2 EY0 EY1 EY2 F G HH IH0 IH1 IH2 IY0 IY1 IY2 JH K L M N NG OW0 OW1 OW2 OY0 "
      "OY1 OY2 P R S SH T TH UH0 UH1 UH2 UW UW0 UW1 UW2 V W Y Z ZH");
  for (std::string symbol; arpabet >> symbol;)
    symbols.push_back("EN:" + symbol);
  // Ids are positions in the list, "_" being 0. A symbol listed twice would be skipped by emplace
  // and leave no gap, as the next id is the map's size.
  std::unordered_map<std::string, int32_t> map;
  for (const std::string& symbol : symbols)
    map.emplace(symbol, static_cast<int32_t>(map.size()));
  ASSERT_EQ(0, table->Build(map, static_cast<int32_t>(map.size())));

  auto chinese = std::make_unique<ChineseG2p>();
  chinese->set_segmentation_mode(2);
  ASSERT_EQ(0, chinese->LoadResources(pack));
  auto english = std::make_unique<EnglishG2p>();
  // The same table goes to the English converter and the frontend, so it has to be built before
  // either.
  ASSERT_EQ(0, english->Initialize(pack, *table));
  ASSERT_EQ(0, frontend->Initialize(*table, std::move(chinese), std::move(english)));
}

// The ids of 你好，Hello world。 ("|" is the English space symbol "EN: ").
std::vector<int32_t> HelloWorldIds(const PhonemeIdTable& table) {
  // Hides the file-level kSymbols. 你 carries tone 2, not 3, because a third tone before another
  // third tone is spoken as a second. The tests below index these 34 symbols by position, from 0.
  const char* const kSymbols[] = {
      "^", "，",     "_", "n",      "i", "2",    "_", "h",      "ao", "3", "_", "，",
      "_", "EN:HH",  "_", "EN:AH0", "_", "EN:L", "_", "EN:OW1", "_",  "|", "_", "EN:W",
      "_", "EN:ER1", "_", "EN:L",   "_", "EN:D", "_", "。",     "_",  "$"};
  std::vector<int32_t> ids;
  for (const char* symbol : kSymbols)
    ids.push_back(table.Find(std::string(symbol) == "|" ? "EN: " : symbol));
  return ids;
}

TEST(FrontendConvertersTest, MixedSentence) {
  Frontend frontend;
  PhonemeIdTable table;
  // An ASSERT inside the helper returns from the helper alone; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(InitRealConverters(&frontend, &table));

  FrontendOutput out;
  const std::string text = "你好，Hello world。";
  ASSERT_EQ(0, frontend.ConvertSentences({text}, &out));
  EXPECT_EQ(HelloWorldIds(table), out.token_ids);
  const size_t tokens = out.token_ids.size();
  // ASSERT, as the lines below index these vectors.
  ASSERT_EQ(tokens, out.pad_within_word.size());
  ASSERT_EQ(tokens, out.is_tone.size());
  ASSERT_EQ(tokens, out.word_index.size());
  EXPECT_EQ(1, out.pad_within_word[6]);   // after 你, inside 你好
  EXPECT_EQ(0, out.pad_within_word[10]);  // after 好, the word's end
  EXPECT_EQ(1, out.is_tone[5]);
  EXPECT_EQ(0, out.word_index[3]);
  EXPECT_EQ(1, out.word_index[11]);
  EXPECT_EQ(-1, out.word_index[13]);  // English
  EXPECT_EQ(2, out.word_index[31]);
  ASSERT_EQ(3u, out.words.size());
  EXPECT_EQ("你好", out.words[0].text);
  EXPECT_EQ(1, out.words[0].in_lexicon);
  EXPECT_EQ(0, out.words[0].byte_begin);
  EXPECT_EQ(6, out.words[0].byte_end);
  EXPECT_EQ(6, out.words[1].byte_begin);
  // The English run makes no word but still takes up bytes: "Hello world" fills 9 to 20, and 。
  // follows up to 23.
  EXPECT_EQ(20, out.words[2].byte_begin);
  EXPECT_EQ(23, out.words[2].byte_end);
}

// Unbroken runs of hundreds of characters inside the sentence: the rest of
// it comes out as without them. A web address is not read at all, whatever
// its length. A base64 string reads as the words between its marks, which
// the English converter takes as separators, as it does spaces.
TEST(FrontendConvertersTest, LongUnbrokenRunsInASentence) {
  Frontend frontend;
  PhonemeIdTable table;
  ASSERT_NO_FATAL_FAILURE(InitRealConverters(&frontend, &table));
  const std::vector<int32_t> hello_world = HelloWorldIds(table);

  // 700 characters.
  std::string url = "https://example.com/files?id=";
  // 29 characters so far, 670 from the loop and the final x make 700.
  for (int i = 0; i < 67; ++i)
    url += "ab12cd34ef";
  url += "x";
  ASSERT_EQ(700u, url.size());
  FrontendOutput out;
  ASSERT_EQ(0, frontend.ConvertSentences({"你好，Hello " + url + " world。"}, &out));
  // Cutting out the address leaves more than one space between the words, yet the ids hold a
  // single space symbol.
  EXPECT_EQ(hello_world, out.token_ids);

  // 720 characters: the bytes 0 to 255 twice, then 0 to 27.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 540; ++i)
    bytes.push_back(static_cast<uint8_t>(i));
  // 540 bytes give 540 / 3 * 4 = 720 characters, and EVP_EncodeBlock writes a NUL after them. Its
  // return value leaves that NUL out, so resize drops it. As 540 divides by 3, no = is added at
  // the end.
  std::string base64(721, '\0');
  base64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<uint8_t*>(&base64[0]), bytes.data(), bytes.size())));
  ASSERT_EQ(720u, base64.size());
  std::string spaced = base64;
  for (char& c : spaced) {
    if (c == '+' || c == '/')
      c = ' ';
  }
  ASSERT_EQ(0, frontend.ConvertSentences({"你好，Hello " + base64 + " world。"}, &out));
  // Copied, because the next call writes over out.
  const std::vector<int32_t> ids = out.token_ids;
  ASSERT_EQ(0, frontend.ConvertSentences({"你好，Hello " + spaced + " world。"}, &out));
  EXPECT_EQ(out.token_ids, ids);
  // 你好，Hello and its space, the string's words, then world。
  const size_t head = 23;
  // Positions 0 to 22 run up to the PAD after the space symbol; from EN:W at 23 on, 11 ids remain.
  const size_t tail = hello_world.size() - head;
  // More than 54 ids shows that the string was read and not dropped, and keeps the head of 23 and
  // the tail of 11 from overlapping.
  ASSERT_GT(ids.size(), hello_world.size() + 20);
  EXPECT_EQ(std::vector<int32_t>(hello_world.begin(), hello_world.begin() + head),
            std::vector<int32_t>(ids.begin(), ids.begin() + head));
  EXPECT_EQ(std::vector<int32_t>(hello_world.end() - tail, hello_world.end()),
            std::vector<int32_t>(ids.end() - tail, ids.end()));
}

}  // namespace
}  // namespace sonaric
