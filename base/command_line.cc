/*
 * Turns the raw argument array into a switch map for lookups and a reordered text list.
 * InitFromArgs copies the input, resets the object and sets the program, then ParseArgs passes
 * each remaining text to AppendSwitch or AppendArg. Both keep argv_ laid out as program, switches,
 * plain arguments, with begin_args_ marking where the last group starts. The process-wide instance
 * is built in full before it is published through an atomic pointer, which is what lets Current
 * read it without a lock.
 */
#include "base/command_line.h"

#include <atomic>

#include "base/strings/string_util.h"

namespace base {

namespace {

// Tried in this order, so "--x" is read as "x" and not as "-x".
constexpr StringView kSwitchPrefixes[] = {"--", "-"};
constexpr char kSwitchTerminator[] = "--";
constexpr char kSwitchValueSeparator = '=';

std::atomic<CommandLine*> g_current_command_line{nullptr};

// Answers 2 for "--x", 1 for "-x" and 0 for "x". A lone "-" also gives 1, so callers must compare
// the result with the text's length to see whether a name follows.
size_t SwitchPrefixLength(StringView text) {
  for (StringView prefix : kSwitchPrefixes) {
    if (text.substr(0, prefix.size()) == prefix)
      return prefix.size();
  }
  return 0;
}

// Name up to the first "=" (prefix kept), value after it.
void SplitSwitch(StringView text, StringView* name, StringView* value) {
  const size_t separator = text.find(kSwitchValueSeparator);
  *name = text.substr(0, separator);
  *value = separator == StringView::npos ? StringView() : text.substr(separator + 1);
}

std::string Trimmed(StringView text) {
  std::string trimmed;
  TrimWhitespaceASCII(text, kTrimAll, &trimmed);
  return trimmed;
}

}  // namespace

// argv_ starts with one empty text so that argv_[0], the program, exists even before anything is
// parsed.
CommandLine::CommandLine() : argv_(1), begin_args_(1) {}

CommandLine::CommandLine(int argc, const char* const* argv) : CommandLine() {
  InitFromArgs(argc, argv);
}

// static
bool CommandLine::Init(int argc, const char* const* argv) {
  // This only avoids needless parsing; the compare-exchange below decides which caller wins.
  if (g_current_command_line.load(std::memory_order_acquire) != nullptr)
    return false;
  auto* command_line = new CommandLine(argc, argv);
  CommandLine* expected = nullptr;
  // The release half makes the finished object visible to threads that load the pointer with
  // acquire in Current.
  if (!g_current_command_line.compare_exchange_strong(expected, command_line,
                                                      std::memory_order_acq_rel)) {
    delete command_line;  // another thread was first
    return false;
  }
  return true;
}

// static
const CommandLine* CommandLine::Current() {
  return g_current_command_line.load(std::memory_order_acquire);
}

void CommandLine::InitFromArgs(int argc, const char* const* argv) {
  StringVector args;
  if (argc > 0 && argv != nullptr) {
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
      args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  // The one empty slot must be back before SetProgram writes argv_[0], and begin_args_ must be 1
  // before ParseArgs inserts switches there.
  argv_.assign(1, std::string());
  switches_.clear();
  begin_args_ = 1;
  SetProgram(args.empty() ? StringView() : StringView(args[0]));
  ParseArgs(args);
}

void CommandLine::SetProgram(StringView program) {
  argv_[0] = Trimmed(program);
}

// Keys are stored without prefix, so asking for "--x" does not find the switch "x".
bool CommandLine::HasSwitch(StringView name) const {
  return switches_.find(name) != switches_.end();
}

std::string CommandLine::GetSwitchValue(StringView name) const {
  const auto it = switches_.find(name);
  return it == switches_.end() ? std::string() : it->second;
}

std::string CommandLine::GetAsciiSwitchValue(StringView name) const {
  std::string value = GetSwitchValue(name);
  return IsStringASCII(value) ? value : std::string();
}

void CommandLine::AppendSwitch(StringView name, StringView value) {
  const size_t prefix_length = SwitchPrefixLength(name);
  switches_.insert_or_assign(std::string(name.substr(prefix_length)), std::string(value));

  // The text keeps a prefix the caller gave and gets "--" otherwise: "x" with value "1" becomes
  // "--x=1", while "-x" stays "-x=1". An empty value adds no "=", so a parsed "--x=" is listed as
  // "--x".
  std::string switch_text = prefix_length == 0 ? kSwitchTerminator : "";
  switch_text.append(name);
  if (!value.empty()) {
    switch_text.push_back(kSwitchValueSeparator);
    switch_text.append(value);
  }
  // Inserting at the boundary keeps switches ahead of plain arguments: with {prog, --a, file} and
  // begin_args_ 2, adding "--b" gives {prog, --a, --b, file} and begin_args_ 3.
  argv_.insert(argv_.begin() + static_cast<std::ptrdiff_t>(begin_args_), std::move(switch_text));
  ++begin_args_;
}

void CommandLine::AppendArg(StringView arg) {
  argv_.emplace_back(arg);
}

CommandLine::StringVector CommandLine::GetArgs() const {
  return StringVector(argv_.begin() + static_cast<std::ptrdiff_t>(begin_args_), argv_.end());
}

void CommandLine::ParseArgs(const StringVector& args) {
  bool parse_switches = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string arg = Trimmed(args[i]);
    // Once cleared, the flag stays false, because &= can't set it again.
    parse_switches &= arg != kSwitchTerminator;
    const size_t prefix_length = SwitchPrefixLength(arg);
    // A prefix with no name after it, such as a lone "-", is a plain argument.
    if (parse_switches && prefix_length > 0 && prefix_length < arg.size()) {
      StringView name;
      StringView value;
      SplitSwitch(arg, &name, &value);
      AppendSwitch(name, value);
    } else {
      AppendArg(arg);
    }
  }
}

}  // namespace base
