// The credential documents that sources hand over: credential_process output, the container
// endpoint's and instance metadata's answers, the SSO token cache file; and the texts around
// them: a credential_process command line (split, never run) and ISO 8601 times. Byte 0 picks
// the reader; the rest is the document (instance metadata: the role name, a NUL, the document).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/aws/credentials/providers.h"
#include "pkg/http/fake_transport.h"
#include "pkg/timeutil/fake_clock.h"
#include "tests/fuzz/fuzz_parts.h"

namespace {

using namespace std::chrono;

// Hands out fixed credentials and tokens, so that the SSO source gets past its portal call.
class FixedIssuer final : public credentials::Issuer {
 public:
  Result<credentials::Credentials> AssumeRole(const context::Context&,
                                              const credentials::Credentials&,
                                              const credentials::AssumeRoleParams&) override {
    return Creds();
  }
  Result<credentials::Credentials> AssumeRoleWithWebIdentity(
      const context::Context&, const credentials::WebIdentityParams&) override {
    return Creds();
  }
  Result<credentials::Credentials> GetRoleCredentials(const context::Context&,
                                                      const credentials::SsoRoleParams&) override {
    return Creds();
  }
  Result<credentials::SsoToken> CreateToken(const context::Context&,
                                            const credentials::SsoRefreshParams&) override {
    return credentials::SsoToken{"new-access-token", seconds(3600), "new-refresh-token"};
  }

 private:
  static credentials::Credentials Creds() {
    credentials::Credentials c;
    c.accessKeyId = "ASIAEXAMPLE";
    c.secretAccessKey = "SECRETKEYEXAMPLE";
    c.sessionToken = "TOKEN";
    return c;
  }
};

// Errors never quote a document: it holds the secret key. A short key could match our own
// words by chance, so only a long one is looked for.
void CheckNotQuoted(const Result<credentials::Credentials>& got, std::string_view document) {
  if (got) return;
  const auto doc = nlohmann::json::parse(document, nullptr, false);
  if (!doc.is_object() || !doc.contains("SecretAccessKey")) return;
  const auto& key = doc["SecretAccessKey"];
  if (!key.is_string() || key.get<std::string>().size() < 20) return;
  FUZZ_CHECK(got.error().String().find(key.get<std::string>()) == std::string::npos);
}

// A scratch folder for the cache file, removed when the fuzzer exits.
const std::string& CacheDir() {
  struct Scratch {
    std::string path;
    ~Scratch() { std::filesystem::remove_all(path); }
  };
  static const Scratch dir = [] {
    char name[] = "/tmp/sso-cache-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return Scratch{name};
  }();
  return dir.path;
}

void SsoCache(std::string_view document, bool session) {
  credentials::SsoSettings settings;
  settings.profile = "dev";
  settings.cacheKey = "my-sso";
  settings.ssoRegion = "us-east-1";
  settings.accountId = "123456789012";
  settings.roleName = "ReadOnly";
  settings.cacheDir = CacheDir();
  settings.session = session;
  settings.startUrl = "https://example.awsapps.com/start";
  {
    std::ofstream file(settings.cacheDir + "/" + credentials::SsoCacheFileName(settings.cacheKey),
                       std::ios::binary | std::ios::trunc);
    file.write(document.data(), static_cast<std::streamsize>(document.size()));
  }
  FixedIssuer issuer;
  timeutil::FakeClock clock{sys_days{2024y / 1 / 2} + 3h};
  credentials::SsoProvider provider(settings, issuer, clock);
  (void)provider.Retrieve(context::Context::Background());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view document = fuzz::AsText(data + 1, size - 1);
  const context::Context ctx = context::Context::Background();
  timeutil::FakeClock clock{sys_days{2024y / 1 / 2} + 3h};
  http::FakeTransport transport;

  switch (data[0] % 7) {
    case 0:
      CheckNotQuoted(credentials::ParseProcessOutput(document, "profile dev"), document);
      break;
    case 1: {
      transport.handler = [&](const http::Request&) -> Result<http::Response> {
        return http::Response{200, {}, std::string(document)};
      };
      credentials::ContainerProvider provider({"http://169.254.170.2/v2/credentials/x", "", ""},
                                              transport, clock);
      CheckNotQuoted(provider.Retrieve(ctx), document);
      break;
    }
    case 2: {
      const auto parts = fuzz::SplitParts(document, 2);
      transport.handler = [&](const http::Request& request) -> Result<http::Response> {
        if (request.method == "PUT") return http::Response{200, {}, "imds-token"};
        const bool listing = request.url.ends_with("/security-credentials/");
        return http::Response{200, {}, std::string(listing ? parts.front() : parts.back())};
      };
      credentials::ImdsProvider provider({}, transport, clock);
      CheckNotQuoted(provider.Retrieve(ctx), parts.back());
      break;
    }
    case 3:
      SsoCache(document, false);
      break;
    case 4:
      SsoCache(document, true);
      break;
    case 5:
      (void)credentials::SplitCommandLine(document);
      break;
    default:
      (void)credentials::ParseIsoTime(document);
      break;
  }
  return 0;
}
