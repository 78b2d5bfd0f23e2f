// What the audio workgroup stand-in (native_audio_workgroup.h) knows, for
// tests. Not part of the platform. The functions are exported by the same
// "libohaudio.so"; a program that opens the library at run time, as the SDK
// does, finds them with dlsym on dlopen("libohaudio.so", RTLD_NOW).
//
//   OHAudioTest_WaitForLiveWorkgroups(1, 120000);
//   for (int32_t id = 1; id <= OHAudioTest_WorkgroupCount(); ++id) {
//     OHAudioTest_Workgroup record;
//     OHAudioTest_GetWorkgroup(id, &record);  ... !record.released ...
//   }
//
// Every workgroup the process created stays on record, a released one with
// what it had at its release, under an id counting from 1 in the order of
// creation.
//
// Threads: any thread.
// Errors: OHAudioTest_GetWorkgroup answers
// AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM for an id not handed out or a null
// record.
#ifndef PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_AUDIO_WORKGROUP_TEST_CONTROL_H_
#define PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_AUDIO_WORKGROUP_TEST_CONTROL_H_

#include <stdint.h>

#include "ohaudio/native_audio_workgroup.h"

#ifdef __cplusplus
extern "C" {
#endif

// The member tokens a record lists; a group may hold more.
#define OHAUDIO_TEST_WORKGROUP_LISTED_MEMBERS 8

typedef struct {
  char name[64];         // as created, cut to 63 bytes
  int32_t released;      // 1 once released
  int32_t member_count;  // threads in the group (at its release, for a released one)
  int32_t members[OHAUDIO_TEST_WORKGROUP_LISTED_MEMBERS];  // their tokens, in joining order
  int32_t threads_removed;
  int64_t periods_started;
  int64_t periods_stopped;
  uint64_t last_period_ms;  // deadline minus start of the last period started; 0 before one
} OHAudioTest_Workgroup;

// The workgroups created since the process started (the highest id).
int32_t OHAudioTest_WorkgroupCount(void);
OH_AudioCommon_Result OHAudioTest_GetWorkgroup(int32_t id, OHAudioTest_Workgroup* record);

// Waits until exactly |count| workgroups are live (created, not released):
// 1 once they are, 0 when |timeout_ms| passed first.
int32_t OHAudioTest_WaitForLiveWorkgroups(int32_t count, int64_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_AUDIO_WORKGROUP_TEST_CONTROL_H_
