/*
 * Checks how CommandLine splits its input into program, switches and plain arguments, and how it
 * lists them again. The list from argv() puts the program first, then the switches, then the plain
 * arguments, so its order can differ from the input. The last test sets the process-wide command
 * line, which stays set, and it needs a process where Init has not been called before.
 */
#include "base/command_line.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Pair;
using ::testing::UnorderedElementsAreArray;

// An empty vector gives a count of 0, for which the result is a single empty program string.
CommandLine Parse(const std::vector<const char*>& args) {
  return CommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, SplitsSwitchesAndArguments) {
  struct Case {
    std::vector<const char*> input;
    // Keys carry no prefix, and the text is split at its first "=": "--k=v=w" gives "k" with the
    // value "v=w".
    CommandLine::SwitchMap switches;
    // The texts as rebuilt, not as given: an empty value loses its "=", so "--empty=" comes back
    // as "--empty".
    std::vector<std::string> argv;
    std::vector<std::string> args;
  } const kCases[] = {
      // "--" ends switch parsing and stays as a plain argument.
      {{"prog", "-a", "--b=1", "x", "--", "-c"},
       {{"a", ""}, {"b", "1"}},
       {"prog", "-a", "--b=1", "x", "--", "-c"},
       {"x", "--", "-c"}},
      // Switches move before plain arguments; the program is trimmed.
      {{"  prog \t", "x", "--k=v=w", "y"},
       {{"k", "v=w"}},
       {"prog", "--k=v=w", "x", "y"},
       {"x", "y"}},
      // A bare prefix is not a switch.
      {{"prog", "-", "--", "-z"}, {}, {"prog", "-", "--", "-z"}, {"-", "--", "-z"}},
      // Repeated switch: last value wins, both texts stay. Whitespace is trimmed.
      {{"prog", " --s=1 ", "--s=2", "--empty="},
       {{"s", "2"}, {"empty", ""}},
       {"prog", "--s=1", "--s=2", "--empty"},
       {}},
      {{}, {}, {""}, {}},
  };
  for (const Case& c : kCases) {
    const CommandLine command_line = Parse(c.input);
    // Calling front() needs a non-empty list; even the case without input expects one string.
    SCOPED_TRACE(c.argv.front());
    EXPECT_EQ(command_line.GetSwitches(), c.switches);
    EXPECT_THAT(command_line.argv(), ElementsAreArray(c.argv));
    EXPECT_THAT(command_line.GetArgs(), ElementsAreArray(c.args));
  }
}

TEST(CommandLineTest, SwitchLookup) {
  const CommandLine command_line =
      Parse({"prog", "--Name=Value", "-flag", "--utf8=\xC3\xA9t\xC3\xA9", "--ascii=plain"});
  EXPECT_TRUE(command_line.HasSwitch("Name"));
  // Names are case-sensitive and are looked up without their prefix.
  EXPECT_FALSE(command_line.HasSwitch("name"));
  EXPECT_FALSE(command_line.HasSwitch("--Name"));
  EXPECT_TRUE(command_line.HasSwitch("flag"));
  EXPECT_EQ(command_line.GetSwitchValue("Name"), "Value");
  // A missing switch reads like one with an empty value; HasSwitch tells them apart.
  EXPECT_EQ(command_line.GetSwitchValue("missing"), "");
  EXPECT_EQ(command_line.GetSwitchValue("utf8"), "\xC3\xA9t\xC3\xA9");
  // The value is present but not ASCII, so this getter gives an empty string.
  EXPECT_EQ(command_line.GetAsciiSwitchValue("utf8"), "");
  EXPECT_EQ(command_line.GetAsciiSwitchValue("ascii"), "plain");
}

TEST(CommandLineTest, AppendSwitchAddsPrefixAndKeepsOrder) {
  CommandLine command_line = Parse({"prog", "arg"});
  command_line.AppendSwitch("plain");
  // A name that already has a prefix keeps it in argv, while the map stores it without one. Both
  // new switches go in before "arg".
  command_line.AppendSwitch("-short", "1");
  command_line.AppendArg("last");
  EXPECT_THAT(command_line.argv(),
              ElementsAreArray({"prog", "--plain", "-short=1", "arg", "last"}));
  EXPECT_THAT(command_line.GetSwitches(),
              UnorderedElementsAreArray({Pair("plain", ""), Pair("short", "1")}));

  // Re-initialising forgets everything, and a null text reads as empty.
  const char* const with_null[] = {"p2", nullptr, "--x"};
  // The null entry becomes an empty plain argument, so "--x" moves ahead of it.
  command_line.InitFromArgs(3, with_null);
  EXPECT_THAT(command_line.argv(), ElementsAreArray({"p2", "--x", ""}));
  // A negative count is treated as no arguments.
  command_line.InitFromArgs(-1, with_null);
  EXPECT_THAT(command_line.argv(), ElementsAreArray({""}));
}

TEST(CommandLineTest, ProcessCommandLineIsCreatedOnce) {
  EXPECT_EQ(CommandLine::Current(), nullptr);
  const char* const first[] = {"first", "--a=1"};
  const char* const second[] = {"second", "--b=2"};
  EXPECT_TRUE(CommandLine::Init(2, first));
  const CommandLine* current = CommandLine::Current();
  ASSERT_NE(current, nullptr);
  // The second call is refused and leaves the first object in place, so the pointer taken earlier
  // still holds.
  EXPECT_FALSE(CommandLine::Init(2, second));
  EXPECT_EQ(CommandLine::Current(), current);
  EXPECT_EQ(current->GetProgram(), "first");
  EXPECT_EQ(current->GetSwitchValue("a"), "1");
  EXPECT_FALSE(current->HasSwitch("b"));
}

}  // namespace
}  // namespace base
