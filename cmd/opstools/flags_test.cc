/*
 * Checks flag parsing, the usage listing and the exits of the program-wide flag set. The parsing
 * tables build a new fixture for each row, because parsed values and output stay in the set and
 * its stream. Most expectations compare the whole output, so the order of message and usage counts
 * as well as the wording. The process exits are checked in child processes.
 */
#include "cmd/opstools/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/opstools/opstools.h"

namespace opstools {
namespace {

// The flags of the provisioning tool, with a usage printer that marks where it ran.
struct Fixture {
  // Must stay first: members are initialised in declaration order, the set takes this stream, and
  // the references below come from the set.
  std::ostringstream out;
  FlagSet flags{"keelmark", out};
  bool& verbose = flags.Bool("verbose", false, "Enable verbose logging");
  bool& dryRun = flags.Bool("dry-run", false, "Only print SQL, do not execute");
  std::string& region = flags.String("region", "", "Specifies the region");
  std::string& name = flags.String("new-account-name", "", "Name of the new account");

  Fixture() {
    // A short marker in place of the real listing lets the tables show that the usage ran once,
    // and after the message.
    flags.SetUsage([this] { out << "<usage>\n"; });
  }
};

// Each row gives the arguments, the outcome, the exact output and the values afterwards.
TEST(FlagSetTest, ParsesGoSyntax) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string output;
    // Members from here on may be omitted from a row, which then expects false or empty values.
    bool verbose = false;
    bool dryRun = false;
    std::string region;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  // Two rows show how the flag kinds differ. In "-region -verbose" the text flag takes "-verbose"
  // as its value, so verbose stays false. In "-verbose false -dry-run" the boolean takes nothing,
  // so "false" ends the flags and both remaining words are left over.
  const Row rows[] = {
      {"nothing", {}, O::kOk, ""},
      {"one and two dashes", {"-verbose", "--region", "r1"}, O::kOk, "", true, false, "r1"},
      {"equals form", {"--region=a=b", "-dry-run=true"}, O::kOk, "", false, true, "a=b"},
      {"value taken even with a dash",
       {"-region", "-verbose"},
       O::kOk,
       "",
       false,
       false,
       "-verbose"},
      {"empty value by equals", {"-region="}, O::kOk, "", false, false, ""},
      {"last value wins",
       {"-region=a", "-region", "b", "-verbose=1", "-verbose=F"},
       O::kOk,
       "",
       false,
       false,
       "b"},
      {"all true spellings", {"-verbose=t", "-dry-run=True"}, O::kOk, "", true, true},
      {"separate false is not a value",
       {"-verbose", "false", "-dry-run"},
       O::kOk,
       "",
       true,
       false,
       "",
       {"false", "-dry-run"}},
      {"lone dash stops", {"-", "-verbose"}, O::kOk, "", false, false, "", {"-", "-verbose"}},
      {"double dash consumed", {"--", "-verbose"}, O::kOk, "", false, false, "", {"-verbose"}},
      {"non-flag stops", {"x", "-verbose"}, O::kOk, "", false, false, "", {"x", "-verbose"}},
      {"help", {"-h"}, O::kHelp, "<usage>\n"},
      {"help long", {"--help"}, O::kHelp, "<usage>\n"},
      {"help after flags", {"-verbose", "-help=x"}, O::kHelp, "<usage>\n", true},
      {"undefined", {"-x"}, O::kError, "flag provided but not defined: -x\n<usage>\n"},
      {"undefined with value",
       {"--nope=1"},
       O::kError,
       "flag provided but not defined: -nope\n<usage>\n"},
      {"three dashes", {"---verbose"}, O::kError, "bad flag syntax: ---verbose\n<usage>\n"},
      {"dash equals", {"-=x"}, O::kError, "bad flag syntax: -=x\n<usage>\n"},
      {"needs an argument",
       {"-verbose", "-region"},
       O::kError,
       "flag needs an argument: -region\n<usage>\n",
       true},
      {"bad boolean",
       {"-verbose=maybe"},
       O::kError,
       "invalid boolean value \"maybe\" for -verbose: parse error\n<usage>\n"},
      {"bad boolean quoted",
       {"--dry-run=a\"b\tc"},
       O::kError,
       "invalid boolean value \"a\\\"b\\tc\" for -dry-run: parse error\n<usage>\n"},
      {"empty boolean",
       {"-verbose="},
       O::kError,
       "invalid boolean value \"\" for -verbose: parse error\n<usage>\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    EXPECT_EQ(f.flags.Parse(row.args), row.outcome);
    EXPECT_EQ(f.out.str(), row.output);
    // After an error only the outcome and the output are compared.
    if (row.outcome == O::kError) continue;
    EXPECT_EQ(f.verbose, row.verbose);
    EXPECT_EQ(f.dryRun, row.dryRun);
    EXPECT_EQ(f.region, row.region);
    // Help returns before Parse stores the leftover arguments, so they are compared only after a
    // full parse.
    if (row.outcome == O::kOk) {
      EXPECT_EQ(f.flags.Args(), row.rest);
    }
  }
}

// The flags are declared out of order, but the listing must come out as dry-run, on, region,
// verbose, zone.
TEST(FlagSetTest, UsageTextIsExactWithSortedFlagsAndMultiLineHelp) {
  std::ostringstream out;
  // The expected text starts with "keelmark", the last part of the path given to PrintUsage, so
  // this name must not appear.
  FlagSet flags("ignored", out);
  flags.Bool("verbose", false, "Enable verbose logging");
  // The line feed inside the help text checks that the second line gets the same indent as the
  // first.
  flags.String("region", "", "Specifies the region\nsecond line");
  flags.Bool("dry-run", false, "Only print SQL, do not execute");
  flags.String("zone", "eu", "With a default");
  // A true default is listed as "(default true)", while the two false ones above show nothing.
  flags.Bool("on", true, "Defaults to true");

  PrintUsage(flags, "/usr/local/bin/keelmark", "does things.\n\tMore text\t");

  EXPECT_EQ(out.str(),
            "keelmark does things.\n\tMore text\t\nUsage:\n"
            "  -dry-run\n    \tOnly print SQL, do not execute\n"
            "  -on\n    \tDefaults to true (default true)\n"
            "  -region string\n    \tSpecifies the region\n    \tsecond line\n"
            "  -verbose\n    \tEnable verbose logging\n"
            "  -zone string\n    \tWith a default (default \"eu\")\n");
}

// The program-wide set ends the process: status 0 for help, 2 for an error, with the banner.
TEST(CommandLineDeathTest, HelpExitsZeroAndErrorsExitTwo) {
  // EXPECT_EXIT runs this in a child process, so the flag declared and the values parsed here
  // never reach the next case or the test process itself.
  const auto run = [](std::vector<std::string> args) {
    CommandLine().Bool("verbose", false, "Enable verbose logging");
    SetUsage("banner %s", {"text"});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which is taken by value and so outlives the
    // parse.
    for (auto& a : args) argv.push_back(a.data());
    ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    // Any status other than 0 and 2 would do: it tells a parse that returned from one that ended
    // the process.
    std::exit(7);  // parsed successfully
  };
  // The pattern is matched against standard error and anchored at both ends, so nothing may come
  // before or after the banner and the listing.
  EXPECT_EXIT(run({"/bin/tool", "-h"}), ::testing::ExitedWithCode(0),
              "^tool banner text\nUsage:\n  -verbose\n    \tEnable verbose logging\n$");
  // Left open at the end, since the flag listing proved above follows here too.
  EXPECT_EXIT(run({"tool", "-x"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\ntool banner text\nUsage:\n");
  // A successful parse must write nothing to standard error.
  EXPECT_EXIT(run({"tool", "-verbose"}), ::testing::ExitedWithCode(7), "^$");
  // Neither tool takes arguments: a stray word is refused, not the end of the flags.
  EXPECT_EXIT(run({"tool", "-verbose", "false", "-dry-run"}), ::testing::ExitedWithCode(2),
              "^unexpected argument: false\ntool banner text\nUsage:\n");
}

// With RefuseArgs set, whatever would be left over becomes an error that names the first such
// word.
TEST(FlagSetTest, RefusedArgumentsAreErrorsWhereverTheyStand) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string output;  // empty: parsed
  };
  // In "foo -h" the word ends the flags before -h is read, so the result is an error and not help.
  // The last two rows pass because nothing is left over: "--" is consumed, and "acme" is the value
  // of -region.
  const Row rows[] = {
      {"before the flags", {"acme", "-dry-run"}, "unexpected argument: acme\n<usage>\n"},
      {"between flags", {"-verbose", "false", "-dry-run"}, "unexpected argument: false\n<usage>\n"},
      {"after the flags", {"-dry-run", "acme"}, "unexpected argument: acme\n<usage>\n"},
      {"before help", {"foo", "-h"}, "unexpected argument: foo\n<usage>\n"},
      {"lone dash", {"-"}, "unexpected argument: -\n<usage>\n"},
      {"after a double dash", {"--", "-dry-run"}, "unexpected argument: -dry-run\n<usage>\n"},
      {"double dash alone", {"-verbose", "--"}, ""},
      {"value that looks like a word", {"-region", "acme"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    // Parse looks at this setting after reading the flags, so it has to be set beforehand.
    f.flags.RefuseArgs();
    // The outcome follows from the expected output: a row without a message must parse.
    EXPECT_EQ(f.flags.Parse(row.args),
              row.output.empty() ? FlagSet::Outcome::kOk : FlagSet::Outcome::kError);
    EXPECT_EQ(f.out.str(), row.output);
  }
}

}  // namespace
}  // namespace opstools
