/*
 * Signs HTTP requests with AWS Signature Version 4. `Sign` first settles the headers, then runs
 * the stages in a fixed order: canonical request, string to sign, day key, signature. The server
 * repeats these stages on what it receives, so changing the URL, the body or a signed header
 * afterwards makes the signature fail. The stages keep no state between calls. The X-Amz-Date
 * header, the scope and the key must agree on the date, which is why `Sign` takes all three from
 * one `now`.
 */
#include "pkg/aws/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "pkg/crypto/crypto.h"

namespace aws {
namespace {

// Used in the string to sign and again in the Authorization header; the two must be the same.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Headers that proxies may change or that the HTTP layer adds after signing.
constexpr std::string_view kUnsigned[] = {"authorization",
                                          "connection",
                                          "content-length",
                                          "expect",
                                          "keep-alive",
                                          "proxy-authenticate",
                                          "proxy-authorization",
                                          "te",
                                          "trailer",
                                          "transfer-encoding",
                                          "upgrade",
                                          "user-agent",
                                          "x-amzn-trace-id"};

// Trims the value and folds every run of blanks and line breaks into one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (const char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is just noted here and written before the next visible character. Leading and
      // trailing blanks therefore vanish: "  a   b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Undoes the caller's encoding so that `UriEncode` starts from one form: "a+b" and "a%20b" both
// become "a b".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "100%" passes through; the
    // check also keeps `stoi` from throwing.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Removes "." and ".." segments and empty segments, keeping a trailing slash.
std::string NormalizePath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // `start` equals the size after a trailing slash or for an empty path; `substr` then yields an
  // empty segment and the loop ends at the break.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      // At the root there is nothing left to remove, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto seg : segments) out += "/" + std::string(seg);
  // A path ending in a dot segment names a directory, so it keeps the slash: "/a/b/.." gives
  // "/a/".
  const bool trailing =
      path.size() > 1 && (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/.."));
  if (out.empty() || trailing) out += "/";
  return out;
}

// Rebuilds the query in one fixed form. A parameter without "=" gets one: "b=2&a=1&a" becomes
// "a=&a=1&b=2".
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start < query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const auto part = query.substr(start, amp - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      pairs.emplace_back(
          UriEncode(PercentDecode(part.substr(0, eq))),
          eq == std::string_view::npos ? "" : UriEncode(PercentDecode(part.substr(eq + 1))));
    }
    start = amp + 1;
  }
  // Sorted after encoding, because the order is defined on the encoded text: by name, then by
  // value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Removes copies in any letter case first. A second copy would be joined to this one with a comma
// in the canonical request.
void SetHeader(http::Request& request, std::string name, std::string value) {
  const std::string lower = AsciiLower(name);
  std::erase_if(request.headers,
                [&](const http::Header& h) { return AsciiLower(h.name) == lower; });
  request.headers.push_back({std::move(name), std::move(value)});
}

}  // namespace

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC is required, and this form writes to the caller's `tm` instead of a shared one.
  gmtime_r(&secs, &tm);
  // Sixteen characters, as in "20150830T123600Z", and the closing zero.
  char buf[17];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<std::string> CanonicalRequest(const http::Request& request, std::string* signedHeaders) {
  auto url = ParseUrl(request.url);
  if (!url) return Fail(url.error());
  std::map<std::string, std::string> headers;  // sorted by lower-case name
  for (const auto& h : request.headers) {
    std::string name = AsciiLower(h.name);
    if (std::find(std::begin(kUnsigned), std::end(kUnsigned), name) != std::end(kUnsigned))
      continue;
    // Headers that differ only in case share one entry, and their values are joined with commas in
    // request order.
    std::string& value = headers[name];
    if (!value.empty()) value += ',';
    value += CanonicalValue(h.value);
  }
  std::string canonicalHeaders;
  // The names are appended below, so text left from an earlier call has to go.
  signedHeaders->clear();
  for (const auto& [name, value] : headers) {
    // Each header line brings its own line break. With the one in the format string this gives the
    // blank line that must follow the headers.
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders->empty()) *signedHeaders += ';';
    *signedHeaders += name;
  }
  // The path in the request line is already percent-encoded; encoding it again is intended.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method,
                     UriEncode(NormalizePath(url->path), "/"), CanonicalQuery(url->query),
                     canonicalHeaders, *signedHeaders,
                     crypto::HexLower(crypto::Sha256(request.body)));
}

// For example "20150830/us-east-1/kms/aws4_request". The server reads it from the Authorization
// header, so it has to match the one that was signed.
std::string CredentialScope(std::string_view date, std::string_view region,
                            std::string_view service) {
  return fmt::format("{}/{}/{}/aws4_request", date, region, service);
}

std::string StringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonicalRequest) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amzDate, scope,
                     crypto::HexLower(crypto::Sha256(canonicalRequest)));
}

// Each HMAC result is the key of the next one, so the order date, region, service, "aws4_request"
// is fixed. The result is raw bytes and must not be turned into hex before use.
std::string SigningKey(std::string_view secretAccessKey, std::string_view date,
                       std::string_view region, std::string_view service) {
  std::string secret = "AWS4" + std::string(secretAccessKey);
  std::string key = crypto::HmacSha256(secret, date);
  // Clears this copy of the secret as soon as the first HMAC is done with it.
  crypto::Wipe(secret);
  key = crypto::HmacSha256(key, region);
  key = crypto::HmacSha256(key, service);
  return crypto::HmacSha256(key, "aws4_request");
}

std::string Signature(std::string_view signingKey, std::string_view stringToSign) {
  return crypto::HexLower(crypto::HmacSha256(signingKey, stringToSign));
}

Result<void> Sign(http::Request& request, const credentials::Credentials& creds,
                  std::string_view region, std::string_view service,
                  std::chrono::system_clock::time_point now) {
  // Parsed before anything is changed, so a bad URL leaves the request as it was.
  auto url = ParseUrl(request.url);
  if (!url) return Fail(url.error());
  const bool hasHost =
      std::any_of(request.headers.begin(), request.headers.end(),
                  [](const http::Header& h) { return AsciiLower(h.name) == "host"; });
  // A Host the caller has set is kept, even when it differs from the URL.
  if (!hasHost) request.headers.push_back({"Host", url->HostHeader()});
  const std::string amzDate = AmzDate(now);
  const std::string date = amzDate.substr(0, 8);
  // Both must go before signing. Authorization is appended at the end and would otherwise appear
  // twice, and an old token would be signed and sent along with credentials that have none.
  std::erase_if(request.headers, [](const http::Header& h) {
    const std::string n = AsciiLower(h.name);
    return n == "authorization" || n == "x-amz-security-token";
  });
  SetHeader(request, "X-Amz-Date", amzDate);
  // Set before the canonical request is built, so the token is covered by the signature.
  if (!creds.sessionToken.empty()) SetHeader(request, "X-Amz-Security-Token", creds.sessionToken);

  std::string signedHeaders;
  auto canonical = CanonicalRequest(request, &signedHeaders);
  if (!canonical) return Fail(canonical.error());
  const std::string scope = CredentialScope(date, region, service);
  std::string key = SigningKey(creds.secretAccessKey, date, region, service);
  const std::string signature = Signature(key, StringToSign(amzDate, scope, *canonical));
  // The key can sign anything for this day, region and service, so it is cleared once the
  // signature exists.
  crypto::Wipe(key);
  request.headers.push_back(
      {"Authorization",
       fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                   creds.accessKeyId, scope, signedHeaders, signature)});
  return {};
}

}  // namespace aws
