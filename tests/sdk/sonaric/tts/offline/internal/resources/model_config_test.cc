/*
 * Checks loading of a voice folder's configuration: reading config.json, validating it, filling
 * the symbol table and finding the graph files. VoiceFolder writes a temporary folder and runs
 * ModelConfig::Load on it, while Config builds JSON text that loads as it stands, so a test can
 * break one member at a time. Failures are told apart by the last logged message, as Load itself
 * returns just 0 or -1. Files that load are flattened to text by Describe and compared with what a
 * Python script prints for the same JSON. The last tests cover the file name, path and text
 * reading helpers.
 */
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/strings/stringprintf.h"
#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

// PhonemeTableAndFiles pairs these by index with its labels, so the order must stay encoder param,
// encoder bin, decoder param, decoder bin.
const char* const kGraphFiles[] = {"encdp.vexa.miravaparams", "encdp.vexa.miravabin",
                                   "flowdec.vexa.miravaparams", "flowdec.vexa.miravabin"};

// A voice folder with the four graph files and the given config.json.
class VoiceFolder {
 public:
  // The rate goes into the file names here and into Load later, so both sides look for the same
  // files. With 16000 the folder holds config_16k.json; with 0 the names stay plain.
  explicit VoiceFolder(const std::string& config, int32_t rate = 0) : rate_(rate) {
    files_test::WriteText(dir_.Child(ResourceFileName("config.json", rate)), config);
    // One byte of content is enough: Load succeeds on these folders, so it needs the graph files
    // to be present but does not parse them.
    for (const char* name : kGraphFiles)
      files_test::WriteText(dir_.Child(ResourceFileName(name, rate)), "x");
  }
  std::string path() const { return dir_.path().value(); }
  // 0, or -1 with the last logged message in |error|.
  int Load(ModelConfig* config, PhonemeIdTable* phonemes, std::string* error = nullptr) {
    // The capture must exist before Load runs, or the message would be missed.
    offline_test::OfflineLogLines log;
    const int result = ModelConfig::Load(path(), rate_, config, phonemes);
    if (error)
      *error = log.Last();
    return result;
  }

 private:
  files_test::TempDir dir_;
  int32_t rate_;
};

// A valid configuration; |members| replace or add root members (a member
// given as "name": null-less text), |drop| removes one.
std::string Config(const std::map<std::string, std::string>& members = {},
                   const std::string& drop = "") {
  // The values fit together: num_symbols is 4 and the map gives the ids 0 to 3 once each. Changing
  // one without the other makes the configuration invalid. hidden_channels and the two long_pad
  // members are left out, so their defaults apply.
  std::map<std::string, std::string> all = {
      {"phoneme_type", "\"mixed\""},
      {"audio", "{\"sample_rate\": 22050, \"quality\": \"high\"}"},
      {"num_symbols", "4"},
      {"num_speakers", "1"},
      {"hop_length", "256"},
      {"speaker_id_map", "{\"default\": 0}"},
      {"inference", "{\"noise_scale\": 0.667, \"length_scale\": 1, \"noise_w\": 0.8}"},
      {"phoneme_id_map", "{\"_\": [0], \"^\": [1], \"$\": [2], \"a\": [3]}"},
  };
  // Values are pasted in as raw JSON, so a string has to bring its own quotes, as "\"ipa\"" does.
  for (const auto& member : members)
    all[member.first] = member.second;
  // Erasing a name that is not in the map does nothing. The drop comes after the replacements, so
  // it wins when a name is in both.
  all.erase(drop);
  std::string text = "{";
  for (const auto& member : all) {
    // A size above 1 means that a member already follows the opening brace. The map is sorted, so
    // members are written in name order, audio first, whatever order the caller gave.
    if (text.size() > 1)
      text += ", ";
    text += "\"" + member.first + "\": " + member.second;
  }
  return text + "}";
}

// Most of these texts lack required members, yet the reader's error is the one reported:
// validation starts only after the whole text has been read. "{} |x" therefore fails on the
// trailing text and not on the absent sample rate.
TEST(ModelConfigTest, ReaderErrorsNameTheByte) {
  struct Case {
    const char* name;
    std::string marked;  // "|" marks the byte the message names
    const char* message;
  };
  // An array holding containers 64 (65) levels below it.
  const std::string nested64 = std::string(65, '[') + std::string(65, ']');
  // One level too many is reported at the first byte of the whole value, where the mark stands in
  // the case below, not at the bracket that goes too deep.
  const std::string nested65 = std::string(66, '[') + std::string(66, ']');
  // The mark's place depends on the kind of error. A bad integer is named by its first byte, so
  // 2147483648, one above the int32 maximum, is marked before the 2. Errors inside the two maps
  // are named where reading stopped, such as just after a repeated symbol's value or after the
  // escape of a lone low surrogate.
  const Case kCases[] = {
      {"not an object", "|[1]", "expected root object"},
      {"empty", "|", "expected root object"},
      {"missing comma", "{\"num_symbols\": 4 |\"x\": 1}", "expected ',' between root members"},
      {"name not a string", "{|num_symbols: 4}", "expected root member name"},
      {"missing colon", "{\"num_symbols\" |4}", "expected ':' after root member name"},
      {"a decimal integer", "{\"num_symbols\": |3.0}", "num_symbols must be an integer"},
      {"an exponent integer", "{\"hop_length\": |1e3}", "hop_length must be an integer"},
      {"above int32", "{\"num_speakers\": |2147483648}", "num_speakers must be an integer"},
      {"a string integer", "{\"hidden_channels\": |\"192\"}", "hidden_channels must be an integer"},
      {"pad threshold", "{\"long_pad_threshold_frames\": |true}",
       "long_pad_threshold_frames must be an integer"},
      {"pad target", "{\"long_pad_target_frames\": |-}",
       "long_pad_target_frames must be an integer"},
      {"audio not an object", "{\"audio\": |22050}", "invalid audio object"},
      {"audio rate a float", "{\"audio\": {\"sample_rate\": |22050.5}}", "invalid audio object"},
      {"inference beyond f32", "{\"inference\": {\"noise_w\": |1e39}}", "invalid inference object"},
      {"inference a string", "{\"inference\": {\"noise_w\": |\"1\"}}", "invalid inference object"},
      {"phoneme_type a number", "{\"phoneme_type\": |1}", "phoneme_type must be a string"},
      {"an empty id array", "{\"phoneme_id_map\": {\"a\": [|]}}", "invalid phoneme_id_map"},
      {"a repeated symbol", "{\"phoneme_id_map\": {\"a\": 1, \"a\": 2|}}",
       "invalid phoneme_id_map"},
      {"a lone low surrogate", "{\"phoneme_id_map\": {\"\\udc00|\": 1}}", "invalid phoneme_id_map"},
      {"a high surrogate alone", "{\"phoneme_id_map\": {\"\\ud83d|x\": 1}}",
       "invalid phoneme_id_map"},
      {"a control byte in a string", "{\"phoneme_id_map\": {\"a|\tb\": 1}}",
       "invalid phoneme_id_map"},
      {"an unknown escape", "{\"phoneme_id_map\": {\"\\x|\": 1}}", "invalid phoneme_id_map"},
      {"an empty speaker", "{\"speaker_id_map\": {\"\": |0}}", "invalid speaker_id_map"},
      {"a negative speaker", "{\"speaker_id_map\": {\"a\": -1|}}", "invalid speaker_id_map"},
      {"a repeated speaker", "{\"speaker_id_map\": {\"a\": 0, \"a\": 1|}}",
       "invalid speaker_id_map"},
      {"65 nested levels", "{\"extra\": |" + nested65 + "}", "invalid JSON value"},
      {"a bad literal", "{\"extra\": |nul}", "invalid JSON value"},
      {"trailing text", "{} |x", "unexpected trailing data"},
      {"trailing brace", "{}  |}", "unexpected trailing data"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case needs a mark: without one, find gives npos and the erase below throws. Only the
    // first "|" is taken out.
    const size_t offset = c.marked.find('|');
    std::string json = c.marked;
    json.erase(offset, 1);
    VoiceFolder folder(json);
    ModelConfig config;
    PhonemeIdTable phonemes;
    std::string error;
    EXPECT_EQ(-1, folder.Load(&config, &phonemes, &error));
    // Removing the mark shifts only the bytes after it, so its offset is also that of the named
    // byte in the final text. In the missing comma case the mark follows 18 bytes, and the message
    // begins "config.json at byte 18".
    EXPECT_EQ(base::StringFormat("config.json at byte %zu: %s", offset, c.message), error);
  }
  // 64 levels below a skipped value are fine.
  VoiceFolder folder(Config({{"extra", nested64}}));
  ModelConfig config;
  PhonemeIdTable phonemes;
  // Success also shows that a root member the reader does not know is skipped and not refused.
  EXPECT_EQ(0, folder.Load(&config, &phonemes));
}

// These texts are well-formed JSON with members of the right types, so they pass the reader and
// fail on their values. The messages carry no byte offset, unlike the reader's.
TEST(ModelConfigTest, ValidationInOrder) {
  struct Case {
    const char* name;
    std::string json;
    const char* message;
  };
  // Each case keeps the checks before its own satisfied. In "an id twice and one missing" the four
  // entries match num_symbols and every id is in range, but 2 comes twice and 3 never. In "no end
  // symbol" the id 2 goes to "b", so coverage holds and only the missing "$" is left to report.
  // The pad pair half set leaves the target at its default of 0.
  const Case kCases[] = {
      {"phoneme type", Config({{"phoneme_type", "\"ipa\""}}), "phoneme_type must be 'mixed'"},
      {"no sample rate", Config({{"audio", "{}"}}), "sample_rate is invalid"},
      {"rate too high", Config({{"audio", "{\"sample_rate\": 384001}"}}), "sample_rate is invalid"},
      {"hop too long", Config({{"hop_length", "8193"}}), "hop_length is invalid"},
      {"no symbols", Config({}, "num_symbols"), "symbol count must be positive"},
      {"no hidden channels", Config({{"hidden_channels", "0"}}),
       "hidden channel count must be positive"},
      {"pad pair half set", Config({{"long_pad_threshold_frames", "5"}}),
       "long PAD trim configuration is invalid"},
      {"pad threshold below target",
       Config({{"long_pad_threshold_frames", "5"}, {"long_pad_target_frames", "6"}}),
       "long PAD trim configuration is invalid"},
      {"two speakers", Config({{"num_speakers", "2"}}),
       "offline mixed model requires num_speakers=1"},
      {"no speakers", Config({{"speaker_id_map", "{}"}}), "speaker_id_map must not be empty"},
      {"negative noise",
       Config({{"inference", "{\"noise_scale\": -0.1, \"length_scale\": 1, \"noise_w\": 0}"}}),
       "inference.noise_scale is invalid"},
      {"zero length scale",
       Config({{"inference", "{\"noise_scale\": 0, \"length_scale\": 0, \"noise_w\": 0}"}}),
       "inference.length_scale is invalid"},
      {"no noise_w", Config({{"inference", "{\"noise_scale\": 0, \"length_scale\": 1}"}}),
       "inference.noise_w is invalid"},
      {"no phonemes", Config({{"phoneme_id_map", "{}"}}), "phoneme_id_map must not be empty"},
      {"fewer entries than symbols", Config({{"num_symbols", "5"}}),
       "phoneme_id_map does not cover num_symbols"},
      {"an id out of range",
       Config({{"phoneme_id_map", "{\"_\": 0, \"^\": 1, \"$\": 2, \"a\": 4}"}}),
       "phoneme_id_map contains an invalid entry"},
      {"an id twice and one missing",
       Config({{"phoneme_id_map", "{\"_\": 0, \"^\": 1, \"$\": 2, \"a\": 2}"}}),
       "phoneme_id_map does not cover every symbol ID"},
      {"no end symbol", Config({{"phoneme_id_map", "{\"_\": 0, \"^\": 1, \"b\": 2, \"a\": 3}"}}),
       "phoneme_id_map is missing ^, $ or _"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VoiceFolder folder(c.json);
    ModelConfig config;
    PhonemeIdTable phonemes;
    std::string error;
    EXPECT_EQ(-1, folder.Load(&config, &phonemes, &error));
    EXPECT_EQ(c.message, error);
  }
}

// The fields as one text, in the order of ModelConfig, floats at full
// precision, maps sorted.
std::string Describe(const ModelConfig& config, const PhonemeIdTable& phonemes) {
  std::string text = config.phoneme_type + "\n";
  // std::map orders strings by unsigned bytes, the same order as the Python script's sort on
  // s.encode(), so the lines can be compared one to one.
  std::map<std::string, int32_t> speakers(config.speaker_id_map.begin(),
                                          config.speaker_id_map.end());
  for (const auto& speaker : speakers)
    text += base::StringFormat("speaker %s %d\n", speaker.first.c_str(), speaker.second);
  text += base::StringFormat("%d %d %d %d %d %d %d\n", config.sample_rate, config.num_symbols,
                             config.num_speakers, config.hidden_channels, config.hop_length,
                             config.long_pad_threshold_frames, config.long_pad_target_frames);
  // Nine significant digits tell any two different f32 values apart, so a rounding difference in
  // the last bit shows up in the text.
  text += base::StringFormat("%.9g %.9g %.9g\n", config.noise_scale, config.length_scale,
                             config.noise_w);
  std::map<std::string, int32_t> symbols(phonemes.map().begin(), phonemes.map().end());
  for (const auto& symbol : symbols)
    text += base::StringFormat("symbol %s %d\n", symbol.first.c_str(), symbol.second);
  return text;
}

TEST(ModelConfigTest, ValidFilesReadAsPythonReadsThem) {
  // The last file sits on the limits: 8192 is the longest hop accepted, 3.4028234663852886e38 is
  // the largest f32, and 1e-45 rounds to the smallest positive f32, so length_scale is still above
  // zero. Its num_symbols comes twice, and the 3 must win for the ids 0 to 2 to cover it. In the
  // second file noise_w is -0.0, which passes the check for negative values and keeps its sign in
  // the output.
  const std::vector<std::string> kFiles = {
      Config(),
      // Arrays take their first id; escapes and surrogate pairs decode; a
      // later scalar member wins; exponents and negative zero read as numbers.
      Config({{"phoneme_id_map",
               "{\"_\": [0, [1, {\"x\": null}]], \"^\": 1, \"$\": [2], \"\\ud83d\\ude00\": 3, "
               "\"\\u00e9\\n\\\"\\/\\\\\": 4, \"EN:AH0\": 5}"},
              {"num_symbols", "6"},
              {"inference",
               "{\"noise_scale\": 6.67e-1, \"length_scale\": 1.0E0, \"noise_w\": -0.0, "
               "\"other\": [true, false, null, \"s\", -1.5e+2]}"},
              {"hidden_channels", "7"},
              {"long_pad_threshold_frames", "40"},
              {"long_pad_target_frames", "20"},
              {"speaker_id_map", "{\"a\": 0, \"b\": 2147483647}"}}),
      "  {\"phoneme_type\": \"mixed\", \"num_symbols\": 1, \"num_symbols\": 3,\r\n"
      "\t\"audio\": {\"sample_rate\": 16000}, \"hop_length\": 8192, \"num_speakers\": 1,"
      "\"speaker_id_map\": {\"x\": 7}, \"inference\": {\"noise_scale\": 3.4028234663852886e38,"
      "\"length_scale\": 1e-45, \"noise_w\": 0}, \"phoneme_id_map\": {\"_\": 2, \"$\": 1, \"^\": "
      "0}} \n",
  };
  for (const std::string& json : kFiles) {
    SCOPED_TRACE(json);
    VoiceFolder folder(json);
    ModelConfig config;
    PhonemeIdTable phonemes;
    ASSERT_EQ(0, folder.Load(&config, &phonemes));
    // Python's json module, with floats rounded to f32 as the reader keeps
    // them; the last of repeated members wins there too.
    const std::string expected = test_support::RunPython(
        "import json, struct, sys\n"
        "c = json.loads(sys.stdin.read())\n"
        "f = lambda v: '%.9g' % struct.unpack('f', struct.pack('f', v))[0]\n"
        "out = [c['phoneme_type']]\n"
        "for k in sorted(c['speaker_id_map'], key=lambda s: s.encode()):\n"
        "    out.append('speaker %s %d' % (k, c['speaker_id_map'][k]))\n"
        "g = lambda k, d: c.get(k, d)\n"
        "out.append('%d %d %d %d %d %d %d' % (c['audio']['sample_rate'], c['num_symbols'],\n"
        "    c['num_speakers'], g('hidden_channels', 192), c['hop_length'],\n"
        "    g('long_pad_threshold_frames', 0), g('long_pad_target_frames', 0)))\n"
        "i = c['inference']\n"
        "out.append(' '.join(f(i[k]) for k in ('noise_scale', 'length_scale', 'noise_w')))\n"
        "m = c['phoneme_id_map']\n"
        "for k in sorted(m, key=lambda s: s.encode()):\n"
        "    v = m[k][0] if isinstance(m[k], list) else m[k]\n"
        "    out.append('symbol %s %d' % (k, v))\n"
        "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode())\n",
        json);
    // The first and last files leave out hidden_channels and the pad members, so this also pins
    // their defaults to the 192, 0 and 0 written in the script.
    EXPECT_EQ(expected, Describe(config, phonemes));
  }
}

TEST(ModelConfigTest, PhonemeTableAndFiles) {
  // The array for "a" gives 3 and the 6 is ignored; if it counted, it would be out of range for
  // four symbols.
  VoiceFolder folder(Config({{"phoneme_id_map", "{\"_\": 0, \"^\": 1, \"$\": 2, \"a\": [3, 6]}"}}),
                     22050);
  ModelConfig config;
  PhonemeIdTable phonemes;
  ASSERT_EQ(0, folder.Load(&config, &phonemes));
  EXPECT_EQ(3, phonemes.Find("a"));
  EXPECT_EQ(-1, phonemes.Find("b"));
  EXPECT_EQ(0, phonemes.pad_id());
  EXPECT_EQ(1, phonemes.bos_id());
  EXPECT_EQ(2, phonemes.GetEosId());
  // Each graph file in turn missing.
  const char* const kLabels[] = {"encoder-duration-predictor param",
                                 "encoder-duration-predictor bin", "flow-decoder param",
                                 "flow-decoder bin"};
  std::string error;
  // A new folder each round means that exactly one file is missing. For i = 2 the message is
  // "missing flow-decoder param: " and the path ending in flowdec_16k.vexa.miravaparams.
  for (size_t i = 0; i < 4; ++i) {
    VoiceFolder partial(Config(), 16000);
    const std::string missing = JoinPath(partial.path(), ResourceFileName(kGraphFiles[i], 16000));
    // remove succeeds only if the file was there, which proves that the path is the one
    // VoiceFolder wrote.
    ASSERT_EQ(0, remove(missing.c_str()));
    EXPECT_EQ(-1, partial.Load(&config, &phonemes, &error));
    EXPECT_EQ(std::string("missing ") + kLabels[i] + ": " + missing, error);
  }
  // VoiceFolder::Load brings its own capture; the direct calls to ModelConfig::Load below need
  // this one.
  offline_test::OfflineLogLines log;
  // The rate decides the names: this folder has no plain "config_16k.json".
  EXPECT_EQ(-1, ModelConfig::Load(folder.path(), 16000, &config, &phonemes));
  EXPECT_EQ("failed to read file: " + folder.path() + "/config_16k.json", log.Last());
  EXPECT_EQ(-1, ModelConfig::Load("/nonexistent/voice", 0, &config, &phonemes));
  EXPECT_EQ("model directory does not exist: /nonexistent/voice", log.Last());
  // At rate 0 this folder has no config.json either, so the message shows that the output pointer
  // is checked before the file is read.
  EXPECT_EQ(-1, ModelConfig::Load(folder.path(), 0, nullptr, &phonemes));
  EXPECT_EQ("model config output must not be null", log.Last());
}

// The suffix is the rate in whole kilohertz, put before the first dot or at the end of a name
// without one; 0 adds nothing. JoinPath adds a slash only between two non-empty parts that lack
// one, and an absolute second part replaces the first.
TEST(ModelConfigTest, FileNamesAndPaths) {
  EXPECT_EQ("encdp_16k.vexa.miravaparams", ResourceFileName("encdp.vexa.miravaparams", 16000));
  EXPECT_EQ("config_22k.json", ResourceFileName("config.json", 22050));
  EXPECT_EQ("encdp.vexa.miravaparams", ResourceFileName("encdp.vexa.miravaparams", 0));
  EXPECT_EQ("config_16k", ResourceFileName("config", 16000));
  EXPECT_EQ("a/b", JoinPath("a/", "b"));
  EXPECT_EQ("a/b", JoinPath("a", "b"));
  EXPECT_EQ("/abs", JoinPath("a", "/abs"));
  EXPECT_EQ("b", JoinPath("", "b"));
  EXPECT_EQ("a", JoinPath("a", ""));
  EXPECT_FALSE(FileExists(""));
  // A directory does not count as a file, though the path exists.
  EXPECT_FALSE(FileExists("/tmp"));
  EXPECT_TRUE(DirectoryExists("/tmp"));
  offline_test::OfflineLogLines log;
  // The old content shows that a failed read clears the output.
  std::string text = "stale";
  EXPECT_EQ(-1, ReadTextFile("/nonexistent", "x", &text));
  EXPECT_EQ("", text);
  EXPECT_EQ(-1, ReadTextFile("/tmp", "x", nullptr));
  EXPECT_EQ("text output must not be null", log.Last());
}

}  // namespace
}  // namespace sonaric
