// Helpers for tests that compare against independent reference programs
// (Python's standard library, coreutils). Test-only.
#ifndef TESTS_SUPPORT_COMMAND_OUTPUT_H_
#define TESTS_SUPPORT_COMMAND_OUTPUT_H_

#include <string>

namespace test_support {

// The Python interpreter that sees Debian's modules (/usr/bin/python3 unless
// MIRAVA_TEST_PYTHON says otherwise).
std::string PythonPath();

// Runs |command| through /bin/sh, feeding |input| to its standard input, and
// returns what it printed on standard output. |exit_code| (optional) gets the
// exit status, or -1 when the command could not be run.
std::string RunCommand(const std::string& command, const std::string& input = "",
                       int* exit_code = nullptr);

// Runs a Python program given as text with |input| on its standard input and
// returns its standard output. Fails the calling test when Python exits non-zero.
std::string RunPython(const std::string& program, const std::string& input = "");

}  // namespace test_support

#endif  // TESTS_SUPPORT_COMMAND_OUTPUT_H_
