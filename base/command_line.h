// The process's start-up arguments, split into switches ("--name=value" or
// "-name") and plain arguments.
//
// Threads: the process-wide command line is created once by Init (safe to
// race; one caller wins) and is read-only afterwards, so any thread may read
// it through Current. A CommandLine object of one's own is not thread-safe
// while it is being changed.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <stddef.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/strings/string_view.h"

namespace base {

class CommandLine {
 public:
  using StringVector = std::vector<std::string>;
  // Switch name (prefix removed) to value; empty when the switch has none.
  using SwitchMap = std::map<std::string, std::string, std::less<>>;

  // An empty command line: the program is the empty text.
  CommandLine();
  CommandLine(int argc, const char* const* argv);

  // Creates the process command line from |argc| texts of |argv| and answers
  // true; when it already exists, answers false and changes nothing. The
  // process command line is never destroyed.
  static bool Init(int argc, const char* const* argv);
  // The process command line, or null before Init.
  static const CommandLine* Current();

  // Replaces everything by the |argc| texts of |argv| (none when argc <= 0;
  // a null text reads as empty). The first text is the program.
  void InitFromArgs(int argc, const char* const* argv);

  void SetProgram(StringView program);
  const std::string& GetProgram() const { return argv_[0]; }

  // Switch names are case-sensitive and given without prefix.
  bool HasSwitch(StringView name) const;
  // The switch's value; empty when it is absent or has none.
  std::string GetSwitchValue(StringView name) const;
  // As GetSwitchValue, but empty when the value is not pure ASCII.
  std::string GetAsciiSwitchValue(StringView name) const;
  const SwitchMap& GetSwitches() const { return switches_; }

  // Adds a switch; |name| may carry its "--" or "-" prefix. A switch given
  // again replaces the value but shows up again in argv().
  void AppendSwitch(StringView name, StringView value = StringView());
  void AppendArg(StringView arg);

  // The program, then the switch texts, then the plain arguments.
  const StringVector& argv() const { return argv_; }
  // The plain arguments only.
  StringVector GetArgs() const;

 private:
  // Parses |args| after the program: switches until a "--" text, which
  // itself and everything after it are plain arguments.
  void ParseArgs(const StringVector& args);

  StringVector argv_;
  SwitchMap switches_;
  // Index in argv_ where the plain arguments begin.
  size_t begin_args_;
};

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
