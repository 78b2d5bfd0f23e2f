// The audio workgroup of the OHAudio stand-in: a real-time audio thread
// joins a named workgroup and announces the deadline of each work period.
// The platform exposes it from API 20 on in "libohaudio.so", which the SDK
// opens at run time; this stand-in is built as a library of that name beside
// the script module. It keeps books only: no thread is scheduled any
// differently.
//
//   OH_AudioResourceManager* manager = nullptr;
//   OH_AudioManager_GetAudioResourceManager(&manager);
//   OH_AudioWorkgroup* group = nullptr;
//   OH_AudioResourceManager_CreateWorkgroup(manager, "name", &group);
//   int32_t token = -1;
//   OH_AudioWorkgroup_AddCurrentThread(group, &token);
//   OH_AudioWorkgroup_Start(group, now_ms, now_ms + 50);  ... work ...
//   OH_AudioWorkgroup_Stop(group);
//   OH_AudioWorkgroup_RemoveThread(group, token);
//   OH_AudioResourceManager_ReleaseWorkgroup(manager, group);
//
// A thread's token is its kernel thread id; adding a thread that is already
// in the group answers the same token. Times are milliseconds of the
// monotonic clock.
//
// Threads: every call may come from any thread.
// Ownership: the process has one resource manager, never released. A
// workgroup belongs to the caller from Create to Release; a released handle
// is refused by every call.
// Errors: every call answers an OH_AudioCommon_Result. A null pointer, a
// manager or workgroup this layer did not hand out (or a released one), a
// token of a thread not in the group, or a deadline not after the start is
// AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM. Start while a period runs and Stop
// while none runs are AUDIOCOMMON_RESULT_ERROR_ILLEGAL_STATE.
#ifndef PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIO_WORKGROUP_H_
#define PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIO_WORKGROUP_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  AUDIOCOMMON_RESULT_SUCCESS = 0,
  AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM = 6800101,
  AUDIOCOMMON_RESULT_ERROR_ILLEGAL_STATE = 6800103,
} OH_AudioCommon_Result;

typedef struct OH_AudioResourceManager OH_AudioResourceManager;
typedef struct OH_AudioWorkgroup OH_AudioWorkgroup;

// The process's resource manager.
OH_AudioCommon_Result OH_AudioManager_GetAudioResourceManager(OH_AudioResourceManager** manager);

// A new workgroup named |name| (a copy is kept).
OH_AudioCommon_Result OH_AudioResourceManager_CreateWorkgroup(OH_AudioResourceManager* manager,
                                                              const char* name,
                                                              OH_AudioWorkgroup** group);
// Ends |group|, with the threads and the period it still has.
OH_AudioCommon_Result OH_AudioResourceManager_ReleaseWorkgroup(OH_AudioResourceManager* manager,
                                                               OH_AudioWorkgroup* group);

// Adds the calling thread; |token| receives the token that removes it.
OH_AudioCommon_Result OH_AudioWorkgroup_AddCurrentThread(OH_AudioWorkgroup* group, int32_t* token);
OH_AudioCommon_Result OH_AudioWorkgroup_RemoveThread(OH_AudioWorkgroup* group, int32_t token);

// A work period from |start_ms| that must end by |deadline_ms|.
OH_AudioCommon_Result OH_AudioWorkgroup_Start(OH_AudioWorkgroup* group,
                                              uint64_t start_ms,
                                              uint64_t deadline_ms);
// Ends the running period.
OH_AudioCommon_Result OH_AudioWorkgroup_Stop(OH_AudioWorkgroup* group);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_OHAUDIO_INCLUDE_OHAUDIO_NATIVE_AUDIO_WORKGROUP_H_
