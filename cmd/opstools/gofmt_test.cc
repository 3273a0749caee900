/*
 * Pins the exact output of Quote and Sprintf, including the forms they give to invalid bytes and
 * to arguments that do not match the template.
 */
#include "cmd/opstools/gofmt.h"

#include <gtest/gtest.h>

namespace opstools {
namespace {

TEST(GoFormatTest, QuoteEscapesLikeGo) {
  struct Row {
    std::string in, out;
  };
  // The row with a zero byte states its length, since a string made from the literal alone would
  // end there.
  const Row rows[] = {
      {"maybe", R"("maybe")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // printable non-ASCII stays
      {"\xff\xc3", R"("\xff\xc3")"},                                   // invalid UTF-8
      {"\xc2\x85\xe2\x80\xa8", R"("\u0085\u2028")"},                   // non-printing runes
      {"", R"("")"},
  };
  for (const auto& row : rows) {
    // The expected text names the failing row.
    SCOPED_TRACE(row.out);
    EXPECT_EQ(Quote(row.in), row.out);
  }
}

TEST(GoFormatTest, SprintfVerbsMissingAndExtraArguments) {
  EXPECT_EQ(Sprintf("could not get a caller identity %v", {"boom"}),
            "could not get a caller identity boom");
  // The line feed must come out as a backslash and an n.
  EXPECT_EQ(Sprintf("%s and %q, 100%%", {"a", "b\n"}), "a and \"b\\n\", 100%");
  EXPECT_EQ(Sprintf("%s %s", {"a"}), "a %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", {"a", "b"}), "x%!(EXTRA string=a, string=b)");
  EXPECT_EQ(Sprintf("trailing %", {}), "trailing %");
}

}  // namespace
}  // namespace opstools
