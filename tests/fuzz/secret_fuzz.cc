// A connection secret as Secrets Manager hands it over: the record reader and its writer, the
// settings decoder, and the decision how it logs in (PEM block, PKCS#8, RSA).
#include <set>
#include <string>

#include "internal/log_analysis/datalake/snowflake/auth.h"
#include "internal/log_analysis/datalake/snowflake/snowutils/shared.h"
#include "pkg/aws/fake_session.h"
#include "pkg/sfclient/config.h"
#include "tests/fuzz/fuzz_parts.h"

namespace {

// Every word the reader's messages may hold: its own texts and the keys it reads. A word from
// anywhere else came from the secret, whose texts carry private keys and passwords.
const std::set<std::string, std::less<>> kVocabulary = {
    "connection", "secret", "is", "not", "readable", "the", "text", "a", "an", "JSON", "object",
    "value", "of", "at", "offset", "whole", "number", "that", "fits", "bits", "string", "array",
    "boolean", "valid", "control", "character", "in", "expected", "colon", "after", "key", "comma",
    "or", "end", "invalid", "u", "escape", "empty", "unexpected", "values", "nested", "too",
    "deeply", "must", "be", "from", "to", "seconds",
    // the keys
    "account", "host", "port", "privateKey", "CreateTimestamp", "publicKey", "user", "warehouse",
    "password", "database", "schema", "role", "region", "protocol", "application", "loginTimeout",
    "requestTimeout"};

void CheckQuotesNothing(const errors::Error& error) {
  const std::string message = error.String();
  std::string word;
  for (size_t i = 0; i <= message.size(); ++i) {
    const char c = i < message.size() ? message[i] : ' ';
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += c;
      continue;
    }
    if (!word.empty() && !kVocabulary.contains(word)) {
      std::fprintf(stderr, "reader error holds a foreign word \"%s\": %s\n", word.c_str(),
                   message.c_str());
      std::abort();
    }
    word.clear();
  }
}

void CheckSameRecord(const snowutils::SnowflakeSecret& a, const snowutils::SnowflakeSecret& b) {
  for (const auto& [key, member] : snowutils::kSnowflakeSecretKeys)
    FUZZ_CHECK(a.*member == b.*member);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));

  snowutils::SnowflakeSecret record;
  if (auto read = snowutils::UnmarshalSnowflakeSecret(text, record); !read) {
    CheckQuotesNothing(read.error());
  } else {
    // What the rotation writes back reads as the same record, and writes the same text again.
    const std::string written = snowutils::MarshalSnowflakeSecret(record);
    snowutils::SnowflakeSecret again;
    FUZZ_CHECK(snowutils::UnmarshalSnowflakeSecret(written, again).has_value());
    CheckSameRecord(record, again);
    FUZZ_CHECK(snowutils::MarshalSnowflakeSecret(again) == written);
  }

  snowflake::snowflakeConfig decoded;
  if (auto read = snowflake::decodeSnowflakeConfig(text, decoded); !read) {
    CheckQuotesNothing(read.error());
    return 0;
  }

  // The whole path a rotation takes to a login: secret, key slot, port, host, endpoint.
  aws::FakeSession session;
  const std::string arn =
      session.aws().AddSecret("corvane-useradmin-secret", text, "us-east-1").Arn;
  const context::Context ctx = context::Context::Background();
  for (const bool primary : {true, false}) {
    auto creds = snowflake::GetSnowflakeCreds(ctx, session, arn, primary);
    if (creds) (void)sfclient::ResolveEndpoint(creds->Config);
  }
  return 0;
}
