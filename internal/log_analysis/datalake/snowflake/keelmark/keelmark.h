// The provisioning run: log in to the organisation's parent account and, by mode, check the
// login, or provision a new account with its KMS key, admin secret and CREATE ACCOUNT.
#pragma once

#include <string>

namespace keelmark {

// The run's result, filled as far as the run got; printed by the entry as JSON.
struct NewSFAccountOutput {
  bool Success = false;
  bool AccountCreated = false;
  bool SecretCreated = false;
  std::string Mode;
  std::string URL;
  std::string SecretARN;
  std::string TargetAccount;
  std::string CommandRun;
};

}  // namespace keelmark
