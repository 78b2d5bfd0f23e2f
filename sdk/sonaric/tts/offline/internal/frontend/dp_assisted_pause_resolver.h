// DpAssistedPauseResolver: the duration-predictor pass that every synthesis
// group goes through before its latent is built. It predicts durations once;
// for each lexicon word the anomaly detector flags it inserts a clause break
// (the separator token, then a PAD) just before the word, predicts again for
// the new sequence and shortens the two tokens before each break to a
// fraction of their first-pass durations. The inserted breaks are what the
// PAD blend later removes.
//
//   DpAssistedPauseResolver resolver(&frontend, &synthesizer, config);
//   DpPreparedOutput prepared;
//   resolver.Resolve(std::move(group), &prepared, &timing, speed);
//
// Threads: the offline synthesis thread.
// Ownership: the resolver borrows the frontend and the synthesizer; they
// must outlive it.
// Errors: 0 or -1 (logged once); after a failure the output may be partly
// filled and is to be discarded.
//
// Departures from the documented behaviour:
// - The message of a position the walk passed. Described: every anomaly
//   position the walk does not meet fails with "DP pause anomaly does not
//   map to a Token", and the order check "DP pause anomaly positions are
//   invalid" comes first. Here a position inside the sequence that the walk
//   passed over (a decreasing or repeated one) logs "DP pause anomaly
//   positions are invalid", and only one past the tokens "does not map to
//   a Token"; the result is -1 either way. Why: the walk's index only
//   grows, so the described order check could never fire, against the
//   edge case that decreasing positions fail as invalid.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_DP_ASSISTED_PAUSE_RESOLVER_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_DP_ASSISTED_PAUSE_RESOLVER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sdk/sonaric/tts/offline/internal/frontend/frontend.h"
#include "sdk/sonaric/tts/offline/internal/inference/mixed_vits_synthesizer.h"

namespace sonaric {

struct DpPauseRepairConfig {
  bool enabled = false;
  int32_t min_pause_frames = 0;
  float phone_scale = 1.0f;
  float pad_scale = 1.0f;
  int32_t separator_id = -1;  // the id of "，"
  int32_t pad_id = -1;        // the id of "_"

  // True when disabled, or every value is usable.
  bool IsValid() const;
};

struct DpPreparedOutput {
  std::vector<int32_t> token_ids;
  std::vector<size_t> clause_ends;
  // For each input token, its position in token_ids.
  std::vector<size_t> index_map;
  PreparedSynthesis prepared;
  // Positions of the inserted separator tokens, increasing.
  std::vector<size_t> inserted_breaks;
};

// The engine's running time sums, in microseconds.
struct DpTimingSums {
  int64_t inference_us = 0;  // wall time of the encoder passes
  int64_t vexa_us = 0;       // the runtime's share of it
};

// One inserted break: the separator's position in the new sequence and the
// first-pass durations of the two tokens before it.
struct PauseEdit {
  uint64_t position = 0;
  int32_t phone_duration = 0;
  int32_t pad_duration = 0;
};

class DpPauseTokenModifier {
 public:
  // Inserts separator + PAD before every anomaly position (increasing, each
  // at least 2).
  static int InsertPauses(const FrontendOutput& input,
                          const std::vector<int32_t>& durations,
                          const std::vector<size_t>& positions,
                          int32_t separator_id,
                          int32_t pad_id,
                          std::vector<int32_t>* token_ids,
                          std::vector<PauseEdit>* edits,
                          std::vector<size_t>* index_map);
  // Writes the scaled first-pass durations to the two tokens before each
  // break and collects the break positions.
  static int ScaleDurations(const std::vector<PauseEdit>& edits,
                            std::vector<int32_t>* durations,
                            std::vector<size_t>* break_positions,
                            float phone_scale,
                            float pad_scale);
};

// max(ceil(scale x duration), 1) for a positive duration and a scale in
// (0, 1]; -1 otherwise.
int ScaleDuration(int32_t duration, float scale, int32_t* out);

class DpAssistedPauseResolver {
 public:
  DpAssistedPauseResolver(const Frontend* frontend,
                          MixedVitsSynthesizer* synthesizer,
                          const DpPauseRepairConfig& config);

  // Takes |input| over (it is emptied).
  int Resolve(FrontendOutput&& input, DpPreparedOutput* out, DpTimingSums* timing, float speed);

 private:
  int Preflight(const FrontendOutput& input,
                PreparedSynthesis* prepared,
                DpTimingSums* timing,
                float speed);

  const Frontend* frontend_;
  MixedVitsSynthesizer* synthesizer_;
  DpPauseRepairConfig config_;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_FRONTEND_DP_ASSISTED_PAUSE_RESOLVER_H_
