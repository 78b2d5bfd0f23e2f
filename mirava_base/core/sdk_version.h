// The SDK's version: the text the SDK objects log when they start, and its
// packed number under which the status centre files the key-metrics report.
//
// Threads: any thread; both answers are constants.
#ifndef MIRAVA_BASE_CORE_SDK_VERSION_H_
#define MIRAVA_BASE_CORE_SDK_VERSION_H_

#include <stdint.h>

#include <string>

namespace mirava {

// "13.6.0.243".
std::string GetSdkVersion();

// (c0 << 24) | ((c1 & 0xF) << 20) | ((c2 & 0xF) << 16) | (c3 & 0xFFFF) of the
// version's four components: 224395507 (0x0D6000F3) for "13.6.0.243".
// Computed on the first call; a version text that is not four valid
// components stops the process there.
int32_t GetSdkVersionCode();

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_SDK_VERSION_H_
