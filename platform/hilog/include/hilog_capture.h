// Test hook of the log stand-in: receives every line given to OH_LOG_Print,
// already formatted, on the thread that logged it. Not part of the platform.
#ifndef PLATFORM_HILOG_INCLUDE_HILOG_CAPTURE_H_
#define PLATFORM_HILOG_INCLUDE_HILOG_CAPTURE_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*HilogCaptureHook)(int type, int level, unsigned int domain, const char* tag,
                                 const char* text, void* context);

// Installs |hook| (null removes it). Waits for a call of the hook it
// replaces that is under way; hooks run one at a time and must not log.
void HilogSetCaptureHook(HilogCaptureHook hook, void* context);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_HILOG_INCLUDE_HILOG_CAPTURE_H_
