/*
 * Maps thread purpose ids to thread names through one constant table; an id without an entry gets
 * an empty name.
 */
#include "mirava_base/core/thread_biz_id.h"

namespace mirava {

namespace {

struct PurposeName {
  ThreadBizId biz_id;
  const char* name;
};

// Cut to 15 bytes, the three audio names still differ: "mirava_audio_ap", "mirava_audio_pr" and
// "mirava_audio_pl". Keep a new name distinct within that length.
constexpr PurposeName kPurposeNames[] = {
    {kThreadBizIdMain, "mirava_main"},
    {kThreadBizIdAudioApi, "mirava_audio_api"},
    {kThreadBizIdAudioPreprocess, "mirava_audio_preprocess"},
    {kThreadBizIdBgm, "mirava_bgm"},
    {kThreadBizIdAudioPlayer, "mirava_audio_player"},
    {kThreadBizIdOfflineTts, "mirava_sonaric_offline_tts"},
    {kThreadBizIdLowPriority, "mirava_low_priority"},
    {kThreadBizIdCommon, "mirava_common"},
    {kThreadBizIdWebsocketClient, "mirava_websocket_client"},
    {kThreadBizIdLog, "mirava_log"},
    {kThreadBizIdStatsReport, "mirava_stats_report"},
    {kThreadBizIdHttp, "mirava_http"},
    {kThreadBizIdHttpProxy, "mirava_http_proxy"},
    {kThreadBizIdUnknown, "mirava_unknown"},
};

}  // namespace

std::string ThreadNameForBizId(ThreadBizId biz_id) {
  // 65535 has an entry and gives "mirava_unknown", while 102 has none and falls through.
  for (const PurposeName& entry : kPurposeNames) {
    if (entry.biz_id == biz_id)
      return entry.name;
  }
  return std::string();
}

}  // namespace mirava
