// The reader of a voice's "config.json" (downloaded with the voice): any
// text either fails or gives values within the reader's limits, and a table
// built from them maps every symbol to an id below the symbol count.
//
// Input: the file's text.
#include <math.h>

#include <string>
#include <unordered_map>

#include "fuzz/fuzz_target.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"

MIRAVA_FUZZ_TARGET(voice_config) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sonaric::ModelConfig config;
  std::unordered_map<std::string, int32_t> phoneme_map;
  if (sonaric::ModelConfig::Parse(text, &config, &phoneme_map) != 0)
    return 0;
  for (float value : {config.noise_scale, config.length_scale, config.noise_w})
    FUZZ_CHECK(isfinite(value));
  for (const auto& speaker : config.speaker_id_map)
    FUZZ_CHECK(!speaker.first.empty() && speaker.second >= 0);
  if (sonaric::ModelConfig::Validate(config, phoneme_map) != 0)
    return 0;
  sonaric::PhonemeIdTable table;
  if (table.Build(phoneme_map, config.num_symbols) != 0) {
    FUZZ_CHECK(table.empty());
    return 0;
  }
  FUZZ_CHECK(table.bos_id() >= 0 && table.eos_id() >= 0 && table.pad_id() >= 0);
  for (const auto& entry : table.map()) {
    FUZZ_CHECK(!entry.first.empty());
    FUZZ_CHECK(entry.second >= 0 && entry.second < config.num_symbols);
    FUZZ_CHECK(table.Find(entry.first) == entry.second);
  }
  return 0;
}
