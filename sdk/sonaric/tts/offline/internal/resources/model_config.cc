/*
 * Reads a model's JSON configuration, checks its values and builds the table from phoneme symbols
 * to ids. Loading resets both outputs, reads the text, parses it, validates the values, builds the
 * table and last confirms that the graph files exist; the first failure stops it, logs one line
 * and gives -1. The parser makes a single forward pass with one shared position, which each
 * successful step leaves just past what it accepted. Parsing checks syntax and number types, while
 * most range checks and the relations between fields are left to validation and the table.
 */
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"

#include <math.h>
#include <stddef.h>

#include <locale>
#include <sstream>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

constexpr const char kConfigFileName[] = "config.json";
// Containers a skipped value may hold below itself.
constexpr int kMaxSkipDepth = 64;
// The largest finite float. ReadNumber refuses greater magnitudes before it narrows a double.
constexpr double kMaxFloat32 = 3.4028234663852886e38;

// A strict reader of the one JSON document: a position into the text and
// the first error, reported once.
class ConfigReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit ConfigReader(std::string_view text) : text_(text) {}

  int Read(ModelConfig* config, std::unordered_map<std::string, int32_t>* phoneme_map);

 private:
  // Called only from Read. The nested readers just return false, which keeps a failed parse to one
  // log line.
  int Fail(size_t position, const char* what) {
    OFFLINE_TTS_LOG(kOfflineLogError, "%s at byte %zu: %s", kConfigFileName, position, what);
    return -1;
  }
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Consume(char c) {
    if (!Peek(c))
      return false;
    ++pos_;
    return true;
  }
  // Tests a prefix only: "truest" matches "true", and the caller then fails on the leftover
  // letters because it expects a comma or a closing bracket. pos_ never passes the end of the
  // text, so substr cannot throw.
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }
  bool ReadHex4(uint32_t* value);
  bool ReadString(std::string* out);
  bool ReadInteger(int32_t* out);
  bool ReadNumber(float* out);
  // Any value; containers at most |depth_left| levels below it.
  bool SkipValue(int depth_left);
  bool SkipAnyValue() { return SkipValue(kMaxSkipDepth); }

  // Object members: calls |member| with each name after the ":" and the
  // space after it. False on a syntax error or when |member| fails.
  template <typename Member>
  bool ReadObject(Member member);

  bool ReadAudio(ModelConfig* config);
  bool ReadInference(ModelConfig* config);
  bool ReadPhonemeMap(std::unordered_map<std::string, int32_t>* phoneme_map);
  bool ReadSpeakerMap(std::unordered_map<std::string, int32_t>* speakers);

  std::string_view text_;
  size_t pos_ = 0;
};

// Takes four hex digits in either case and moves the position only when all four are valid.
bool ConfigReader::ReadHex4(uint32_t* value) {
  if (text_.size() - pos_ < 4)
    return false;
  uint32_t result = 0;
  for (size_t i = 0; i < 4; ++i) {
    const char c = text_[pos_ + i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
    result = result * 16 + digit;
  }
  pos_ += 4;
  *value = result;
  return true;
}

// Decodes the escapes of a quoted string into |out|. Bytes from 0x80 up are copied unchanged. On
// failure |out| may be partly filled and the position stays where reading stopped.
bool ConfigReader::ReadString(std::string* out) {
  if (!Consume('"'))
    return false;
  out->clear();
  while (pos_ < text_.size()) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // JSON wants control characters escaped. The unsigned type matters: as signed chars, bytes
    // from 0x80 up would be negative and fail here.
    if (c < 0x20)
      return false;
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    if (++pos_ >= text_.size())
      return false;
    const char escape = text_[pos_++];
    switch (escape) {
      case '"':
        out->push_back('"');
        break;
      case '/':
        out->push_back('/');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        uint32_t unit;
        if (!ReadHex4(&unit))
          return false;
        // A low surrogate is valid only right after a high one, which the next branch consumes as
        // a pair.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low;
          if (!Literal("\\u") || !ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(unit, out);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// Reads a whole number that fits int32_t. On failure the position returns to the start of the
// number and |out| is untouched.
bool ConfigReader::ReadInteger(int32_t* out) {
  const size_t start = pos_;
  bool negative = Consume('-');
  if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
    pos_ = start;
    return false;
  }
  int64_t value = 0;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    value = value * 10 + (text_[pos_] - '0');
    // One more than the largest int32_t is let through so that -2147483648 can be read. Testing
    // after each digit also keeps |value| far from overflowing, however long the number is.
    if (value > 2147483648LL) {
      pos_ = start;
      return false;
    }
    ++pos_;
  }
  // Refuses 5.0 and 5e0 rather than stopping after the 5. A positive 2147483648 passed the loop
  // and is caught here.
  if (Peek('.') || Peek('e') || Peek('E') || (!negative && value > 2147483647LL)) {
    pos_ = start;
    return false;
  }
  *out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

// Checks the JSON number grammar by hand first, then converts exactly the accepted characters. On
// failure the position goes back to the start.
bool ConfigReader::ReadNumber(float* out) {
  const size_t start = pos_;
  auto digits = [this]() {
    const size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    return pos_ > from;
  };
  Consume('-');
  // A leading zero ends the integer part. For "01" the value read is 0, and the caller then fails
  // on the "1".
  if (Consume('0')) {
  } else if (pos_ < text_.size() && text_[pos_] >= '1' && text_[pos_] <= '9') {
    digits();
  } else {
    pos_ = start;
    return false;
  }
  if (Consume('.') && !digits()) {
    pos_ = start;
    return false;
  }
  if (Consume('e') || Consume('E')) {
    // At most one sign is taken: a minus is tried only when there was no plus, so "1e+-2" fails
    // for lack of digits.
    if (!Consume('+'))
      Consume('-');
    if (!digits()) {
      pos_ = start;
      return false;
    }
  }
  std::istringstream stream(std::string(text_.substr(start, pos_ - start)));
  // The classic locale keeps "." as the decimal point, whatever the global locale of the process
  // is.
  stream.imbue(std::locale::classic());
  double value = 0;
  stream >> value;
  if (stream.fail() || !isfinite(value) || fabs(value) > kMaxFloat32) {
    pos_ = start;
    return false;
  }
  *out = static_cast<float>(value);
  return true;
}

// Moves past one value of any type, checking its syntax but storing nothing. It calls itself for
// the contents of objects and arrays, so the depth limit also bounds the stack.
bool ConfigReader::SkipValue(int depth_left) {
  SkipSpace();
  if (pos_ >= text_.size())
    return false;
  const char c = text_[pos_];
  if (c == '{' || c == '[') {
    // Only containers use up depth. Starting from 64, the outer container and 64 nested levels
    // pass, and the next container arrives with -1 and fails; a plain value there is still
    // accepted.
    if (depth_left < 0)
      return false;
    const char close = c == '{' ? '}' : ']';
    ++pos_;
    SkipSpace();
    if (Consume(close))
      return true;
    while (true) {
      // Objects and arrays share this loop; an object just has a name and a colon before each
      // value. A trailing comma fails, since another member or value must follow it.
      if (c == '{') {
        std::string name;
        SkipSpace();
        if (!ReadString(&name))
          return false;
        SkipSpace();
        if (!Consume(':'))
          return false;
      }
      if (!SkipValue(depth_left - 1))
        return false;
      SkipSpace();
      if (Consume(close))
        return true;
      if (!Consume(','))
        return false;
      SkipSpace();
    }
  }
  if (c == '"') {
    std::string ignored;
    return ReadString(&ignored);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    // Any JSON number, whatever its range.
    const size_t start = pos_;
    Consume('-');
    if (!Consume('0')) {
      if (pos_ >= text_.size() || text_[pos_] < '1' || text_[pos_] > '9') {
        pos_ = start;
        return false;
      }
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        ++pos_;
    }
    auto digits = [this]() {
      const size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        ++pos_;
      return pos_ > from;
    };
    if (Consume('.') && !digits())
      return false;
    if (Consume('e') || Consume('E')) {
      if (!Consume('+'))
        Consume('-');
      if (!digits())
        return false;
    }
    return true;
  }
  return Literal("true") || Literal("false") || Literal("null");
}

// |member| is called with the position on the first character of the value and must consume
// exactly that value. Repeated names are passed on as they come, so accepting or refusing them is
// up to |member|.
template <typename Member>
bool ConfigReader::ReadObject(Member member) {
  SkipSpace();
  if (!Consume('{'))
    return false;
  SkipSpace();
  if (Consume('}'))
    return true;
  while (true) {
    SkipSpace();
    std::string name;
    if (!ReadString(&name))
      return false;
    SkipSpace();
    if (!Consume(':'))
      return false;
    SkipSpace();
    if (!member(name))
      return false;
    SkipSpace();
    if (Consume('}'))
      return true;
    if (!Consume(','))
      return false;
  }
}

bool ConfigReader::ReadAudio(ModelConfig* config) {
  return ReadObject([this, config](const std::string& name) {
    if (name == "sample_rate")
      return ReadInteger(&config->sample_rate);
    return SkipAnyValue();
  });
}

// A member that is absent keeps the value |config| already had. Unknown names are skipped but must
// still be valid JSON.
bool ConfigReader::ReadInference(ModelConfig* config) {
  return ReadObject([this, config](const std::string& name) {
    if (name == "noise_scale")
      return ReadNumber(&config->noise_scale);
    if (name == "length_scale")
      return ReadNumber(&config->length_scale);
    if (name == "noise_w")
      return ReadNumber(&config->noise_w);
    return SkipAnyValue();
  });
}

// Accepts an id either as a plain integer or as an array whose first element is the id: both 5 and
// [5, 7] give 5. An empty array fails. Negative ids and empty symbols pass here and are refused
// later by PhonemeIdTable::Build.
bool ConfigReader::ReadPhonemeMap(std::unordered_map<std::string, int32_t>* phoneme_map) {
  phoneme_map->clear();
  return ReadObject([this, phoneme_map](const std::string& symbol) {
    int32_t id = 0;
    if (Consume('[')) {
      SkipSpace();
      if (!ReadInteger(&id))
        return false;
      SkipSpace();
      while (Consume(',')) {
        if (!SkipAnyValue())
          return false;
        SkipSpace();
      }
      if (!Consume(']'))
        return false;
    } else if (!ReadInteger(&id)) {
      return false;
    }
    // emplace does not replace an existing entry, so a symbol listed twice makes the parse fail.
    return phoneme_map->emplace(symbol, id).second;
  });
}

// Stricter than the phoneme map: empty names and negative ids are refused right here, as are
// repeated names.
bool ConfigReader::ReadSpeakerMap(std::unordered_map<std::string, int32_t>* speakers) {
  speakers->clear();
  return ReadObject([this, speakers](const std::string& name) {
    int32_t id = 0;
    if (name.empty() || !ReadInteger(&id) || id < 0)
      return false;
    return speakers->emplace(name, id).second;
  });
}

// Handles the root object itself rather than through ReadObject, so that each kind of error gets
// its own message and position. Values go straight into |config|, which may therefore be partly
// filled after a failure.
int ConfigReader::Read(ModelConfig* config, std::unordered_map<std::string, int32_t>* phoneme_map) {
  SkipSpace();
  if (!Consume('{'))
    return Fail(pos_, "expected root object");
  SkipSpace();
  if (!Consume('}')) {
    while (true) {
      SkipSpace();
      std::string name;
      if (!ReadString(&name))
        return Fail(pos_, "expected root member name");
      SkipSpace();
      if (!Consume(':'))
        return Fail(pos_, "expected ':' after root member name");
      SkipSpace();
      // Kept because a failed ReadString or SkipAnyValue can leave the position in the middle of
      // the value; the message should point to its beginning.
      const size_t value_start = pos_;
      struct IntegerMember {
        const char* name;
        int32_t* field;
        const char* error;
      };
      // Pairs each integer member with its field and error text. A new integer setting of the root
      // object needs only a row here.
      const IntegerMember integers[] = {
          {"num_symbols", &config->num_symbols, "num_symbols must be an integer"},
          {"num_speakers", &config->num_speakers, "num_speakers must be an integer"},
          {"hidden_channels", &config->hidden_channels, "hidden_channels must be an integer"},
          {"long_pad_threshold_frames", &config->long_pad_threshold_frames,
           "long_pad_threshold_frames must be an integer"},
          {"long_pad_target_frames", &config->long_pad_target_frames,
           "long_pad_target_frames must be an integer"},
          {"hop_length", &config->hop_length, "hop_length must be an integer"},
      };
      const IntegerMember* integer = nullptr;
      for (const IntegerMember& candidate : integers) {
        if (name == candidate.name)
          integer = &candidate;
      }
      if (integer) {
        if (!ReadInteger(integer->field))
          return Fail(value_start, integer->error);
      } else if (name == "audio") {
        if (!ReadAudio(config))
          return Fail(pos_, "invalid audio object");
      } else if (name == "inference") {
        if (!ReadInference(config))
          return Fail(pos_, "invalid inference object");
      } else if (name == "phoneme_type") {
        if (!ReadString(&config->phoneme_type))
          return Fail(value_start, "phoneme_type must be a string");
      } else if (name == "phoneme_id_map") {
        if (!ReadPhonemeMap(phoneme_map))
          return Fail(pos_, "invalid phoneme_id_map");
      } else if (name == "speaker_id_map") {
        if (!ReadSpeakerMap(&config->speaker_id_map))
          return Fail(pos_, "invalid speaker_id_map");
      } else if (!SkipAnyValue()) {
        return Fail(value_start, "invalid JSON value");
      }
      SkipSpace();
      if (Consume('}'))
        break;
      if (!Consume(','))
        return Fail(pos_, "expected ',' between root members");
    }
  }
  SkipSpace();
  // After the root object only white space may follow, so a second document in the same text is an
  // error.
  if (pos_ != text_.size())
    return Fail(pos_, "unexpected trailing data");
  return 0;
}

int LogError(const char* message) {
  OFFLINE_TTS_LOG(kOfflineLogError, "%s", message);
  return -1;
}

}  // namespace

// Checks form, not meaning: members that are missing keep their earlier values and are not
// reported. Callers need Validate for that.
int ModelConfig::Parse(std::string_view json,
                       ModelConfig* config,
                       std::unordered_map<std::string, int32_t>* phoneme_map) {
  if (!config || !phoneme_map)
    return LogError("model config output must not be null");
  ConfigReader reader(json);
  return reader.Read(config, phoneme_map);
}

// Reads its arguments without changing them and stops at the first rule that is broken.
int ModelConfig::Validate(const ModelConfig& config,
                          const std::unordered_map<std::string, int32_t>& phoneme_map) {
  if (config.phoneme_type != "mixed")
    return LogError("phoneme_type must be 'mixed'");
  if (config.sample_rate < 1 || config.sample_rate > 384000)
    return LogError("sample_rate is invalid");
  if (config.hop_length < 1 || config.hop_length > 8192)
    return LogError("hop_length is invalid");
  if (config.num_symbols <= 0)
    return LogError("symbol count must be positive");
  if (config.hidden_channels <= 0)
    return LogError("hidden channel count must be positive");
  const int32_t threshold = config.long_pad_threshold_frames;
  const int32_t target = config.long_pad_target_frames;
  // Either both values are zero, or both are positive with the target no larger than the
  // threshold: 0 and 0 pass, 100 and 80 pass, 80 and 100 fail, and so do 100 and 0.
  if (!((threshold == 0 && target == 0) || (threshold > 0 && target > 0 && threshold >= target)))
    return LogError("long PAD trim configuration is invalid");
  if (config.num_speakers != 1)
    return LogError("offline mixed model requires num_speakers=1");
  if (config.speaker_id_map.empty())
    return LogError("speaker_id_map must not be empty");
  // The isfinite test is needed because NaN < 0 is false, so the comparison alone would let NaN
  // through.
  if (!isfinite(config.noise_scale) || config.noise_scale < 0)
    return LogError("inference.noise_scale is invalid");
  if (!isfinite(config.length_scale) || config.length_scale <= 0)
    return LogError("inference.length_scale is invalid");
  if (!isfinite(config.noise_w) || config.noise_w < 0)
    return LogError("inference.noise_w is invalid");
  if (phoneme_map.empty())
    return LogError("phoneme_id_map must not be empty");
  return 0;
}

int ModelConfig::Load(const std::string& model_dir,
                      int32_t model_sample_rate,
                      ModelConfig* config,
                      PhonemeIdTable* phonemes) {
  if (!config || !phonemes)
    return LogError("model config output must not be null");
  *config = ModelConfig();
  // Both outputs are reset before anything can fail, so values of an earlier model do not survive
  // a failed load.
  phonemes->Clear();
  if (!DirectoryExists(model_dir)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "model directory does not exist: %s", model_dir.c_str());
    return -1;
  }
  std::string json;
  if (ReadTextFile(model_dir, ResourceFileName(kConfigFileName, model_sample_rate), &json) != 0)
    return -1;
  std::unordered_map<std::string, int32_t> phoneme_map;
  // The chain stops at the first failure, and its order matters: validation needs the parsed
  // values, and the table is built only from a configuration that passed.
  if (Parse(json, config, &phoneme_map) != 0 || Validate(*config, phoneme_map) != 0 ||
      phonemes->Build(phoneme_map, config->num_symbols) != 0)
    return -1;
  struct GraphFile {
    const char* name;
    const char* label;
  };
  const GraphFile kGraphFiles[] = {
      {"encdp.vexa.miravaparams", "encoder-duration-predictor param"},
      {"encdp.vexa.miravabin", "encoder-duration-predictor bin"},
      {"flowdec.vexa.miravaparams", "flow-decoder param"},
      {"flowdec.vexa.miravabin", "flow-decoder bin"},
  };
  // Checks only that the files exist; nothing is opened. By now |config| and |phonemes| are
  // filled, and they stay so when a file is missing.
  for (const GraphFile& file : kGraphFiles) {
    const std::string path = JoinPath(model_dir, ResourceFileName(file.name, model_sample_rate));
    if (!FileExists(path)) {
      OFFLINE_TTS_LOG(kOfflineLogError, "missing %s: %s", file.label, path.c_str());
      return -1;
    }
  }
  return 0;
}

// -1 marks an unset id; it cannot clash with a real one because Build refuses negative ids.
void PhonemeIdTable::Clear() {
  ids_.clear();
  bos_id_ = eos_id_ = pad_id_ = -1;
}

// Requires that the ids cover 0 to num_symbols - 1 without a gap. Several symbols may share an id.
// A failure leaves the table empty.
int PhonemeIdTable::Build(const std::unordered_map<std::string, int32_t>& phoneme_map,
                          int32_t num_symbols) {
  Clear();
  if (num_symbols <= 0)
    return LogError("num_symbols must be positive");
  // Fewer entries than ids can never cover them all. Testing this before |used| is allocated also
  // keeps an absurd num_symbols from asking for a huge vector.
  if (phoneme_map.size() < static_cast<size_t>(num_symbols))
    return LogError("phoneme_id_map does not cover num_symbols");
  std::vector<bool> used(static_cast<size_t>(num_symbols), false);
  for (const auto& [symbol, id] : phoneme_map) {
    // The range test must precede the write below, which uses the id as an index.
    if (symbol.empty() || id < 0 || id >= num_symbols)
      return LogError("phoneme_id_map contains an invalid entry");
    used[static_cast<size_t>(id)] = true;
  }
  // With num_symbols 3, the ids 0, 1, 2, 2 pass, while 0, 1, 1 leave 2 unmarked and fail.
  for (bool marked : used) {
    if (!marked)
      return LogError("phoneme_id_map does not cover every symbol ID");
  }
  // Must come before the three lookups, because Find searches ids_.
  ids_ = phoneme_map;
  bos_id_ = Find("^");
  eos_id_ = Find("$");
  pad_id_ = Find("_");
  if (bos_id_ < 0 || eos_id_ < 0 || pad_id_ < 0) {
    // Undoes the copy, so a table without its three special symbols is not left half usable.
    Clear();
    return LogError("phoneme_id_map is missing ^, $ or _");
  }
  return 0;
}

// Gives -1 for an unknown symbol. The lookup builds a temporary std::string, as the map's key type
// requires.
int32_t PhonemeIdTable::Find(std::string_view symbol) const {
  const auto it = ids_.find(std::string(symbol));
  return it == ids_.end() ? -1 : it->second;
}

// Puts the sample rate suffix before the first dot, not the last: at 22050
// "flowdec.vexa.miravabin" becomes "flowdec_22k.vexa.miravabin". Rates other than 22050 and 16000
// leave the name as it is.
std::string ResourceFileName(const std::string& name, int32_t model_sample_rate) {
  const char* suffix = model_sample_rate == 22050   ? "_22k"
                       : model_sample_rate == 16000 ? "_16k"
                                                    : "";
  const size_t dot = name.find('.');
  if (dot == std::string::npos)
    return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// An absolute |name| replaces |dir| altogether, and no second slash is added when |dir| already
// ends in one. The result is empty only when both parts are.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (name.empty())
    return dir;
  if (dir.empty() || name[0] == '/')
    return name;
  if (dir.back() == '/')
    return dir + name;
  return dir + "/" + name;
}

// True for whatever exists and is not a directory.
bool FileExists(const std::string& path) {
  if (path.empty())
    return false;
  const base::FilePath file_path(path);
  return base::PathExists(file_path) && !base::DirectoryExists(file_path);
}

bool DirectoryExists(const std::string& path) {
  return !path.empty() && base::DirectoryExists(base::FilePath(path));
}

// Returns 0 on success, also for an empty file. A failure is logged here, so callers need not log
// it again.
int ReadTextFile(const std::string& dir, const std::string& name, std::string* out) {
  if (!out)
    return LogError("text output must not be null");
  out->clear();
  const std::string path = JoinPath(dir, name);
  if (path.empty() || !base::ReadFileToString(base::FilePath(path), out)) {
    // Cleared once more so that a failed read leaves an empty string, whatever was put there
    // before it failed.
    out->clear();
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to read file: %s", path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace sonaric
