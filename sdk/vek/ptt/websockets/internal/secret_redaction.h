// Hides secrets in text that goes to the log: the value of every query
// parameter named "signature" or "secret" (as in "a=1&signature=xyz") becomes
// "***". Any thread.
#ifndef SDK_VEK_PTT_WEBSOCKETS_INTERNAL_SECRET_REDACTION_H_
#define SDK_VEK_PTT_WEBSOCKETS_INTERNAL_SECRET_REDACTION_H_

#include <string>

namespace vek {

std::string RedactSecrets(const std::string& text);

}  // namespace vek

#endif  // SDK_VEK_PTT_WEBSOCKETS_INTERNAL_SECRET_REDACTION_H_
