/*
 * Covers the parser from both sides: texts that must give a record, with the url each should
 * yield, and texts that must be refused. Both tests loop over a table and use SCOPED_TRACE, so a
 * failure shows which row caused it.
 */
#include "internal/log_analysis/datalake/snowflake/keelmark/create_account_result.h"

#include <gtest/gtest.h>

#include "pkg/errors/matchers.h"

namespace keelmark {
namespace {

using errors::IsOk;
using ::testing::Not;

TEST(CreateAccountResultTest, ReadsTheUrlWhateverTheKeyCase) {
  struct Row {
    const char* name;
    std::string text;
    std::string url;
  };
  // A missing url and a null document are successes with an empty URL, so a caller cannot take
  // success to mean that a url was present.
  const Row rows[] = {
      {"exact", R"({"accountLocator":"AB12345","url":"acme.snowflakecomputing.com"})",
       "acme.snowflakecomputing.com"},
      {"other case and extra keys", R"({"URL":"u1","AccountLocatorUrl":"x","extra":[1,{}]})", "u1"},
      {"later key wins", R"({"url":"first","Url":"second"})", "second"},
      {"null keeps earlier", R"({"url":"kept","URL":null})", "kept"},
      {"no url", R"({"accountName":"ACME"})", ""},
      {"null document", "null", ""},
      {"white space around", " \n{\"url\":\"u\"}\t ", "u"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parseCreateAccountResult(row.text);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->URL, row.url);
  }
  // Every key has a different value, so a checked field filled from the wrong key would show.
  auto full = parseCreateAccountResult(
      R"({"accountLocator":"L","accountLocatorURL":"LU","accountName":"N","url":"U",)"
      R"("edition":"E","regionGroup":"RG","cloud":"C","region":"R"})");
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->AccountLocatorURL, "LU");
  EXPECT_EQ(full->RegionGroup, "RG");
  EXPECT_EQ(full->Region, "R");
}

TEST(CreateAccountResultTest, RejectsWhatIsNotOneObjectOfStrings) {
  // These fail at different stages: trailing or broken text in the parser, an array or bare string
  // at the object check, and the number at the field's type check.
  for (const char* text :
       {"{\"url\":\"u\"} trailing", "{\"url\":", "[1]", "\"text\"", "{\"url\":5}", "not json"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parseCreateAccountResult(text), Not(IsOk()));
  }
}

}  // namespace
}  // namespace keelmark
