// Test helper: writes the graph files of offline voices as stored voice
// folders have them (param text with scrambled parameter blocks, a weight
// blob behind the 32-byte prefix, both enciphered with the runtime's keys).
//
// The plumbing voice checks the synthesizer's arithmetic with existing layer
// types only: one hidden channel; the mean is the first row of the duration
// noise, the log scale the token ids' bits read as floats (tiny, so the
// scale is 1), the log durations a table of chosen values; the decoder
// repeats the latent window into hop rows, so that flat PCM sample k is
// latent column k mod L of the window.
#ifndef TESTS_SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_VOICE_FILES_H_
#define TESTS_SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_VOICE_FILES_H_

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"

namespace voice_test {

// {layer record, parameter text}; the blob count is the number of tops.
using GraphLines = std::vector<std::pair<std::string, std::string>>;

inline std::string ParamText(const GraphLines& lines, int blob_count) {
  static const char kDigits[] = "0123456789ABCDEF";
  unsigned char key = mirava::vexa::kParamScrambleSeed;
  std::string text =
      "7767517\n" + std::to_string(lines.size()) + " " + std::to_string(blob_count) + "\n";
  for (const auto& [record, params] : lines) {
    text += record;
    if (!params.empty()) {
      std::string hex;
      for (unsigned char c : params) {
        const unsigned char filler = static_cast<unsigned char>(c * 7 + 3);
        const unsigned char scrambled = static_cast<unsigned char>(c ^ key);
        key = static_cast<unsigned char>(key + 1);
        for (unsigned char byte : {filler, scrambled}) {
          hex.push_back(kDigits[byte >> 4]);
          hex.push_back(kDigits[byte & 15]);
        }
      }
      text += " =" + std::to_string(hex.size()) + " " + hex;
    }
    text += "\n";
  }
  return text;
}

inline void WriteEnciphered(const std::string& path, const std::string& plain, int key_set) {
  std::string cipher;
  ASSERT_EQ(mirava::vexa::decrypt_model_buffer(1, plain, cipher, key_set), 1);
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  fwrite(cipher.data(), 1, cipher.size(), file);
  fclose(file);
}

// <dir>/<stem>.vexa.miravaparams and .miravabin.
inline void WriteGraph(const std::string& dir,
                       const std::string& stem,
                       const std::string& param_text,
                       const std::vector<float>& weights) {
  WriteEnciphered(dir + "/" + stem + ".vexa.miravaparams", param_text, mirava::vexa::kParamKeySet);
  std::string blob(mirava::vexa::kModelPrefixSize, 'P');
  blob.append(reinterpret_cast<const char*>(weights.data()), weights.size() * sizeof(float));
  WriteEnciphered(dir + "/" + stem + ".vexa.miravabin", blob, mirava::vexa::kModelKeySet);
}

// The plumbing encdp: tokens and noise in; mean, log scale and the table of
// |log_durations| out (in that order), and |extra_outputs| more outputs (a
// negative count drops the table, leaving two).
inline void WritePlumbingEncdp(const std::string& dir,
                               const std::string& stem,
                               const std::vector<float>& log_durations,
                               int extra_outputs = 0) {
  GraphLines lines = {
      {"Input tokens 0 1 tokens", ""},
      {"Input noise 0 1 noise", ""},
      {"Crop mean 1 1 noise mean", "1=0 3=-233 4=1"},
      {"Crop log_scale 1 1 tokens log_scale", "3=-233"},
  };
  std::vector<float> weights;
  if (extra_outputs >= 0) {
    lines.push_back(
        {"MemoryData log_duration 0 1 log_duration", "0=" + std::to_string(log_durations.size())});
    weights = log_durations;
  }
  for (int i = 0; i < extra_outputs; ++i) {
    lines.push_back(
        {"MemoryData extra" + std::to_string(i) + " 0 1 extra" + std::to_string(i), "0=1"});
    weights.push_back(0.0f);
  }
  WriteGraph(dir, stem, ParamText(lines, static_cast<int>(lines.size())), weights);
}

// The plumbing flowdec: the 1 x L latent repeated into hop x L samples.
inline void WritePlumbingFlowdec(const std::string& dir, const std::string& stem, int hop) {
  const GraphLines lines = {
      {"Input latent 0 1 latent", ""},
      {"Padding pcm 1 1 latent pcm", "1=" + std::to_string(hop - 1) + " 4=1"},
  };
  WriteGraph(dir, stem, ParamText(lines, 2), {});
}

inline void WritePlumbingVoice(const std::string& dir,
                               int hop,
                               const std::vector<float>& log_durations) {
  WritePlumbingEncdp(dir, "encdp", log_durations);
  WritePlumbingFlowdec(dir, "flowdec", hop);
}

inline sonaric::ModelConfig PlumbingConfig(int hop,
                                           float length_scale,
                                           float noise_scale,
                                           float noise_w) {
  sonaric::ModelConfig config;
  config.sample_rate = 16000;
  config.hidden_channels = 1;
  config.hop_length = hop;
  config.length_scale = length_scale;
  config.noise_scale = noise_scale;
  config.noise_w = noise_w;
  return config;
}

}  // namespace voice_test

#endif  // TESTS_SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_VOICE_FILES_H_
