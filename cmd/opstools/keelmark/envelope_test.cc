/*
 * Pins the exact bytes of the envelope, blanks and line feeds included, since other programs may
 * parse them. One sample record feeds both renderings, and a table then runs MakeEnvelope through
 * the four combinations of run error and serialisation result.
 */
#include "cmd/opstools/keelmark/envelope.h"

#include <gtest/gtest.h>

namespace keelmark_entry {
namespace {

// SecretARN stays unset so that the tests cover an empty value, and CommandRun holds the
// characters <, >, & and a double quote, which the JSON must escape and the text form must leave
// alone.
keelmark::NewSFAccountOutput Record() {
  keelmark::NewSFAccountOutput out;
  out.SecretCreated = true;
  out.Mode = "dry run";
  out.URL = "brindlecove-acme.snowflakecomputing.com";
  out.TargetAccount = "123456789012";
  out.CommandRun = "CREATE ACCOUNT <a> & \"b\"";
  return out;
}

TEST(EnvelopeTest, JsonHasEveryFieldInOrderWithGoEscaping) {
  EXPECT_EQ(RecordJson(Record()),
            "{\n"
            "\t\"Success\": false,\n"
            "\t\"AccountCreated\": false,\n"
            "\t\"SecretCreated\": true,\n"
            "\t\"Mode\": \"dry run\",\n"
            "\t\"URL\": \"brindlecove-acme.snowflakecomputing.com\",\n"
            "\t\"SecretARN\": \"\",\n"
            "\t\"TargetAccount\": \"123456789012\",\n"
            "\t\"CommandRun\": \"CREATE ACCOUNT \\u003ca\\u003e \\u0026 \\\"b\\\"\"\n"
            "}");
  // The two blanks after the host name surround the empty SecretARN.
  EXPECT_EQ(RecordText(Record()),
            "&{false false true dry run brindlecove-acme.snowflakecomputing.com  123456789012 "
            "CREATE ACCOUNT <a> & \"b\"}");
}

TEST(EnvelopeTest, FourFormsAndTheirStatuses) {
  const auto out = Record();
  const Result<std::string> json = std::string("{J}");
  const Result<std::string> broken = Fail(errors::Error("json: unsupported value"));
  // Wrap puts its text in front, so this error prints as "a: b".
  const errors::Error runError = errors::Wrap(errors::Error("b"), "a");

  struct Row {
    const char* name;
    std::optional<errors::Error> error;
    // A reference, so each row points at one of the two locals above, which must outlive the
    // table.
    const Result<std::string>& json;
    std::string text;
    int status;
  };
  const Row rows[] = {
      {"success", std::nullopt, json, "\nOPSTOOL_OUTPUT: {J}\n", 0},
      {"failure", runError, json, "\nError: a: b\nOPSTOOL_OUTPUT: {J}", 0},
      {"success unserialisable", std::nullopt, broken,
       "Could not marshal success output: json: unsupported value, " + RecordText(out), 0},
      {"failure unserialisable", runError, broken,
       "Could not marshal error output: json: unsupported value,  a: b, " + RecordText(out), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Envelope e = MakeEnvelope(out, row.error, row.json);
    EXPECT_EQ(e.text, row.text);
    EXPECT_EQ(e.exitStatus, row.status);
  }
}

}  // namespace
}  // namespace keelmark_entry
