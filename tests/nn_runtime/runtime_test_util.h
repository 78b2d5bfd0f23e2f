// Helpers shared by the runtime core's tests: a log capture and a counting
// allocation hook. Test-only.
#ifndef TESTS_NN_RUNTIME_RUNTIME_TEST_UTIL_H_
#define TESTS_NN_RUNTIME_RUNTIME_TEST_UTIL_H_

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace test {

// Routes the runtime log into lines() while alive ("<level> <message>").
class LogCapture {
 public:
  LogCapture() {
    current() = this;
    set_log_callback(&Sink);
  }
  ~LogCapture() {
    set_log_callback(nullptr);
    current() = nullptr;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  static LogCapture*& current() {
    static LogCapture* capture = nullptr;
    return capture;
  }
  static void Sink(int level, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof(line), format, args);
    current()->lines_.push_back(std::to_string(level) + " " + line);
  }
  std::vector<std::string> lines_;
};

// Counts the runtime's hooked allocations while alive; the blocks still come
// from malloc, so memory from before or after is released correctly.
class CountingHeap {
 public:
  CountingHeap() {
    counters().reset();
    set_malloc_free_hook(&Malloc, &Free);
  }
  ~CountingHeap() { set_malloc_free_hook(&malloc, &free); }
  int allocations() const { return counters().allocations; }
  int frees() const { return counters().frees; }
  size_t last_size() const { return counters().last_size; }
  void* last_block() const { return counters().last_block; }
  void* last_freed() const { return counters().last_freed; }
  // Makes the next allocations fail.
  void set_failing(bool failing) { counters().failing = failing; }

 private:
  struct Counters {
    std::atomic<int> allocations{0};
    std::atomic<int> frees{0};
    size_t last_size = 0;
    void* last_block = nullptr;
    void* last_freed = nullptr;
    bool failing = false;
    void reset() {
      allocations = 0;
      frees = 0;
      last_size = 0;
      last_block = nullptr;
      last_freed = nullptr;
      failing = false;
    }
  };
  static Counters& counters() {
    static Counters c;
    return c;
  }
  static void* Malloc(size_t size) {
    if (counters().failing)
      return nullptr;
    counters().allocations++;
    counters().last_size = size;
    counters().last_block = std::malloc(size);
    return counters().last_block;
  }
  static void Free(void* pointer) {
    if (pointer) {
      counters().frees++;
      counters().last_freed = pointer;
    }
    std::free(pointer);
  }
};

}  // namespace test
}  // namespace vexa
}  // namespace mirava

#endif  // TESTS_NN_RUNTIME_RUNTIME_TEST_UTIL_H_
