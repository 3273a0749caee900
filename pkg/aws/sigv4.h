// AWS Signature Version 4 in the header form, as small pure stages: canonical request, string
// to sign, signing key, signature. The signing time is an input.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/aws/credentials/credentials.h"
#include "pkg/aws/url.h"
#include "pkg/http/transport.h"

namespace aws {

// "20150830T123600Z" and "20150830".
[[nodiscard]] std::string AmzDate(std::chrono::system_clock::time_point t);

// The canonical request of `request`, whose headers must already hold everything to be signed
// (Host included). Every header is signed except the hop-by-hop ones, User-Agent and
// Content-Length. Stores the ";"-joined lower-case names in `signedHeaders`.
[[nodiscard]] Result<std::string> CanonicalRequest(const http::Request& request,
                                                   std::string* signedHeaders);

[[nodiscard]] std::string CredentialScope(std::string_view date, std::string_view region,
                                          std::string_view service);
[[nodiscard]] std::string StringToSign(std::string_view amzDate, std::string_view scope,
                                       std::string_view canonicalRequest);
// The raw 32-byte key for one day, region and service.
[[nodiscard]] std::string SigningKey(std::string_view secretAccessKey, std::string_view date,
                                     std::string_view region, std::string_view service);
// Lower-case hex HMAC-SHA256 of the string to sign.
[[nodiscard]] std::string Signature(std::string_view signingKey, std::string_view stringToSign);

// Signs `request` in place: sets Host (from the URL, when absent), X-Amz-Date,
// X-Amz-Security-Token (with a session token) and Authorization, replacing any earlier ones.
// Fails only for a URL that cannot be parsed.
[[nodiscard]] Result<void> Sign(http::Request& request, const credentials::Credentials& creds,
                                std::string_view region, std::string_view service,
                                std::chrono::system_clock::time_point now);

}  // namespace aws
