/*
 * Turns a connection secret into login settings for the Snowflake client. GetSnowflakeCreds parses
 * the ARN, fetches the secret, decodes its JSON into a snowflakeConfig, picks key-pair or password
 * login for the wanted slot, then fills in the port and trims the host. The first failure ends the
 * sequence, so a bad key is reported before a bad port. The fetched text is wiped once it has been
 * decoded, and the decoded password and private key texts when their record is destroyed.
 */
#include "internal/log_analysis/datalake/snowflake/auth.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <limits>
#include <memory>
#include <tuple>

#include "internal/log_analysis/datalake/snowflake/snowutils/secret_json.h"
#include "pkg/awsutils/awsutils.h"

namespace snowflake {
namespace {

using errors::Error;
using errors::Wrap;

constexpr std::string_view kDefaultPort = "443";
// A day: far beyond any useful time-out, and far from overflowing in milliseconds.
constexpr int64_t kMaxTimeoutSeconds = 86400;

// The decimal text of a signed 64-bit integer: an optional sign, then digits only. The error
// does not quote the text.
Result<int64_t> parsePort(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(Error("port is not a decimal integer"));
  // Accumulated as a negative number so that the most negative value fits too.
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(Error("port is not a decimal integer"));
    const int64_t digit = c - '0';
    // Tested before multiplying, so that the step below cannot overflow. The minimum is
    // -9223372036854775808: with value -922337203685477580, a next digit 8 gives the limit
    // -922337203685477580 and passes, while 9 gives -922337203685477579 and is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      return Fail(Error("port is out of the range of a 64-bit integer"));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" is refused while
    // "-9223372036854775808" is accepted.
    if (value == std::numeric_limits<int64_t>::min()) {
      return Fail(Error("port is out of the range of a 64-bit integer"));
    }
    value = -value;
  }
  return value;
}

void normalizeHost(std::string& host) {
  constexpr std::string_view kScheme = "https://";
  if (host.compare(0, kScheme.size(), kScheme) == 0) host.erase(0, kScheme.size());
  if (!host.empty() && host.back() == '/') host.pop_back();
}

// The first PEM block of `text`, decoded; text around it is ignored, its label and headers are
// not looked at. The bytes are wiped when the holder goes away.
struct pemBytes {
  // Null and 0 until a block is decoded, which the destructor accepts. The holder owns the buffer
  // and a copy would free it twice, so it is passed by reference.
  unsigned char* data = nullptr;
  long length = 0;
  ~pemBytes() { OPENSSL_clear_free(data, static_cast<size_t>(length)); }
};

Result<void> firstPemBlock(std::string_view text, pemBytes& out) {
  // The BIO reads the caller's text in place, so the text has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return Fail(crypto::OpenSslError("cannot read the key text"));
  char* name = nullptr;
  char* header = nullptr;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &out.data, &out.length);
  // The read may allocate both, so they are released on either outcome; freeing null does nothing.
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (ok != 1) {
    const bool noBlock = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    if (noBlock) {
      // This case gets a plain message of its own, so the queue is emptied and the entry cannot
      // turn up in a later OpenSSL error.
      ERR_clear_error();
      return Fail(Error("no PEM block found in the key text"));
    }
    return Fail(crypto::OpenSslError("cannot decode the PEM block"));
  }
  return {};
}

}  // namespace

snowflakeConfig::~snowflakeConfig() {
  crypto::Wipe(Config.Password);
  crypto::Wipe(PrivateKey1);
  crypto::Wipe(PrivateKey2);
}

Result<void> decodeSnowflakeConfig(std::string_view text, snowflakeConfig& config) {
  sfclient::Config& c = config.Config;
  int64_t loginTimeout = 0;
  int64_t requestTimeout = 0;
  // The two time-outs land in local integers because the settings hold durations; the other
  // targets point straight into `config`. A setting that is not in this table, such as the
  // authenticator, cannot be set by a secret.
  const std::array<snowutils::SecretField, 20> fields{{
      {"account", &c.Account},
      {"user", &c.User},
      {"password", &c.Password},
      {"host", &c.Host},
      {"warehouse", &c.Warehouse},
      {"database", &c.Database},
      {"schema", &c.Schema},
      {"role", &c.Role},
      {"region", &c.Region},
      {"protocol", &c.Protocol},
      {"application", &c.Application},
      {"loginTimeout", &loginTimeout},
      {"requestTimeout", &requestTimeout},
      {"port", &config.Port},
      {"privateKey1", &config.PrivateKey1},
      {"privateKey1CreateTimestamp", &config.PrivateKey1CreateTimestamp},
      {"privateKey2", &config.PrivateKey2},
      {"privateKey2CreateTimestamp", &config.PrivateKey2CreateTimestamp},
      {"publicKey1", &config.PublicKey1},
      {"publicKey2", &config.PublicKey2},
  }};
  if (auto read = snowutils::ReadSecretObject(text, fields); !read) return read;
  for (const auto& [key, seconds, target] :
       {std::tuple{"loginTimeout", loginTimeout, &c.LoginTimeout},
        std::tuple{"requestTimeout", requestTimeout, &c.RequestTimeout}}) {
    // Both ends are allowed: 0 and 86400 pass, -1 and 86401 fail.
    if (seconds < 0 || seconds > kMaxTimeoutSeconds) {
      return Fail(Error(
          fmt::format("connection secret is not readable: \"{}\" must be from 0 to {} seconds", key,
                      kMaxTimeoutSeconds)));
    }
    *target = std::chrono::seconds(seconds);
  }
  return {};
}

Result<authMethod> determineAuth(std::string_view privateKey, std::string_view password) {
  if (!privateKey.empty()) {
    pemBytes der;
    if (auto found = firstPemBlock(privateKey, der); !found) {
      return Fail(Wrap(found.error(), "failed to parse primary private key"));
    }
    // The decoder advances the pointer it is given, so it gets a copy and der.data still points at
    // the start of the buffer to free.
    const unsigned char* p = der.data;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.length), PKCS8_PRIV_KEY_INFO_free);
    EVP_PKEY* key = info ? EVP_PKCS82PKEY(info.get()) : nullptr;
    if (key == nullptr) {
      return Fail(Wrap(crypto::OpenSslError("not an unencrypted PKCS#8 private key"),
                       "failed to parse primary private key"));
    }
    // Owned before the type check, so that refusing a key of another type, such as EC, frees it
    // too.
    crypto::RsaKey owned(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
      return Fail(Error("failed to parse primary private key into RSA format"));
    }
    return authMethod{sfclient::Authenticator::kSnowflakeJwt, std::move(owned)};
  }
  if (!password.empty()) return authMethod{sfclient::Authenticator::kSnowflake, {}};
  return Fail(Error("both private key and password fields are nil, check credential setup"));
}

// Both slots share the error texts, so a bad key in slot 2 is also reported as the primary private
// key.
Result<authMethod> determineAuthMethod(const snowflakeConfig& config, bool primary) {
  return determineAuth(primary ? config.PrivateKey1 : config.PrivateKey2, config.Config.Password);
}

Result<snowflakeConfig> GetSnowflakeCreds(const context::Context& ctx, aws::Session& session,
                                          const std::string& secretArn, bool primary) {
  auto arn = awsutils::ParseArn(secretArn);
  if (!arn) return Fail(Wrap(arn.error(), fmt::format("cannot parse {}", secretArn)));
  const std::string unreadable = fmt::format("cannot read snowflake secrets from {}", secretArn);

  auto secrets = session.SecretsManager(arn->Region);
  auto value = secrets->GetSecretValue(ctx, aws::GetSecretValueInput{.SecretId = secretArn});
  if (!value) return Fail(Wrap(value.error(), unreadable));
  // Binary content is never decoded. A secret that has nothing else fails on the next line, with
  // no cause added.
  if (value->SecretBinary) crypto::Wipe(*value->SecretBinary);
  if (!value->SecretString) return Fail(Error(unreadable));

  snowflakeConfig config;
  auto decoded = decodeSnowflakeConfig(*value->SecretString, config);
  // Wiped before the result is checked, so that a failed decode leaves no plain text in this
  // buffer either.
  crypto::Wipe(*value->SecretString);
  if (!decoded) return Fail(decoded.error());
  config.VersionId = value->VersionId.value_or("");

  auto method = determineAuthMethod(config, primary);
  if (!method) return Fail(method.error());
  config.Config.Authenticator = method->Authenticator;
  config.Config.PrivateKey = std::move(method->PrivateKey);

  // The default goes into the text, so that the text and the integer port agree.
  if (config.Port.empty()) config.Port = kDefaultPort;
  auto port = parsePort(config.Port);
  if (!port) return Fail(Wrap(port.error(), unreadable));
  config.Config.Port = *port;

  normalizeHost(config.Config.Host);
  return config;
}

}  // namespace snowflake
