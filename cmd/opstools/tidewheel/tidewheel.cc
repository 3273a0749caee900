// tidewheel: rotates the RSA key pairs of the two Snowflake service users. main() reads the
// command line and environment, wires the real AWS and Snowflake clients, runs the rotation
// once and reports on standard error; nothing goes to standard output.
#include "internal/log_analysis/datalake/snowflake/tidewheel/tidewheel.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "cmd/opstools/clients.h"
#include "cmd/opstools/interrupt.h"
#include "cmd/opstools/opstools.h"
#include "pkg/env/environment.h"
#include "pkg/timeutil/clock.h"

namespace {

constexpr char kBanner[] =
    "uses an account-admin enabled SF user to rotate the credentials for the two Corvane\n"
    "\tusers. If no arguments are given, it will attempt to use AWS_REGION, AWS_ACCOUNT and "
    "SECRET_NAME environment variables. If the\n"
    "\tenvironmental variables are also not configured, it will look for "
    "\"corvane-useradmin-secret\" and get the region and account from an sts\n"
    "\tidentity call in the current account.";

}  // namespace

int main(int argc, char** argv) {
  opstools::FlagSet& flags = opstools::CommandLine();
  const bool& verbose = flags.Bool("verbose", false, "Enable verbose logging");
  const std::string& region =
      flags.String("region", "", "Indicates the AWS region to check for UserAdmin SF credentials");
  const std::string& userAdminSecret =
      flags.String("user-admin-secret", "",
                   "Indicates the name of the AWS Secret containing UserAdmin Credentials");

  opstools::SetUsage(kBanner, {});
  opstools::ParseCommandLine(argc, argv);
  opstools::ConsoleLogger logger = opstools::MustBuildLogger(verbose);
  // From here an interrupt ends the rotation through its failure path, reverts included.
  const context::Context ctx = context::Context::WithCancellation(opstools::CancelOnInterrupt());

  const env::Environment environment = env::Environment::FromProcess();
  timeutil::RealClock clock;
  auto session = opstools::OpenAwsSession(
      environment, clock, region.empty() ? std::nullopt : std::optional<std::string>(region));
  if (!session) {
    opstools::WriteAll(STDERR_FILENO, session.error().String() + "\n");
    return 2;
  }
  if (region.empty()) {
    const std::string awsRegion = environment.Value("AWS_REGION");
    if (!awsRegion.empty()) {
      logger.Infof("No AWS region argument provided, found AWS_REGION environment variable: %s",
                   awsRegion);
    } else {
      logger.Infof("No AWS region argument or env value provided, using sts identity info %s",
                   (*session)->Region());
    }
  }

  // The default output names the region only as its fixed lines say; -verbose always does, as
  // a secret is looked for in that region alone.
  logger.Debugf("reading the secrets in AWS region %s", (*session)->Region());

  std::string secretName = userAdminSecret;
  if (secretName.empty()) {
    secretName = environment.Value("SECRET_NAME");
    if (!secretName.empty()) {
      logger.Infof("No secret argument provided, found SECRET_NAME environment variable %s",
                   secretName);
    } else {
      secretName = tidewheel::kDefaultUserAdminSecretName;
      logger.Infof("No secret argument or env value provided, using default SECRET_NAME value: %s",
                   secretName);
    }
  }

  opstools::SnowflakeClient snowflake(environment, clock);
  const tidewheel::UserAdminSecret input{session->get(), secretName};
  // Said at once by the handler, as the run may then spend up to the grace before its last line.
  // Only once a write has begun is there anything to see through or put back; SIGQUIT says
  // where each user stands at that moment.
  static_assert(tidewheel::kInterruptGrace == std::chrono::seconds(60));
  opstools::SetCleanupBound(tidewheel::kInterruptGrace);
  const auto onProgress = [](const std::string& whereLeft, bool writing) {
    if (writing) {
      opstools::SetInterruptNotices(
          "tidewheel: interrupted; seeing through the write in flight and putting back what this "
          "run changed, for at most 60 s\n",
          "tidewheel: already interrupted; still putting back what this run changed, and a stop "
          "now may leave the secret and snowflake with different keys\n");
    } else {
      opstools::SetInterruptNotices(
          "tidewheel: interrupted; stopping before anything more is written\n", nullptr);
    }
    opstools::SetForcedStopText("tidewheel: stopped by SIGQUIT; " + whereLeft + "\n");
  };
  onProgress("nothing was written", false);
  auto rotated = tidewheel::Tidewheel(
      ctx, input, {.sfDriver = snowflake.Driver(), .clock = clock, .onProgress = onProgress});
  if (!rotated) {
    logger.Errorf("Tidewheel terminated with error: %s", rotated.error().String());
    // An automation job must be able to tell a failed rotation from a good one, and an
    // interrupted one from both.
    const int interrupted = opstools::InterruptStatus();
    return interrupted != 0 ? interrupted : 1;
  }
  logger.Infof("Credentials rotation complete.");
  return 0;
}
