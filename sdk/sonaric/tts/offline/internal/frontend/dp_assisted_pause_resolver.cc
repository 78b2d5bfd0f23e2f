/*
 * Predicts durations for a token group and, where the detector reports positions, rebuilds the
 * sequence with breaks and predicts again. The first-pass durations around each break travel in
 * PauseEdit records from InsertPauses to ScaleDurations, since the second prediction replaces the
 * array they came from. The index map made during insertion then carries the clause ends over to
 * the new sequence. Without reported positions the first prediction is handed on as it is, with an
 * identity map.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/dp_assisted_pause_resolver.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "sdk/sonaric/tts/offline/internal/frontend/dp_pause_anomaly_detector.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

bool IsUsableScale(float scale) {
  return std::isfinite(scale) && scale > 0.0f && scale <= 1.0f;
}

}  // namespace

// The other fields are not looked at while repair is off, so a default configuration with its ids
// of -1 is valid.
bool DpPauseRepairConfig::IsValid() const {
  if (!enabled)
    return true;
  return min_pause_frames > 0 && separator_id >= 0 && pad_id >= 0 && IsUsableScale(phone_scale) &&
         IsUsableScale(pad_scale);
}

// Rounding up and the floor of 1 keep a token from vanishing: 5 frames at 0.5 give 2.5 and so 3,
// and 1 frame at 0.5 stays 1. On failure the output is not written.
int ScaleDuration(int32_t duration, float scale, int32_t* out) {
  if (out == nullptr || duration <= 0 || !IsUsableScale(scale))
    return -1;
  const double value = std::ceil(static_cast<double>(scale) * static_cast<double>(duration));
  if (!std::isfinite(value) || value > static_cast<double>(std::numeric_limits<int32_t>::max()))
    return -1;
  *out = std::max(static_cast<int32_t>(value), int32_t{1});
  return 0;
}

// Walks the tokens once and copies them, putting a separator and a PAD in front of each reported
// one. With six tokens and position 4, the new sequence has eight, the edit's position is 4 and
// the index map is 0 1 2 3 6 7. Each break shifts all later tokens by two more places.
int DpPauseTokenModifier::InsertPauses(const FrontendOutput& input,
                                       const std::vector<int32_t>& durations,
                                       const std::vector<size_t>& positions,
                                       int32_t separator_id,
                                       int32_t pad_id,
                                       std::vector<int32_t>* token_ids,
                                       std::vector<PauseEdit>* edits,
                                       std::vector<size_t>* index_map) {
  const size_t count = input.token_ids.size();
  if (token_ids == nullptr || edits == nullptr || index_map == nullptr || separator_id < 0 ||
      pad_id < 0 || positions.empty() || durations.size() != count || count == 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "DP pause token modification input is invalid");
    return -1;
  }
  token_ids->clear();
  edits->clear();
  index_map->clear();
  token_ids->reserve(count + positions.size());
  index_map->resize(count);
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    if (next < positions.size() && positions[next] == i) {
      // Two tokens must come before the break, because their durations are read just below.
      if (i < 2 || token_ids->size() < 2 || (next > 0 && i <= positions[next - 1])) {
        OFFLINE_TTS_LOG(kOfflineLogError, "DP pause anomaly positions are invalid");
        return -1;
      }
      PauseEdit edit;
      // Taken before the separator is added, so it is the separator's own index in the new
      // sequence, whereas the durations are read by index in the old one.
      edit.position = token_ids->size();
      edit.phone_duration = durations[i - 2];
      edit.pad_duration = durations[i - 1];
      edits->push_back(edit);
      token_ids->push_back(separator_id);
      token_ids->push_back(pad_id);
      ++next;
    }
    (*index_map)[i] = token_ids->size();
    token_ids->push_back(input.token_ids[i]);
  }
  if (next != positions.size()) {
    // A position the walk never met: beyond the tokens, or out of order.
    const bool out_of_order = positions[next] < count;
    OFFLINE_TTS_LOG(kOfflineLogError, out_of_order ? "DP pause anomaly positions are invalid"
                                                   : "DP pause anomaly does not map to a Token");
    return -1;
  }
  return 0;
}

// Expects the durations of the new sequence. Around a break at q, the entries q - 2 and q - 1 are
// overwritten with scaled first-pass values, and q and q + 1, the inserted separator and PAD, keep
// what the second pass predicted. An error partway leaves earlier edits applied.
int DpPauseTokenModifier::ScaleDurations(const std::vector<PauseEdit>& edits,
                                         std::vector<int32_t>* durations,
                                         std::vector<size_t>* break_positions,
                                         float phone_scale,
                                         float pad_scale) {
  if (durations == nullptr || break_positions == nullptr || edits.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "DP pause duration scaling input is invalid");
    return -1;
  }
  break_positions->clear();
  for (const PauseEdit& edit : edits) {
    const uint64_t q = edit.position;
    if (q <= 1 || q >= durations->size() || q + 1 >= durations->size()) {
      OFFLINE_TTS_LOG(kOfflineLogError, "DP pause duration edit is invalid");
      return -1;
    }
    int32_t phone = 0;
    int32_t pad = 0;
    if (ScaleDuration(edit.phone_duration, phone_scale, &phone) != 0 ||
        ScaleDuration(edit.pad_duration, pad_scale, &pad) != 0) {
      OFFLINE_TTS_LOG(kOfflineLogError, "DP pause duration scale is invalid");
      return -1;
    }
    (*durations)[q - 2] = phone;
    (*durations)[q - 1] = pad;
    // The inserted PAD must have at least one frame; its duration is checked here but not changed.
    if ((*durations)[q + 1] < 1) {
      OFFLINE_TTS_LOG(kOfflineLogError, "DP pause PAD duration is invalid");
      return -1;
    }
    break_positions->push_back(static_cast<size_t>(q));
  }
  return 0;
}

DpAssistedPauseResolver::DpAssistedPauseResolver(const Frontend* frontend,
                                                 MixedVitsSynthesizer* synthesizer,
                                                 const DpPauseRepairConfig& config)
    : frontend_(frontend), synthesizer_(synthesizer), config_(config) {}

// Resolve calls this once or twice for a group, so the times are added to the sums, and a failed
// call counts as well. A duration count that differs from the token count is treated as a failure,
// because the later steps index both arrays with the same positions.
int DpAssistedPauseResolver::Preflight(const FrontendOutput& input,
                                       PreparedSynthesis* prepared,
                                       DpTimingSums* timing,
                                       float speed) {
  int64_t encoder_us = 0;
  const auto started = std::chrono::steady_clock::now();
  const int code = synthesizer_->Prepare(input, prepared, &encoder_us, speed);
  timing->inference_us += std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  timing->vexa_us += encoder_us;
  if (code != 0 || prepared->durations.size() != input.token_ids.size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "ENCDP duration preflight failed");
    return -1;
  }
  return 0;
}

// On success the output's tokens, prediction, clause ends and index map all refer to the same
// sequence, whether it was repaired or not.
int DpAssistedPauseResolver::Resolve(FrontendOutput&& input,
                                     DpPreparedOutput* out,
                                     DpTimingSums* timing,
                                     float speed) {
  if (out == nullptr || timing == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "DP-assisted prepared output must not be null");
    return -1;
  }
  *out = DpPreparedOutput();
  if (frontend_ == nullptr || synthesizer_ == nullptr || !config_.IsValid() ||
      input.token_ids.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "DP-assisted prepared input is invalid");
    return -1;
  }
  PreparedSynthesis first;
  if (Preflight(input, &first, timing, speed) != 0)
    return -1;

  // With repair off the detector is not called, the list stays empty, and the group takes the same
  // path as one without anomalies.
  std::vector<size_t> positions;
  if (config_.enabled &&
      DpPauseAnomalyDetector::Detect(input, first.durations, config_.min_pause_frames,
                                     config_.pad_id, &positions) != 0)
    return -1;
  // No second prediction is needed here. The inserted breaks stay empty, which tells this case
  // from a repaired one.
  if (positions.empty()) {
    out->token_ids = std::move(input.token_ids);
    out->clause_ends = std::move(input.clause_ends);
    out->index_map.resize(out->token_ids.size());
    for (size_t i = 0; i < out->index_map.size(); ++i)
      out->index_map[i] = i;
    out->prepared = std::move(first);
    input.Clear();
    return 0;
  }

  std::vector<int32_t> token_ids;
  std::vector<PauseEdit> edits;
  std::vector<size_t> index_map;
  if (DpPauseTokenModifier::InsertPauses(input, first.durations, positions, config_.separator_id,
                                         config_.pad_id, &token_ids, &edits, &index_map) != 0)
    return -1;
  std::vector<size_t> clause_ends;
  clause_ends.reserve(input.clause_ends.size());
  // A clause end at 5 with a break inserted before token 4 moves to 7. Comparing the token at both
  // places confirms that the map still leads to the same separator.
  for (size_t end : input.clause_ends) {
    if (end >= input.token_ids.size() || end >= index_map.size() ||
        token_ids[index_map[end]] != input.token_ids[end]) {
      OFFLINE_TTS_LOG(kOfflineLogError,
                      "failed to shift clause separator Tokens after pause repair");
      return -1;
    }
    clause_ends.push_back(index_map[end]);
  }
  // Only the token ids go into the second prediction. They are copied because the original vector
  // is moved to the output at the end.
  FrontendOutput repaired;
  repaired.token_ids = token_ids;
  // The first prediction can go now: the edits already hold the durations still needed from it.
  first = PreparedSynthesis();
  input.Clear();

  PreparedSynthesis second;
  if (Preflight(repaired, &second, timing, speed) != 0)
    return -1;
  std::vector<size_t> breaks;
  // Has to follow the second prediction, which has fresh values for every token and would
  // otherwise leave the ones before a break at full length.
  if (DpPauseTokenModifier::ScaleDurations(edits, &second.durations, &breaks, config_.phone_scale,
                                           config_.pad_scale) != 0)
    return -1;
  out->token_ids = std::move(token_ids);
  out->clause_ends = std::move(clause_ends);
  out->index_map = std::move(index_map);
  out->prepared = std::move(second);
  out->inserted_breaks = std::move(breaks);
  return 0;
}

}  // namespace sonaric
