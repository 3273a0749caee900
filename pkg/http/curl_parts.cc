#include "pkg/http/curl_parts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// An IPv4 or IPv6 literal, as opposed to a host name.
bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

std::optional<std::string> RedactedUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto path = part(CURLUPART_PATH, 0);
  if (!scheme || !host || !port) return std::nullopt;
  return *scheme + "://" + *host + ":" + *port + path.value_or("/");
}

std::string ScrubCurlMessage(std::string message, std::string_view query) {
  if (!query.empty()) {
    for (auto at = message.find(query); at != std::string::npos; at = message.find(query, at + 3)) {
      message.replace(at, query.size(), "...");
    }
  }
  // Everything from the start of the word (or its "scheme://") up to an '@' is user
  // information: "http://user:secret@proxy:3128" becomes "http://***@proxy:3128".
  constexpr std::string_view kWordEnds = " \t'\"(<[,;";
  for (auto at = message.find('@'); at != std::string::npos; at = message.find('@', at + 1)) {
    const auto before = message.find_last_of(kWordEnds, at);
    std::size_t start = before == std::string::npos ? 0 : before + 1;
    const auto scheme = message.find("://", start);
    if (scheme != std::string::npos && scheme < at) start = scheme + 3;
    if (at == start) continue;
    message.replace(start, at - start, "***");
    at = start + 3;
  }
  return message;
}

errors::TransportError::Reason ReasonFor(CURLcode code, std::string_view message) {
  using Reason = errors::TransportError::Reason;
  if (code == CURLE_SSL_CONNECT_ERROR && message.find("Connection reset by peer") != message.npos) {
    return Reason::kConnect;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Reason::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Reason::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Reason::kTls;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
      return Reason::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return Reason::kReceive;
    default:
      return Reason::kOther;
  }
}

std::optional<ProxySource> ProxyFor(std::string_view scheme,
                                    const std::function<const char*(const char*)>& getEnv) {
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  lower += "_proxy";
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::vector<std::string> names{lower};
  if (lower != "http_proxy") names.push_back(upper);  // the "httpoxy" guard
  names.emplace_back("all_proxy");
  names.emplace_back("ALL_PROXY");
  for (const std::string& name : names) {
    const char* value = getEnv(name.c_str());
    if (value == nullptr || *value == '\0') continue;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    std::string address = "<unreadable address>";
    // libcurl reads a proxy without a scheme as http://, and fills in 1080 (443 for https://).
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, value,
                               CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      char* host = nullptr;
      char* port = nullptr;
      char* proxyScheme = nullptr;
      if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &proxyScheme, 0);
        const bool tls = proxyScheme != nullptr && std::string_view(proxyScheme) == "https";
        address = std::string(host) + ":";
        address += curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK
                       ? std::string(port)
                       : std::string(tls ? "443" : "1080");
      }
      curl_free(host);
      curl_free(port);
      curl_free(proxyScheme);
    }
    return ProxySource{name, std::move(address)};
  }
  return std::nullopt;
}

std::optional<ProxyFailure> ProxyFailureFor(const ProxySource& proxy, std::string_view target,
                                            const CurlFailure& failure) {
  using Reason = errors::TransportError::Reason;
  const std::string named = "the proxy " + proxy.address + " (from " + proxy.variable + ")";
  const std::string message(failure.message);
  const auto colon = proxy.address.rfind(':');
  std::string host = proxy.address.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = proxy.address.substr(colon + 1);
  if (failure.connectCode >= 300) {
    // 4xx: its rules, or credentials it wants and lacks (407); 5xx: it could not reach the
    // target, which another attempt may.
    const bool refused = failure.connectCode < 500;
    return ProxyFailure{refused ? Reason::kProxy : Reason::kConnect,
                        named +
                            (refused ? " refused the tunnel to " : " could not open a tunnel to ") +
                            std::string(target) + ": it answered CONNECT with status " +
                            std::to_string(failure.connectCode)};
  }
  if (failure.code == CURLE_COULDNT_RESOLVE_PROXY) {
    return ProxyFailure{Reason::kConnect, "cannot resolve " + named + ": " + message};
  }
  if (failure.code == CURLE_OPERATION_TIMEDOUT && failure.connectCode == 0 && !failure.sent) {
    // Connected to the proxy (its port; its address too, when it is given as one), no answer
    // to CONNECT: whichever limit ran out, libcurl's words may not mention the proxy.
    const bool atProxy =
        std::to_string(failure.peerPort) == port && (failure.peerIp == host || !IsIpAddress(host));
    if (atProxy || message.find("Proxy CONNECT") != std::string::npos) {
      return ProxyFailure{Reason::kTimeout, named + " did not open the tunnel to " +
                                                std::string(target) + " in time: " + message};
    }
  }
  if (failure.code == CURLE_COULDNT_CONNECT) {
    // libcurl names the host it failed to reach: the proxy's, when one was in the way.
    if (message.find("to " + host + " port " + port + " ") != std::string::npos) {
      return ProxyFailure{Reason::kConnect, "cannot connect to " + named + ": " + message};
    }
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> ExchangeLimit(
    const std::optional<context::Context::Clock::time_point>& deadline,
    context::Context::Clock::time_point now, std::chrono::milliseconds requested,
    std::chrono::milliseconds fallback) {
  using std::chrono::milliseconds;
  milliseconds limit = requested > milliseconds::zero() ? requested : fallback;
  if (deadline) {
    const auto left = *deadline - now;
    if (left <= context::Context::Clock::duration::zero()) return std::nullopt;
    limit = std::min(limit, std::chrono::ceil<milliseconds>(left));
  }
  return std::max(limit, milliseconds(1));
}

void HeaderCollector::AddLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers_.clear();
    return;
  }
  if ((line.starts_with(' ') || line.starts_with('\t')) && !headers_.empty()) {
    const auto more = Trim(line);
    if (!more.empty()) {
      std::string& value = headers_.back().value;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;  // the blank end line, or junk
  headers_.push_back(
      Header{std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
}

int GateSend(void* data, char*, char*, int, int) noexcept {
  auto* gate = static_cast<SendGate*>(data);
  if (gate->ctx->Cancelled()) {
    gate->cancelled = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return ++gate->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace http
