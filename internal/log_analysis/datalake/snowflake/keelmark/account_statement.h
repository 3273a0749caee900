// The account-creation statement: identifier checks, literal escaping, and the redacted
// one-line copy shown to the operator.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace keelmark {

// The values that go into CREATE ACCOUNT.
struct accountStatementValues {
  std::string accountName;  // SFNewAccountName
  std::string adminName;    // SFNewAccountUserName
  std::string region;       // SFNewAccountRegion
  std::string accountType;  // SFNewAccountType
  std::string email;        // the contact e-mail address setting
};

// Checks the three identifiers; the error names the first field that fails.
[[nodiscard]] Result<void> validateIdentifiers(const accountStatementValues& v);

// The statement to send, one clause a line. The identifiers must have passed validation.
[[nodiscard]] std::string createAccountStatement(const accountStatementValues& v,
                                                 std::string_view password);

// The statement with "REDACTED" for the password, every run of white space one blank.
[[nodiscard]] std::string redactedStatement(const accountStatementValues& v);

}  // namespace keelmark
