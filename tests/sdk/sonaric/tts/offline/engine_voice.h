// Test helper: a voice folder and a common resource folder the synthesis
// engine can load, written by engine_voice.py (see there): the plumbing
// voice with hop 64 at 16 kHz whose tokens all last 3 frames, and the pack
// builder's Chinese and English sections.
#ifndef TESTS_SDK_SONARIC_TTS_OFFLINE_ENGINE_VOICE_H_
#define TESTS_SDK_SONARIC_TTS_OFFLINE_ENGINE_VOICE_H_

#include <string>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace engine_test {

constexpr int kVoiceHop = 64;
constexpr int kVoiceRate = 16000;

inline void RunEngineVoice(const std::string& arguments) {
  int exit_code = -1;
  test_support::RunCommand(
      test_support::PythonPath() +
          " " MIRAVA_TEST_SOURCE_DIR "/tests/sdk/sonaric/tts/offline/engine_voice.py " + arguments,
      "", &exit_code);
  EXPECT_EQ(0, exit_code) << arguments;
}

// config.json and the two graphs into |dir|; |drop| leaves one symbol out
// of the table, |speaker| is the one voice of the speaker map.
inline void WriteEngineVoice(const std::string& dir,
                             const std::string& drop = "",
                             const std::string& speaker = "velora") {
  RunEngineVoice("voice '" + dir + "'" + (drop.empty() ? "" : " --drop '" + drop + "'") +
                 " --speaker '" + speaker + "'");
}

// The voice whose table also holds the ASCII marks "," "." "!" "?" ":" ";".
inline void WriteAsciiMarksVoice(const std::string& dir) {
  RunEngineVoice("voice '" + dir + "' --ascii-marks --full");
}

// The voice that can say every reading of the common resources' Chinese
// section, in groups of up to 2048 tokens.
inline void WriteFullVoice(const std::string& dir) {
  RunEngineVoice("voice '" + dir + "' --full");
}

// The pause voice (see engine_voice.py --pause-voice) into |dir|: every
// stage after the model acts on 你好中国。 with it.
inline void WritePauseVoice(const std::string& dir) {
  RunEngineVoice("voice '" + dir + "' --pause-voice");
}

// "common_resources.bin" into |dir|.
inline void WriteCommonResources(const std::string& dir) {
  RunEngineVoice("common '" + dir + "'");
}

}  // namespace engine_test

#endif  // TESTS_SDK_SONARIC_TTS_OFFLINE_ENGINE_VOICE_H_
