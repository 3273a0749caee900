/*
 * Prepares a command-line tool before its own work starts: flags, usage text and console logging.
 * The functions share one flag set, so flags and the usage text have to be registered before
 * ParseCommandLine runs. Parsing and logger building end the process on failure, so a caller that
 * gets control back can go on without a check.
 */
#include "cmd/opstools/opstools.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cmd/opstools/gofmt.h"

namespace opstools {

FlagSet& CommandLine() {
  // Neither tool takes arguments besides its flags.
  static FlagSet& flags = []() -> FlagSet& {
    static FlagSet set("", std::cerr);
    set.RefuseArgs();
    return set;
  }();
  return flags;
}

void PrintUsage(const FlagSet& flags, const std::string& argv0, const std::string& banner) {
  const auto slash = argv0.rfind('/');
  const std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  flags.Output() << base << ' ' << banner << "\nUsage:\n";
  flags.PrintDefaults();
}

void SetUsage(std::string banner, std::vector<std::string> args) {
  // The name is looked up when the printer runs, not here, so this call may come before
  // ParseCommandLine sets it.
  CommandLine().SetUsage([banner = std::move(banner), args = std::move(args)] {
    PrintUsage(CommandLine(), CommandLine().Name(), Sprintf(banner, args));
  });
}

void ParseCommandLine(int argc, char** argv) {
  FlagSet& flags = CommandLine();
  flags.SetName(argc > 0 ? argv[0] : "");
  // With argc 0 both ends are argv, which gives an empty list instead of a range that starts past
  // its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      return;
    case FlagSet::Outcome::kHelp:
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::exit(2);
  }
}

ConsoleLogger MustBuildLogger(bool verbose) {
  auto clock = std::make_shared<timeutil::RealClock>();
  auto logger = BuildLogger(verbose, STDERR_FILENO, clock);
  if (!logger) {
    const std::string line = FallbackLine(clock->Now(), logger.error());
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
    std::exit(1);
  }
  // The records of the clients and the rotation: all of them show the work with -verbose;
  // otherwise only the warnings are not discarded.
  auto forwarded = BuildLogger(verbose, STDERR_FILENO, clock);
  // The sink owns a second logger because the first is moved out to the caller.
  if (forwarded) logging::Install(std::make_shared<ConsoleSink>(std::move(*forwarded), verbose));
  return std::move(*logger);
}

}  // namespace opstools
