#include "pkg/sfclient/sqltext.h"

#include <gtest/gtest.h>

namespace sfclient {
namespace {

TEST(SqlTextTest, IdentifierRules) {
  struct Row {
    std::string value;
    bool ok;
  };
  const Row rows[] = {
      {"a", true},          {"_", true},
      {"A1_$", true},       {std::string(255, 'a'), true},
      {"", false},          {std::string(256, 'a'), false},
      {"1abc", false},      {"$abc", false},
      {"a-b", false},       {"a b", false},
      {"a\"b", false},      {"caf\xc3\xa9", false},
      {"acme;DROP", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(IsPlainIdentifier(row.value), row.ok);
  }
}

TEST(SqlTextTest, LiteralDoublesQuotesAndBackslashes) {
  EXPECT_EQ(QuoteLiteral(""), "''");
  EXPECT_EQ(QuoteLiteral("a'b\\c\n"), "'a''b\\\\c\n'");
}

TEST(SqlTextTest, StatementKindIsItsLeadingKeywordsAndNeverALiteral) {
  struct Row {
    const char* sql;
    const char* kind;
  };
  const Row rows[] = {
      {"SELECT 1", "SELECT 1"},
      {"USE ROLE ORGADMIN;", "USE ROLE"},
      {"use role \"Mixed\"", "USE ROLE"},
      {"  SHOW ACCOUNTS LIKE 'ACME'", "SHOW ACCOUNTS"},
      {"ALTER USER corvane_readonly SET RSA_PUBLIC_KEY = 'MIIBIjANBg'", "ALTER USER"},
      {"CREATE ACCOUNT brindlecove_acme ADMIN_NAME = X ADMIN_PASSWORD = 'pw'", "CREATE ACCOUNT"},
      {"\n\tSELECT\n1", "SELECT 1"},
      {"SELECT;", "SELECT"},
      {"SELECT 12345678", "SELECT"},      // a number of more than one digit may be anything
      {"SELECT 'hunter2'", "SELECT"},     // a literal never shows
      {"SELECT CURRENT_ROLE()", "SELECT"},
      {"ALTER USER\"x\" SET", "ALTER"},
      {"'secret' SELECT", "statement"},
      {"P4ssw0rd", "statement"},
      {"", "statement"},
      {";", "statement"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sql);
    EXPECT_EQ(StatementKind(row.sql), row.kind);
  }
}

}  // namespace
}  // namespace sfclient
