// The command-line flag parser with both tools' flags; the arguments are the input split at NULs.
#include <sstream>
#include <string>
#include <vector>

#include "cmd/opstools/flags.h"
#include "tests/fuzz/fuzz_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 64);
  const std::vector<std::string> args(parts.begin(), parts.end());

  std::ostringstream out;
  opstools::FlagSet flags("tool", out);
  flags.Bool("verbose", false, "Enable verbose logging");
  flags.Bool("dry-run", false, "Only print SQL, do not execute");
  flags.Bool("test-connection", false, "Only test connection to Org Parent Account");
  flags.String("region", "", "Specifies the region");
  flags.String("new-account-name", "", "Name of the new account to be created");
  flags.String("new-admin-name", "", "Name of the new Admin User to be created");
  flags.String("user-admin-secret", "corvane-useradmin-secret", "Name of the AWS Secret");

  switch (flags.Parse(args)) {
    case opstools::FlagSet::Outcome::kOk: {
      // Success prints nothing, and what is left over is the tail of the arguments.
      FUZZ_CHECK(out.str().empty());
      const auto& rest = flags.Args();
      FUZZ_CHECK(rest.size() <= args.size());
      FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())));
      break;
    }
    case opstools::FlagSet::Outcome::kHelp:
    case opstools::FlagSet::Outcome::kError:
      FUZZ_CHECK(out.str().find("Usage of tool:\n") != std::string::npos);
      break;
  }
  return 0;
}
