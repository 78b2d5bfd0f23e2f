/*
 * Stores a result code with its text, substituting default wording where the caller gave none, and
 * formats both for logging.
 */
#include "gpu_runtime/status.h"

#include <cstdio>

namespace mirava {
namespace dvx {
namespace {

const char* DefaultText(int code) {
  switch (code) {
    case kErrNetConfig:
      return "invalid net config, proto or model is invalid";
    case kErrCpuAffinity:
      return "failed to set cpu affinity";
    case kErrDevice:
      return "device is nil or unsupported";
    case kErrContext:
      return "context is nil or created failed";
    default:
      return "";
  }
}

}  // namespace

Status::Status(int code, const std::string& message) : code_(code) {
  if (message.empty() || message == "OK")
    message_ = DefaultText(code);
  else
    message_ = message;
}

Status::~Status() {
  code_ = kOk;
  message_.clear();
}

std::string Status::description() const {
  char code[16];
  // The width is a minimum: 0 prints as 0000 and 0xA003 as A003. A negative code prints as eight
  // digits, which still fit the 16 bytes.
  std::snprintf(code, sizeof(code), "%04X", static_cast<unsigned>(code_));
  return std::string("code: 0x") + code + " msg: " + message_;
}

}  // namespace dvx
}  // namespace mirava
