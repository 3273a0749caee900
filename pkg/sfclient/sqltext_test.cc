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

}  // namespace
}  // namespace sfclient
