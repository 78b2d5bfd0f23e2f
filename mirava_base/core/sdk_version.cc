/*
 * Keeps the version as one text constant and derives the packed number from it, so the two answers
 * cannot disagree.
 */
#include "mirava_base/core/sdk_version.h"

#include <vector>

#include "base/logging.h"
#include "base/version_number.h"

namespace mirava {

namespace {

constexpr char kSdkVersion[] = "13.6.0.243";

int32_t PackSdkVersion() {
  const base::VersionNumber version(kSdkVersion);
  CHECK(version.IsValid()) << "invalid SDK version " << kSdkVersion;
  const std::vector<uint32_t>& parts = version.components();
  CHECK(parts.size() == 4u) << "the SDK version needs four components: " << kSdkVersion;
  // 13, 6, 0 and 243 become 0x0D000000, 0x00600000, 0 and 0xF3. The middle components keep four
  // bits each, so 17 would pack as 1.
  const uint32_t packed = (parts[0] << 24) | ((parts[1] & 0xFu) << 20) | ((parts[2] & 0xFu) << 16) |
                          (parts[3] & 0xFFFFu);
  return static_cast<int32_t>(packed);
}

}  // namespace

std::string GetSdkVersion() {
  return kSdkVersion;
}

int32_t GetSdkVersionCode() {
  static const int32_t code = PackSdkVersion();
  return code;
}

}  // namespace mirava
