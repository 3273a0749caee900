// keelmark: provisions a new Snowflake account in the organisation and prints the result
// envelope on standard output. main() reads the command line and environment, wires the real
// AWS and Snowflake clients, runs once and reports.
#include "internal/log_analysis/datalake/snowflake/keelmark/keelmark.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "cmd/opstools/clients.h"
#include "cmd/opstools/interrupt.h"
#include "cmd/opstools/keelmark/envelope.h"
#include "cmd/opstools/opstools.h"
#include "pkg/aws/sts.h"
#include "pkg/env/environment.h"
#include "pkg/timeutil/clock.h"

namespace {

constexpr char kBanner[] =
    "uses the Corvane Snowflake ORG admin account and credentials to create new Snowflake "
    "accounts.\n"
    "\tArguments override defaults and environmental variables. If no arguments are given, it "
    "will attempt to use\n"
    "\tthe following environmental variables:\t\n"
    "\tSNOWFLAKE_USERNAME (required) - name of the orgadmin user to be used for issuing the "
    "create commands\n"
    "\tSNOWFLAKE_CREDENTIAL - credential of the orgadmin user \n"
    "\tSNOWFLAKE_HOST (optional) - if not present it will default to the current default "
    "organization parent host\n"
    "\tSNOWFLAKE_ACCOUNT (optional) if not present the tool will use the current default "
    "organization parent account\n"
    "\tNEW_ACCOUNT_NAME (required)  - name of the new account to be created\n"
    "\tNEW_ACCOUNT_REGION (optional) - if not present will default to the AWS_US_WEST_2. \n"
    "\tNEW_ACCOUNT_TYPE (optional) - Account label: (DEV/PROD/STAGE). If not present, it will "
    "default to DEV.\n"
    "\tNEW_ACCOUNT_USERNAME (optional) - Name of the accountAdmin user to be created, if not "
    "present it will default to \n"
    "\tthe username \"CORVANEACCOUNTADMIN\";\n"
    "\tIf the required arguments are not given and the required environmental variables are not "
    "configured, it will return an error.";

constexpr std::string_view kDefaultParentAccount = KEELMARK_DEFAULT_PARENT_ACCOUNT;

}  // namespace

int main(int argc, char** argv) {
  opstools::FlagSet& flags = opstools::CommandLine();
  const bool& verbose = flags.Bool("verbose", false, "Enable verbose logging");
  const bool& dryRun = flags.Bool("dry-run", false, "Only print SQL, do not execute");
  const bool& testConnection =
      flags.Bool("test-connection", false, "Only test connection to Org Parent Account");
  const std::string& region =
      flags.String("region", "", "Specifies the region to deploy the new SF account into");
  const std::string& newAccountName =
      flags.String("new-account-name", "", "Name of the new account to be created");
  const std::string& newAdminName =
      flags.String("new-admin-name", "", "Name of the new Admin User to be created");

  opstools::SetUsage(kBanner, {});
  opstools::ParseCommandLine(argc, argv);
  opstools::ConsoleLogger logger = opstools::MustBuildLogger(verbose);
  // From here an interrupt ends the run through its failure path, envelope included.
  const context::Context ctx = context::Context::WithCancellation(opstools::CancelOnInterrupt());

  const env::Environment environment = env::Environment::FromProcess();
  // Flag, then variable, then default.
  const auto resolve = [&](const std::string& flag, const char* variable,
                           std::string_view fallback) {
    if (!flag.empty()) return flag;
    std::string value = environment.Value(variable);
    return value.empty() ? std::string(fallback) : value;
  };

  // SIGQUIT stops at once and prints the record as it stands, which the run keeps up to date
  // as each write is sent and settles. Its first form, before the run resolves its inputs.
  std::string forcedStopLine;
  const keelmark::Progress forcedStop =
      [&forcedStopLine](const keelmark::NewSFAccountOutput& record, const std::string& stores) {
        const keelmark_entry::ForcedStopText text = keelmark_entry::ForcedStop(record, stores);
        forcedStopLine = text.toStderr;
        opstools::SetForcedStopText(text.toStderr, text.toStdout);
      };
  keelmark::NewSFAccountInput asked;
  asked.SFNewAccountName = resolve(newAccountName, "NEW_ACCOUNT_NAME", "");
  asked.DryRun = dryRun;
  asked.TestConnection = testConnection;
  forcedStop(keelmark::initialOutput(asked), "nothing was written");
  opstools::SetCleanupBound(keelmark::kCleanupBound);

  timeutil::RealClock clock;
  auto session = opstools::OpenAwsSession(environment, clock, std::nullopt);
  if (!session) {
    opstools::WriteAll(STDERR_FILENO, session.error().String() + "\n");
    return 2;
  }

  auto identity = (*session)->Sts()->GetCallerIdentity(ctx, {});
  if (!identity) {
    if (const int status = opstools::InterruptStatus()) {
      // The run began with the signal handlers: its record follows as after any interrupt,
      // saying that nothing was written.
      const errors::Error error(
          fmt::format("{}; nothing was written: could not get a caller identity {}",
                      ctx.CancelReason(), identity.error().String()));
      const keelmark::NewSFAccountOutput output = keelmark::initialOutput(asked);
      opstools::WriteAll(
          STDOUT_FILENO,
          keelmark_entry::MakeEnvelope(output, error, keelmark_entry::RecordJson(output)).text);
      return status;
    }
    logger.Fatalf("could not get a caller identity %v", identity.error());
  }

  // The first required value missing ends the run.
  const auto required = [&](const std::string& flag, const char* variable) {
    std::string value = resolve(flag, variable, "");
    if (value.empty()) logger.Fatalf("%v argument or environment variable is not set.", variable);
    return value;
  };
  const std::string none;
  keelmark::NewSFAccountInput input;
  input.AWSSession = session->get();
  input.AWSAccountID = identity->Account.value_or("");
  input.SFNewAccountName = required(newAccountName, "NEW_ACCOUNT_NAME");
  input.SFUser = required(none, "SNOWFLAKE_USERNAME");
  input.SFCredential = required(none, "SNOWFLAKE_CREDENTIAL");
  input.SFNewAccountRegion = resolve(region, "NEW_ACCOUNT_REGION", "AWS_US_WEST_2");
  input.SFHost = resolve(none, "SNOWFLAKE_HOST",
                         std::string(kDefaultParentAccount) + ".us-east-1." +
                             std::string(keelmark::kSnowflakeServiceDomain));
  input.SFAccount = resolve(none, "SNOWFLAKE_ACCOUNT", kDefaultParentAccount);
  input.SFNewAccountType = resolve(none, "NEW_ACCOUNT_TYPE", "DEV");
  input.SFNewAccountUserName = resolve(newAdminName, "NEW_ACCOUNT_USERNAME", "CORVANEACCOUNTADMIN");
  input.DryRun = dryRun;
  input.TestConnection = testConnection;

  opstools::SnowflakeClient snowflake(environment, clock);
  const auto [output, runError] = keelmark::NewSnowflakeAccount(
      ctx, input, snowflake.Driver(), opstools::SetInterruptNotices, forcedStop);
  const keelmark_entry::Envelope envelope =
      keelmark_entry::MakeEnvelope(output, runError, keelmark_entry::RecordJson(output));
  opstools::SetForcedStopText(forcedStopLine, envelope.text);
  opstools::WriteAll(STDOUT_FILENO, envelope.text);
  // Printed: a SIGQUIT from here on must not print the record twice.
  opstools::SetForcedStopText(forcedStopLine);
  // An interrupted run says so by its status, as shells and job runners expect.
  if (runError && envelope.exitStatus == 0) {
    if (const int status = opstools::InterruptStatus()) return status;
  }
  return envelope.exitStatus;
}
