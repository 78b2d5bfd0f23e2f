// The engine's log line. Every message of the model reader and the engine
// goes through PellanLog: formatted into at most 16383 characters and, unless
// a hook is installed, printed to standard output as "[<file>:<line>] <text>"
// with the source file's base name.
//
// Threads: PellanLog may be called on any thread; SetPellanLogHook swaps the
// hook atomically (a line being printed may still reach the previous hook).
#ifndef THIRD_PARTY_PELLAN_PELLAN_LOG_H_
#define THIRD_PARTY_PELLAN_PELLAN_LOG_H_

namespace pellan {

// Receives the base name of the source file, the line and the formatted
// message. Must not log through PellanLog itself.
using PellanLogHook = void (*)(const char* file_name, int line, const char* message);

// Installs |hook| for the process (null restores standard output). The SDK
// never installs one; tests and tools do.
void SetPellanLogHook(PellanLogHook hook);

// |function| is accepted for the call sites' sake and not printed.
void PellanLog(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace pellan

#define PELLAN_LOG(...) ::pellan::PellanLog(__FILE__, __LINE__, __func__, __VA_ARGS__)

#endif  // THIRD_PARTY_PELLAN_PELLAN_LOG_H_
