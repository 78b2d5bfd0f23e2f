/*
 * Runs shell commands and Python programs for tests and hands back their standard output. Input
 * and script text travel through temporary files that are removed once the command has ended. The
 * Python runner builds on the command runner and turns a non-zero exit into a test failure.
 */
#include "tests/support/command_output.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "gtest/gtest.h"
#include "tests/support/temp_path.h"

namespace test_support {

std::string PythonPath() {
  const char* configured = getenv("MIRAVA_TEST_PYTHON");
  // A variable set to an empty string counts as unset.
  return configured && *configured ? configured : "/usr/bin/python3";
}

std::string RunCommand(const std::string& command, const std::string& input, int* exit_code) {
  if (exit_code)
    *exit_code = -1;
  // The input goes through a temporary file so that a large input cannot
  // dead-lock against a large output on two pipes.
  std::string input_path = TempPattern("mirava_test_input_");
  // mkstemp fills in the pattern in place, so input_path names the real file from here on.
  const int input_fd = mkstemp(input_path.data());
  if (input_fd < 0)
    return std::string();
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(input_fd, input.data() + written, input.size() - written);
    if (n <= 0)
      break;
    written += static_cast<size_t>(n);
  }
  close(input_fd);

  const std::string full = command + " < '" + input_path + "'";
  FILE* pipe = popen(full.c_str(), "r");
  std::string output;
  if (pipe) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      output.append(buffer, n);
    const int status = pclose(pipe);
    // Exit status 3 arrives as 3; a shell ended by a signal leaves -1.
    if (exit_code)
      *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // pclose has already waited for the shell, so the input file outlives its reader.
  unlink(input_path.c_str());
  return output;
}

std::string RunPython(const std::string& program, const std::string& input) {
  std::string script_path = TempPattern("mirava_test_script_");
  const int fd = mkstemp(script_path.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary script";
    return std::string();
  }
  if (write(fd, program.data(), program.size()) != static_cast<ssize_t>(program.size())) {
    ADD_FAILURE() << "cannot write the temporary script";
  }
  close(fd);
  int exit_code = -1;
  // The script goes by path because standard input carries |input|.
  std::string output = RunCommand(PythonPath() + " '" + script_path + "'", input, &exit_code);
  unlink(script_path.c_str());
  EXPECT_EQ(exit_code, 0) << "python failed running:\n" << program;
  return output;
}

}  // namespace test_support
