// dvx::Status: the result record of every dvx (GPU runtime) operation that can
// fail, and the one table of its codes.
//
//   dvx::Status status = runtime->Init();
//   if (status != 0)
//     return status;  // passed up unchanged
//
// Threads: a plain value. Errors: code 0 is success; the others are
// StatusCode values. An empty or "OK" message is replaced by the code's
// default text (empty for most codes).
#ifndef GPU_RUNTIME_STATUS_H_
#define GPU_RUNTIME_STATUS_H_

#include <string>

#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace dvx {

enum StatusCode : int {
  kOk = 0x0000,
  kErrParam = 0x1000,
  kErrNetConfig = 0x1002,
  kErrInvalidInput = 0x1004,
  kErrLayer = 0x3000,
  kErrLayerBuild = 0x3002,
  kErrLayerParamNull = 0x4000,
  kErrCommon = 0x6000,
  kErrNullBuffer = 0x6001,
  kErrCpuAffinity = 0x6007,
  kErrDevice = 0x9000,
  kErrDeviceLibrary = 0x9001,
  kErrContext = 0x9002,
  kErrDeviceAcc = 0x9004,
  kErrOpenCLFinish = 0xA000,
  kErrOpenCLApi = 0xA001,
  kErrOpenCLRuntime = 0xA002,
  kErrOpenCLAccInit = 0xA003,
  kErrOpenCLAccReshape = 0xA004,
  kErrOpenCLAccForward = 0xA005,
  kErrOpenCLKernelBuild = 0xA006,
  kErrOpenCLMalloc = 0xA007,
  kErrOpenCLMemMap = 0xA008,
  kErrOpenCLMemUnmap = 0xA009,
};

class Status {
 public:
  // Success: code 0, empty message.
  Status() : Status(kOk, "OK") {}
  Status(int code, const std::string& message);
  Status(const Status& other) = default;
  Status& operator=(const Status& other) = default;
  ~Status();

  bool operator==(int code) const { return code_ == code; }
  bool operator!=(int code) const { return code_ != code; }
  bool IsOk() const { return code_ == kOk; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // "code: 0x" + the code in upper-case hexadecimal, at least four digits,
  // + " msg: " + the message.
  std::string description() const;

  static Status StatusOk() { return Status(); }

 private:
  int code_;
  std::string message_;
};

// The logging convention of dvx: "E/dvx: " lines at error level, "I/dvx: "
// lines at info level, through the runtime's log hook.
#define DVX_LOGE(format, ...) \
  ::mirava::vexa::vexa_log(::mirava::vexa::kLogError, "E/dvx: " format, ##__VA_ARGS__)
#define DVX_LOGI(format, ...) \
  ::mirava::vexa::vexa_log(::mirava::vexa::kLogInfo, "I/dvx: " format, ##__VA_ARGS__)

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_STATUS_H_
