// Runs AWS operations through a real session (CurlTransport, credentials and region from the
// process environment and the shared files), for the process tests; not shipped.
//
//   aws_probe [--region R] [--deadline-ms N] OPERATION[@REGION] JSON [OPERATION JSON ...]
//
// Every operation uses the one session, as the tools do; "@REGION" makes the Secrets Manager
// client for that region. JSON holds the input's members by their AWS names (blobs as base64).
// "FindAlias" {"AliasName"} pages through ListAliases until the alias shows up. Writes one
// JSON line per operation: {"ok": true, "result": {...}, "elapsed_ms"} or {"ok": false,
// "error", "code", "status", "transport", "elapsed_ms"}. Exit status 1 when one failed, 2
// when the session cannot be opened or the command line is wrong.
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/aws/session.h"
#include "pkg/crypto/crypto.h"
#include "pkg/http/curl_transport.h"
#include "pkg/timeutil/clock.h"

namespace {

using nlohmann::json;

// A member of another JSON type reads as absent, just like a missing one: {"KeyId": 5} gives
// nullopt, not an error.
std::optional<std::string> Str(const json& in, const char* key) {
  if (!in.contains(key) || !in[key].is_string()) return std::nullopt;
  return in[key].get<std::string>();
}

// An absent member stays absent, but text that does not decode becomes a present, empty blob.
std::optional<std::string> Blob(const json& in, const char* key) {
  auto text = Str(in, key);
  if (!text) return std::nullopt;
  return crypto::Base64Decode(*text).value_or("");
}

// Keeps absent and empty apart in the output: nullopt prints as null, an empty string as "".
template <typename T>
json Opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Seconds since the epoch with the fraction kept, so 1523477145713 ms prints as 1523477145.713.
json Time(const std::optional<aws::Timestamp>& t) {
  if (!t) return nullptr;
  return std::chrono::duration<double>(t->time_since_epoch()).count();
}

// Base64 is needed because dump() throws on strings that are not valid UTF-8, and raw bytes need
// not be.
json BlobOut(const std::optional<std::string>& v) {
  return v ? json(crypto::Base64Encode(*v)) : json(nullptr);
}

// Tries the names in order. The STS and KMS branches return before region is read, so it matters
// to the Secrets Manager operations alone. A failed call passes its error on whole, because main
// looks inside it for the service's code and the transport kind.
Result<json> Run(aws::Session& session, const context::Context& ctx, const std::string& op,
                 const std::string& region, const json& in) {
  if (op == "GetCallerIdentity") {
    auto out = session.Sts()->GetCallerIdentity(ctx, {});
    if (!out) return Fail(out.error());
    return json{
        {"Account", Opt(out->Account)}, {"Arn", Opt(out->Arn)}, {"UserId", Opt(out->UserId)}};
  }
  if (op == "GenerateRandom") {
    std::optional<int64_t> n;
    // Without the member n stays unset, which is not the same as asking for zero bytes.
    if (in.contains("NumberOfBytes")) n = in["NumberOfBytes"].get<int64_t>();
    auto out = session.Kms()->GenerateRandom(ctx, {.NumberOfBytes = n});
    if (!out) return Fail(out.error());
    return json{{"Plaintext", BlobOut(out->Plaintext)}};
  }
  if (op == "ListAliases" || op == "FindAlias") {
    auto kms = session.Kms();
    aws::ListAliasesInput input{.KeyId = Str(in, "KeyId"), .Marker = Str(in, "Marker")};
    if (in.contains("Limit")) input.Limit = in["Limit"].get<int64_t>();
    json result = {{"Aliases", json::array()}, {"Pages", 0}};
    // ListAliases leaves after one page. FindAlias goes on until a match or the last page,
    // gathering the aliases of every page it read; between pages only Marker changes, so KeyId and
    // Limit hold for the whole search.
    for (;;) {
      auto page = kms->ListAliases(ctx, input);
      if (!page) return Fail(page.error());
      result["Pages"] = result["Pages"].get<int>() + 1;
      for (const auto& a : page->Aliases) {
        result["Aliases"].push_back({{"AliasName", Opt(a.AliasName)},
                                     {"AliasArn", Opt(a.AliasArn)},
                                     {"TargetKeyId", Opt(a.TargetKeyId)},
                                     {"CreationDate", Time(a.CreationDate)}});
        // The top-level TargetKeyId key marks a match. Truncated and NextMarker are not updated on
        // this way out: for a match on page 2 they still hold page 1's values, and for one on page
        // 1 they are missing.
        if (op == "FindAlias" && a.AliasName == Str(in, "AliasName")) {
          result["TargetKeyId"] = Opt(a.TargetKeyId);
          return result;
        }
      }
      result["Truncated"] = Opt(page->Truncated);
      result["NextMarker"] = Opt(page->NextMarker);
      // An absent Truncated counts as false, so the search ends instead of asking again without a
      // marker.
      if (op == "ListAliases" || !page->Truncated.value_or(false)) return result;
      input.Marker = page->NextMarker;
    }
  }
  if (op == "CreateKey") {
    auto out = session.Kms()->CreateKey(ctx, {.Description = Str(in, "Description")});
    if (!out) return Fail(out.error());
    // KeyMetadata is optional in the reply and must be checked before it is dereferenced below.
    if (!out->KeyMetadata) return json::object();
    const auto& m = *out->KeyMetadata;
    return json{{"KeyMetadata",
                 {{"KeyId", m.KeyId},
                  {"Arn", Opt(m.Arn)},
                  {"Description", Opt(m.Description)},
                  {"Enabled", Opt(m.Enabled)},
                  {"CreationDate", Time(m.CreationDate)}}}};
  }
  if (op == "CreateAlias") {
    // A missing member is passed on as an empty string, not refused here.
    auto out =
        session.Kms()->CreateAlias(ctx, {in.value("AliasName", ""), in.value("TargetKeyId", "")});
    if (!out) return Fail(out.error());
    return json::object();
  }
  // The remaining operations belong to Secrets Manager. An unknown name also gets this far and is
  // refused at the end, after the client was made. The region is empty when the command named
  // none.
  auto sm = session.SecretsManager(region);
  if (op == "DescribeSecret") {
    auto out = sm->DescribeSecret(ctx, {in.value("SecretId", "")});
    if (!out) return Fail(out.error());
    return json{{"ARN", Opt(out->ARN)},
                {"Name", Opt(out->Name)},
                {"Description", Opt(out->Description)},
                {"KmsKeyId", Opt(out->KmsKeyId)},
                {"VersionIdsToStages", out->VersionIdsToStages}};
  }
  if (op == "GetSecretValue") {
    auto out = sm->GetSecretValue(
        ctx, {in.value("SecretId", ""), Str(in, "VersionId"), Str(in, "VersionStage")});
    if (!out) return Fail(out.error());
    return json{{"ARN", Opt(out->ARN)},
                {"Name", Opt(out->Name)},
                {"VersionId", Opt(out->VersionId)},
                {"SecretString", Opt(out->SecretString)},
                {"SecretBinary", BlobOut(out->SecretBinary)},
                {"VersionStages", out->VersionStages}};
  }
  // The value members that CreateSecret and UpdateSecret share.
  auto write = [&](auto input) {
    // The caller has already set Name or SecretId; the rest is filled in on a copy. A member
    // missing from the JSON stays unset, so without a ClientRequestToken the client makes its own.
    input.ClientRequestToken = Str(in, "ClientRequestToken");
    input.Description = Str(in, "Description");
    input.KmsKeyId = Str(in, "KmsKeyId");
    input.SecretString = Str(in, "SecretString");
    input.SecretBinary = Blob(in, "SecretBinary");
    return input;
  };
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce from.
  auto written = [](const auto& out) -> Result<json> {
    if (!out) return Fail(out.error());
    return json{
        {"ARN", Opt(out->ARN)}, {"Name", Opt(out->Name)}, {"VersionId", Opt(out->VersionId)}};
  };
  if (op == "CreateSecret") {
    return written(
        sm->CreateSecret(ctx, write(aws::CreateSecretInput{.Name = in.value("Name", "")})));
  }
  if (op == "UpdateSecret") {
    return written(
        sm->UpdateSecret(ctx, write(aws::UpdateSecretInput{.SecretId = in.value("SecretId", "")})));
  }
  return Fail(errors::Error("unknown operation " + op));
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> region;
  std::optional<std::chrono::milliseconds> deadline;
  int i = 1;
  // The bound i + 1 < argc guarantees that a flag has a value to read. A lone "--region" ends the
  // loop with one argument left and so gets the usage text.
  for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--region") {
      region = argv[i + 1];
    } else if (flag == "--deadline-ms") {
      deadline = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  // Operations and inputs come in pairs: "GenerateRandom" without its JSON leaves one argument, an
  // odd count.
  if (i == argc || (argc - i) % 2 != 0) {
    std::cerr << "usage: aws_probe [--region R] [--deadline-ms N] OPERATION[@REGION] JSON ...\n";
    return 2;
  }

  // Declared before the session, which is given this clock, so that it is destroyed after it.
  timeutil::RealClock clock;
  auto session = aws::OpenSession(
      env::Environment::FromProcess(), clock,
      [](const std::string& caFile) -> Result<std::unique_ptr<http::Transport>> {
        // New yields the transport by value; it is moved to the heap to be handed over as the base
        // type.
        auto transport = http::CurlTransport::New({.caFile = caFile});
        if (!transport) return Fail(transport.error());
        return std::make_unique<http::CurlTransport>(std::move(*transport));
      },
      region);
  if (!session) {
    std::cerr << session.error().String() << "\n";
    return 2;
  }

  int status = 0;
  for (; i < argc; i += 2) {
    std::string op = argv[i];
    std::string smRegion;
    // Splits at the first '@': "DescribeSecret@eu-west-1" gives "DescribeSecret" and "eu-west-1".
    // The region must be copied out before resize cuts it off.
    if (const auto at = op.find('@'); at != std::string::npos) {
      smRegion = op.substr(at + 1);
      op.resize(at);
    }
    // The last argument turns off exceptions, so bad JSON gives a discarded value. That is not an
    // object, and the operation then runs with {}, as it does for an array or a number.
    const json input = json::parse(argv[i + 1], nullptr, false);
    // Made anew for each operation, so the deadline bounds one operation with its retries, not the
    // whole run.
    const auto ctx =
        deadline ? context::Context::WithTimeout(*deadline) : context::Context::Background();
    const auto start = std::chrono::steady_clock::now();
    auto result = Run(**session, ctx, op, smRegion, input.is_object() ? input : json::object());
    json line;
    line["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    line["ok"] = result.has_value();
    if (result) {
      line["result"] = *result;
    } else {
      // Later operations still run, and a success among them does not reset the status.
      status = 1;
      line["error"] = result.error().String();
      // Null when the service sent no error of its own; code and status are then printed as null.
      const auto* service = errors::As<errors::AwsServiceError>(result.error());
      line["code"] = service ? json(service->code) : json(nullptr);
      line["status"] = service ? json(service->httpStatus) : json(nullptr);
      line["transport"] = errors::Is<errors::TransportError>(result.error());
    }
    // std::endl flushes, so a process reading the pipe sees each line before the next operation
    // starts.
    std::cout << line.dump() << std::endl;
  }
  return status;
}
