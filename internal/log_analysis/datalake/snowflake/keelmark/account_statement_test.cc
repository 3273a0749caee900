/*
 * Pins the exact text of the statement and of its redacted copy, then the escaping of free text
 * and the order of the identifier checks. Each test starts from the valid set that Values returns
 * and spoils only the fields it is about, so a failure points at those fields.
 */
#include "internal/log_analysis/datalake/snowflake/keelmark/account_statement.h"

#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"

namespace keelmark {
namespace {

using errors::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

accountStatementValues Values() {
  return {"acme_1", "CORVANEACCOUNTADMIN", "AWS_US_WEST_2", "DEV", "ops@example.com"};
}

TEST(AccountStatementTest, StatementHasOneClauseALineAndTheCopyIsRedactedOnOneLine) {
  // The quote and the backslash must each come out doubled, while the Base64 characters +, / and =
  // pass unchanged.
  const std::string password = "pa'ss\\word+/==";
  EXPECT_EQ(createAccountStatement(Values(), password),
            "CREATE ACCOUNT acme_1\n"
            "\t  ADMIN_NAME = CORVANEACCOUNTADMIN\n"
            "\t  ADMIN_PASSWORD = 'pa''ss\\\\word+/=='\n"
            "\t  EMAIL = 'ops@example.com'\n"
            "\t  MUST_CHANGE_PASSWORD = FALSE\n"
            "\t  EDITION = enterprise\n"
            "\t  REGION = AWS_US_WEST_2\n"
            "\t  COMMENT = 'Corvane Snowflake DEV Environment';");
  EXPECT_EQ(redactedStatement(Values()),
            "CREATE ACCOUNT acme_1 ADMIN_NAME = CORVANEACCOUNTADMIN ADMIN_PASSWORD = 'REDACTED' "
            "EMAIL = 'ops@example.com' MUST_CHANGE_PASSWORD = FALSE EDITION = enterprise "
            "REGION = AWS_US_WEST_2 COMMENT = 'Corvane Snowflake DEV Environment';");
}

TEST(AccountStatementTest, TypeWordCannotLeaveItsLiteralAndItsWhitespaceIsCollapsedInTheCopy) {
  auto v = Values();
  // The doubled quote keeps the DROP text inside the COMMENT literal. The four white-space
  // characters before z stay as they are in the statement and become one blank in the copy.
  v.accountType = "x'; DROP ACCOUNT y; --\\\n\r\f\tz";
  EXPECT_THAT(createAccountStatement(v, "p"),
              HasSubstr("COMMENT = 'Corvane Snowflake x''; DROP ACCOUNT y; --\\\\\n\r\f\tz "
                        "Environment';"));
  EXPECT_THAT(
      redactedStatement(v),
      HasSubstr("COMMENT = 'Corvane Snowflake x''; DROP ACCOUNT y; --\\\\ z Environment';"));
}

TEST(AccountStatementTest, ValidationNamesTheFirstFieldThatFails) {
  EXPECT_THAT(validateIdentifiers(Values()), IsOk());

  auto v = Values();
  // Two fields are bad at once: the account name is checked before the region, so the error has to
  // name it. The empty value shows as ''.
  v.accountName = "";
  v.region = "us west";
  auto r = validateIdentifiers(v);
  ASSERT_THAT(r, Not(IsOk()));
  EXPECT_THAT(r.error().String(), HasSubstr("invalid SFNewAccountName ''"));

  v = Values();
  // The message quotes the value as a literal: bob' gives two quotes for the one inside, then the
  // closing one.
  v.adminName = "bob'";
  EXPECT_THAT(validateIdentifiers(v).error().String(),
              HasSubstr("invalid SFNewAccountUserName 'bob'''"));
  v = Values();
  v.region = "AWS-US";
  EXPECT_THAT(validateIdentifiers(v).error().String(), HasSubstr("invalid SFNewAccountRegion"));
}

}  // namespace
}  // namespace keelmark
