/*
 * Builds the CREATE ACCOUNT text in two forms: the full statement with the password, and a
 * one-line copy with a fixed word in its place. Account name, admin name and region go in bare, so
 * validateIdentifiers has to pass first; password, e-mail and comment go through QuoteLiteral. The
 * copy comes from the same builder, so its clauses cannot drift from those sent.
 */
#include "internal/log_analysis/datalake/snowflake/keelmark/account_statement.h"

#include <fmt/format.h>

#include "pkg/sfclient/sqltext.h"

namespace keelmark {
namespace {

using sfclient::IsPlainIdentifier;
using sfclient::QuoteLiteral;

bool isCollapsedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Runs inside quoted literals shrink too, so the result is for reading, not for sending: "\n\t
// EMAIL" becomes " EMAIL".
std::string collapseWhitespace(std::string_view s) {
  std::string out;
  bool inRun = false;
  for (char c : s) {
    if (isCollapsedSpace(c)) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

Result<void> checkField(std::string_view field, std::string_view value) {
  if (IsPlainIdentifier(value)) return {};
  return Fail(errors::Error(
      fmt::format("invalid {} {}: must be 1 to 255 letters, digits, underscores or dollar signs, "
                  "beginning with a letter or underscore",
                  field, QuoteLiteral(value))));
}

}  // namespace

Result<void> validateIdentifiers(const accountStatementValues& v) {
  if (auto r = checkField("SFNewAccountName", v.accountName); !r) return r;
  if (auto r = checkField("SFNewAccountUserName", v.adminName); !r) return r;
  return checkField("SFNewAccountRegion", v.region);
}

std::string createAccountStatement(const accountStatementValues& v, std::string_view password) {
  constexpr std::string_view kIndent = "\n\t  ";
  // {0} is the line break and indent before each clause. The values are arguments, so braces in
  // them are not read as placeholders.
  return fmt::format(
      "CREATE ACCOUNT {1}{0}ADMIN_NAME = {2}{0}ADMIN_PASSWORD = {3}{0}EMAIL = {4}"
      "{0}MUST_CHANGE_PASSWORD = FALSE{0}EDITION = enterprise{0}REGION = {5}{0}COMMENT = {6};",
      kIndent, v.accountName, v.adminName, QuoteLiteral(password), QuoteLiteral(v.email), v.region,
      QuoteLiteral("Corvane Snowflake " + v.accountType + " Environment"));
}

std::string redactedStatement(const accountStatementValues& v) {
  return collapseWhitespace(createAccountStatement(v, "REDACTED"));
}

}  // namespace keelmark
