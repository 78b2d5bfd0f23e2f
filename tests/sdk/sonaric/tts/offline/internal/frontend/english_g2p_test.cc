/*
 * Checks the conversion of English text to phonemes against packs written by the Python test
 * builder. Initialize joins a loaded pack with a table of the model's symbols and must succeed
 * before Convert is called. Convert takes a word from the dictionaries, picks a reading for
 * homographs, derives endings, spells out capitals or asks the out-of-vocabulary model. That model
 * is also run by itself and compared with an oracle script. The packs are loaded once and shared
 * by the tests of the suite.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p.h"

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

#define RESOURCES_DIR MIRAVA_TEST_SOURCE_DIR "/tests/sdk/sonaric/tts/offline/resources/"

// Loaded packs from the test builder: [0] with every section, [1] without
// the user dictionary.
class EnglishG2pTest : public testing::Test {
 protected:
  // One run of the builder writes both packs. Their bytes are read into memory, so the loaded
  // packs do not need |dir| after this function returns.
  static void SetUpTestSuite() {
    files_test::TempDir dir;
    const std::string full = dir.Child("full").value();
    const std::string no_user = dir.Child("no_user").value();
    int exit_code = -1;
    test_support::RunCommand(
        test_support::PythonPath() + " " RESOURCES_DIR "pack_builder.py 00 00",
        "[[\"" + full + "\", {\"raw\": true, \"english\": \"valid\"}], [\"" + no_user +
            "\", {\"raw\": true, \"english\": \"valid\", \"drop\": [131080]}]]",
        &exit_code);
    ASSERT_EQ(0, exit_code);
    for (const std::string& path : {full, no_user}) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      const std::string data = bytes.str();
      // Stored before the load is checked: a failed ASSERT returns at once, and TearDownTestSuite
      // can still delete the pack.
      packs_[packs_count_] = new CommonResourcePack();
      ASSERT_EQ(0, packs_[packs_count_++]->LoadImage(
                       std::make_shared<const ResourceBytes>(data.begin(), data.end())));
    }
  }
  static void TearDownTestSuite() {
    // Deleting a null slot does nothing, so this also works after a set-up that stopped halfway.
    // Pointers and count are reset so that the suite can be set up again in the same process; a
    // count left at 2 would index past the array.
    for (CommonResourcePack*& pack : packs_) {
      delete pack;
      pack = nullptr;
    }
    packs_count_ = 0;
  }

  // "^", "$", "_" and every symbol the English converter needs, less
  // |missing|.
  static PhonemeIdTable Table(const std::string& missing = "") {
    std::vector<std::string> symbols = {"^",    "$",    "_",    "EN: ", "EN:.",
                                        "EN:,", "EN:?", "EN:!", "EN::", "EN:;"};
    std::istringstream arpabet(
        "AA0 AA1 AA2 AE0 AE1 AE2 AH0 AH1 AH2 AO0 AO1 AO2 AW0 AW1 AW2 AY0 AY1 AY2 B CH D DH EH0 EH1 "
        "EH2 ER0 ER1 ER2 EY0 EY1 EY2 F G HH IH0 IH1 IH2 IY0 IY1 IY2 JH K L M N NG OW0 OW1 OW2 OY0 "
        "OY1 OY2 P R S SH T TH UH0 UH1 UH2 UW UW0 UW1 UW2 V W Y Z ZH");
    std::string symbol;
    while (arpabet >> symbol)
      symbols.push_back("EN:" + symbol);
    std::unordered_map<std::string, int32_t> map;
    // The id is the size of the map before the insertion, so ids run from 0 without a gap even
    // when |missing| is left out. The final size can then be passed to Build as the number of ids.
    for (const std::string& s : symbols) {
      if (s != missing)
        map.emplace(s, static_cast<int32_t>(map.size()));
    }
    PhonemeIdTable table;
    EXPECT_EQ(0, table.Build(map, static_cast<int32_t>(map.size())));
    return table;
  }

  static std::vector<std::string> Phonemes(EnglishG2p* g2p, const std::string& text) {
    // Besides returning the phonemes, this checks what must hold for English output: tone 0 and
    // language 1 for each phoneme.
    G2pResult result;
    EXPECT_EQ(0, g2p->Convert(text, &result));
    EXPECT_EQ(0, ValidateG2pResult(result, "test"));
    for (size_t i = 0; i < result.phonemes.size(); ++i) {
      EXPECT_EQ(0, result.tones[i]);
      EXPECT_EQ(1, result.languages[i]);
    }
    return result.phonemes;
  }

  // "K AE1 T | ," as the converter's phonemes ("|" for the space symbol).
  static std::vector<std::string> Expect(const std::string& symbols) {
    // The stream splits at spaces, so the space symbol could not be written as itself in
    // |symbols|.
    std::vector<std::string> out;
    std::istringstream in(symbols);
    std::string symbol;
    while (in >> symbol)
      out.push_back("EN:" + (symbol == "|" ? std::string(" ") : symbol));
    return out;
  }

  static CommonResourcePack* packs_[2];
  static int packs_count_;
};

CommonResourcePack* EnglishG2pTest::packs_[2] = {nullptr, nullptr};
int EnglishG2pTest::packs_count_ = 0;

TEST_F(EnglishG2pTest, Words) {
  EnglishG2p g2p;
  ASSERT_EQ(0, g2p.Initialize(*packs_[0], Table()));
  struct Case {
    const char* name;
    const char* text;
    const char* phonemes;
  };
  // Endings follow the sound before them: the plural is S after T or P and IH0 Z after Z, the past
  // is IH0 D after T and T after K. Punctuation between words has a space symbol on both sides,
  // but three dots directly after a word have none. A hyphenated word with an entry of its own
  // uses it; otherwise its parts are joined without a space symbol.
  const Case kCases[] = {
      {"a leading A is a word", "A cat", "AH0 | K AE1 T"},
      {"a later A is spelled", "Plan A", "P L AE1 N | EY1"},
      {"a user entry is not spelled", "NASA", "N AE1 S AH0"},
      {"punctuation between words", "Hello, world.", "HH AH0 L OW1 | , | W ER1 L D | ."},
      {"three dots", "cat...", "K AE1 T | . . ."},
      {"plural after T", "cat's", "K AE1 T S"},
      {"plural after P", "jumps", "JH AH1 M P S"},
      {"plural after Z", "buzz's", "B AH1 Z IH0 Z"},
      {"past after T", "wanted", "W AA1 N T IH0 D"},
      {"past after K", "walked", "W AO1 K T"},
      {"a CMU word with a hyphen", "x-ray", "EH1 K S R EY2"},
      {"an unknown hyphenated word", "cat-dog", "K AE1 T D AO1 G"},
      {"a verb after a list-1 word", "we live", "W IY1 | L IH1 V"},
      {"a verb after a list-2 word", "the live", "DH AH0 | L AY1 V"},
      {"a past tense by default", "read", "R EH1 D"},
      {"a past tense after a list-1 word", "I read", "AY1 | R IY1 D"},
      // A noun takes its first reading by default but not after a list-1
      // word; an adjective its second by default but the first after a
      // list-2 word (and not after a list-1 word, as a verb would); any
      // other tag keeps its default, also after a list-2 word.
      {"a noun by default", "bass", "B EY1 S"},
      {"a noun after a list-1 word", "we bass", "W IY1 | B AE1 S"},
      {"an adjective by default", "close", "K L OW1 S"},
      {"an adjective after a list-2 word", "the close", "DH AH0 | K L OW1 Z"},
      {"an adjective after a list-1 word", "we close", "W IY1 | K L OW1 S"},
      {"another tag after a list-2 word", "the lead", "DH AH0 | L EH1 D"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Expect(c.phonemes), Phonemes(&g2p, c.text));
  }

  // Without the user dictionary the same capitals are spelled, with a space symbol between the
  // letters.
  EnglishG2p spelling;
  ASSERT_EQ(0, spelling.Initialize(*packs_[1], Table()));
  EXPECT_EQ(Expect("EH1 N | EY1 | EH1 S | EY1"), Phonemes(&spelling, "NASA"));
}

TEST_F(EnglishG2pTest, OutOfVocabularyModelAgreesWithNumpyAndTorch) {
  EnglishG2p g2p;
  ASSERT_EQ(0, g2p.Initialize(*packs_[0], Table()));
  // The C++ standard fixes the sequence of mt19937 for a given seed, so the same 40 words of 3 to
  // 9 letters are tried in each run.
  std::mt19937 random(5);
  std::string candidates;
  for (int i = 0; i < 40; ++i) {
    for (int n = 3 + static_cast<int>(random() % 7); n > 0; --n)
      candidates.push_back(static_cast<char>('a' + random() % 26));
    candidates.push_back('\n');
  }
  int exit_code = -1;
  const std::string output = test_support::RunCommand(
      test_support::PythonPath() + " " RESOURCES_DIR "oov_oracle.py", candidates, &exit_code);
  ASSERT_EQ(0, exit_code);
  std::istringstream lines(output);
  std::string line;
  int kinds = 0;
  EnglishOovModel model;
  // The separate model is given the converter's resources, so both comparisons below rest on the
  // same weights and phoneme ids.
  ASSERT_EQ(0, model.Initialize(g2p.resources()));
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, word;
    // A line holds the outcome, the word and then the expected ids up to the end of the line.
    fields >> kind >> word;
    std::vector<uint16_t> expected;
    for (int id; fields >> id;)
      expected.push_back(static_cast<uint16_t>(id));
    SCOPED_TRACE(line);
    std::vector<uint16_t> ids;
    // Starts as true, so a rejection shows only if Predict writes false.
    bool produced = true;
    ASSERT_EQ(0, model.Predict(word, &ids, &produced));
    EXPECT_EQ(expected, ids);
    EXPECT_EQ(kind != "rejected", produced);
    // The outcome called full is a prediction of exactly 20 phonemes.
    if (kind == "full") {
      EXPECT_EQ(20u, ids.size());
    }
    // Through the converter: the predicted phonemes, or the word dropped
    // (its letters are not in the main dictionary).
    std::string phonemes;
    for (uint16_t id : expected)
      phonemes += g2p.resources().oov_phonemes[id] + " ";
    EXPECT_EQ(Expect(phonemes), Phonemes(&g2p, word));
    ++kinds;
  }
  // The oracle prints one line per outcome. Without this count, an empty output would pass with
  // nothing compared.
  EXPECT_EQ(3, kinds) << "the oracle found no word of some outcome";

  std::vector<uint16_t> ids;
  bool produced = true;
  // A word of 65 letters and an empty word are no errors: the call returns 0 and says through
  // |produced| that there is no prediction.
  EXPECT_EQ(0, model.Predict(std::string(65, 'a'), &ids, &produced));
  EXPECT_FALSE(produced);
  EXPECT_EQ(0, model.Predict("", &ids, &produced));
  EXPECT_FALSE(produced);
}

TEST_F(EnglishG2pTest, Failures) {
  offline_test::OfflineLogLines log;
  EnglishG2p g2p;
  G2pResult result;
  EXPECT_EQ(-1, g2p.Convert("cat", &result));
  EXPECT_EQ("English G2P is not initialized", log.Last());
  // One table lacks a phoneme and the other a punctuation symbol. A failed Initialize leaves the
  // object ready for another try: the same g2p is refused twice and then accepts the full table.
  EXPECT_EQ(-1, g2p.Initialize(*packs_[0], Table("EN:ZH")));
  EXPECT_EQ("model has no English G2P token: EN:ZH", log.Last());
  EXPECT_EQ(-1, g2p.Initialize(*packs_[0], Table("EN:;")));
  EXPECT_EQ("model has no English G2P token: EN:;", log.Last());
  ASSERT_EQ(0, g2p.Initialize(*packs_[0], Table()));
  // An empty table has none of the needed symbols, so a return of 0 means that it was not
  // examined.
  EXPECT_EQ(0, g2p.Initialize(*packs_[0], PhonemeIdTable()));  // already initialized
  EXPECT_EQ(-1, g2p.Convert("cat", nullptr));
  EXPECT_EQ("English G2P result must not be null", log.Last());
  // A number too large to be written out in words fails the whole call, unlike an unpredictable
  // word, which is dropped from the output.
  EXPECT_EQ(-1, g2p.Convert(std::string(40, '9'), &result));
  EXPECT_EQ("English number exceeds g2p-en normalization range", log.Last());
  EnglishOovModel model;
  std::vector<uint16_t> ids;
  bool produced;
  EXPECT_EQ(-1, model.Predict("a", &ids, &produced));
  EXPECT_EQ("English OOV model is not initialized", log.Last());
  // Resources that were not loaded from a pack are refused at Initialize, before a prediction
  // could use them.
  EnglishG2pResources incomplete;
  EXPECT_EQ(-1, model.Initialize(incomplete));
  EXPECT_EQ("English OOV resources are incomplete", log.Last());
}

}  // namespace
}  // namespace sonaric
