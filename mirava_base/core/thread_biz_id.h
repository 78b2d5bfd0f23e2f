// Thread purposes: the id by which a component asks for a thread, and the
// name that thread carries.
#ifndef MIRAVA_BASE_CORE_THREAD_BIZ_ID_H_
#define MIRAVA_BASE_CORE_THREAD_BIZ_ID_H_

#include <stdint.h>

#include <string>

namespace mirava {

// The purpose of a worker thread; also the thread mark its tasks run under.
using ThreadBizId = int32_t;

constexpr ThreadBizId kThreadBizIdMain = 0;
constexpr ThreadBizId kThreadBizIdAudioApi = 100;
constexpr ThreadBizId kThreadBizIdAudioPreprocess = 101;
constexpr ThreadBizId kThreadBizIdBgm = 103;
constexpr ThreadBizId kThreadBizIdAudioPlayer = 106;
constexpr ThreadBizId kThreadBizIdOfflineTts = 111;
constexpr ThreadBizId kThreadBizIdLowPriority = 700;
constexpr ThreadBizId kThreadBizIdCommon = 701;
constexpr ThreadBizId kThreadBizIdWebsocketClient = 707;
constexpr ThreadBizId kThreadBizIdLog = 708;
constexpr ThreadBizId kThreadBizIdStatsReport = 709;
constexpr ThreadBizId kThreadBizIdHttp = 710;
constexpr ThreadBizId kThreadBizIdHttpProxy = 711;
// The purpose of threads that have none (the default thread mark).
constexpr ThreadBizId kThreadBizIdUnknown = 65535;

// "mirava_" plus the purpose word ("mirava_main", "mirava_http", ...); the
// empty text for an id this system does not know. The OS keeps only the
// first 15 bytes of a thread name. Any thread.
std::string ThreadNameForBizId(ThreadBizId biz_id);

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_THREAD_BIZ_ID_H_
