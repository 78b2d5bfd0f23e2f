// The offline text frontend's cost per 100 characters of a 2,000-character
// mixed Chinese and English paragraph (numbers, dates, money, units, an
// e-mail address): document normalisation, synthesis-group building, and the
// conversion of every group into tokens with scripted converters (so the
// frontend's own work: language runs, run normalisation, token assembly).
// espeak-ng's text-to-phoneme call on the same paragraph is the reference
// (its Mandarin voice, which reads the English words too).
//
//   offline_text_bench [--benchmark_filter=...]
//
// The counter "time_per_100_chars" is the figure to read (aim: under 2 ms).
// BM_LongRun times a sentence around an unbroken run of 25, 50 and 100 kB of
// one character ("time_per_kB", flat when the time is linear).
// BM_SegmenterMarks times the offline pipeline's cuts (the sentence slices,
// then the groups of each) and BM_MoneySentences the Chinese normaliser's
// money rule on 4, 16, 64 and 256 kB of text dense in marks ("time_per_kB",
// flat when the time is linear).
//
// The converters run on a pack the test builder makes at start-up (a minute
// or two): the CMU section from festlex-cmu's lexicon (about 100,000 words),
// the character section from unicode-data's Unihan readings (41,420
// characters) and generated phrase and lexicon tables of 300,000 entries
// each. Its loading (decryption, inflation, validation and indexing) is
// measured next to decryption and inflation alone, and each converter on a
// 2,000-character paragraph next to espeak-ng's voice of that language.
#include <espeak-ng/speak_lib.h>
#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchmark/benchmark.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/sonaric/tts/offline/internal/frontend/english_g2p.h"
#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace {

using sonaric::G2pResult;

constexpr size_t kParagraphChars = 2000;

// 2,000 code points cut from a repeated mixed passage.
std::string Paragraph() {
  static const char kPassage[] =
      "2024年3月5日上午9:30，我们在北京参加了AI大会，门票价格是$25.50，"
      "会场面积约为1,200平方米。The keynote speaker, Dr. Smith, said that 85% of the models "
      "run on-device. 他说：“未来3到5年，语音合成会更自然。”如有问题请发邮件到info@example.com，"
      "或拨打400-123-4567咨询。Temperature was 23.5℃, and the wind blew at 12km/h! ";
  std::string text;
  size_t chars = 0;
  while (chars < kParagraphChars) {
    std::vector<sonaric::Utf8Codepoint> points;
    sonaric::DecodeUtf8(kPassage, &points);
    for (const sonaric::Utf8Codepoint& point : points) {
      if (chars == kParagraphChars)
        break;
      text.append(kPassage + point.byte_offset, point.byte_length);
      ++chars;
    }
  }
  return text;
}

// One syllable per Han character, one symbol per other mark: the shape a
// real converter gives, at almost no cost of its own.
class ChineseStandIn : public sonaric::G2p {
 public:
  int Convert(const std::string& text, G2pResult* out) override {
    out->Clear();
    std::vector<sonaric::Utf8Codepoint> points;
    if (sonaric::DecodeUtf8(text, &points) != 0)
      return -1;
    for (const sonaric::Utf8Codepoint& point : points) {
      if (sonaric::IsHan(point.codepoint)) {
        Add(out, "n", 1);
        Add(out, "i", 1);
      } else {
        Add(out, text.substr(point.byte_offset, point.byte_length), 0);
      }
    }
    return 0;
  }

 private:
  static void Add(G2pResult* out, std::string phoneme, int32_t tone) {
    out->phonemes.push_back(std::move(phoneme));
    out->tones.push_back(tone);
    out->languages.push_back(0);
  }
};

// One symbol per letter and per clause mark.
class EnglishStandIn : public sonaric::G2p {
 public:
  int Convert(const std::string& text, G2pResult* out) override {
    out->Clear();
    for (char c : text) {
      if (sonaric::IsAsciiLetter(static_cast<unsigned char>(c)))
        out->phonemes.push_back("EN:AH0");
      else if (c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':')
        out->phonemes.push_back(std::string("EN:") + c);
      else
        continue;
      out->tones.push_back(0);
      out->languages.push_back(1);
    }
    return 0;
  }
};

sonaric::PhonemeIdTable Table() {
  std::unordered_map<std::string, int32_t> map;
  for (const char* symbol :
       {"_", "^", "$", "，", "。",     "！",   "？",   "：",   "；",   "、",   "n",    "i", "1",
        "2", "3", "4", "5",  "EN:AH0", "EN:,", "EN:.", "EN:!", "EN:?", "EN:;", "EN::", "“", "”"})
    map.emplace(symbol, static_cast<int32_t>(map.size()));
  sonaric::PhonemeIdTable table;
  table.Build(map, static_cast<int32_t>(map.size()));
  return table;
}

void PerHundredChars(benchmark::State& state) {
  state.counters["time_per_100_chars"] = benchmark::Counter(
      static_cast<double>(kParagraphChars) / 100,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_NormalizeText(benchmark::State& state) {
  const std::string paragraph = Paragraph();
  sonaric::Frontend frontend;
  frontend.Initialize(Table(), std::make_unique<ChineseStandIn>(), nullptr);
  std::string out;
  for (auto _ : state) {
    frontend.NormalizeText(paragraph, &out);
    benchmark::DoNotOptimize(out.data());
  }
  PerHundredChars(state);
}
BENCHMARK(BM_NormalizeText)->Unit(benchmark::kMicrosecond);

void BM_BuildSynthesisGroups(benchmark::State& state) {
  const std::string paragraph = Paragraph();
  std::vector<std::vector<std::string>> groups;
  for (auto _ : state) {
    sonaric::TextSegmenter::BuildSynthesisGroups(sonaric::TextSegmenterLimits(), paragraph,
                                                 &groups);
    benchmark::DoNotOptimize(groups.data());
  }
  state.counters["groups"] = static_cast<double>(groups.size());
  PerHundredChars(state);
}
BENCHMARK(BM_BuildSynthesisGroups)->Unit(benchmark::kMicrosecond);

void BM_Convert(benchmark::State& state) {
  sonaric::Frontend frontend;
  frontend.Initialize(Table(), std::make_unique<ChineseStandIn>(),
                      std::make_unique<EnglishStandIn>());
  std::string normalized;
  frontend.NormalizeText(Paragraph(), &normalized);
  std::vector<std::vector<std::string>> groups;
  sonaric::TextSegmenter::BuildSynthesisGroups(sonaric::TextSegmenterLimits(), normalized, &groups);
  sonaric::FrontendOutput out;
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const std::vector<std::string>& group : groups) {
      if (frontend.ConvertSentences(group, &out) != 0) {
        state.SkipWithError("conversion failed");
        return;
      }
      tokens += out.token_ids.size();
    }
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  PerHundredChars(state);
}
BENCHMARK(BM_Convert)->Unit(benchmark::kMicrosecond);

// All three stages as the engine runs them on a request.
void BM_WholeFrontend(benchmark::State& state) {
  const std::string paragraph = Paragraph();
  sonaric::Frontend frontend;
  frontend.Initialize(Table(), std::make_unique<ChineseStandIn>(),
                      std::make_unique<EnglishStandIn>());
  std::string normalized;
  std::vector<std::vector<std::string>> groups;
  sonaric::FrontendOutput out;
  for (auto _ : state) {
    frontend.NormalizeText(paragraph, &normalized);
    sonaric::TextSegmenter::BuildSynthesisGroups(sonaric::TextSegmenterLimits(), normalized,
                                                 &groups);
    for (const std::vector<std::string>& group : groups)
      frontend.ConvertSentences(group, &out);
  }
  PerHundredChars(state);
}
BENCHMARK(BM_WholeFrontend)->Unit(benchmark::kMicrosecond);

// A sentence around an unbroken run of one character, 25, 50 and 100 kB
// long: all three stages as in BM_WholeFrontend. The second argument is the
// character's code: a digit and a letter, which the patterns repeat over
// (the segmenter cuts such a run into groups by length), and a slash and a
// space, which no length cut splits. The counter "time_per_kB" stays flat
// when the frontend reads such a run in linear time.
void BM_LongRun(benchmark::State& state) {
  const size_t run_bytes = static_cast<size_t>(state.range(0)) * 1000;
  const std::string text =
      "他说" + std::string(run_bytes, static_cast<char>(state.range(1))) + "是什么意思。";
  sonaric::Frontend frontend;
  frontend.Initialize(Table(), std::make_unique<ChineseStandIn>(),
                      std::make_unique<EnglishStandIn>());
  std::string normalized;
  std::vector<std::vector<std::string>> groups;
  sonaric::FrontendOutput out;
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    if (frontend.NormalizeText(text, &normalized) != 0 ||
        sonaric::TextSegmenter::BuildSynthesisGroups(sonaric::TextSegmenterLimits(), normalized,
                                                     &groups) != 0) {
      state.SkipWithError("normalization or segmentation failed");
      return;
    }
    for (const std::vector<std::string>& group : groups) {
      if (frontend.ConvertSentences(group, &out) != 0) {
        state.SkipWithError("conversion failed");
        return;
      }
      tokens += out.token_ids.size();
    }
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["time_per_kB"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LongRun)
    ->ArgsProduct({{25, 50, 100}, {'7', 'x', '/', ' '}})
    ->ArgNames({"kB", "char"})
    ->Unit(benchmark::kMillisecond);

// |bytes| of |piece| repeated.
std::string RepeatTo(const std::string& piece, size_t bytes) {
  std::string text;
  while (text.size() < bytes)
    text += piece;
  return text;
}

void PerKilobyte(benchmark::State& state) {
  state.counters["time_per_kB"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Texts dense in the marks that end sentences and clauses, each mark a
// place where the segmenter asks whether it lies inside a web address.
const char* const kMarkPieces[] = {"x!", "a,", "\u3042?", "Wow!Great!"};

void BM_SegmenterMarks(benchmark::State& state) {
  const std::string text =
      RepeatTo(kMarkPieces[state.range(1)], static_cast<size_t>(state.range(0)) * 1024);
  std::vector<std::string> slices;
  std::vector<std::vector<std::string>> groups;
  size_t group_count = 0;
  for (auto _ : state) {
    group_count = 0;
    if (sonaric::TextSegmenter::SplitSentences(text, 1, sonaric::TextSegmenterLimits(), &slices) !=
        0) {
      state.SkipWithError("splitting failed");
      return;
    }
    for (const std::string& slice : slices) {
      sonaric::TextSegmenter::BuildSynthesisGroups(sonaric::TextSegmenterLimits(), slice, &groups);
      group_count += groups.size();
    }
  }
  state.counters["groups"] = static_cast<double>(group_count);
  PerKilobyte(state);
}
BENCHMARK(BM_SegmenterMarks)
    ->ArgsProduct({{4, 16, 64, 256}, {0, 1, 2, 3}})
    ->ArgNames({"kB", "piece"})
    ->Unit(benchmark::kMillisecond);

// Money in every short Chinese sentence: each amount asks which sentence
// it starts in.
void BM_MoneySentences(benchmark::State& state) {
  const std::string text =
      RepeatTo("\u4ef7\u683c$5\u3002", static_cast<size_t>(state.range(0)) * 1024);
  std::string normalized;
  for (auto _ : state) {
    if (sonaric::ChineseTextNormalizer::NormalizeDocument(text, &normalized) != 0) {
      state.SkipWithError("normalization failed");
      return;
    }
    benchmark::DoNotOptimize(normalized.data());
  }
  PerKilobyte(state);
}
BENCHMARK(BM_MoneySentences)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->ArgName("kB")
    ->Unit(benchmark::kMillisecond);

void BM_EspeakTextToPhonemes(benchmark::State& state) {
  if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0 ||
      espeak_SetVoiceByName("cmn") != EE_OK) {
    state.SkipWithError("espeak-ng is not available");
    return;
  }
  const std::string paragraph = Paragraph();
  size_t phonemes = 0;
  for (auto _ : state) {
    phonemes = 0;
    const void* text = paragraph.c_str();
    while (text) {
      const char* out = espeak_TextToPhonemes(&text, espeakCHARS_UTF8, 0);
      if (out)
        phonemes += strlen(out);
    }
  }
  state.counters["phoneme_bytes"] = static_cast<double>(phonemes);
  PerHundredChars(state);
}
BENCHMARK(BM_EspeakTextToPhonemes)->Unit(benchmark::kMicrosecond);

// A realistic pack, built once per process; "" when the builder failed.
const std::string& RealisticPack() {
  static const std::string* path = [] {
    auto* made = new std::string("/tmp/offline_text_bench_pack.bin");
    const sonaric::ResourceKeySlot slot =
        sonaric::DefaultResourceKeySlot(sonaric::kCommonResourceKeySlot);
    std::string seeds;
    for (const auto* seed : {&slot.key_seed, &slot.nonce_seed}) {
      seeds += " ";
      for (uint8_t byte : *seed) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", byte);
        seeds += hex;
      }
    }
    const std::string command =
        "echo '[[\"" + *made +
        "\", {\"english\": \"valid\", \"realistic\": true, \"chinese\": \"realistic\"}]]' | "
        "/usr/bin/python3 " MIRAVA_SOURCE_DIR
        "/tests/sdk/sonaric/tts/offline/resources/pack_builder.py" +
        seeds;
    if (system(command.c_str()) != 0)
      made->clear();
    return made;
  }();
  return *path;
}

// About 2,000 characters of English prose with numbers and amounts.
std::string EnglishParagraph() {
  static const char kPassage[] =
      "The quick brown fox jumped over the lazy dog near the river bank. On March 5th, 2024, "
      "the committee approved a budget of $25.50 per person, about 85% of last year's figure. "
      "Several hundred people attended the meeting, and most of them agreed that the new "
      "library should open before the winter holidays. ";
  std::string text;
  while (text.size() < kParagraphChars)
    text += kPassage;
  return text.substr(0, kParagraphChars);
}

void BM_DecryptAndInflate(benchmark::State& state) {
  if (RealisticPack().empty()) {
    state.SkipWithError("the pack builder failed");
    return;
  }
  sonaric::ResourceBytes image;
  for (auto _ : state) {
    sonaric::DecryptResourceArchive(sonaric::kCommonResourceKeySlot, RealisticPack(), true,
                                    sonaric::kMaxCommonResourceImageSize, &image);
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["image_bytes"] = static_cast<double>(image.size());
}
BENCHMARK(BM_DecryptAndInflate)->Unit(benchmark::kMillisecond);

void BM_LoadPackWithBothSections(benchmark::State& state) {
  if (RealisticPack().empty()) {
    state.SkipWithError("the pack builder failed");
    return;
  }
  for (auto _ : state) {
    sonaric::CommonResourcePack pack;
    sonaric::EnglishG2pResources english;
    sonaric::ChineseResourcePack chinese;
    if (pack.Load(RealisticPack()) != 0 ||
        sonaric::EnglishResourcePack::Load(&english, pack) != 0 || chinese.Load(pack) != 0) {
      state.SkipWithError("the pack did not load");
      return;
    }
  }
}
BENCHMARK(BM_LoadPackWithBothSections)->Unit(benchmark::kMillisecond);

// A Chinese paragraph of about 2,000 characters.
std::string ChineseParagraph() {
  static const char kPassage[] =
      "我们今天在北京参加了一个很重要的会议，大家讨论了未来几年的发展计划。"
      "会上有很多专家发表了自己的看法，他们认为语音合成技术会越来越自然。"
      "不过也有人担心，这些技术可能会被用在不好的地方。";
  std::string text;
  size_t chars = 0;
  std::vector<sonaric::Utf8Codepoint> points;
  sonaric::DecodeUtf8(kPassage, &points);
  while (chars < kParagraphChars) {
    for (const sonaric::Utf8Codepoint& point : points) {
      if (chars == kParagraphChars)
        break;
      text.append(kPassage + point.byte_offset, point.byte_length);
      ++chars;
    }
  }
  return text;
}

void BM_ChineseConvert(benchmark::State& state) {
  sonaric::CommonResourcePack pack;
  sonaric::ChineseG2p g2p;
  g2p.set_segmentation_mode(2);
  if (RealisticPack().empty() || pack.Load(RealisticPack()) != 0 || g2p.LoadResources(pack) != 0) {
    state.SkipWithError("the pack did not load");
    return;
  }
  const std::string paragraph = ChineseParagraph();
  sonaric::G2pResult result;
  for (auto _ : state) {
    g2p.Convert(paragraph, &result);
    benchmark::DoNotOptimize(result.phonemes.data());
  }
  state.counters["phonemes"] = static_cast<double>(result.phonemes.size());
  PerHundredChars(state);
}
BENCHMARK(BM_ChineseConvert)->Unit(benchmark::kMicrosecond);

void BM_EspeakChinese(benchmark::State& state) {
  if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0 ||
      espeak_SetVoiceByName("cmn") != EE_OK) {
    state.SkipWithError("espeak-ng is not available");
    return;
  }
  const std::string paragraph = ChineseParagraph();
  for (auto _ : state) {
    const void* text = paragraph.c_str();
    while (text)
      benchmark::DoNotOptimize(espeak_TextToPhonemes(&text, espeakCHARS_UTF8, 0));
  }
  PerHundredChars(state);
}
BENCHMARK(BM_EspeakChinese)->Unit(benchmark::kMicrosecond);

void BM_LoadPackWithEnglishSections(benchmark::State& state) {
  if (RealisticPack().empty()) {
    state.SkipWithError("the pack builder failed");
    return;
  }
  size_t cmu_entries = 0;
  for (auto _ : state) {
    sonaric::CommonResourcePack pack;
    sonaric::EnglishG2pResources resources;
    if (pack.Load(RealisticPack()) != 0 ||
        sonaric::EnglishResourcePack::Load(&resources, pack) != 0) {
      state.SkipWithError("the pack did not load");
      return;
    }
    cmu_entries = resources.cmu_positions.size();
  }
  state.counters["cmu_entries"] = static_cast<double>(cmu_entries);
}
BENCHMARK(BM_LoadPackWithEnglishSections)->Unit(benchmark::kMillisecond);

void BM_EnglishConvert(benchmark::State& state) {
  sonaric::CommonResourcePack pack;
  if (RealisticPack().empty() || pack.Load(RealisticPack()) != 0) {
    state.SkipWithError("the pack did not load");
    return;
  }
  std::unordered_map<std::string, int32_t> map;
  for (const char* symbol : {"^", "$", "_", "EN: ", "EN:.", "EN:,", "EN:?", "EN:!", "EN::", "EN:;"})
    map.emplace(symbol, static_cast<int32_t>(map.size()));
  sonaric::EnglishG2pResources probe;
  sonaric::EnglishResourcePack::Load(&probe, pack);
  for (size_t i = 4; i < probe.oov_phonemes.size(); ++i)
    map.emplace("EN:" + probe.oov_phonemes[i], static_cast<int32_t>(map.size()));
  sonaric::PhonemeIdTable table;
  table.Build(map, static_cast<int32_t>(map.size()));
  sonaric::EnglishG2p g2p;
  if (g2p.Initialize(pack, table) != 0) {
    state.SkipWithError("the converter did not initialise");
    return;
  }
  const std::string paragraph = EnglishParagraph();
  sonaric::G2pResult result;
  for (auto _ : state) {
    g2p.Convert(paragraph, &result);
    benchmark::DoNotOptimize(result.phonemes.data());
  }
  state.counters["phonemes"] = static_cast<double>(result.phonemes.size());
  PerHundredChars(state);
}
BENCHMARK(BM_EnglishConvert)->Unit(benchmark::kMicrosecond);

void BM_EspeakEnglish(benchmark::State& state) {
  if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0 ||
      espeak_SetVoiceByName("en") != EE_OK) {
    state.SkipWithError("espeak-ng is not available");
    return;
  }
  const std::string paragraph = EnglishParagraph();
  for (auto _ : state) {
    const void* text = paragraph.c_str();
    while (text)
      benchmark::DoNotOptimize(espeak_TextToPhonemes(&text, espeakCHARS_UTF8, 0));
  }
  PerHundredChars(state);
}
BENCHMARK(BM_EspeakEnglish)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
