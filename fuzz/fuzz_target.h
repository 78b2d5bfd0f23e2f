// What every fuzz target in this folder is written with.
//
//   MIRAVA_FUZZ_TARGET(json) {
//     ...
//     FUZZ_CHECK(read_back == *value);
//     return 0;
//   }
//
// The body runs for one input (|data|, |size|). The target joins one table of
// all targets, which both programs of this folder read: the regression replay
// (replay_main.cc) feeds it every kept input of regressions/<name>/, and the
// fuzz build's libFuzzer program (fuzz_main.cc) runs it when named.
//
// A broken property is a finding: FUZZ_CHECK prints it and aborts, which
// libFuzzer reports with the input and the replay reports as a failed test.
//
// Threads: a target runs on the calling thread, one input at a time.
#ifndef FUZZ_FUZZ_TARGET_H_
#define FUZZ_FUZZ_TARGET_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace mirava_fuzz {

using TargetFunction = int (*)(const uint8_t* data, size_t size);

// The table of every target linked in; a target adds itself before main runs.
struct TargetEntry {
  const char* name;
  TargetFunction run;
  const TargetEntry* next;
};
const TargetEntry* RegisteredTargets();
bool RegisterTarget(TargetEntry* entry);

// Turns the SDK's log lines off for the process: parsers log every refused
// input, which would bury the fuzzer's own output. Idempotent.
void SilenceLogs();

// A scratch folder for the process, made on first use under $TMPDIR (or
// /tmp) and removed at exit. Targets make their files inside it.
const std::string& ScratchFolder();

[[noreturn]] inline void Fail(const char* file, int line, const char* condition) {
  fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, condition);
  abort();
}

// Cuts one input into the values a target needs, from the front. Past the
// end every value is 0 or empty, so any input gives a full set of values.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
  template <typename T>
  T Integer() {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      value = static_cast<T>((static_cast<uint64_t>(value) << 8) | Byte());
    return value;
  }
  bool Bool() { return Byte() & 1; }
  // Up to |max_length| bytes, the length taken from the next byte.
  std::string String(size_t max_length) {
    const size_t length = Byte() % (max_length + 1);
    return Bytes(length);
  }
  std::string Bytes(size_t length) {
    if (length > size_)
      length = size_;
    std::string out(reinterpret_cast<const char*>(data_), length);
    data_ += length;
    size_ -= length;
    return out;
  }
  std::string Rest() { return Bytes(size_); }
  size_t remaining() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace mirava_fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::mirava_fuzz::Fail(__FILE__, __LINE__, #condition))

#define MIRAVA_FUZZ_REGISTER_(name)                                                       \
  static ::mirava_fuzz::TargetEntry fuzz_entry_##name = {#name, FuzzOne_##name, nullptr}; \
  static const bool fuzz_registered_##name = ::mirava_fuzz::RegisterTarget(&fuzz_entry_##name);

#define MIRAVA_FUZZ_TARGET(name)                               \
  static int FuzzOne_##name(const uint8_t* data, size_t size); \
  MIRAVA_FUZZ_REGISTER_(name)                                  \
  static int FuzzOne_##name(const uint8_t* data, size_t size)

#endif  // FUZZ_FUZZ_TARGET_H_
