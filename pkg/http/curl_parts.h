// The pure pieces of a libcurl exchange, kept apart from the handle so that they can be tested
// without a network: error texts that hold no secrets, failure reasons, response header lines
// and the time limit of one exchange.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/transport.h"

namespace http {

// "scheme://host:port/path" of `url`, with the port filled in from the scheme and without
// user information, query string or fragment, so that it can stand in error texts. nullopt
// when `url` is not absolute (libcurl would guess a scheme for it) or cannot be parsed.
[[nodiscard]] std::optional<std::string> RedactedUrl(const std::string& url);

// libcurl's own message with anything that could be a credential taken out: user information
// before an '@' (proxy URLs from the environment may carry a password) and the request's
// query string (signed URLs carry signatures and tokens).
[[nodiscard]] std::string ScrubCurlMessage(std::string message, std::string_view query);

// Which kind of transport failure a libcurl result code stands for. `message` is libcurl's
// text for it: a TLS handshake that the peer cut off with a reset is a dropped connection
// (kConnect), not a TLS failure, since another attempt may well get through.
[[nodiscard]] errors::TransportError::Reason ReasonFor(CURLcode code,
                                                       std::string_view message = {});

// Where libcurl takes the proxy for a URL of `scheme` from, as libcurl 7.88 looks: the first
// non-empty one of "<scheme>_proxy", its upper-case form (never HTTP_PROXY, which libcurl does
// not read, so an http:// URL only ever uses http_proxy), all_proxy and ALL_PROXY. NO_PROXY is
// not applied: use this only once libcurl's failure shows that a proxy was in the way.
struct ProxySource {
  std::string variable;  // "HTTPS_PROXY"
  std::string address;   // "host:port" with libcurl's default port; never user information
};
[[nodiscard]] std::optional<ProxySource> ProxyFor(
    std::string_view scheme, const std::function<const char*(const char*)>& getEnv);

// What libcurl tells of a failed exchange: its result and message, the proxy's answer to
// CONNECT (0 when none came), the address it was connected to ("" when none, else
// CURLINFO_PRIMARY_IP and _PORT: the proxy's while a tunnel is being opened), and whether the
// request went out (then a tunnel, if any, was open).
struct CurlFailure {
  CURLcode code;
  std::string_view message;
  long connectCode = 0;
  std::string_view peerIp;
  long peerPort = 0;
  bool sent = false;
};

// A failure of an exchange through a proxy, said as the proxy's: nullopt when `failure` does not
// show that the proxy was in the way (NO_PROXY may have sent the request straight to its
// target). `target` is "host:port" of the request. The reason is kProxy for a tunnel the proxy
// refused with a 4xx answer, which no retry changes.
struct ProxyFailure {
  errors::TransportError::Reason reason;
  std::string text;
};
[[nodiscard]] std::optional<ProxyFailure> ProxyFailureFor(const ProxySource& proxy,
                                                          std::string_view target,
                                                          const CurlFailure& failure);

// The limit for one exchange: the request's own time-out, else `fallback`, cut short by the
// context's deadline. nullopt when the deadline has already passed. Never zero, which libcurl
// would read as "no limit".
[[nodiscard]] std::optional<std::chrono::milliseconds> ExchangeLimit(
    const std::optional<context::Context::Clock::time_point>& deadline,
    context::Context::Clock::time_point now, std::chrono::milliseconds requested,
    std::chrono::milliseconds fallback);

// What happens at the moment of sending (libcurl's prerequest callback, GateSend). libcurl sends a
// request again, on a fresh connection, when a reused connection closes before any byte of the
// reply. The server may already have carried the first one out, so only the first send of an
// exchange goes ahead: the caller's retry policy decides on another, marked so that the server
// can recognise it. Nor does a request leave once the context is cancelled, however late the
// interrupt came: a connection set up meanwhile carries nothing.
struct SendGate {
  const context::Context* ctx;
  int sends = 0;           // requests that went out on a connection
  bool cancelled = false;  // a send refused because the context was cancelled
};
// `data` is a SendGate. Returns CURL_PREREQFUNC_OK to let the request go.
int GateSend(void* data, char* primaryIp, char* localIp, int primaryPort, int localPort) noexcept;

// Collects response header lines as libcurl hands them over, one at a time. A status line
// starts a fresh response (an interim "100 Continue" or a proxy's CONNECT answer comes
// first), so only the final response's headers remain. Folded lines join the header before.
class HeaderCollector {
 public:
  void AddLine(std::string_view line);
  [[nodiscard]] std::vector<Header> Take() { return std::move(headers_); }

 private:
  std::vector<Header> headers_;
};

}  // namespace http
