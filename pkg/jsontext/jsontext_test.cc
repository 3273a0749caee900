/*
 * Pins the exact bytes that Quote, Compact and Indented produce, and checks with a separate JSON
 * parser that the quoted text is accepted.
 */
#include "pkg/jsontext/jsontext.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jsontext {
namespace {

TEST(JsonTextTest, QuoteEscapesAsGoDoes) {
  struct Row {
    std::string in, out;
  };
  // The control-character row passes its length, 5, because its leading NUL would otherwise end
  // the string at once.
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x08\x0c\x1f\x7f", 5), "\"\\u0000\\u0008\\u000c\\u001f\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x90\x8b", "\"caf\xc3\xa9 \xf0\x9f\x90\x8b\""},
      {"a\xff\xc3(b", R"("a\ufffd\ufffd(b")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    const std::string quoted = Quote(row.in);
    EXPECT_EQ(quoted, row.out);
    EXPECT_TRUE(nlohmann::json::accept(quoted));  // always valid JSON
  }
}

TEST(JsonTextTest, CompactAndIndentedLayouts) {
  // A string literal can also convert to bool; the quotes expected around "dry run" and the empty
  // URL show that the variant holds them as strings.
  const Members members = {{"Success", false}, {"Mode", "dry run"}, {"URL", ""}};
  EXPECT_EQ(Compact(members), R"({"Success":false,"Mode":"dry run","URL":""})");
  EXPECT_EQ(Indented(members),
            "{\n\t\"Success\": false,\n\t\"Mode\": \"dry run\",\n\t\"URL\": \"\"\n}");
}

}  // namespace
}  // namespace jsontext
