// Test helper: reads compressed log files with an independent inflater
// (Python's zlib), the way a log collector would.
#ifndef TESTS_MIRAVA_BASE_LOGGER_CLOG_READER_H_
#define TESTS_MIRAVA_BASE_LOGGER_CLOG_READER_H_

#include <string>

#include "base/files/file_path.h"
#include "tests/base/files/temp_dir.h"
#include "tests/support/command_output.h"

namespace logger_test {

// Inflates |bytes| as one raw deflate run (window bits -15) and answers what
// it gave up to the end of the input; a stream without a final block, or one
// cut anywhere, yields what could be decoded so far.
inline std::string InflateRaw(const std::string& bytes) {
  return test_support::RunPython(
      "import sys, zlib\n"
      "d = zlib.decompressobj(-15)\n"
      "sys.stdout.buffer.write(d.decompress(sys.stdin.buffer.read()))\n",
      bytes);
}

inline std::string InflateFile(const base::FilePath& path) {
  return InflateRaw(files_test::ReadText(path));
}

}  // namespace logger_test

#endif  // TESTS_MIRAVA_BASE_LOGGER_CLOG_READER_H_
