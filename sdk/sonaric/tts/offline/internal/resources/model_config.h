// ModelConfig and PhonemeIdTable: an offline voice's "config.json" and its
// symbol-to-id table, with the small file helpers the offline code shares.
//
//   ModelConfig config;
//   PhonemeIdTable phonemes;
//   if (ModelConfig::Load(voice_dir, 22050, &config, &phonemes) != 0) ...
//
// The file comes from downloaded voice folders: its reader is strict and
// bounded whatever the input (containers nest at most 64 levels below a
// skipped value, integers fit int32, inference values fit f32). Reader
// errors name "config.json" and the byte at which the reader stopped, also
// inside a member's object: the start of a value of the wrong kind, the
// byte it could not accept, or the byte after an entry it refused (a
// repeated name, a negative speaker id).
//
// Errors: -1 after one error line; the outputs may then hold partial values
// and are to be discarded.
//
// Threads: any thread; no shared state.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_CONFIG_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_CONFIG_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>

namespace sonaric {

class PhonemeIdTable;

struct ModelConfig {
  std::string phoneme_type;
  std::unordered_map<std::string, int32_t> speaker_id_map;
  int32_t sample_rate = 0;
  int32_t num_symbols = 0;
  int32_t num_speakers = 0;
  int32_t hidden_channels = 192;
  int32_t hop_length = 0;
  int32_t long_pad_threshold_frames = 0;
  int32_t long_pad_target_frames = 0;
  float noise_scale = -1.0f;
  float length_scale = -1.0f;
  float noise_w = -1.0f;

  // Reads, validates and checks the voice folder's graph files.
  static int Load(const std::string& model_dir,
                  int32_t model_sample_rate,
                  ModelConfig* config,
                  PhonemeIdTable* phonemes);

  // The steps of Load. Parse fills |config| and |phoneme_map| from the JSON
  // text; Validate checks the values in a fixed order.
  static int Parse(std::string_view json,
                   ModelConfig* config,
                   std::unordered_map<std::string, int32_t>* phoneme_map);
  static int Validate(const ModelConfig& config,
                      const std::unordered_map<std::string, int32_t>& phoneme_map);
};

class PhonemeIdTable {
 public:
  // Every id in [0, num_symbols) must be used, every entry must name a
  // symbol and an id in that range, and "^", "$" and "_" must be present.
  int Build(const std::unordered_map<std::string, int32_t>& phoneme_map, int32_t num_symbols);

  // The id, or -1.
  int32_t Find(std::string_view symbol) const;
  int32_t GetEosId() const { return eos_id_; }
  int32_t bos_id() const { return bos_id_; }
  int32_t eos_id() const { return eos_id_; }
  int32_t pad_id() const { return pad_id_; }
  const std::unordered_map<std::string, int32_t>& map() const { return ids_; }
  bool empty() const { return ids_.empty(); }
  void Clear();

 private:
  std::unordered_map<std::string, int32_t> ids_;
  int32_t bos_id_ = -1;  // "^"
  int32_t eos_id_ = -1;  // "$"
  int32_t pad_id_ = -1;  // "_"
};

// "_22k" (22050) or "_16k" (16000) inserted before the first "." of |name|,
// or appended when it has none; other rates leave the name as it is.
std::string ResourceFileName(const std::string& name, int32_t model_sample_rate);
// |dir| + "/" + |name| with no doubled slash; an absolute |name| or an empty
// |dir| gives |name|, an empty |name| gives |dir|.
std::string JoinPath(const std::string& dir, const std::string& name);
// An existing path that is not a folder.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
int ReadTextFile(const std::string& dir, const std::string& name, std::string* out);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_RESOURCES_MODEL_CONFIG_H_
